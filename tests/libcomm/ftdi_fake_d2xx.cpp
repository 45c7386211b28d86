// A stand-in for the D2XX driver library: converters held in memory, with a loopback of
// what the test injects and what the backend writes. Built as a loadable module.
#include "libcomm/backends/ftdi_d2xx.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// A converter's state survives closing, so a test can still inspect what was written or
// configured. The -1 defaults mark line settings that were not set yet.
struct Device {
    d2xx_node node{};
    bool open = false;
    std::vector<unsigned char> rx;
    std::vector<unsigned char> tx;
    uint16_t eeprom[64]{};
    int eeprom_writes = 0;
    // Index of the EEPROM word whose write fails. -1 matches no word.
    int fail_eeprom_write_at = -1;
    uint32_t baud = 0;
    int bits = -1, stop = -1, parity = -1, flow = -1;
    int timeouts_set = 0;
    bool unplugged = false;
    // Borrowed from whoever armed the notification, and dropped when the handle is closed.
    d2xx_event* event = nullptr;
};

// Guards the list and the devices in it. The two lookup helpers below do not lock, so callers must
// already hold it, and locking again inside them would deadlock.
std::mutex mutex;
std::vector<Device*> devices;

Device* by_location(uint32_t location) {
    for (Device* d : devices)
        if (d->node.location == location) return d;
    return nullptr;
}

// The handle is only compared with known devices and not followed, so a null or outdated one
// simply finds nothing. Closed and unplugged devices are skipped too.
Device* by_handle(d2xx_handle handle) {
    for (Device* d : devices)
        if (d == handle && d->open && !d->unplugged) return d;
    return nullptr;
}

constexpr d2xx_status ok = 0, invalid_handle = 1, not_found = 2, io_error = 4;

}  // namespace

extern "C" {

// ---- what the test drives ----

void fake_d2xx_reset() {
    std::lock_guard lock(mutex);
    // Deleting the devices invalidates open handles and any pointer obtained from
    // fake_d2xx_eeprom.
    for (Device* d : devices) delete d;
    devices.clear();
}

void fake_d2xx_add(const char* serial, const char* description, uint32_t id, uint32_t location, uint32_t type) {
    std::lock_guard lock(mutex);
    auto* d = new Device;
    // Copying one byte less than the array into a zeroed node keeps the text terminated, and
    // longer text is cut.
    std::strncpy(d->node.serial, serial, sizeof d->node.serial - 1);
    std::strncpy(d->node.description, description, sizeof d->node.description - 1);
    d->node.id = id;
    d->node.location = location;
    d->node.type = type;
    devices.push_back(d);
}

// Queues bytes as if they had arrived on the line, then wakes the backend if it has armed an
// event.
void fake_d2xx_inject(uint32_t location, const void* data, int length) {
    d2xx_event* event = nullptr;
    {
        std::lock_guard lock(mutex);
        Device* d = by_location(location);
        if (!d) return;
        const auto* bytes = static_cast<const unsigned char*>(data);
        d->rx.insert(d->rx.end(), bytes, bytes + length);
        event = d->event;
    }
    // The event was copied out under the list's lock, which is released by now, so the two mutexes
    // are not held together.
    if (event) {
        pthread_mutex_lock(&event->mutex);
        // Set under the event's mutex before signalling, so a waiter that checks the value under
        // that mutex does not miss the wake-up.
        event->value = 1;
        pthread_cond_signal(&event->cond);
        pthread_mutex_unlock(&event->mutex);
    }
}

int fake_d2xx_written(uint32_t location, void* out, int capacity) {
    std::lock_guard lock(mutex);
    Device* d = by_location(location);
    if (!d) return -1;
    // Copies from the start without consuming, so repeated calls return the same bytes again. An
    // unknown location gives -1, distinct from 0 for nothing written.
    int n = std::min<int>(capacity, static_cast<int>(d->tx.size()));
    std::memcpy(out, d->tx.data(), static_cast<std::size_t>(n));
    return n;
}

uint16_t* fake_d2xx_eeprom(uint32_t location) {
    std::lock_guard lock(mutex);
    Device* d = by_location(location);
    // The pointer is used after the lock is gone, so access through it is not guarded. Changes
    // made this way are not counted as EEPROM writes.
    return d ? d->eeprom : nullptr;
}

int fake_d2xx_eeprom_writes(uint32_t location) {
    std::lock_guard lock(mutex);
    Device* d = by_location(location);
    return d ? d->eeprom_writes : -1;
}

void fake_d2xx_fail_eeprom_write_at(uint32_t location, int word) {
    std::lock_guard lock(mutex);
    if (Device* d = by_location(location)) d->fail_eeprom_write_at = word;
}

// Baud, data bits, stop code, parity, flow, timeout calls and whether notification is armed.
void fake_d2xx_line(uint32_t location, int* out) {
    std::lock_guard lock(mutex);
    Device* d = by_location(location);
    if (!d) return;
    // The caller must provide room for seven ints. For an unknown location the array is left
    // untouched.
    int values[] = {static_cast<int>(d->baud), d->bits, d->stop, d->parity, d->flow, d->timeouts_set,
                    d->event != nullptr};
    std::memcpy(out, values, sizeof values);
}

// The converter is pulled out: every call on its open handle fails from now on.
void fake_d2xx_unplug(uint32_t location) {
    std::lock_guard lock(mutex);
    // The open flag stays set and the device stays in the list, so only lookups by handle start to
    // fail.
    if (Device* d = by_location(location)) d->unplugged = true;
}

int fake_d2xx_is_open(uint32_t location) {
    std::lock_guard lock(mutex);
    Device* d = by_location(location);
    return d && d->open;
}

// ---- the driver's entry points ----

d2xx_status FT_CreateDeviceInfoList(uint32_t* count) {
    std::lock_guard lock(mutex);
    *count = static_cast<uint32_t>(devices.size());
    return ok;
}

d2xx_status FT_GetDeviceInfoList(d2xx_node* nodes, uint32_t* count) {
    std::lock_guard lock(mutex);
    // On entry count is the room in nodes, on return the number filled in: with five devices and
    // room for two, two are copied.
    uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(devices.size()));
    for (uint32_t i = 0; i < n; ++i) nodes[i] = devices[i]->node;
    *count = n;
    return ok;
}

d2xx_status FT_OpenEx(void* argument, uint32_t flags, d2xx_handle* out) {
    std::lock_guard lock(mutex);
    if (flags != D2XX_OPEN_BY_LOCATION) return not_found;
    // With this flag the argument is the location number itself carried in a pointer, not an
    // address to read from.
    Device* d = by_location(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argument)));
    // A device that is already open is refused with the same status as a missing one, so there is
    // at most one open handle per converter.
    if (!d || d->open) return not_found;
    d->open = true;
    *out = d;
    return ok;
}

d2xx_status FT_Close(d2xx_handle handle) {
    std::lock_guard lock(mutex);
    // Searches by itself instead of using by_handle, so that an unplugged converter can still be
    // closed.
    Device* d = nullptr;
    for (Device* candidate : devices)
        if (candidate == handle && candidate->open) d = candidate;
    if (!d) return invalid_handle;
    d->open = false;
    d->event = nullptr;
    return ok;
}

d2xx_status FT_GetDeviceInfo(d2xx_handle handle, uint32_t* type, uint32_t* id, char* serial, char* description, void*) {
    std::lock_guard lock(mutex);
    Device* d = by_handle(handle);
    if (!d) return invalid_handle;
    *type = d->node.type;
    *id = d->node.id;
    // Copies the full arrays, so the caller's buffers must be as large as those in d2xx_node,
    // however short the text is.
    std::memcpy(serial, d->node.serial, sizeof d->node.serial);
    std::memcpy(description, d->node.description, sizeof d->node.description);
    return ok;
}

d2xx_status FT_SetBaudRate(d2xx_handle handle, uint32_t baud) {
    std::lock_guard lock(mutex);
    Device* d = by_handle(handle);
    if (!d) return invalid_handle;
    d->baud = baud;
    return ok;
}

d2xx_status FT_SetDataCharacteristics(d2xx_handle handle, uint8_t bits, uint8_t stop, uint8_t parity) {
    std::lock_guard lock(mutex);
    Device* d = by_handle(handle);
    if (!d) return invalid_handle;
    d->bits = bits;
    d->stop = stop;
    d->parity = parity;
    return ok;
}

d2xx_status FT_SetFlowControl(d2xx_handle handle, uint16_t flow, uint8_t, uint8_t) {
    std::lock_guard lock(mutex);
    Device* d = by_handle(handle);
    if (!d) return invalid_handle;
    d->flow = flow;
    return ok;
}

d2xx_status FT_SetTimeouts(d2xx_handle handle, uint32_t, uint32_t) {
    std::lock_guard lock(mutex);
    Device* d = by_handle(handle);
    if (!d) return invalid_handle;
    // The values are ignored. Only the number of calls is kept, for fake_d2xx_line to report.
    ++d->timeouts_set;
    return ok;
}

d2xx_status FT_SetEventNotification(d2xx_handle handle, uint32_t mask, void* event) {
    std::lock_guard lock(mutex);
    Device* d = by_handle(handle);
    // Only notification for received characters is supported, and any other mask is refused.
    if (!d || mask != D2XX_EVENT_RXCHAR) return invalid_handle;
    d->event = static_cast<d2xx_event*>(event);
    return ok;
}

d2xx_status FT_GetStatus(d2xx_handle handle, uint32_t* rx, uint32_t* tx, uint32_t* events) {
    std::lock_guard lock(mutex);
    Device* d = by_handle(handle);
    if (!d) return invalid_handle;
    *rx = static_cast<uint32_t>(d->rx.size());
    *tx = 0;
    *events = 0;
    return ok;
}

d2xx_status FT_GetQueueStatus(d2xx_handle handle, uint32_t* rx) {
    std::lock_guard lock(mutex);
    Device* d = by_handle(handle);
    if (!d) return invalid_handle;
    *rx = static_cast<uint32_t>(d->rx.size());
    return ok;
}

d2xx_status FT_Read(d2xx_handle handle, void* buffer, uint32_t length, uint32_t* got) {
    std::lock_guard lock(mutex);
    Device* d = by_handle(handle);
    if (!d) return invalid_handle;
    // Does not wait for more data. With 10 bytes queued and 4 requested, it returns 4 and keeps 6,
    // and an empty queue gives success with 0.
    uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(d->rx.size()));
    std::memcpy(buffer, d->rx.data(), n);
    d->rx.erase(d->rx.begin(), d->rx.begin() + n);
    *got = n;
    return ok;
}

d2xx_status FT_Write(d2xx_handle handle, const void* buffer, uint32_t length, uint32_t* written) {
    std::lock_guard lock(mutex);
    Device* d = by_handle(handle);
    if (!d) return invalid_handle;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    // The whole length is accepted at once and kept apart from rx, so written bytes do not come
    // back as received ones.
    d->tx.insert(d->tx.end(), bytes, bytes + length);
    *written = length;
    return ok;
}

d2xx_status FT_ReadEE(d2xx_handle handle, uint32_t word, uint16_t* value) {
    std::lock_guard lock(mutex);
    Device* d = by_handle(handle);
    if (!d || word >= 64) return invalid_handle;
    *value = d->eeprom[word];
    return ok;
}

d2xx_status FT_WriteEE(d2xx_handle handle, uint32_t word, uint16_t value) {
    std::lock_guard lock(mutex);
    Device* d = by_handle(handle);
    if (!d || word >= 64) return invalid_handle;
    // The failing word leaves both content and counter alone. With 5 set, writing words 0 to 5 in
    // order stores five words and then returns io_error.
    if (static_cast<int>(word) == d->fail_eeprom_write_at) return io_error;
    d->eeprom[word] = value;
    ++d->eeprom_writes;
    return ok;
}

}  // extern "C"
