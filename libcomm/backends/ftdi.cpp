// The USBF and USBS backend: FTDI converters through the D2XX library, loaded at run time.
#include "libcomm/backends/ftdi.h"

#include "libcomm/backend.h"
#include "libcomm/backends/ftdi_d2xx.h"
#include "libcomm/backends/state.hpp"

#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives FTDI converters through entry points that load_d2xx resolves on first use. A listing must
// come first: it caches the devices found, and ftdi_connect looks its serial up there to learn the
// location to open, then checks that the opened device is the same one. Reading, writing, waiting
// and EEPROM access share the device through the lock in FtdiState, held for short steps so that
// they can interleave. ftdi_wait polls the device status between short sleeps and leaves its
// answer in the state, where ftdi_test picks it up. The abort signal is tested throughout and ends
// connecting, waiting and writing early.
constexpr int max_devices = 65536;
// How long a read or an EEPROM operation waits for another thread to give up the device.
constexpr int lock_wait_ms = 1000;
// Waits for the notification in slices, so an abort is seen within one.
constexpr int64_t notification_slice_ms = 20;
constexpr int eeprom_words = 64;
// The same 64 words as bytes, two per word.
constexpr int eeprom_bytes = 128;

// The order must match the fields of d2xx_api, because load_d2xx copies the addresses across by
// position.
constexpr const char* entry_names[] = {
    "FT_GetDeviceInfo",
    "FT_OpenEx",
    "FT_Close",
    "FT_Read",
    "FT_Write",
    "FT_SetEventNotification",
    "FT_GetStatus",
    "FT_CreateDeviceInfoList",
    "FT_GetDeviceInfoList",
    "FT_GetDeviceInfoDetail",
    "FT_ReadEE",
    "FT_WriteEE",
    "FT_Purge",
    "FT_GetQueueStatus",
    "FT_SetTimeouts",
    "FT_EraseEE",
    "FT_SetBaudRate",
    "FT_SetDataCharacteristics",
    "FT_SetFlowControl",
};
constexpr int entry_count = sizeof entry_names / sizeof entry_names[0];
// Stops the build when a name or a field is added without its partner. It cannot notice a wrong
// order.
static_assert(sizeof(d2xx_api) == entry_count * sizeof(void*));

// Indexes into entry_names: FT_GetDeviceInfoDetail, FT_Purge and FT_EraseEE. Their pointers may be
// null after a successful load, so test them before adding a call. Inserting a name earlier in the
// list shifts these numbers.
bool optional_entry(int index)
{
    return index == 9 || index == 12 || index == 15;
}

// The mutex guards the name and the outcome of the load. The table in api is written once, before
// loaded becomes true, and is read without the lock afterwards.
struct Library {
    std::mutex mutex;
    std::string name = "libftd2xx.so";
    bool tried = false;
    bool loaded = false;
    std::string why;
    d2xx_api api{};
};

// Allocated and not freed, so it remains usable while other static objects are destroyed at exit.
Library& library()
{
    static Library* lib = new Library;  // never unloaded
    return *lib;
}

// Loads D2XX on first use; true when all required entry points were found.
bool load_d2xx()
{
    Library& lib = library();
    std::unique_lock lock(lib.mutex);
    if (lib.tried)
        return lib.loaded;
    // Set before the attempt, so a failure is final for the process. Callers arriving meanwhile
    // wait on the mutex and then get the same answer.
    lib.tried = true;
    void* handle = dlopen(lib.name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = dlerror();
        lib.why = error ? error : "not found";
    } else {
        void* slots[entry_count]{};
        bool complete = true;
        for (int i = 0; i < entry_count; ++i) {
            slots[i] = dlsym(handle, entry_names[i]);
            if (!slots[i] && !optional_entry(i)) {
                // The loop goes on after a miss, so the reason names the last required entry that
                // was not found.
                complete = false;
                lib.why = std::string("it lacks ") + entry_names[i];
            }
        }
        if (complete) {
            // Copied only when complete, so the shared table is not left half filled by a failed
            // load.
            std::memcpy(&lib.api, slots, sizeof slots);
            lib.loaded = true;
        } else {
            dlclose(handle);
        }
    }
    if (lib.loaded)
        return true;
    // Built while the lock is still held, because it reads name and why. Later calls return at the
    // tried test, so the message is logged once.
    std::string line = "FTDI driver library " + lib.name + " is unavailable (" + lib.why +
                       "); install FTDI's D2XX driver to use FTDI converters";
    // The host's log handler may call back into the library: never under our lock.
    lock.unlock();
    libcomm_log_error("%s\n", line.c_str());
    return false;
}

// Valid only after load_d2xx has returned true. A non-null device implies that, since only
// ftdi_connect opens one and it loads first.
const d2xx_api& api()
{
    return library().api;
}

// Guards cached, the result of the last successful listing. It holds all devices found, including
// those the caller's filters left out.
std::mutex listing_mutex;
std::vector<d2xx_node> cached;

// State of one connection. device is null while nothing is open, interest is what the caller
// armed, and readiness is the outcome of the last wait.
struct FtdiState {
    char failure[512]{};
    char serial[64]{};
    unsigned vid = 0;
    unsigned pid = 0;
    int handle = 0;
    // Zero leaves the line settings of the converter alone; ftdi_connect then ignores the four
    // fields below.
    int baud = 0;
    int data_bits = 8;
    int stop_bits = 1;
    int parity = 0;
    int flow = 0;
    int interest = 0;
    int readiness = 0;
    d2xx_handle device = nullptr;
    uint32_t type = 0;
    libcomm_signal abort{-1, 0};
    d2xx_event notification{};
    // Tells ftdi_destroy whether the condition and mutex exist and must be destroyed.
    bool notification_ready = false;
    std::mutex device_lock;
};

bool aborted(const FtdiState* s)
{
    return libcomm_signal_is_set(&s->abort) != 0;
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Takes the device lock, trying every millisecond: 0 held, LIBCOMM_TIMEOUT still busy
// at the deadline, LIBCOMM_CLOSED aborted.
int take_device(FtdiState* s, int64_t deadline)
{
    for (;;) {
        // Tested before the lock, so an aborted connection does not take it even when it is free.
        if (aborted(s))
            return LIBCOMM_CLOSED;
        if (s->device_lock.try_lock())
            return 0;
        // Comes after the attempt, so a deadline already past still gets one try.
        if (libcomm_now_ms() >= deadline)
            return LIBCOMM_TIMEOUT;
        sleep_ms(1);
    }
}

// Returns -1 so that a caller can record the text and fail in one statement. The text is read back
// through ftdi_connect_error_text.
int fail_step(FtdiState* s, const char* step)
{
    std::snprintf(s->failure, sizeof s->failure, "FTDI %s", step);
    return -1;
}

int fail_status(FtdiState* s, const char* step, d2xx_status status)
{
    std::snprintf(s->failure, sizeof s->failure, "FTDI %s failed (D2XX status %lu)", step,
                  static_cast<unsigned long>(status));
    return -1;
}

// Clearing the pointer makes a repeated call harmless, and makes later reads and writes fail their
// device test.
void close_device(FtdiState* s)
{
    if (s->device)
        api().close(s->device);
    s->device = nullptr;
}

// Covers the first 63 words; the last word stores the result. Each step XORs a word in and rotates
// left by one bit: a first word of 0x0001 turns 0xAAAA into 0xAAAB and then into 0x5557.
uint16_t checksum(const uint16_t* words)
{
    uint16_t sum = 0xAAAA;
    for (int i = 0; i < eeprom_words - 1; ++i) {
        sum ^= words[i];
        sum = static_cast<uint16_t>((sum << 1) | (sum >> 15));
    }
    return sum;
}

// The low byte comes first, so bytes 0x34, 0x12 give 0x1234. Working by bytes keeps this
// independent of the host's byte order and of the image's alignment.
void to_words(const void* image, uint16_t* words)
{
    const auto* bytes = static_cast<const unsigned char*>(image);
    for (int i = 0; i < eeprom_words; ++i)
        words[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}

// Gate for both EEPROM operations, applied to the type that D2XX reported during ftdi_connect.
// Other types are refused before the device is touched.
bool eeprom_type(uint32_t type)
{
    return type == 0 || type == 1 || type == 4 || type == 5;
}

// Reads all 64 words with the device lock held; false on a failed read or an abort.
bool read_image(FtdiState* s, uint16_t* words)
{
    for (int i = 0; i < eeprom_words; ++i) {
        if (aborted(s) || api().read_ee(s->device, static_cast<uint32_t>(i), &words[i]) != 0)
            return false;
    }
    return true;
}

libcomm_signal& ftdi_abort_signal(FtdiState& s)
{
    return s.abort;
}

int ftdi_create(void** out)
{
    auto* s = libcomm::new_state<FtdiState>(ftdi_abort_signal);
    if (!s)
        return -1;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // wait_notification computes its wake-up time from the monotonic clock, so the condition must
    // use the same one. It also keeps changes of the system time from stretching a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    bool ok = pthread_cond_init(&s->notification.cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    // If the mutex fails, the condition is undone here, because notification_ready is still false
    // and the cleanup would skip it.
    if (ok && pthread_mutex_init(&s->notification.mutex, nullptr) != 0) {
        pthread_cond_destroy(&s->notification.cond);
        ok = false;
    }
    if (!ok) {
        libcomm::delete_state(s, ftdi_abort_signal);
        return -1;
    }
    s->notification_ready = true;
    *out = s;
    return 0;
}

void ftdi_destroy(void** state)
{
    libcomm::destroy_state<FtdiState>(state, ftdi_abort_signal, [](FtdiState& s) {
        // Closed first: D2XX was given a pointer to the notification, which must outlive the open
        // device.
        close_device(&s);
        if (s.notification_ready) {
            pthread_cond_destroy(&s.notification.cond);
            pthread_mutex_destroy(&s.notification.mutex);
        }
    });
}

// Needs a target and a listing that contains it. After the open, r keeps the first failure, later
// steps are skipped, and the single exit closes the device.
int ftdi_connect(void* state)
{
    auto* s = static_cast<FtdiState*>(state);
    s->failure[0] = '\0';
    if (aborted(s))
        return fail_step(s, "connection attempt cancelled");
    if (!load_d2xx()) {
        std::snprintf(s->failure, sizeof s->failure,
                      "FTDI driver library %s is unavailable; install FTDI's D2XX driver to use FTDI converters",
                      library().name.c_str());
        return -1;
    }
    uint32_t location = 0, id = 0;
    char serial[16]{};
    {
        // Held for the lookup only. Location, id and serial are copied out, so the slow open does
        // not block a new listing.
        std::lock_guard lock(listing_mutex);
        int matches = 0;
        // Vendor id in the upper half: 0x1234 and 0x5678 give 0x12345678, the layout of node.id.
        uint32_t wanted = (s->vid << 16) | s->pid;
        for (const d2xx_node& node : cached) {
            // The target's serial may have up to 63 characters, more than the listing's field
            // holds. One that cannot fit there with its NUL matches no device.
            if (std::strncmp(node.serial, s->serial, sizeof node.serial) != 0 ||
                std::strlen(s->serial) >= sizeof node.serial)
                continue;
            // Testing vid is enough, since ftdi_set_ids accepts both ids or neither.
            if (s->vid != 0 && node.id != wanted)
                continue;
            ++matches;
            location = node.location;
            id = node.id;
            std::memcpy(serial, node.serial, sizeof serial);
        }
        // With two matches the choice would be arbitrary, so the connect is refused just as with
        // none.
        if (matches != 1)
            return fail_step(s, "endpoint is absent or ambiguous in the listing; refresh the USB list");
    }
    const d2xx_api& d = api();
    // With this flag D2XX takes the location number itself in place of a pointer to text.
    d2xx_status st = d.open_ex(reinterpret_cast<void*>(static_cast<uintptr_t>(location)), D2XX_OPEN_BY_LOCATION,
                               &s->device);
    if (st != 0) {
        s->device = nullptr;
        return fail_status(s, "open device", st);
    }
    uint32_t type = 0, got_id = 0;
    char got_serial[16]{}, description[64]{};
    st = d.get_device_info(s->device, &type, &got_id, got_serial, description, nullptr);
    int r = 0;
    if (st != 0)
        r = fail_status(s, "verify device identity", st);
    else if (got_id != id || std::strncmp(got_serial, serial, sizeof serial) != 0)
        r = fail_step(s, "device identity changed during open; rescan");
    s->type = type;
    if (r == 0 && s->baud != 0) {
        // D2XX codes one stop bit as 0 and two as 2, hence the mapping in the next step.
        if ((st = d.set_baud_rate(s->device, static_cast<uint32_t>(s->baud))) != 0)
            r = fail_status(s, "set baud rate", st);
        else if ((st = d.set_data_characteristics(s->device, static_cast<uint8_t>(s->data_bits),
                                                  static_cast<uint8_t>(s->stop_bits == 2 ? 2 : 0),
                                                  static_cast<uint8_t>(s->parity))) != 0)
            r = fail_status(s, "set line properties", st);
        else if ((st = d.set_flow_control(s->device, s->flow ? D2XX_FLOW_RTS_CTS : 0, 0, 0)) != 0)
            r = fail_status(s, "set flow control", st);
    }
    // Ten milliseconds each way keep single D2XX calls short, so the device lock is soon free
    // again.
    if (r == 0 && (st = d.set_timeouts(s->device, 10, 10)) != 0)
        r = fail_status(s, "set timeouts", st);
    // From here on D2XX signals the notification when characters arrive. An emptied transmit queue
    // does not signal it.
    if (r == 0 && (st = d.set_event_notification(s->device, D2XX_EVENT_RXCHAR, &s->notification)) != 0)
        r = fail_status(s, "set event notification", st);
    // An abort during the D2XX calls above could not interrupt them, so it is honoured here.
    if (r == 0 && aborted(s))
        r = fail_step(s, "connection attempt cancelled");
    if (r != 0)
        close_device(s);
    return r;
}

// The signal is set before the broadcast, and the broadcast takes the mutex. wait_notification
// tests the signal under that mutex just before sleeping, so the wake-up cannot fall between its
// test and its sleep.
int ftdi_abort(void* state)
{
    auto* s = static_cast<FtdiState*>(state);
    int r = libcomm_signal_set(&s->abort);
    pthread_mutex_lock(&s->notification.mutex);
    pthread_cond_broadcast(&s->notification.cond);
    pthread_mutex_unlock(&s->notification.mutex);
    return r == 0 ? 0 : -1;
}

// Does not wait for data: success with size 0 means the receive queue was empty. It may wait up to
// a second for the lock, and then returns LIBCOMM_TIMEOUT.
int ftdi_read(void* state, unsigned char* buffer, int* size)
{
    auto* s = static_cast<FtdiState*>(state);
    if (!size)
        return -1;
    int capacity = *size;
    *size = 0;
    if (!s->device || !buffer || capacity <= 0)
        return -1;
    int r = take_device(s, libcomm_now_ms() + lock_wait_ms);
    if (r != 0)
        return r;
    uint32_t waiting = 0, got = 0;
    int result = 0;
    // Asking first keeps the read to bytes that have already arrived, so it need not sit out the
    // timeout. With 300 waiting and room for 64 it reads 64, and the rest stays queued.
    if (api().get_queue_status(s->device, &waiting) != 0)
        result = -1;
    else if (waiting > 0 &&
             api().read(s->device, buffer, std::min<uint32_t>(waiting, static_cast<uint32_t>(capacity)), &got) != 0)
        result = -1;
    s->device_lock.unlock();
    if (result != 0)
        return result;
    // Protects the caller from a count larger than its buffer.
    if (got > static_cast<uint32_t>(capacity))
        return -1;
    *size = static_cast<int>(got);
    return 0;
}

// Returns as soon as D2XX accepts any bytes, so success can mean a partial write, and the caller
// sends the remainder. It loops only while nothing has been accepted and the budget lasts.
int ftdi_write(void* state, const void* data, int length, int* written, int budget)
{
    auto* s = static_cast<FtdiState*>(state);
    if (written)
        *written = 0;
    if (!s->device || length < 0 || budget < 0 || (!data && length != 0))
        return -1;
    if (aborted(s))
        return LIBCOMM_CLOSED;
    if (length == 0)
        return 0;
    if (budget == 0)
        return LIBCOMM_TIMEOUT;
    int64_t deadline = libcomm_now_ms() + budget;
    while (!aborted(s)) {
        int r = take_device(s, deadline);
        if (r != 0)
            return r;
        // Measured again, because waiting for the lock may have used up the budget.
        int64_t left = deadline - libcomm_now_ms();
        if (left <= 0) {
            s->device_lock.unlock();
            return LIBCOMM_TIMEOUT;
        }
        uint32_t count = 0;
        int result = 0;
        // The write timeout is the smaller of 10 ms and what is left: with 4 ms to go it is 4.
        // Short rounds let readers take the lock in between.
        if (api().set_timeouts(s->device, 10, static_cast<uint32_t>(std::min<int64_t>(left, 10))) != 0)
            result = -1;
        else if (api().write(s->device, data, static_cast<uint32_t>(length), &count) != 0)
            result = -1;
        s->device_lock.unlock();
        if (count > static_cast<uint32_t>(length))
            return -1;
        // Stored before the abort and error tests, so the caller learns what was accepted even
        // when the call then fails.
        if (written)
            *written = static_cast<int>(count);
        if (aborted(s))
            return LIBCOMM_CLOSED;
        if (result != 0 || count > 0)
            return result;
        if (libcomm_now_ms() >= deadline)
            return LIBCOMM_TIMEOUT;
    }
    return LIBCOMM_CLOSED;
}

// Reports the outcome of the last ftdi_wait without asking the device again.
int ftdi_test(void* state, int mask, int* pipe)
{
    if (pipe)
        *pipe = 0;
    return mask & static_cast<FtdiState*>(state)->readiness;
}

// Takes effect at the next ftdi_wait. Zero makes that wait return at once with nothing ready.
int ftdi_arm(void* state, int interest)
{
    static_cast<FtdiState*>(state)->interest = interest;
    return 0;
}

// Sleeps on the notification until it is signalled, abort wakes it, or until passes.
void wait_notification(FtdiState* s, int64_t until)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t ms = until - libcomm_now_ms();
    if (ms <= 0)
        return;
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (ms % 1000) * 1000000;
    // Carries into the seconds, as a timespec needs nanoseconds below one billion: 990,000,000
    // plus 20 ms is 1,010,000,000, so one second is added and 10,000,000 remain.
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&s->notification.mutex);
    // Testing value first catches a notification sent before the sleep. No loop is needed around
    // it: after a spurious wake-up ftdi_wait just reads the status again.
    if (!s->notification.value && !aborted(s))
        pthread_cond_timedwait(&s->notification.cond, &s->notification.mutex, &ts);
    s->notification.value = 0;
    pthread_mutex_unlock(&s->notification.mutex);
}

// Returns 0 for each valid call; timeout and closure are reported through readiness, not through
// the result.
int ftdi_wait(void** state, int flag, int wait_ms)
{
    if (flag != 1 || !state || !*state || wait_ms < 0)
        return -1;
    auto* s = static_cast<FtdiState*>(*state);
    s->readiness = 0;
    if (s->interest == 0)
        return 0;
    int64_t deadline = libcomm_now_ms() + wait_ms;
    while (!aborted(s)) {
        // A busy device is retried every millisecond. If it is still busy at the deadline, that
        // counts as a timeout.
        if (!s->device_lock.try_lock()) {
            if (libcomm_now_ms() >= deadline) {
                s->readiness = LIBCOMM_READY_TIMEOUT;
                return 0;
            }
            sleep_ms(1);
            continue;
        }
        uint32_t rx = 0, tx = 0, events = 0;
        // Without an open device a non-zero status is made up, which ends the wait as closed.
        d2xx_status st = s->device ? api().get_status(s->device, &rx, &tx, &events) : 1;
        // Released before any sleep, so reads and writes can go on while this thread waits.
        s->device_lock.unlock();
        if (st != 0 || aborted(s))
            break;
        // Received data is tested first, and an empty transmit queue is added when that was armed
        // too.
        if (rx > 0 && (s->interest & LIBCOMM_READY_READ)) {
            bool tx_empty = tx == 0 && (s->interest & LIBCOMM_READY_TX_EMPTY);
            s->readiness = LIBCOMM_READY_READ | (tx_empty ? LIBCOMM_READY_TX_EMPTY : 0);
            return 0;
        }
        if (tx == 0 && (s->interest & LIBCOMM_READY_TX_EMPTY)) {
            s->readiness = LIBCOMM_READY_TX_EMPTY;
            return 0;
        }
        // The deadline is tested after the status, so a wait of 0 ms still polls once.
        int64_t now = libcomm_now_ms();
        if (now >= deadline) {
            s->readiness = LIBCOMM_READY_TIMEOUT;
            return 0;
        }
        // The slice also limits how late an emptied transmit queue is seen, since no notification
        // announces it.
        wait_notification(s, std::min(deadline, now + notification_slice_ms));
    }
    // Reached by an abort or a failed status query.
    s->readiness = LIBCOMM_READY_CLOSED;
    return 0;
}

// Points into the state, so it is valid only as long as the state and changes with the next
// connect.
const char* ftdi_connect_error_text(void* state)
{
    auto* s = static_cast<FtdiState*>(state);
    return s ? s->failure : "FTDI connection state is unavailable";
}

// Checks everything before storing anything. With baud 0 the line arguments are not checked, and
// the stored ones stay as they were.
int ftdi_set_target(void* state, int handle, const char* serial, int baud, int data_bits, int stop_bits, int parity,
                    int flow)
{
    auto* s = static_cast<FtdiState*>(state);
    if (!s || !serial || !serial[0] || std::strlen(serial) >= sizeof s->serial)
        return -1;
    if (baud != 0 && (baud < 0 || (data_bits != 7 && data_bits != 8) || (stop_bits != 1 && stop_bits != 2) ||
                      parity < 0 || parity > 2 || flow < 0 || flow > 1))
        return -1;
    std::snprintf(s->serial, sizeof s->serial, "%s", serial);
    s->handle = handle;
    s->baud = baud;
    if (baud != 0) {
        s->data_bits = data_bits;
        s->stop_bits = stop_bits;
        s->parity = parity;
        s->flow = flow;
    }
    return 0;
}

// Two zeros mean that any device with the serial will do; otherwise both ids must lie in 1 to
// 0xFFFF. One id alone is refused.
int ftdi_set_ids(void* state, unsigned vid, unsigned pid)
{
    auto* s = static_cast<FtdiState*>(state);
    bool none = vid == 0 && pid == 0;
    bool both = vid >= 1 && vid <= 0xFFFF && pid >= 1 && pid <= 0xFFFF;
    if (!s || (!none && !both))
        return -1;
    s->vid = vid;
    s->pid = pid;
    return 0;
}

// Looks no further than the field itself, so it works on text that lacks its NUL.
bool has_nul(const char* text, std::size_t size)
{
    return std::memchr(text, '\0', size) != nullptr;
}

// Fills the caller's arrays with matching devices and refreshes the cache that ftdi_connect uses.
// A failure past the argument checks empties the cache, so no connect relies on stale locations.
// LIBCOMM_CUT means that some matching device was left out.
int ftdi_listing(char* descriptions, char* conns, int capacity, int* count, const char* description_pattern,
                 const char* serial_pattern, int vid, int pid)
{
    if (!count)
        return -1;
    *count = 0;
    if (capacity < 0 || vid < 0 || vid > 0xFFFF || pid < 0 || pid > 0xFFFF)
        return -1;
    // Done before listing_mutex is taken, because a failed load calls the host's log handler,
    // which may come back into the library.
    if (!load_d2xx()) {
        std::lock_guard lock(listing_mutex);
        cached.clear();
        return -1;
    }
    const d2xx_api& d = api();
    std::lock_guard lock(listing_mutex);
    uint32_t found = 0;
    if (d.create_device_info_list(&found) != 0 || found > static_cast<uint32_t>(max_devices)) {
        cached.clear();
        return -1;
    }
    if (found == 0) {
        cached.clear();
        return 0;
    }
    std::vector<d2xx_node> nodes(found);
    // Goes in as the room in nodes and comes back as the number filled, which may be smaller if a
    // device was unplugged meanwhile.
    uint32_t got = found;
    if (d.get_device_info_list(nodes.data(), &got) != 0 || got > found) {
        cached.clear();
        return -1;
    }
    nodes.resize(got);
    // The matching and comparing below treat these fields as C strings and would run past one
    // without a NUL.
    for (const d2xx_node& node : nodes)
        if (!has_nul(node.serial, sizeof node.serial) || !has_nul(node.description, sizeof node.description)) {
            cached.clear();
            return -1;
        }
    bool incomplete = false;
    int filled = 0;
    for (const d2xx_node& node : nodes) {
        unsigned node_vid = node.id >> 16, node_pid = node.id & 0xFFFF;
        if (vid != 0 && node_vid != static_cast<unsigned>(vid))
            continue;
        if (pid != 0 && node_pid != static_cast<unsigned>(pid))
            continue;
        if (!libcomm_pattern_match(description_pattern, node.description) ||
            !libcomm_pattern_match(serial_pattern, node.serial))
            continue;
        // Two devices with equal ids and serial could not be told apart by a connection text, so
        // both are left out. The address comparison keeps a node from matching itself.
        bool twin = std::any_of(nodes.begin(), nodes.end(), [&](const d2xx_node& other) {
            return &other != &node && other.id == node.id && std::strcmp(other.serial, node.serial) == 0;
        });
        // An empty serial would be refused by ftdi_set_target, and a twin by ftdi_connect, so
        // neither is offered.
        if (!node.serial[0] || std::strchr(node.serial, '/') || twin || filled >= capacity) {
            incomplete = true;
            continue;
        }
        char conn[LIBCOMM_TEXT_SIZE];
        if (libcomm_format_usb(conn, "USBF", node.serial, node_vid, node_pid) != 0) {
            incomplete = true;
            continue;
        }
        if (descriptions) {
            char* slot = descriptions + static_cast<std::size_t>(filled) * LIBCOMM_NAME_SIZE;
            // Clearing the slot and copying at most its size less one leaves the text terminated,
            // even when the description is cut.
            std::memset(slot, 0, LIBCOMM_NAME_SIZE);
            std::memcpy(slot, node.description, strnlen(node.description, LIBCOMM_NAME_SIZE - 1));
        }
        if (conns)
            std::memcpy(conns + static_cast<std::size_t>(filled) * LIBCOMM_TEXT_SIZE, conn, sizeof conn);
        ++filled;
    }
    // Replaces the cache only after full success, and with the unfiltered nodes, so a device
    // hidden by the patterns can still be connected.
    cached = std::move(nodes);
    *count = filled;
    return incomplete ? LIBCOMM_CUT : 0;
}

// Until the next listing each ftdi_connect fails, as no device matches an empty cache.
void ftdi_forget_listing()
{
    std::lock_guard lock(listing_mutex);
    cached.clear();
    cached.shrink_to_fit();
}

// Takes the device lock for an EEPROM operation: 0, LIBCOMM_TIMEOUT busy for a second,
// LIBCOMM_CLOSED aborted.
int take_for_eeprom(FtdiState* s)
{
    return take_device(s, libcomm_now_ms() + lock_wait_ms);
}

// The image must be exactly 128 bytes. It is written only after the read and the checksum succeed,
// so a failure leaves the caller's buffer untouched.
int ftdi_eeprom_read(void* state, void* image, int size)
{
    auto* s = static_cast<FtdiState*>(state);
    if (!s || !s->device || !image || size != eeprom_bytes || !eeprom_type(s->type))
        return -1;
    int r = take_for_eeprom(s);
    if (r != 0)
        return r;
    uint16_t words[eeprom_words]{};
    bool ok = read_image(s, words);
    s->device_lock.unlock();
    if (!ok || checksum(words) != words[eeprom_words - 1])
        return -1;
    auto* bytes = static_cast<unsigned char*>(image);
    for (int i = 0; i < eeprom_words; ++i) {
        // Low byte first, the inverse of to_words.
        bytes[2 * i] = static_cast<unsigned char>(words[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(words[i] >> 8);
    }
    return 0;
}

// Compares the wanted image with the present contents, writes only the words that differ and reads
// everything back. LIBCOMM_PARTIAL warns that the EEPROM may hold a mix of old and new words.
int ftdi_eeprom_write(void* state, const void* image, int size)
{
    auto* s = static_cast<FtdiState*>(state);
    if (!s || !s->device || !image || size != eeprom_bytes || !eeprom_type(s->type))
        return -1;
    uint16_t wanted[eeprom_words];
    to_words(image, wanted);
    // The caller must supply a matching checksum word; it is not computed here.
    // libcomm_ftdi_checksum gives the value.
    if (checksum(wanted) != wanted[eeprom_words - 1])
        return -1;
    int r = take_for_eeprom(s);
    if (r != 0)
        return r;
    uint16_t current[eeprom_words]{};
    // The present contents must check out too, since a garbled read would make the comparison
    // below pick the wrong words.
    if (!read_image(s, current) || checksum(current) != current[eeprom_words - 1]) {
        s->device_lock.unlock();
        return -1;
    }
    bool wrote = false;
    int result = 0;
    for (int i = 0; i < eeprom_words && result == 0; ++i) {
        if (current[i] == wanted[i])
            continue;
        // Stops at the first failed write or abort, leaving later words as they were.
        if (aborted(s) || api().write_ee(s->device, static_cast<uint32_t>(i), wanted[i]) != 0) {
            result = LIBCOMM_PARTIAL;
            break;
        }
        wrote = true;
    }
    if (result == 0) {
        uint16_t back[eeprom_words]{};
        // Compared with the wanted words as well, because a valid checksum alone does not prove
        // that they are the right contents. If nothing was written, a mismatch is a plain failure,
        // not a partial write.
        bool ok = read_image(s, back) && checksum(back) == back[eeprom_words - 1] &&
                  std::memcmp(back, wanted, sizeof back) == 0;
        if (!ok)
            result = wrote ? LIBCOMM_PARTIAL : -1;
    }
    s->device_lock.unlock();
    return result;
}

// Positional like the structure it fills, with null for operations that have no function here.
const libcomm_backend_ops ftdi_ops = {
    ftdi_create,
    ftdi_destroy,
    ftdi_connect,
    ftdi_abort,
    ftdi_read,
    ftdi_write,
    ftdi_test,
    ftdi_arm,
    ftdi_wait,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    ftdi_connect_error_text,
    nullptr,
};

const libcomm_ftdi_backend ftdi_backend = {
    &ftdi_ops, ftdi_set_target, ftdi_set_ids, ftdi_listing, ftdi_forget_listing, ftdi_eeprom_read, ftdi_eeprom_write,
};

}  // namespace

extern "C" void libcomm_ftdi_set_library(const char* name)
{
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    // Works only before the first load attempt. Later calls, and null or empty names, are ignored
    // without notice.
    if (!lib.tried && name && name[0])
        lib.name = name;
}

// Reads 128 bytes from image. The last two do not enter the sum, so the result can be compared
// with them or stored there.
extern "C" unsigned libcomm_ftdi_checksum(const void* image)
{
    uint16_t words[eeprom_words];
    to_words(image, words);
    return checksum(words);
}

LIBCOMM_REGISTER_BACKEND(ftdi_register)
{
    libcomm_register_ftdi_backend(&ftdi_backend);
}
