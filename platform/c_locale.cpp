#include "platform/c_locale.h"

#include <locale.h>
#include <stdlib.h>
// The header that declares locale_t and the _l functions on this system
// (<xlocale.h> on macOS, after <stdlib.h> so that it adds strtod_l; <locale.h>
// elsewhere), chosen in platform/CMakeLists.txt.
#include BREVARN_LOCALE_HEADER

namespace clocale {
namespace {

locale_t CLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

}  // namespace

bool StrToDouble(const char* text, double* value, char** end) {
    const locale_t locale = CLocale();
    if (locale == locale_t(0)) {
        return false;
    }
    *value = strtod_l(text, end, locale);
    return true;
}

bool StrToUnsignedLong(const char* text, int base, unsigned long* value) {
    const locale_t locale = CLocale();
    if (locale == locale_t(0)) {
        return false;
    }
    *value = strtoul_l(text, nullptr, base, locale);
    return true;
}

}  // namespace clocale
