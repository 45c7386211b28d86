// The Bluetooth transport: an inquiry finds devices, each opens an RFCOMM link.
#include <fmt/format.h>

#include "comm/endpoints.hpp"
#include "comm/registry.hpp"
#include "comm/text.hpp"
#include "comm/transports.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/settings.hpp"
#include "infra/tree/values.hpp"

namespace comm {
namespace transports {

namespace {

// Turns each device that a Bluetooth inquiry finds into an endpoint whose conn opens an RFCOMM
// link to it. A scan reads the channel and timeout settings once, then passes the same values to
// bt_endpoint for every device reported. The conn text therefore carries the settings as they were
// at scan time, which is why both descriptions ask for a rescan after a change. The record hands
// the scan, its cancel and the availability check to the transport directory.
constexpr infra::Setting bt_settings[] = {
    {.path = "bt/channel",
     .default_value = "1",
     .title = "RFCOMM channel",
     .description = "Channel advertised by the remote device; rescan after changing",
     .kind = infra::SettingKind::count,
     .lowest = 1,
     .highest = 30},
    {.path = "bt/timeout",
     .default_value = "60000",
     .title = "Connection timeout",
     .description = "Milliseconds, 1–3600000; rescan after changing",
     .kind = infra::SettingKind::milliseconds,
     .lowest = 1,
     .highest = 3600000},
};

// Bound by position, so reordering bt_settings without changing these indexes would make a scan
// read the channel as a timeout.
const infra::Setting& bt_channel = bt_settings[0];
const infra::Setting& bt_timeout = bt_settings[1];

// The settings are declared as a side effect of initialising this constant, so no function has to
// be called for it.
const bool bt_declared = [] {
    for (const auto& setting : bt_settings) infra::declare_setting(setting);
    return true;
}();

}  // namespace

Endpoint bt_endpoint(const BtDevice& device, std::size_t index, const BtConnFields& fields) {
    Endpoint endpoint;
    endpoint.name = endpoint_name(device.address, index);
    // The caller's fields are shared by the whole scan, so the device class goes into a copy.
    BtConnFields mine = fields;
    mine.device_class = device.device_class;
    endpoint.conn = bt_conn(device.address, device.name, mine);
    endpoint.info["address"] = device.address;
    if (!device.name.empty()) endpoint.info["name"] = device.name;
    // A zero class leaves the key out of info. Others are padded to eight hex digits, so 0x5a020c
    // becomes 0x005a020c; the unsigned cast keeps a minus sign out.
    if (device.device_class != 0)
        endpoint.info["class"] = fmt::format("0x{:08x}", static_cast<std::uint32_t>(device.device_class));
    return endpoint;
}

void scan_bt(const Report& report) {
    BtConnFields fields;
    // Settings are stored as text and parsed here; the bounds repeat those in bt_settings, so
    // change both together.
    fields.channel = infra::must(number_in_range(infra::setting_text(bt_channel), 1, 30, "RFCOMM channel"));
    fields.timeout_ms = infra::must(number_in_range(infra::setting_text(bt_timeout), 1, 3600000, "Bluetooth timeout"));

    std::size_t index = 0;
    // The index starts at 0 and grows by one per report, in the order devices arrive.
    bt_inquiry([&](const BtDevice& device) { report(bt_endpoint(device, index++, fields)); }, 12000);
}

Transport bt_record() {
    Transport t;
    t.name = "bt";
    t.caption = "Bluetooth";
    t.scan = scan_bt;
    t.cancel = bt_inquiry_cancel;
    t.available = bt_available;
    t.slow = true;
    t.verbs = {{"open", "<endpoint> — open a link to it", found_endpoint_open("bt")}};
    t.meta = {{"connect.columns", "name: Name\naddress: Address"},
              {"connect.look-text", "Scan"},
              {"connect.look-right", "1"},
              {"connect.stretch-last", "1"},
              {"dev.order", "3"},
              {"connect.caption", "Bluetooth"}};
    return t;
}

}  // namespace transports

infra::Result<void> add_bt_transport() {
    INFRA_TRY(publish_transport(transports::bt_record()));
    return {};
}

}  // namespace comm
