// Finding an all-ASCII, lower-case needle in bytes whose ASCII letters are
// compared without case, on the stored bytes: nothing is lower-cased first.
// Other bytes, UTF-8 sequences among them, must match exactly.
#ifndef BRELK_BASE_ASCII_CASELESS_H_
#define BRELK_BASE_ASCII_CASELESS_H_

#include <string>
#include <string_view>

namespace brelk {

class AsciiCaselessNeedle {
 public:
  // `needle` is compared as given: a capital in it can never match, as a
  // capital never survives the lower-casing of the text it is compared with.
  explicit AsciiCaselessNeedle(std::string_view needle);

  // Whether some place of `text`, with its ASCII capitals lower-cased,
  // equals the needle. The empty needle is found everywhere.
  bool found_in(std::string_view text) const;

 private:
  bool matches_at(const char* at) const;

  std::string needle_;
  // Per needle byte the bit that letter case flips (0x20) for a letter, else 0.
  std::string case_bits_;
  bool has_capital_ = false;
};

}  // namespace brelk

#endif  // BRELK_BASE_ASCII_CASELESS_H_
