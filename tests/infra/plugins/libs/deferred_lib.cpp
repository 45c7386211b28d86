// The two libraries of the deferred loads' test, chosen by compile definitions:
// DEFERRED_WARM is loaded by the warm-up and takes its time to initialise; the other is
// the deferred library, which says whether the warm-up's library was whole when it loaded.

#include <dlfcn.h>

#include <chrono>
#include <thread>

#include "infra/plugins/deferred.hpp"

#if defined(DEFERRED_WARM)

extern "C" {
// Set once this library's static initialisation is done.
__attribute__((visibility("default"))) int deferred_test_warm_whole = 0;
}

namespace {
[[maybe_unused]] const bool initialised = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    deferred_test_warm_whole = 1;
    return true;
}();
}  // namespace

#else

namespace {

int warm_whole_at_load = -1;

int saw_warm() { return warm_whole_at_load; }

[[maybe_unused]] const bool initialised = [] {
    const auto* whole = static_cast<const int*>(::dlsym(RTLD_DEFAULT, "deferred_test_warm_whole"));
    warm_whole_at_load = whole ? *whole : 0;
    infra::provide("deferred-test/saw-warm", &saw_warm);
    return true;
}();

}  // namespace

#endif
