// A streamed reply's connection written to from outside the stream's own
// task: whole body chunks go out as far as the socket takes them now,
// without waiting, while the stream itself writes nothing. The stream hands
// one out (ResponseStream::direct_writer) and stays the connection's owner.
#ifndef BRELK_HTTP_DIRECT_WRITER_H_
#define BRELK_HTTP_DIRECT_WRITER_H_

#include <string_view>
#include <vector>

namespace brelk {

class DirectWriter {
 public:
  explicit DirectWriter(int socket) : socket_(socket) {}

  enum class Outcome {
    kAll,     // every chunk went out
    kFull,    // the socket is full; what it did not take is left in the chunks
    kBroken,  // the client is gone
  };
  // Writes `chunks` in order; each is trimmed by what went out of it.
  Outcome write(std::vector<std::string_view>& chunks) const;

  // Shuts the connection both ways, so it cannot be used again: a chunk
  // left unfinished on it would misframe whatever came next.
  void cut() const;

 private:
  int socket_;
};

}  // namespace brelk

#endif  // BRELK_HTTP_DIRECT_WRITER_H_
