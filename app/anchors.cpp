// The modules the program is made of; naming one symbol of each keeps its library,
// whose static initialisation declares its verbs, scripts and settings.
#include "app/product.hpp"
#include "commands/commands.hpp"
#include "plugins/devices/cpp/dev/layer.hpp"
#include "plugins/devices/cpp/dev/stage_kinds.hpp"
#include "plugins/jqq/cpp/jqq/plugin.hpp"
#include "plugins/mcp/cpp/mcp/service.hpp"
#include "plugins/protocols/cpp/plugin.hpp"
#include "shipped/shipped.hpp"
#include "themes/themes.hpp"
#include "tools/module.hpp"
#include "ui/module.hpp"
#include "window/module.hpp"

namespace {
[[maybe_unused]] const auto modules = commands::verb_count() + shipped::file_count() + jqq::plugin_anchor() +
                                      protocol::plugin_anchor() + dev::plugin_anchor() + dev::stage_anchor() +
                                      mcp::plugin_anchor() + app::product_anchor() + window::module_anchor() +
                                      themes::module_anchor() + tools::module_anchor() + ui::module_anchor();
}
