// A plug-in library for `plugin load`; PLUGIN_VARIANT picks what it registers.

#include <string_view>

#include "infra/plugins/declarations.hpp"
#include "infra/plugins/dynamic.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/tree/result.hpp"

namespace {

// Registers one verb named after the variant string and, for the variant "module", a plug-in
// record as well, so the same source yields a library with a module and one without.
constexpr std::string_view variant = PLUGIN_VARIANT;

infra::Result<int> hello(infra::ExecContext&, const std::vector<std::string>&) { return 0; }

const infra::Verb verb{.name = PLUGIN_VARIANT "-hello", .usage = "— says hello", .run = &hello, .dir = "plugtest/bin"};

void register_all() {
    infra::declare_verb(verb);
    if (variant == "module") infra::register_plugin({"loaded-mod", "3", "a module loaded for the test", "", ""});
}

}  // namespace

INFRA_PLUGIN(register_all)
