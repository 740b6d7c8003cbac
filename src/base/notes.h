// Notices of library code go to a stream its caller hands in; nothing below
// the front ends picks standard error itself. NoteStream turns such a stream
// into one call per line, so a front end decides where each notice lands
// (the terminal's standard error, a server's notice events).
#ifndef BRELK_BASE_NOTES_H_
#define BRELK_BASE_NOTES_H_

#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace brelk {

// Takes one notice line, without its line feed.
using NoteWriter = std::function<void(std::string_view)>;

// An ostream that hands every complete line to its writer; an unfinished
// last line goes out when the stream is destroyed. Not thread-safe: one
// stream per writer thread.
class NoteStream : public std::ostream {
 public:
  explicit NoteStream(NoteWriter writer);
  ~NoteStream() override;
  NoteStream(const NoteStream&) = delete;
  NoteStream& operator=(const NoteStream&) = delete;

 private:
  class LineBuffer : public std::streambuf {
   public:
    explicit LineBuffer(NoteWriter writer) : writer_(std::move(writer)) {}
    void finish();

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    void put(char c);

    NoteWriter writer_;
    std::string line_;
  };

  LineBuffer buffer_;
};

// A stream that keeps nothing, for readers whose notices nobody reads.
std::ostream& dropped_notes();

}  // namespace brelk

#endif  // BRELK_BASE_NOTES_H_
