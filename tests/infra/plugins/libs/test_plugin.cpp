// One plug-in library per variant, chosen by compile definitions: PLUGIN_NAME names
// it, and each variant breaks the contract in one way.

#include <stdexcept>
#include <string>

#include "infra/plugins/declarations.hpp"
#include "infra/plugins/dynamic.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/values.hpp"

namespace {

const std::string name = PLUGIN_NAME;

[[maybe_unused]] infra::Result<int> hello(infra::ExecContext&, const std::vector<std::string>&) { return 0; }

// PLUGIN_NAME must be a string literal, because it is joined with "-hello" at compile time: "x"
// gives "x-hello".
const infra::Verb verb{PLUGIN_NAME "-hello", "— says hello", nullptr, &hello, {}, {}, "plugtest/bin"};

// Hooks leave a mark where the test can see it.
[[maybe_unused]] void mark(const char* what) {
    (void)infra::put(infra::path("/mnt/mem") / (name + "-" + what), "ran", nullptr);
}

// The two throwing variants leave before registering anything. The variants without a register
// function never refer to this, hence maybe_unused.
[[maybe_unused]] void register_all() {
#if defined(PLUGIN_DUPLICATE)
    infra::declare_verb(verb);
    // The name is fixed instead of built from PLUGIN_NAME, so it meets any other record called
    // dup-name, and the verb has been declared by then.
    infra::register_plugin({"dup-name", "1", "", "", ""});
#elif defined(PLUGIN_THROWS_STD)
    throw std::runtime_error("no device driver");
#elif defined(PLUGIN_THROWS_OTHER)
    // An int is not a std::exception, so a handler for that type alone misses it.
    throw 42;
#else
    infra::declare_verb(verb);
#if !defined(PLUGIN_VERB_ONLY)
    infra::register_plugin({name + "-a", "1", "first", "", "claims another file"});
    infra::register_plugin({name + "-b", "2", "second", "", ""});
#endif
    infra::register_startup(infra::Startup::boot, [] {
        // The mark comes before the throw, so it shows that the hook ran even in the variant where
        // it fails.
        mark("boot");
#if defined(PLUGIN_BOOT_THROWS)
        throw std::runtime_error("the boot hook failed");
#endif
    });
    infra::register_startup(infra::Startup::frontend, [] { mark("frontend"); });
#endif
}

}  // namespace

#if defined(PLUGIN_ABI)
extern "C" __attribute__((visibility("default"))) int infra_plugin_abi() { return PLUGIN_ABI; }
extern "C" __attribute__((visibility("default"))) void infra_plugin_register() { register_all(); }
#elif defined(PLUGIN_NO_ABI)
extern "C" __attribute__((visibility("default"))) int not_a_plugin() { return 1; }
#elif defined(PLUGIN_NO_REGISTER)
// The ABI number matches here; only the register function is absent.
extern "C" __attribute__((visibility("default"))) int infra_plugin_abi() { return infra::plugin_abi; }
#else
INFRA_PLUGIN(register_all)
#endif
