/*
 * Sends a list of chunks straight to a socket and trims them as bytes go out, so after a full
 * socket the caller still holds exactly the unsent rest.
 */
#include "http/direct_writer.h"

#include <algorithm>
#include <span>

#include "platform/socket_send.h"

namespace brelk {

DirectWriter::Outcome DirectWriter::write(std::vector<std::string_view>& chunks) const {
  std::size_t first = 0;  // chunks before it are out
  while (first < chunks.size() && chunks[first].empty()) ++first;
  while (first < chunks.size()) {
    const SocketSent sent = send_now(socket_, std::span(chunks).subspan(first));
    if (sent.full) return Outcome::kFull;
    if (sent.broken) return Outcome::kBroken;
    // One send may end inside a chunk: with chunks of 3 and 5 bytes and 4 sent, the first is
    // emptied and the second keeps 4.
    for (std::size_t left = sent.bytes; left > 0;) {
      const std::size_t take = std::min(left, chunks[first].size());
      chunks[first].remove_prefix(take);
      left -= take;
      if (chunks[first].empty()) ++first;
    }
    while (first < chunks.size() && chunks[first].empty()) ++first;
  }
  return Outcome::kAll;
}

void DirectWriter::cut() const { shut_socket(socket_); }

}  // namespace brelk
