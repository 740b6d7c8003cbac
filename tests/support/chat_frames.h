// Frames of a chat-completions stream, written by hand for the scripted model
// server's "sse" replies (model_server.h).
#ifndef BRELK_TESTS_SUPPORT_CHAT_FRAMES_H_
#define BRELK_TESTS_SUPPORT_CHAT_FRAMES_H_

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace brelk::testing {

// One frame carrying `delta`, with the finish reason when given.
inline std::string chat_chunk(const boost::json::object& delta,
                              const boost::json::value& finish = nullptr) {
  boost::json::object choice{{"index", 0}, {"delta", delta}, {"finish_reason", finish}};
  return "data: " +
         boost::json::serialize(boost::json::object{{"choices", boost::json::array{choice}}}) + "\n\n";
}

// The usage frame and the [DONE] that end a stream.
inline void end_chat_stream(boost::json::array& frames) {
  const boost::json::object usage{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
  frames.push_back(boost::json::value(
      "data: " +
      boost::json::serialize(boost::json::object{{"choices", boost::json::array{}}, {"usage", usage}}) +
      "\n\n"));
  frames.push_back(boost::json::value("data: [DONE]\n\n"));
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_CHAT_FRAMES_H_
