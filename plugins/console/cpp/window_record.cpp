// The console's window half is listed in both front ends; its widget comes with the
// window's libraries.

#include "infra/plugins/plugins.hpp"

namespace console {
namespace {

[[maybe_unused]] const bool window_console_listed = [] {
    infra::register_plugin(infra::PluginInfo{
        .name = "console-qt",
        .version = "1",
        .info = "the prompt in a window: the console widget and its worker",
        .provides = "a prompt, and the sink a panel's button types into",
        .file = "",
    });
    return true;
}();

}  // namespace
}  // namespace console
