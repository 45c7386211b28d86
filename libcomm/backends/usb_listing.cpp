// USB enumeration through libusb: the device records, the cache every open looks up,
// the filtered queries and the hotplug service.
#include "libcomm/backends/usb_listing.h"

#include "libcomm/backend.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace libcomm::usb {

namespace {

// Upper bound on the device count libusb may report; make_listing treats a larger count as a
// failed enumeration.
constexpr ssize_t max_devices = 65536;

// Guards cache and the reference count of each Listing, including listings already replaced in the
// cache but still held by a connection.
std::mutex listing_mutex;
// The latest successful enumeration, or null. The cache owns one reference to it, the one a new
// Listing starts with.
Listing* cache = nullptr;

// Gives up one reference and destroys the listing on the last one. The caller must hold
// listing_mutex, since the count is a plain int. Null is accepted, so an empty cache needs no
// check.
void release_locked(Listing* listing)
{
    if (!listing || --listing->references > 0)
        return;
    // The device list goes before its context, because the devices belong to that context. The 1
    // also drops the reference libusb holds on each listed device.
    if (listing->list)
        libusb_free_device_list(listing->list, 1);
    if (listing->context)
        libusb_exit(listing->context);
    delete listing;
}

// Reads one string descriptor as ASCII into a 256-byte field; 0 or the libusb error.
int read_string(libusb_device_handle* handle, uint8_t index, char (&field)[256])
{
    std::memset(field, 0, sizeof field);
    // Descriptor index 0 means the device has no such string, so the field stays empty and this
    // counts as success.
    if (index == 0)
        return 0;
    int r = libusb_get_string_descriptor_ascii(handle, index, reinterpret_cast<unsigned char*>(field), sizeof field);
    if (r < 0) {
        std::memset(field, 0, sizeof field);
        return r;
    }
    // The result is a length up to the buffer size; capping it at 255 keeps the terminator inside
    // the field.
    field[std::min<int>(r, 255)] = '\0';
    return 0;
}

// Fills one record as far as the device allows. A failed descriptor read or open goes into
// rec.error, while string failures go into rec.string_error, which keeps the first one.
// serial_failed is reported apart from these, because mark_ambiguous must tell an unreadable
// serial from an absent one.
void fill_record(libusb_device* device, libcomm_usb_device& rec, bool& serial_failed)
{
    rec.bus = libusb_get_bus_number(device);
    rec.address = libusb_get_device_address(device);
    int ports = libusb_get_port_numbers(device, rec.ports, sizeof rec.ports);
    // A libusb error here only means no port path is recorded; it doesn't mark the record as
    // failed.
    rec.port_count = ports < 0 ? 0 : ports;
    libusb_device_descriptor desc{};
    int r = libusb_get_device_descriptor(device, &desc);
    if (r != 0) {
        rec.error = r;
        return;
    }
    rec.vid = desc.idVendor;
    rec.pid = desc.idProduct;
    rec.release = desc.bcdDevice;
    libusb_device_handle* handle = nullptr;
    r = libusb_open(device, &handle);
    if (r != 0) {
        rec.error = r;
    } else {
        int e = read_string(handle, desc.iSerialNumber, rec.serial);
        serial_failed = e != 0;
        if (e != 0 && rec.string_error == 0)
            rec.string_error = e;
        e = read_string(handle, desc.iProduct, rec.product);
        if (e != 0 && rec.string_error == 0)
            rec.string_error = e;
        e = read_string(handle, desc.iManufacturer, rec.manufacturer);
        if (e != 0 && rec.string_error == 0)
            rec.string_error = e;
        libusb_close(handle);
    }
    // The configuration descriptor needs no open handle, so compatibility is judged even for a
    // device that could not be opened.
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config) == 0) {
        rec.compatible = compatible_layout(rec.release, config) ? 1 : 0;
        libusb_free_config_descriptor(config);
    }
}

// Whether the serial can stand in a connection string: the device opened, the serial was read, it
// has 1 to 63 characters and holds no slash, which would split the string into extra fields.
bool openable_serial(const libcomm_usb_device& rec, bool serial_failed)
{
    std::size_t n = strnlen(rec.serial, sizeof rec.serial);
    return rec.error == 0 && !serial_failed && n > 0 && n < 64 && !std::memchr(rec.serial, '/', n);
}

}  // namespace

// Needs both a listed release number and interface 0, alternate setting 0, of vendor class 0xFF
// with bulk endpoints 0x81 (in) and 0x02 (out). A null config gives false.
bool compatible_layout(unsigned release, const libusb_config_descriptor* config)
{
    static constexpr unsigned releases[] = {0x0200, 0x0400, 0x0500, 0x0600, 0x0700, 0x0800, 0x0900, 0x1000};
    bool known = false;
    for (unsigned r : releases)
        known = known || r == release;
    if (!known || !config)
        return false;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& iface = config->interface[i];
        for (int a = 0; a < iface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = iface.altsetting[a];
            if (alt.bInterfaceNumber != 0 || alt.bAlternateSetting != 0 || alt.bInterfaceClass != 0xFF)
                continue;
            bool in = false, out = false;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                // The low two bits of bmAttributes hold the transfer type; the other bits must not
                // affect the comparison.
                if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK)
                    continue;
                in = in || ep.bEndpointAddress == 0x81;
                out = out || ep.bEndpointAddress == 0x02;
            }
            // The first interface that matches number, setting and class decides the result; later
            // ones are not tried.
            return in && out;
        }
    }
    return false;
}

// Compares each usable record with all the others, so the cost grows with the square of the device
// count. A record that is left without a conn string can't be found by find_in_cache.
void mark_ambiguous(std::vector<libcomm_usb_device>& records, const std::vector<bool>& serial_failed)
{
    for (std::size_t i = 0; i < records.size(); ++i) {
        libcomm_usb_device& rec = records[i];
        rec.conn[0] = '\0';
        if (!openable_serial(rec, serial_failed[i]))
            continue;
        for (std::size_t j = 0; j < records.size(); ++j) {
            if (j == i)
                continue;
            const libcomm_usb_device& other = records[j];
            // Only devices with the same vid and pid can clash, as both ids are part of the
            // connection string. Two devices with serial "A1" but different pids stay distinct.
            if (other.vid != rec.vid || other.pid != rec.pid)
                continue;
            // A twin whose serial cannot be read might be the same serial.
            if (std::strcmp(other.serial, rec.serial) == 0 || other.error != 0 || serial_failed[j])
                rec.ambiguous = 1;
        }
        // The formatter refuses a zero vid or pid and then empties conn, so such a device ends up
        // without a string too.
        if (!rec.ambiguous)
            libcomm_format_usb(rec.conn, "USBU", rec.serial, rec.vid, rec.pid);
    }
}

// Builds the whole listing before touching the old cache, and holds listing_mutex throughout, so
// lookups wait for the enumeration to finish. The caller gets a copy of the records, which stays
// valid after the cache changes.
int make_listing(std::vector<libcomm_usb_device>& records)
{
    records.clear();
    std::lock_guard lock(listing_mutex);
    auto* listing = new (std::nothrow) Listing;
    bool ok = listing && libusb_init(&listing->context) == 0;
    // A failed allocation or libusb_init is folded into -1, so one branch handles every failure.
    ssize_t n = ok ? libusb_get_device_list(listing->context, &listing->list) : -1;
    if (n < 0 || n > max_devices) {
        if (listing) {
            // Frees only what was acquired: the list when the count was too large, the context
            // when libusb_init succeeded.
            if (n >= 0)
                libusb_free_device_list(listing->list, 1);
            listing->list = nullptr;
            if (ok)
                libusb_exit(listing->context);
            listing->context = nullptr;
            delete listing;
        }
        // Stale devices must not stay openable after a failed enumeration. Connections that hold a
        // reference keep the old listing alive.
        release_locked(cache);
        cache = nullptr;
        return -1;
    }
    listing->records.resize(static_cast<std::size_t>(n));
    listing->devices.assign(listing->list, listing->list + n);
    std::vector<bool> serial_failed(static_cast<std::size_t>(n), false);
    for (ssize_t i = 0; i < n; ++i) {
        bool failed = false;
        fill_record(listing->list[i], listing->records[i], failed);
        serial_failed[i] = failed;
    }
    mark_ambiguous(listing->records, serial_failed);
    records = listing->records;
    // Drops the cache's own reference to the old listing; it's destroyed here unless a connection
    // still uses it.
    release_locked(cache);
    cache = listing;
    return 0;
}

Listing* find_in_cache(unsigned vid, unsigned pid, const char* serial, libusb_device** device)
{
    std::lock_guard lock(listing_mutex);
    if (!cache)
        return nullptr;
    for (std::size_t i = 0; i < cache->records.size(); ++i) {
        const libcomm_usb_device& rec = cache->records[i];
        // An empty conn marks a device that is ambiguous or can't be named, so it's skipped even
        // when ids and serial match.
        if (rec.conn[0] && rec.vid == vid && rec.pid == pid && std::strcmp(rec.serial, serial) == 0) {
            // Taken under the lock, so a concurrent make_listing can't destroy the listing before
            // the caller uses the device. Each successful lookup must be paired with one
            // drop_listing.
            ++cache->references;
            *device = cache->devices[i];
            return cache;
        }
    }
    return nullptr;
}

void drop_listing(Listing* listing)
{
    std::lock_guard lock(listing_mutex);
    release_locked(listing);
}

// Empties the cache; listings held by connections live on until their last drop_listing.
void forget_listing()
{
    std::lock_guard lock(listing_mutex);
    release_locked(cache);
    cache = nullptr;
}

int usb_listing(libcomm_usb_device** out, int* count)
{
    if (!out || !count)
        return -1;
    *out = nullptr;
    *count = 0;
    std::vector<libcomm_usb_device> records;
    if (make_listing(records) != 0)
        return -1;
    // No devices is a success, reported as a null array and a count of 0.
    if (records.empty())
        return 0;
    // The array comes from malloc, so it must be released with free and not delete.
    auto* copy = static_cast<libcomm_usb_device*>(std::malloc(records.size() * sizeof(libcomm_usb_device)));
    if (!copy)
        return -1;
    std::memcpy(copy, records.data(), records.size() * sizeof(libcomm_usb_device));
    *out = copy;
    *count = static_cast<int>(records.size());
    return 0;
}

namespace {

bool in_range(unsigned value, int low, int high)
{
    // The pair 0, 0 means no restriction. Otherwise both ends are included: 0x0100 to 0x01FF
    // accepts 0x01FF and refuses 0x0200.
    return (low == 0 && high == 0) || (value >= static_cast<unsigned>(low) && value <= static_cast<unsigned>(high));
}

void put_slot(char* slots, int stride, int index, const char* text)
{
    if (!slots)
        return;
    // Slots lie end to end in one flat array, so slot 2 with stride 100 starts at byte 200. Text
    // is cut to stride - 1 bytes, and the memset supplies the terminator.
    char* slot = slots + static_cast<std::size_t>(index) * stride;
    std::memset(slot, 0, static_cast<std::size_t>(stride));
    std::memcpy(slot, text, strnlen(text, static_cast<std::size_t>(stride) - 1));
}

}  // namespace

// Enumerates afresh, then writes each match to the same slot index of every output array that
// isn't null. LIBCOMM_CUT means the answer may lack devices or hold shortened or unread text;
// *count is still valid then.
int usb_listing_filtered(char* products, char* manufacturers, char* conns, char* serials, int capacity, int* count,
                         const char* product_pattern, const char* serial_pattern, int vid_low, int vid_high,
                         int pid_low, int pid_high)
{
    if (!count)
        return -1;
    *count = 0;
    if (capacity < 0)
        return -1;
    for (int bound : {vid_low, vid_high, pid_low, pid_high})
        if (bound < 0 || bound > 0xFFFF)
            return -1;
    if (vid_high < vid_low || pid_high < pid_low)
        return -1;
    std::vector<libcomm_usb_device> records;
    if (make_listing(records) != 0)
        return -1;
    bool incomplete = false;
    int filled = 0;
    for (const libcomm_usb_device& rec : records) {
        if (!in_range(rec.vid, vid_low, vid_high) || !in_range(rec.pid, pid_low, pid_high))
            continue;
        // The device is in the id range but could not be read, so whether it matches is unknown.
        if (rec.error != 0) {
            incomplete = true;
            continue;
        }
        if (rec.string_error != 0)
            incomplete = true;
        if (!libcomm_pattern_match(product_pattern, rec.product) || !libcomm_pattern_match(serial_pattern, rec.serial))
            continue;
        // A match that has no connection string or no free slot is left out. With capacity 0 the
        // first match already gives LIBCOMM_CUT.
        if (!rec.conn[0] || filled >= capacity) {
            incomplete = true;
            continue;
        }
        if (products) {
            std::size_t at = static_cast<std::size_t>(filled) * LIBCOMM_NAME_SIZE;
            if (libcomm_copy_utf8(products + at, LIBCOMM_NAME_SIZE, rec.product))
                incomplete = true;
        }
        if (manufacturers) {
            std::size_t at = static_cast<std::size_t>(filled) * LIBCOMM_NAME_SIZE;
            if (libcomm_copy_utf8(manufacturers + at, LIBCOMM_NAME_SIZE, rec.manufacturer))
                incomplete = true;
        }
        put_slot(serials, LIBCOMM_NAME_SIZE, filled, rec.serial);
        put_slot(conns, LIBCOMM_TEXT_SIZE, filled, rec.conn);
        ++filled;
    }
    *count = filled;
    return incomplete ? LIBCOMM_CUT : 0;
}

namespace {

// One hotplug registration per process, on a libusb context of its own.
struct Hotplug {
    std::mutex mutex;
    std::condition_variable changed;
    // registered, unregistering, context, thread and release are used under mutex. stop and status
    // are atomic because the event thread and usb_hotplug_request_stop touch them without it.
    bool registered = false;
    bool unregistering = false;
    libusb_context* context = nullptr;
    libusb_hotplug_callback_handle callback_handle = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<int> status{0};
    libcomm_hotplug_fn callback = nullptr;
    void* user = nullptr;
    libcomm_release_fn release = nullptr;
};

Hotplug& hotplug()
{
    static Hotplug* service = new Hotplug;  // never destroyed: its thread may outlive statics
    return *service;
}

// Runs on the hotplug thread, inside libusb's event handling. The enter and leave calls bracket
// the user's callback so that register and unregister can refuse to run from within it. Returning
// 0 keeps the libusb registration.
int LIBUSB_CALL on_hotplug(libusb_context*, libusb_device*, libusb_hotplug_event, void*)
{
    Hotplug& h = hotplug();
    if (h.stop.load())
        return 0;
    libcomm_callback_enter();
    int r = h.callback(h.user);
    libcomm_callback_leave();
    // A negative result from the user ends the service: the loop sees stop and exits, and status
    // reports -1 until the next unregister or register.
    if (r < 0) {
        h.status.store(-1);
        h.stop.store(true);
    }
    return 0;
}

void hotplug_thread(libusb_context* context)
{
    Hotplug& h = hotplug();
    while (!h.stop.load()) {
        // Waits at most 100 ms per pass, which bounds how long a stop request goes unnoticed.
        timeval tv{0, 100000};
        int r = libusb_handle_events_timeout_completed(context, &tv, nullptr);
        if (r != 0 && r != LIBUSB_ERROR_INTERRUPTED) {
            h.status.store(-1);
            h.stop.store(true);
        }
    }
}

}  // namespace

int usb_hotplug_register(libcomm_hotplug_fn callback, void* user, libcomm_release_fn release)
{
    if (!callback || libcomm_in_callback())
        return -1;
    Hotplug& h = hotplug();
    std::lock_guard lock(h.mutex);
    // A registration whose thread has stopped still counts, so it must be unregistered before a
    // new one is accepted.
    if (h.registered || h.unregistering)
        return -1;
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        h.status.store(LIBCOMM_UNAVAILABLE);
        return LIBCOMM_UNAVAILABLE;
    }
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        return -1;
    // The callback fields are set before the thread starts, as the thread reads them without the
    // mutex.
    h.callback = callback;
    h.user = user;
    h.release = release;
    h.stop.store(false);
    h.status.store(0);
    // No enumerate flag is passed, so devices already attached don't trigger the callback.
    int r = libusb_hotplug_register_callback(
        context,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, on_hotplug, nullptr, &h.callback_handle);
    if (r != 0) {
        libusb_exit(context);
        if (r == LIBUSB_ERROR_NOT_SUPPORTED) {
            h.status.store(LIBCOMM_UNAVAILABLE);
            return LIBCOMM_UNAVAILABLE;
        }
        return -1;
    }
    try {
        h.thread = std::thread(hotplug_thread, context);
    } catch (...) {
        libusb_hotplug_deregister_callback(context, h.callback_handle);
        libusb_exit(context);
        return -1;
    }
    h.context = context;
    h.registered = true;
    return 0;
}

int usb_hotplug_unregister()
{
    // Called from the callback, the thread would have to join itself.
    if (libcomm_in_callback())
        return -1;
    Hotplug& h = hotplug();
    std::unique_lock lock(h.mutex);
    // A second caller waits for the first to finish, then normally finds nothing registered and
    // returns 0.
    h.changed.wait(lock, [&] { return !h.unregistering; });
    if (!h.registered)
        return 0;
    h.unregistering = true;
    h.stop.store(true);
    // The thread may sit in a 100 ms event wait; wake it rather than wait that out.
    libusb_interrupt_event_handler(h.context);
    std::thread thread = std::move(h.thread);
    // The mutex is free during the join, so usb_hotplug_status doesn't block on a slow callback;
    // unregistering keeps other calls from changing the service meanwhile.
    lock.unlock();
    bool joined = true;
    try {
        thread.join();
    } catch (...) {
        joined = false;
    }
    lock.lock();
    if (!joined) {
        h.thread = std::move(thread);
        h.unregistering = false;
        h.changed.notify_all();
        return -1;
    }
    // Only after the join is the context unused by the event thread, so it can be closed.
    libusb_hotplug_deregister_callback(h.context, h.callback_handle);
    libusb_exit(h.context);
    h.context = nullptr;
    libcomm_release_fn release = h.release;
    void* user = h.user;
    h.registered = false;
    h.callback = nullptr;
    h.release = nullptr;
    h.user = nullptr;
    h.status.store(0);
    h.unregistering = false;
    h.changed.notify_all();
    lock.unlock();
    // Called after unlocking, because a release function that calls back into this service would
    // otherwise deadlock on the mutex.
    if (release)
        release(user);
    return 0;
}

int usb_hotplug_status()
{
    Hotplug& h = hotplug();
    // A stored failure or LIBCOMM_UNAVAILABLE wins; otherwise 1 means running and 0 means not
    // registered or stopping.
    int status = h.status.load();
    if (status != 0)
        return status;
    std::lock_guard lock(h.mutex);
    return h.registered && !h.stop.load() ? 1 : 0;
}

void usb_hotplug_request_stop()
{
    // Takes no lock and doesn't wait. The registration and its thread object remain until
    // usb_hotplug_unregister joins the thread.
    hotplug().stop.store(true);
}

}  // namespace libcomm::usb
