// The messages of one model request as the request body carries them: each
// message's compact text (keys in ascending byte order at every depth) with
// its token estimates. A message the working context keeps is sent with the
// text made the first time it was sent; the few made for one request alone
// (a cleared result's placeholder, the recall, a note) are written here.
#ifndef BRELK_MODEL_REQUEST_MESSAGES_H_
#define BRELK_MODEL_REQUEST_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace brelk {

// One message as a request sends it. The text never changes once made: it
// is shared by every request that sends the message unchanged.
struct SentMessage {
  std::shared_ptr<const std::string> text;  // none: not made yet
  std::uint64_t tokens = 0;                 // estimate_tokens of the message
  std::uint64_t content_tokens = 0;         // estimate_tokens of its "content", 0 without one
};

// The message written compact and estimated.
SentMessage make_sent_message(const boost::json::value& message);

class RequestMessages {
 public:
  RequestMessages() = default;
  // Every message of a plain list written here, in order; a list converts,
  // so callers with a list of their own pass it as it is.
  RequestMessages(const boost::json::array& messages);

  void push_back(SentMessage message) { messages_.push_back(std::move(message)); }
  void push_back(const boost::json::value& message) { push_back(make_sent_message(message)); }
  // Before the message at `at` (at most size()).
  void insert(std::size_t at, const boost::json::value& message);

  std::size_t size() const { return messages_.size(); }
  std::string_view text(std::size_t i) const { return *messages_[i].text; }
  // The sum of the messages' estimates (saturating).
  std::uint64_t raw_estimate() const;
  // The bytes of all texts together.
  std::size_t text_bytes() const;

 private:
  std::vector<SentMessage> messages_;
};

}  // namespace brelk

#endif  // BRELK_MODEL_REQUEST_MESSAGES_H_
