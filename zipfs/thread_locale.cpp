#include "zipfs/thread_locale.hpp"

#include <locale.h>

#include "zipfs/error.hpp"

namespace zipfs {

namespace {

// One locale object for the process: making one maps the locale file and freeing it unmaps
// it again, which costs more than a whole small archive; threads may share the object.
locale_t utf8_ctype() {
    static const locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return made;
}

}  // namespace

ThreadUtf8Locale::ThreadUtf8Locale() {
    const locale_t utf8 = utf8_ctype();
    if (utf8 == static_cast<locale_t>(nullptr)) fail("UTF-8 thread locale is unavailable");
    const locale_t previous = uselocale(utf8);
    if (previous == static_cast<locale_t>(nullptr)) fail("UTF-8 thread locale is unavailable");
    previous_ = previous;
}

ThreadUtf8Locale::~ThreadUtf8Locale() { uselocale(static_cast<locale_t>(previous_)); }

}  // namespace zipfs
