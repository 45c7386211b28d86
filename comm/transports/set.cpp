// The transport set and the USB transport.
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "comm/endpoints.hpp"
#include "comm/registry.hpp"
#include "comm/text.hpp"
#include "comm/transports.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/plugins/settings.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"

namespace comm {

namespace transports {

namespace {

// The mutex guards all the other fields. changes counts the calls to forget_usb_endpoints, and
// listed_at is a now_ns reading, meaningful only against another one.
struct UsbEndpointCache {
    std::mutex mutex;
    std::vector<Endpoint> endpoints;
    std::uint64_t changes = 0;
    bool valid = false;
    std::int64_t listed_at = 0;
};

// Created at first use, which the language makes thread-safe, and shared by the listing and the
// forgetting.
UsbEndpointCache& usb_cache() {
    static UsbEndpointCache cache;
    return cache;
}

// The steady clock is used so that setting the host's time cannot stretch or cut short the life of
// a remembered list.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr infra::Setting usb_rescan_after{
    .path = "usb/rescan-after",
    .default_value = "2000",
    .title = "Remember the USB bus for",
    .description =
        "milliseconds. The bus is re-read when libcomm says a device came or went; this is the backstop for hosts "
        "where "
        "that notification does not work. 0 re-reads every time — about 0.2 s for nine devices, because a name is a "
        "control transfer",
    .kind = infra::SettingKind::milliseconds,
    .lowest = 0,
    .highest = 3600000,
};

// The work is done by the initialiser as the program loads; the value true exists only to give it
// a variable to initialise.
const bool set_declared = [] {
    infra::register_plugin(
        {"comm", "1", "the cable layer over libcomm: buses and links", "/transports/<transport>, /conn, discover", ""});
    for (const infra::Setting* setting : {&usb_ftdi_scan, &usb_ftdi_vid, &usb_rescan_after})
        infra::declare_setting(*setting);
    return true;
}();

}  // namespace

// The returned function keeps its own copy of the transport's name, since it is stored in a verb
// record and runs long after this call has ended.
VerbFunction found_endpoint_open(std::string transport) {
    return [transport](infra::ExecContext& context, const std::vector<std::string>& words) -> infra::Result<int> {
        if (words.size() < 2) {
            std::string hint = fmt::format(
                "an endpoint is a name under /transports/{} — run /transports/bin/discover {} first", transport,
                transport);
            return usage(context, fmt::format("usage: /transports/{}/bin/open <endpoint>", transport), {hint});
        }
        auto endpoint = endpoint_with_conn(context, transport, words[1]);
        if (!endpoint) return refuse(context, endpoint.error());
        return answer_link(context, detail::open_connection(endpoint->str(), &context));
    };
}

int usage(infra::ExecContext& context, std::string_view line, std::initializer_list<std::string_view> hints) {
    if (context.out) {
        context.out->error(line);
        for (auto hint : hints) context.out->line(hint);
    }
    return 1;
}

int refuse(infra::ExecContext& context, std::string_view text) {
    if (context.out) context.out->error(text);
    return 1;
}

std::vector<Endpoint> usb_endpoints_of(const std::vector<UsbDevice>& devices) {
    std::vector<Endpoint> out;
    for (const UsbDevice& device : devices) {
        std::size_t n = out.size();
        Endpoint endpoint;
        std::size_t slash = device.conn.find('/');
        if (slash != std::string::npos) {
            // The name comes from what follows the first slash. USB/7 and USBF/7 would both offer
            // 7, so the suffix, added after endpoint_name has done its work, tells them apart.
            endpoint.name = endpoint_name(std::string_view(device.conn).substr(slash + 1), n);
            if (device.conn.starts_with("USBF")) endpoint.name += "_ftdi";
        } else {
            endpoint.name = endpoint_name(device.conn, n);
        }
        endpoint.conn = device.conn;
        auto put = [&](const char* key, const std::string& text) {
            if (!text.empty()) endpoint.info[key] = text;
        };
        put("product", device.product);
        put("manufacturer", device.manufacturer);
        put("serial", device.serial);
        put("driver", device.driver);
        // Zero counts as no id and is left out; others are padded to four hex digits, so 0x1a is
        // shown as 0x001a.
        if (device.vid != 0) endpoint.info["vid"] = fmt::format("0x{:04x}", device.vid);
        if (device.pid != 0) endpoint.info["pid"] = fmt::format("0x{:04x}", device.pid);
        out.push_back(std::move(endpoint));
    }
    return out;
}

// Clearing valid drops the stored list, and raising changes reaches a listing that is still under
// way in usb_endpoints, so that its result is not kept as current.
void forget_usb_endpoints() {
    auto& cache = usb_cache();
    std::lock_guard lock(cache.mutex);
    ++cache.changes;
    cache.valid = false;
}

// The bus is read without the lock, so forget_usb_endpoints need not wait for a slow listing. Two
// callers may therefore list at the same time, and the one that finishes last leaves its list in
// the cache.
std::vector<Endpoint> usb_endpoints() {
    auto& cache = usb_cache();
    std::uint64_t changes;
    {
        std::lock_guard lock(cache.mutex);
        changes = cache.changes;
        if (cache.valid) {
            std::int64_t after = infra::setting_integer(usb_rescan_after);
            // No lifetime is below zero: the declared one stands for it.
            if (after < 0) after = infra::as_integer(usb_rescan_after.default_value, 0);
            // Milliseconds to nanoseconds: 2000 becomes 2000000000, two seconds. With 0 the
            // comparison below cannot hold, so the bus is read on every call.
            const std::int64_t lifetime = after * 1000000LL;
            if (now_ns() - cache.listed_at < lifetime) return cache.endpoints;
        }
    }
    auto listed = usb_endpoints_of(list_usb_devices(128));
    std::lock_guard lock(cache.mutex);
    cache.endpoints = listed;
    // If the count was 4 before the listing and is 5 now, a device came or went meanwhile. This
    // caller still gets the list, but the next one reads the bus again.
    cache.valid = cache.changes == changes;
    // The age runs from the end of the listing, so the time a slow bus takes does not eat into it.
    cache.listed_at = now_ns();
    return listed;
}

Transport usb_record() {
    Transport t;
    t.name = "usb";
    t.caption = "USB devices";
    t.scan = scan_list(usb_endpoints);
    t.verbs = {{"open", "<endpoint> — open a link to it", found_endpoint_open("usb")}};
    t.meta = {{"connect.caption", "USB"},
              {"connect.columns", "product: Device\nserial: Serial"},
              {"connect.merged-name", "1"},
              {"dev.order", "1"}};
    return t;
}

}  // namespace transports

infra::Result<void> add_usb_transport() {
    INFRA_TRY(publish_transport(transports::usb_record()));
    return {};
}

infra::Result<void> add_transports() {
    INFRA_TRY(start_libcomm());
    // A second start-up run (after a plug-in load) finds the set made already.
    if (infra::exists("/transports/listen")) return {};
    INFRA_TRY(add_usb_transport());
    INFRA_TRY(add_serial_transport());
    INFRA_TRY(add_bt_transport());
    INFRA_TRY(add_net_transport());
    // This one goes last because its node is what the check above looks for: a run that failed
    // earlier leaves it absent, and the next run tries again.
    INFRA_TRY(add_listen_transport());
    // Registered once the transports are in place, since the callback runs their discover verbs.
    // Serial is scanned too, because a USB adapter can bring a port with it.
    usb_on_changed([] {
        // Shared by all calls of the callback, so two notifications do not scan at once. The cache
        // is forgotten before waiting for it, so a scan already running cannot leave its outdated
        // list marked valid.
        static std::mutex rerun;
        transports::forget_usb_endpoints();
        std::lock_guard lock(rerun);
        (void)infra::run_node("/transports/usb/bin/discover", {});
        (void)infra::run_node("/transports/serial/bin/discover", {});
    });
    return {};
}

}  // namespace comm
