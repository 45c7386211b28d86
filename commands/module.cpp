// The module record of the built-in command set.

#include "infra/plugins/plugins.hpp"

namespace {

const bool registered = [] {
    infra::register_plugin({"commands", "1", "the built-in verbs, and /bin for them to live in", "/bin", ""});
    return true;
}();

}  // namespace
