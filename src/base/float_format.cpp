/*
 * Turns doubles into decimal text in two layouts that share one source of digits. A helper takes
 * the shortest round-trip digits from std::to_chars and separates them from the position of the
 * decimal point. The two public functions write the sign and handle zero themselves, since the
 * helper needs a positive value, and then place the point, pad with zeros or add an exponent.
 */
#include "base/float_format.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace brelk {

namespace {

// The shortest decimal digits of `d` (positive, finite, non-zero) and the
// position of the decimal point: d = 0.DIGITS x 10^point, so 1.5 gives
// ("15", 1) and 0.01 gives ("1", -1).
void shortest_digits(double d, std::string& digits, int& point) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars takes a minus sign but no plus, so with "+16" left as it is exp would stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // Scientific form has one digit before its point and this form has none, hence the one added:
  // 2.5e+03 gives "25" and 4.
  point = exp + 1;
}

}  // namespace

void append_shortest_float(std::string& out, double d) {
  if (std::signbit(d)) out += '-';
  d = std::fabs(d);
  if (d == 0) {
    out += "0.0";
    return;
  }
  std::string digits;
  int point = 0;
  shortest_digits(d, digits, point);
  const int n = static_cast<int>(digits.size());
  // 1e15 has one digit and point 16, so fifteen zeros follow it; 1e16 has point 17 and falls
  // through to the exponent form.
  if (n <= point && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

std::string display_float(double d) {
  if (std::isnan(d)) return "NaN";
  std::string out;
  if (std::signbit(d)) out += '-';
  d = std::fabs(d);
  if (std::isinf(d)) return out + "inf";
  if (d == 0) return out + "0.0";
  std::string digits;
  int point = 0;
  shortest_digits(d, digits, point);
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace brelk
