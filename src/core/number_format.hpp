#pragma once
// Numbers as the output tables write them: the shortest decimal text that reads back as the
// same double, whole values keeping ".0" (12.0), exponents as in "1e+16" and "1e-05".
#include <string>

namespace core {

std::string format_number(double value);  // "nan", "inf", "-inf" for the non-finite values

}  // namespace core
