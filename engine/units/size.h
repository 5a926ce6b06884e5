// Human-readable byte counts in decimal units ("999B", "1.5kB", "123.5MB"),
// as progress displays and listings print them.
//
//   std::string s = engine::units::HumanSize(1500);   // "1.5kB"
#pragma once

#include <string>

namespace engine::units {

// size divided by 1000 until it is below 1000 (or the unit is "YB"), printed
// with precision significant digits in the shortest general form and
// followed by the unit: "B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB".
// A negative precision prints the shortest exact form.
std::string HumanSizeWithPrecision(double size, int precision);

// HumanSizeWithPrecision with four significant digits.
std::string HumanSize(double size);

}  // namespace engine::units
