#include "zipfs/thread_locale.hpp"

#include <locale.h>

#include "zipfs/error.hpp"

namespace zipfs {

ThreadUtf8Locale::ThreadUtf8Locale() {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (made == static_cast<locale_t>(nullptr)) fail("UTF-8 thread locale is unavailable");
    locale_t previous = uselocale(made);
    if (previous == static_cast<locale_t>(nullptr)) {
        freelocale(made);
        fail("UTF-8 thread locale is unavailable");
    }
    made_ = made;
    previous_ = previous;
}

ThreadUtf8Locale::~ThreadUtf8Locale() {
    uselocale(static_cast<locale_t>(previous_));
    freelocale(static_cast<locale_t>(made_));
}

}  // namespace zipfs
