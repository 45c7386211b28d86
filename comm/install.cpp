// The layer's start-up and teardown: transports and the link registry come up once the
// tree is built; links close, USB notices stop and an inquiry ends before it goes.
#include "comm/install.hpp"

#include "comm/bridge.hpp"
#include "comm/registry.hpp"
#include "comm/transports.hpp"
#include "infra/exec/log.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/root.hpp"

namespace comm {

void install() {
    if (auto made = add_transports(); !made)
        infra::log(log_module, "transports unavailable: " + made.error(), infra::LogLevel::error);
    detail::ensure_registry();
}

void teardown() noexcept {
    try {
        usb_on_changed({});
    } catch (...) {}
    bt_inquiry_cancel();
    detail::close_all_links();
}

namespace {

const bool registered = [] {
    infra::register_startup(
        infra::Startup::boot, [] { install(); }, infra::StartupRank::links);
    infra::register_tree_phase({.rank = infra::TreeRank::links, .teardown = [](infra::Tree&) { teardown(); }});
    return true;
}();

}  // namespace
}  // namespace comm
