// c_locale: numbers read from text in the C locale whatever locale the process
// runs in (the window sets the locale from the environment, and under a comma
// decimal mark "12.5" would otherwise stop reading at the dot).
//
// Each function reads like its standard counterpart (strtod, strtoul) in the
// C locale. On success the out-parameters hold the value and, where asked,
// the end of what was read; when the C locale cannot be made (out of memory)
// the result is false and nothing is written. The locale is made once, on
// first use; callable from any thread.
#pragma once

namespace clocale {

// strtod in the C locale; `*end` as strtod sets it.
[[nodiscard]] bool StrToDouble(const char* text, double* value, char** end);

// strtoul in the C locale.
[[nodiscard]] bool StrToUnsignedLong(const char* text, int base, unsigned long* value);

}  // namespace clocale
