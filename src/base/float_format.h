// Decimal forms of doubles built from their shortest round-trip digits.
#ifndef BRELK_BASE_FLOAT_FORMAT_H_
#define BRELK_BASE_FLOAT_FORMAT_H_

#include <string>

namespace brelk {

// The compact form JSON output uses for a finite double: positional while the
// decimal point lies within 16 digits ("1.0", "0.001", "123.5"), else with
// an exponent ("1e20", "1.5e-7"). It always reads back as a non-integer.
void append_shortest_float(std::string& out, double d);

// The form error messages show: positional only, with ".0" when there is no
// fraction (1e9 is "1000000000.0", 1e-7 is "0.0000001", -0.0 is "-0.0").
std::string display_float(double d);

}  // namespace brelk

#endif  // BRELK_BASE_FLOAT_FORMAT_H_
