/*
 * Wraps the C transport library for the rest of the program: it lists USB, FTDI and serial
 * devices, runs Bluetooth inquiries and builds connection strings. The listing functions first
 * start the shared runtime, except the FTDI pass, which list_usb_devices runs after its own.
 * Listings that come back cut are asked again with more room, up to a common ceiling. The USB and
 * serial listing calls sit behind replaceable functions guarded by one mutex, and an inquiry and
 * its cancel share an atomic flag. Failed listings throw, while the string builders written here
 * answer bad input with an empty string.
 */
#include "comm/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "comm/registry.hpp"
#include "comm/text.hpp"
#include "infra/exec/log.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/settings.hpp"
#include "infra/tree/values.hpp"
#include "libcomm/libcomm.hpp"

namespace comm {

namespace {

// The most records a listing makes room for; the retry loops below stop growing here, which bounds
// both memory and the number of attempts.
constexpr int listing_ceiling = 65536;

// Shared by bt_inquiry, which clears it before starting and polls it while waiting, and
// bt_inquiry_cancel, which sets it from another thread.
std::atomic<bool> inquiry_stop{false};

// Guards both listers. As a function-local static it is built on first use, so it works even when
// called during another file's static initialisation.
std::mutex& lister_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to shared state: hold lister_mutex() while reading or assigning through
// it.
UsbLister& usb_lister() {
    static UsbLister lister = [](libcomm_usb_device* records, int capacity, int* total) {
        return libcomm_list_usb(records, capacity, total);
    };
    return lister;
}

SerialLister& serial_lister() {
    static SerialLister lister = libcomm::list_serial_ports;
    return lister;
}

// The C formatters take NUL-terminated text, so a name with a NUL inside would be cut there and
// could address something else; callers refuse it instead.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A field filled to its last byte has no terminator, so the search for one stops at size.
std::string text_of(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

void warn(std::string_view text) { infra::log(log_module, text, infra::LogLevel::warning); }

// State of one inquiry, reached by the library's callback through its user pointer. names maps
// each address to the name last reported for it, and the mutex guards that map.
struct Inquiry {
    std::function<void(const BtDevice&)> on_device;
    std::mutex mutex;
    std::map<std::string, std::string> names;
};

// Passes on a device when its address is new or it brings a different, non-empty name. Reports of
// one address with the names "", "", "Pen", "" reach on_device twice: first unnamed, then as
// "Pen".
void inquiry_result(const libcomm_bt_device* devices, int count, int, void* user) {
    auto* inquiry = static_cast<Inquiry*>(user);
    if (!inquiry || !devices) return;
    for (int i = 0; i < count; ++i) {
        BtDevice device{text_of(devices[i].address, sizeof devices[i].address),
                        text_of(devices[i].name, sizeof devices[i].name),
                        static_cast<std::int32_t>(devices[i].class_of_device)};
        // Nothing may be thrown through the C library that calls this, so exceptions end here, one
        // device at a time. on_device runs with the mutex held, so its calls never overlap, and
        // the name is recorded first: a device whose callback threw is not offered again under the
        // same name.
        try {
            std::lock_guard lock(inquiry->mutex);
            auto known = inquiry->names.find(device.address);
            if (known != inquiry->names.end() && (device.name.empty() || device.name == known->second)) continue;
            inquiry->names[device.address] = device.name;
            inquiry->on_device(device);
        } catch (...) {}
    }
}

}  // namespace

// Turns a startup exception into a failed Result, for callers that want to report it rather than
// unwind.
infra::Result<void> start_libcomm() {
    try {
        (void)detail::libcomm_runtime();
    } catch (const std::exception& e) {
        return infra::fail("libcomm would not start: {}", e.what());
    }
    return {};
}

void usb_on_changed(std::function<void()> changed) {
    // Clearing must not start the library: with no runtime there is no callback to remove.
    if (!changed && !detail::libcomm_runtime_if_started()) return;
    auto& runtime = detail::libcomm_runtime();
    if (changed) {
        try {
            runtime.set_usb_hotplug([changed = std::move(changed)] {
                changed();
                return 0;
            });
        } catch (const libcomm::Error& e) {
            // A platform without hotplug is no failure: the lists still work on demand, so this
            // case is logged and the rest are rethrown.
            if (e.code() != LIBCOMM_UNAVAILABLE) throw;
            infra::log(log_module,
                       "USB hotplug is not available on this platform; USB and serial lists refresh on "
                       "demand only",
                       infra::LogLevel::info);
        }
        return;
    }
    if (libcomm_in_callback()) return;
    std::lock_guard lock(runtime.mutex());
    runtime.clear_usb_hotplug_locked();
}

// An empty lister puts the real library call back, so a test can undo its replacement.
void set_usb_lister_for_testing(UsbLister lister) {
    std::lock_guard lock(lister_mutex());
    usb_lister() = lister ? std::move(lister) : [](libcomm_usb_device* records, int capacity, int* total) {
        return libcomm_list_usb(records, capacity, total);
    };
}

void set_serial_lister_for_testing(SerialLister lister) {
    std::lock_guard lock(lister_mutex());
    serial_lister() = lister ? std::move(lister) : SerialLister(libcomm::list_serial_ports);
}

// Lists the bus through the generic pass and then, if the setting allows, through FTDI's driver.
// capacity is the first guess at the room needed, not a limit on the result: the buffer grows when
// the library counts more devices than fit. The FTDI entries are appended without comparing them
// with the generic ones, so the driver field tells the two passes apart.
std::vector<UsbDevice> list_usb_devices(int capacity) {
    (void)detail::libcomm_runtime();
    if (capacity < 1) return {};
    UsbLister lister;
    {
        // The lister is copied under the lock and called after it is released, so a slow bus scan
        // does not hold up a thread that replaces a lister.
        std::lock_guard lock(lister_mutex());
        lister = usb_lister();
    }
    int n = std::min(capacity, listing_ceiling);
    std::vector<libcomm_usb_device> records;
    int total = 0;
    // Devices can appear between calls, so the count may outgrow the new buffer again; eight calls
    // bound the chase. With n = 16 and total = 40, the next call has room for max(32, 40) = 40.
    for (int call = 0; call < 8; ++call) {
        records.assign(static_cast<std::size_t>(n), libcomm_usb_device{});
        total = 0;
        int result = lister(records.data(), n, &total);
        // Statuses 0 and 1 both carry usable records. A total above the ceiling is refused, since
        // no buffer made here could hold it.
        if ((result != 0 && result != 1) || total > listing_ceiling)
            throw std::runtime_error(fmt::format("USB inventory failed (status {}, count {})", result, total));
        // The last call breaks before n grows, so n still matches the size of records below.
        if (total <= n || call == 7) break;
        n = std::min(std::max(2 * n, total), listing_ceiling);
    }
    // total may exceed n after the last call, or be negative; either way the loop stays inside
    // records.
    int kept = std::max(0, std::min(total, n));
    std::vector<UsbDevice> devices;
    int inaccessible = 0, unidentified = 0, incomplete = 0;
    for (int i = 0; i < kept; ++i) {
        const libcomm_usb_device& r = records[static_cast<std::size_t>(i)];
        if (r.error != 0) {
            ++inaccessible;
            continue;
        }
        // The ids and the serial are taken from the parsed connection string, so a device whose
        // string does not parse cannot be addressed and is left out.
        libcomm_usb_pair pair{};
        if (libcomm_parse_usb_conn(r.conn, &pair) != 0) {
            ++unidentified;
            continue;
        }
        // Missing descriptions do not stop a device from being opened, so it is counted for the
        // warning and still listed.
        if (r.string_error != 0) ++incomplete;
        devices.push_back({text_of(r.conn, sizeof r.conn), text_of(r.product, sizeof r.product),
                           text_of(r.manufacturer, sizeof r.manufacturer), text_of(pair.serial, sizeof pair.serial),
                           static_cast<std::int32_t>(pair.vid), static_cast<std::int32_t>(pair.pid), "univ"});
    }
    if (inaccessible || unidentified || incomplete || total > n)
        warn(
            fmt::format("USB inventory: {} devices, {} addressable, {} inaccessible, {} without safe identity, {} "
                        "with incomplete descriptions, {} beyond capacity",
                        total, devices.size(), inaccessible, unidentified, incomplete, std::max(0, total - n)));
    // The FTDI pass is an extra: when it fails, the generic list must survive. The erase removes
    // entries already appended if the failure came halfway through the loop.
    if (infra::setting_flag(usb_ftdi_scan)) {
        try {
            int vendor = ftdi_vendor_id();
            for (auto& device : list_ftdi_devices(capacity, vendor)) devices.push_back(std::move(device));
        } catch (const std::exception& e) {
            warn(fmt::format("{}; FTDI devices are not listed, the rest of the bus is", e.what()));
            std::erase_if(devices, [](const UsbDevice& d) { return d.driver == "ftdi"; });
        }
    }
    return devices;
}

// Reads two parallel arrays, one slot per device: descriptions in steps of LIBCOMM_NAME_SIZE and
// connection strings in steps of LIBCOMM_TEXT_SIZE. Entries whose string does not parse are
// skipped, and the manufacturer stays empty.
std::vector<UsbDevice> list_ftdi_devices(int capacity, const int& vendor) {
    if (capacity <= 0) return {};
    int n = std::min(capacity, listing_ceiling);
    std::vector<char> descriptions(static_cast<std::size_t>(n) * LIBCOMM_NAME_SIZE, '\0');
    std::vector<char> conns(static_cast<std::size_t>(n) * LIBCOMM_TEXT_SIZE, '\0');
    int count = 0;
    int result = libcomm_list_ftdi(descriptions.data(), conns.data(), n, &count, "", "", vendor, 0);
    if (result != 0 && result != 1)
        throw std::runtime_error(fmt::format("USB {} enumeration failed (status {})", "ftdi", result));
    // The unsigned comparison catches negative counts too: -1 becomes 4294967295, above any n.
    if (static_cast<unsigned>(count) > static_cast<unsigned>(n))
        throw std::runtime_error(
            fmt::format("USB {} enumeration returned invalid count {} for capacity {}", "ftdi", count, n));
    if (result == 1) {
        // A full buffer with status 1 suggests more devices, so the call repeats with twice the
        // room: 16, then 32, up to 65536. At the ceiling capacity exceeds 65535, which ends the
        // recursion; a partial answer that left slots free is kept as it is.
        if (capacity <= 65535 && count == n) return list_ftdi_devices(std::min(2 * n, listing_ceiling), vendor);
        warn(fmt::format("USB {} enumeration is partial: keeping {} entries; capacity limited or devices omitted",
                         "ftdi", count));
    }
    std::vector<UsbDevice> devices;
    for (int i = 0; i < count; ++i) {
        std::string conn = text_of(&conns[static_cast<std::size_t>(i) * LIBCOMM_TEXT_SIZE], LIBCOMM_TEXT_SIZE);
        libcomm_usb_pair pair{};
        if (libcomm_parse_usb_conn(conn.c_str(), &pair) != 0) continue;
        devices.push_back({conn,
                           text_of(&descriptions[static_cast<std::size_t>(i) * LIBCOMM_NAME_SIZE], LIBCOMM_NAME_SIZE),
                           "", text_of(pair.serial, sizeof pair.serial), static_cast<std::int32_t>(pair.vid),
                           static_cast<std::int32_t>(pair.pid), "ftdi"});
    }
    return devices;
}

// Reads hex after 0x or 0X and decimal otherwise, stopping at the first other character. "0x0403"
// and "1027" both give 1027, but "0403" is decimal 403, and "12ab" gives 12. Text with no leading
// digit, or a value beyond 32 bits, gives the fallback.
int ftdi_vendor_id_of(std::string_view text) {
    constexpr int fallback = 0x0403;
    if (text.empty()) return fallback;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        std::string_view digits = text.substr(2);
        if (digits.empty()) return fallback;
        std::size_t zeros = 0;
        while (zeros < digits.size() && digits[zeros] == '0') ++zeros;
        // Leading zeros are dropped but counted, so that further down "0x0" can give 0 while
        // "0xg", with no digit at all, gives the fallback.
        digits.remove_prefix(zeros);
        std::uint64_t value = 0;
        std::size_t used = 0;
        while (used < digits.size() && comm::hex_digit(digits[used]) >= 0) {
            value = value * 16 + static_cast<std::uint64_t>(comm::hex_digit(digits[used]));
            // Tested after each digit, so value is at most 32 bits wide before the next
            // multiplication and the 64-bit sum cannot wrap, however long the text.
            if (value > 0xFFFFFFFFULL) return fallback;
            ++used;
        }
        if (used == 0) return zeros > 0 ? 0 : fallback;
        return static_cast<int>(value);
    }
    std::uint64_t value = 0;
    std::size_t used = 0;
    while (used < text.size() && text[used] >= '0' && text[used] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(text[used] - '0');
        if (value > 0xFFFFFFFFULL) return fallback;
        ++used;
    }
    if (used == 0) return fallback;
    return static_cast<int>(value);
}

// constexpr alone would give this internal linkage; the extern declaration in the header, seen
// first, is what lets other files link to it. The same holds for the next setting.
constexpr infra::Setting usb_ftdi_scan{
    .path = "usb/ftdi-scan",
    .default_value = "1",
    .title = "Also list through FTDI's driver",
    .description =
        "a second enumeration pass for chips the FTDI driver can drive. Costs nothing when there are none on the bus",
    .choices = "1 0",
};
constexpr infra::Setting usb_ftdi_vid{
    .path = "usb/ftdi-vid",
    .default_value = "0x0403",
    .title = "FTDI vendor id to look for",
    .description =
        "0x0403 is FTDI's own — hex or decimal, whichever the datasheet gave you. 0 looks at every device on the bus, "
        "which is slow and mislabels what it finds",
};

int ftdi_vendor_id() { return ftdi_vendor_id_of(infra::setting_line(usb_ftdi_vid)); }

std::vector<SerialPort> list_serial(int capacity) {
    (void)detail::libcomm_runtime();
    SerialLister lister;
    {
        std::lock_guard lock(lister_mutex());
        lister = serial_lister();
    }
    // Only a failure whose message says "incomplete" is retried; others pass to the caller. From
    // 16 the attempts go 32, 64 and on to 65536, where a cut listing is thrown as well. A capacity
    // below 1 is never retried, since doubling 0 would loop forever.
    for (int n = capacity;; n = std::min(2 * n, listing_ceiling)) {
        try {
            std::vector<SerialPort> ports;
            for (auto& [path, name] : lister(n)) ports.push_back({std::move(path), std::move(name)});
            return ports;
        } catch (const libcomm::Error& e) {
            // A cut listing is asked again with room for twice as many.
            if (e.code() != LIBCOMM_FAILED || n >= listing_ceiling || n < 1 ||
                std::string_view(e.what()).find("incomplete") == std::string_view::npos)
                throw;
        }
    }
}

// Returns an empty string when the port name is too long, holds a NUL or is refused by the
// library, so callers must check for that before opening.
std::string serial_conn(std::string_view port, const SerialLine& line) {
    if (port.size() > 95 || has_nul(port)) return {};
    char out[LIBCOMM_TEXT_SIZE] = {};
    // A string_view need not end in a NUL; the copy supplies one for the C call.
    std::string name(port);
    if (libcomm_format_serial(out, name.c_str(), line.baud, line.data_bits, line.stop_bits, line.parity, line.flow) !=
        0)
        return {};
    return out;
}

const std::vector<int>& serial_baud_rates() {
    static const std::vector<int> rates = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
    return rates;
}

bool is_serial_baud(int rate) {
    const auto& rates = serial_baud_rates();
    return std::find(rates.begin(), rates.end(), rate) != rates.end();
}

// Joins the rates with single spaces, the form a setting's choices take, as in "1200 2400 4800".
std::string baud_choices() {
    std::string out;
    for (int rate : serial_baud_rates()) out += (out.empty() ? "" : " ") + std::to_string(rate);
    return out;
}

bool bt_available() {
    (void)detail::libcomm_runtime();
    return libcomm_bt_available() > 0;
}

// Blocks the calling thread until the duration has passed or a cancel arrives, while the library
// hands devices to on_device. Without a Bluetooth adapter it returns quietly; a failed start
// throws.
void bt_inquiry(const std::function<void(const BtDevice&)>& on_device, int duration_ms) {
    (void)detail::libcomm_runtime();
    if (libcomm_bt_available() <= 0) return;
    inquiry_stop.store(false);
    // The library is given the address of this local, so no callback may still run once the
    // function returns.
    Inquiry inquiry;
    inquiry.on_device = on_device;
    if (libcomm_bt_inquiry_start(inquiry_result, 0, &inquiry) != 0)
        throw std::runtime_error("Bluetooth inquiry could not start; check the adapter");
    // The steady clock keeps the duration right when the system time is changed. The loop wakes
    // every 50 ms, which is about how long a cancel may take to be noticed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms);
    while (!inquiry_stop.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    libcomm_bt_inquiry_stop();
    char one[LIBCOMM_TEXT_SIZE];
    int count = 0;
    libcomm_bt_inquiry_results(one, 1, &count);
}

void bt_inquiry_cancel() {
    inquiry_stop.store(true);
    // Cancelling must not start the library, so it is told to stop only if it is already running.
    if (detail::libcomm_runtime_if_started()) libcomm_bt_inquiry_stop();
}

std::string bt_conn(std::string_view address, std::string_view name, const BtConnFields& fields) {
    return libcomm::format_bt(address, fields.channel, "*", fields.timeout_ms, name, fields.device_class);
}

std::string net_conn(std::string_view host, int port, int timeout_ms) {
    if (timeout_ms < 0) return {};
    // The port is narrowed to 16 bits, so callers must pass 0 to 65535: 65616 would come out as
    // 80.
    return libcomm::format_net(host, static_cast<std::uint16_t>(port), timeout_ms, -1);
}

std::string multicast_conn(std::string_view group, int port, int ttl) {
    if (group.size() > 127 || has_nul(group)) return {};
    char out[LIBCOMM_TEXT_SIZE] = {};
    std::string g(group);
    // A ttl of 0 stands for the default and becomes 1, which keeps multicast on the local network.
    if (libcomm_format_multicast(out, g.c_str(), static_cast<std::uint16_t>(port), ttl == 0 ? 1 : ttl) != 0) return {};
    return out;
}

std::string listen_conn(std::string_view bind, int port) {
    if (bind.size() > 127 || has_nul(bind)) return {};
    char out[LIBCOMM_TEXT_SIZE] = {};
    std::string b = bind.empty() ? std::string("127.0.0.1") : std::string(bind);
    if (libcomm_format_listen(out, b.c_str(), static_cast<std::uint16_t>(port)) != 0) return {};
    return out;
}

}  // namespace comm
