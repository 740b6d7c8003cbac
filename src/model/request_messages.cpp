/*
 * Turns a message into its JSON text plus token estimates as it enters a request, so that the
 * request's totals are sums over stored figures.
 */
#include "model/request_messages.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/json/object.hpp>

#include "base/json_write.h"
#include "model/token_estimate.h"

namespace brelk {

SentMessage make_sent_message(const boost::json::value& message) {
  SentMessage sent;
  sent.text = std::make_shared<const std::string>(to_json_text(message));
  sent.tokens = estimate_tokens(message);
  const auto* obj = message.if_object();
  const auto* content = obj ? obj->if_contains("content") : nullptr;
  sent.content_tokens = content ? estimate_tokens(*content) : 0;
  return sent;
}

RequestMessages::RequestMessages(const boost::json::array& messages) {
  messages_.reserve(messages.size());
  for (const auto& message : messages) push_back(message);
}

// A position past the end appends: with 3 messages, 10 becomes 3.
void RequestMessages::insert(std::size_t at, const boost::json::value& message) {
  messages_.insert(messages_.begin() + static_cast<std::ptrdiff_t>(std::min(at, messages_.size())),
                   make_sent_message(message));
}

std::uint64_t RequestMessages::raw_estimate() const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sum = 0;
  // The test comes before the addition because an unsigned sum would wrap round to a small figure;
  // the total stays at the maximum instead.
  for (const auto& m : messages_) sum = sum > kMax - m.tokens ? kMax : sum + m.tokens;
  return sum;
}

std::size_t RequestMessages::text_bytes() const {
  std::size_t bytes = 0;
  for (const auto& m : messages_) bytes += m.text->size();
  return bytes;
}

}  // namespace brelk
