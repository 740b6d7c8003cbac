/*
 * Characters written to the stream gather in its buffer until a line feed hands the line to the
 * writer; destruction hands over a non-empty rest.
 */
#include "base/notes.h"

namespace brelk {

NoteStream::NoteStream(NoteWriter writer) : std::ostream(nullptr), buffer_(std::move(writer)) {
  // The base is constructed before buffer_ exists, so it starts with null; setting the buffer here
  // also clears the resulting badbit.
  rdbuf(&buffer_);
}

NoteStream::~NoteStream() { buffer_.finish(); }

void NoteStream::LineBuffer::finish() {
  if (!line_.empty() && writer_) writer_(line_);
  line_.clear();
}

void NoteStream::LineBuffer::put(char c) {
  if (c != '\n') {
    line_ += c;
    return;
  }
  if (writer_) writer_(line_);
  line_.clear();
}

NoteStream::int_type NoteStream::LineBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  put(traits_type::to_char_type(c));
  return c;
}

std::streamsize NoteStream::LineBuffer::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) put(s[i]);
  return n;
}

std::ostream& dropped_notes() {
  thread_local NoteStream stream{NoteWriter()};
  return stream;
}

}  // namespace brelk
