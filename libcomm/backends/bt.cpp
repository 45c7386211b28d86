// The BLTH backend: BlueZ RFCOMM stream sockets, and device inquiry through the HCI library.
#include "libcomm/backends/bt.h"

#include "libcomm/backend.h"
#include "libcomm/backends/state.hpp"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/rfcomm.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Opens RFCOMM sockets to one device and searches for nearby devices over HCI, with both jobs
// handed to the library as tables of function pointers. A connection is created, given a target
// and then connected; the target step validates what the connect step later parses without checks.
// From then on the I/O calls work on the stream inside BtState, whose abort signal can end a
// pending connect. A search runs begin, run, end: begin parks an open HCI socket as the lookup
// handle, run does the blocking inquiry, and end takes the handle back, cancels and closes. BlueZ
// calls go through the pointers that bluez() loads once.
constexpr char unavailable_text[] =
    "bluetooth is not available on this host; plug in a bluetooth adapter or choose another transport";

// BlueZ's library, loaded the first time a transport asks for the adapter: a program that
// never does maps none of it. Absent, there is no adapter to use.
struct BlueZ {
    decltype(&::hci_get_route) get_route = nullptr;
    decltype(&::hci_open_dev) open_dev = nullptr;
    decltype(&::hci_close_dev) close_dev = nullptr;
    decltype(&::hci_send_cmd) send_cmd = nullptr;
    decltype(&::hci_inquiry) inquiry = nullptr;
    decltype(&::hci_read_remote_name) read_remote_name = nullptr;
};

// The type of the destination field supplies the cast, so each pointer gets the prototype from
// BlueZ's own header. On failure the field is left null.
template <typename T>
bool find_entry(void* library, const char* name, T& out)
{
    out = reinterpret_cast<T>(dlsym(library, name));
    return out != nullptr;
}

// All six entries must resolve. If one is missing the library is unloaded and null is returned, so
// pointers already stored in api are not reachable by callers.
const BlueZ* load_bluez()
{
    static BlueZ api;
    void* library = dlopen("libbluetooth.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return nullptr;
    if (find_entry(library, "hci_get_route", api.get_route) && find_entry(library, "hci_open_dev", api.open_dev) &&
        find_entry(library, "hci_close_dev", api.close_dev) && find_entry(library, "hci_send_cmd", api.send_cmd) &&
        find_entry(library, "hci_inquiry", api.inquiry) &&
        find_entry(library, "hci_read_remote_name", api.read_remote_name))
        return &api;  // stays loaded for the rest of the process
    dlclose(library);
    return nullptr;
}

// Null when the library cannot be loaded; tried once.
const BlueZ* bluez()
{
    // A function-local static is initialised once even when threads race here. A failed load is
    // remembered too, so BlueZ installed later is only noticed by a new process.
    static const BlueZ* loaded = load_bluez();
    return loaded;
}

// The adapter to use, or -1 for none (or no BlueZ).
int adapter_route()
{
    const BlueZ* api = bluez();
    // The null address lets BlueZ pick an adapter that is up.
    return api ? api->get_route(nullptr) : -1;
}

struct BtState {
    // A descriptor of -1 means no socket. close_socket and bt_read both rely on it.
    libcomm_stream stream{-1, {-1, 0}, 0, 0};
    int handle = 0;
    int channel = 0;
    int timeout_ms = 0;
    // Seventeen characters of text plus the NUL.
    char address[18]{};
    char error_text[256]{};
};

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex accepts; anything else falls through to the upper-case formula
// and yields a meaningless number. 'B' gives 1 + 10 = 11.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// BlueZ keeps the address least significant byte first.
bdaddr_t to_bdaddr(uint64_t value)
{
    // The text 12:34:56:78:9A:BC parses to 0x123456789ABC, which gives b[0] = 0xBC and b[5] =
    // 0x12.
    bdaddr_t out{};
    for (int i = 0; i < 6; ++i)
        out.b[i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
}

// Inverse of to_bdaddr: it starts at b[5], the most significant byte, and leaves the bits above 48
// zero.
uint64_t from_bdaddr(const bdaddr_t& address)
{
    uint64_t value = 0;
    for (int i = 5; i >= 0; --i)
        value = (value << 8) | address.b[i];
    return value;
}

// Resetting the descriptor makes a second call harmless, so destroy can follow a failed connect
// that has already closed the socket.
void close_socket(BtState* s)
{
    if (s->stream.fd >= 0)
        close(s->stream.fd);
    s->stream.fd = -1;
}

// The connect failure text for an errno value.
void connect_failed(BtState* s, int error)
{
    char message[256];
    std::snprintf(s->error_text, sizeof s->error_text,
                  "bluetooth connect to %s channel %d failed (%s); check that the device is on and in range",
                  s->address, s->channel, libcomm_error_message(error, message, sizeof message));
}

// These errors mean the kernel offers no such socket family, type or protocol, so bt_connect
// reports them as a missing adapter, not as a socket failure.
bool family_missing(int error)
{
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == ESOCKTNOSUPPORT;
}

// Tells the shared create and destroy helpers where the abort signal sits inside the state.
libcomm_signal& bt_abort_signal(BtState& s)
{
    return s.stream.abort;
}

int bt_create(void** out)
{
    return libcomm::create_state<BtState>(out, bt_abort_signal);
}

void bt_destroy(void** state)
{
    libcomm::destroy_state<BtState>(state, bt_abort_signal, [](BtState& s) { close_socket(&s); });
}

// Needs a target from bt_set_target. The socket is non-blocking: connect only starts the attempt,
// and the wait that follows is bounded by timeout_ms and the abort signal. Each path that does not
// return 0 leaves the socket closed.
int bt_connect(void* state)
{
    auto* s = static_cast<BtState*>(state);
    s->error_text[0] = '\0';
    uint64_t value = 0;
    // Each digit shifts the value by four bits and colons are skipped, so twelve digits fill 48
    // bits: "12:3" has reached 0x123.
    for (const char* p = s->address; *p; ++p)
        if (*p != ':')
            value = (value << 4) | static_cast<uint64_t>(hex_value(*p));
    // Without an adapter no RFCOMM connect can succeed; say so rather than pass on the socket error.
    if (adapter_route() < 0) {
        std::snprintf(s->error_text, sizeof s->error_text, "%s", unavailable_text);
        return -1;
    }
    s->stream.fd = socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    if (s->stream.fd < 0) {
        // Saved at once, because later library calls may overwrite errno.
        int e = errno;
        if (family_missing(e))
            std::snprintf(s->error_text, sizeof s->error_text, "%s", unavailable_text);
        else {
            char message[256];
            std::snprintf(s->error_text, sizeof s->error_text, "bluetooth socket failed (%s)",
                          libcomm_error_message(e, message, sizeof message));
        }
        return -1;
    }
    sockaddr_rc target{};
    target.rc_family = AF_BLUETOOTH;
    target.rc_bdaddr = to_bdaddr(value);
    // Fits in a byte, since bt_set_target limits the channel to 1 to 30.
    target.rc_channel = static_cast<uint8_t>(s->channel);
    // EINPROGRESS is the normal answer of a non-blocking connect. It, EINTR and EAGAIN count as
    // pending and go on to the wait.
    if (connect(s->stream.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINTR &&
        errno != EAGAIN && errno != EINPROGRESS) {
        // The text is built before the socket is closed, because close may change errno.
        connect_failed(s, errno);
        close_socket(s);
        return -1;
    }
    int ready = libcomm_net_wait_ready(s->stream.fd, &s->stream.abort, LIBCOMM_READY_WRITE,
                                       libcomm_now_ms() + s->timeout_ms);
    if (ready == LIBCOMM_READY_TIMEOUT) {
        close_socket(s);
        return LIBCOMM_TIMEOUT;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // A socket also turns writable when its connect fails, and SO_ERROR tells the two apart.
    // Asking before the closed check lets a refused connection report its errno text instead of a
    // bare LIBCOMM_CLOSED.
    if (getsockopt(s->stream.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        if (error != 0)
            connect_failed(s, error);
        close_socket(s);
        return -1;
    }
    if (ready == LIBCOMM_READY_CLOSED) {
        close_socket(s);
        return LIBCOMM_CLOSED;
    }
    if (ready & LIBCOMM_READY_WRITE)
        return 0;
    close_socket(s);
    return LIBCOMM_TIMEOUT;
}

// Only raises the signal. The socket stays open here, so a thread waiting in bt_connect closes it
// itself.
int bt_abort(void* state)
{
    return libcomm_signal_set(&static_cast<BtState*>(state)->stream.abort) == 0 ? 0 : -1;
}

// On entry size holds the capacity, on return the bytes received. A result of 0 with size 0 means
// nothing has arrived yet; a result of -1 leaves size as it was.
int bt_read(void* state, unsigned char* buffer, int* size)
{
    auto* s = static_cast<BtState*>(state);
    if (!size)
        return -1;
    int capacity = *size;
    if (capacity <= 0 || !buffer || s->stream.fd < 0)
        return -1;
    ssize_t n = recv(s->stream.fd, buffer, static_cast<std::size_t>(capacity), 0);
    if (n > 0) {
        *size = static_cast<int>(n);
        return 0;
    }
    *size = 0;
    // What is left after this test is a real error or a recv of 0, the peer's orderly shutdown,
    // and both end the connection.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EINPROGRESS))
        return 0;
    return LIBCOMM_CLOSED;
}

int bt_write(void* state, const void* data, int length, int* sent, int budget)
{
    return libcomm_stream_write(&static_cast<BtState*>(state)->stream, data, length, sent, budget);
}

int bt_test(void* state, int mask, int* pipe)
{
    return libcomm_stream_test(&static_cast<BtState*>(state)->stream, mask, pipe);
}

int bt_arm(void* state, int interest)
{
    return libcomm_stream_arm(&static_cast<BtState*>(state)->stream, interest);
}

int bt_wait(void** state, int flag, int wait_ms)
{
    if (!state || !*state)
        return -1;
    return libcomm_stream_wait(&static_cast<BtState*>(*state)->stream, flag, wait_ms);
}

const char* bt_connect_error_text(void* state)
{
    auto* s = static_cast<BtState*>(state);
    return s ? s->error_text : nullptr;
}

// Every argument is checked before the first store, so a rejected call keeps the previous target
// whole.
int bt_set_target(void* state, int handle, const char* address, int channel, const char* /*pin*/, int timeout_ms)
{
    auto* s = static_cast<BtState*>(state);
    if (!s || libcomm_bt_address_valid(address) != 1 || channel < 1 || channel > 30 || timeout_ms < 0)
        return -1;
    // No pairing of our own: the PIN stays with the system's pairing agent.
    std::memcpy(s->address, address, 17);
    s->address[17] = '\0';
    s->handle = handle;
    s->channel = channel;
    s->timeout_ms = timeout_ms;
    return 0;
}

// Nothing to prepare, as BlueZ is loaded on first use.
int bt_startup()
{
    return 0;
}
void bt_cleanup()
{
}

int bt_radio_present()
{
    return adapter_route() >= 0 ? 1 : 0;
}

// The inquiry's lookup handle is the HCI socket of the adapter plus one (0 = none).
std::atomic<int> inquiry_device{-1};

// The exchange leaves 0 behind, so a repeated call finds no handle and does not close the same
// socket twice.
int end_lookup(libcomm_bt_inquiry* inquiry)
{
    intptr_t lookup = libcomm_bt_inquiry_exchange_lookup(inquiry, 0);
    if (lookup == 0)
        return 0;
    // Undoes the plus one: descriptor 0 is stored as 1, which keeps it distinct from "none".
    int dd = static_cast<int>(lookup - 1);
    // Ends an inquiry the adapter is still running, so its caller returns early.
    const BlueZ* api = bluez();  // loaded: the lookup was opened through it
    (void)api->send_cmd(dd, OGF_LINK_CTL, OCF_INQUIRY_CANCEL, 0, nullptr);
    return api->close_dev(dd) == 0 ? 0 : -1;
}

int bt_inquiry_reset(libcomm_bt_inquiry* inquiry)
{
    libcomm_bt_inquiry_exchange_lookup(inquiry, 0);
    return 0;
}

int bt_inquiry_begin(libcomm_bt_inquiry* inquiry)
{
    int device = adapter_route();
    if (device < 0)
        return -1;
    int dd = bluez()->open_dev(device);
    if (dd < 0)
        return -1;
    inquiry_device.store(device);
    // The handle is published before the stop request is tested. A stop that came too early to
    // find the handle is caught by the test, so the socket gets closed either way.
    libcomm_bt_inquiry_exchange_lookup(inquiry, dd + 1);
    if (libcomm_bt_inquiry_stop_requested(inquiry))
        end_lookup(inquiry);
    return 0;
}

// Blocks for the length of the search. It addresses the adapter by device number, while the socket
// from bt_inquiry_begin serves to cancel it from outside.
int bt_inquiry_run(libcomm_bt_inquiry* inquiry)
{
    if (libcomm_bt_inquiry_stop_requested(inquiry))
        return 0;
    int device = inquiry_device.load();
    if (device < 0)
        return 0;
    inquiry_info* found = nullptr;
    // Ten units of 1.28 s: about 12.8 s of search.
    const BlueZ* api = bluez();  // loaded: the inquiry found its adapter through it
    // Takes at most 255 responses and ignores cached ones. With found null, BlueZ allocates the
    // array, which is freed here on each path.
    int n = api->inquiry(device, 10, 255, nullptr, &found, IREQ_CACHE_FLUSH);
    if (n < 0) {
        std::free(found);
        // After a stop request a failed inquiry is the expected effect of the cancel, not an
        // error.
        return libcomm_bt_inquiry_stop_requested(inquiry) ? 0 : -1;
    }
    // Used for name lookups only. If it cannot be opened, devices are still stored, with empty
    // names.
    int dd = api->open_dev(device);
    // The stop is tested per device because one name lookup may take up to 5000 ms.
    for (int i = 0; i < n && !libcomm_bt_inquiry_stop_requested(inquiry); ++i) {
        char address[20]{};
        libcomm_bt_format_address(from_bdaddr(found[i].bdaddr), address);
        // The class arrives low byte first: bytes 0x0C, 0x02, 0x5A become 0x5A020C.
        uint32_t device_class = found[i].dev_class[0] | (found[i].dev_class[1] << 8) |
                                (static_cast<uint32_t>(found[i].dev_class[2]) << 16);
        // Room for 248 characters. The lookup is told one byte less than the buffer, so the last
        // byte stays NUL.
        char name[249]{};
        if (dd < 0 || api->read_remote_name(dd, &found[i].bdaddr, sizeof name - 1, name, 5000) != 0)
            name[0] = '\0';
        libcomm_bt_inquiry_store(inquiry, address, device_class, name);
    }
    if (dd >= 0)
        api->close_dev(dd);
    std::free(found);
    return 0;
}

int bt_inquiry_end(libcomm_bt_inquiry* inquiry)
{
    return end_lookup(inquiry);
}

// Filled by position, so the order must follow libcomm_backend_ops. A null marks an operation with
// no function here.
const libcomm_backend_ops bt_ops = {
    bt_create,
    bt_destroy,
    bt_connect,
    bt_abort,
    bt_read,
    bt_write,
    bt_test,
    bt_arm,
    bt_wait,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    bt_connect_error_text,
    nullptr,
};

// bt_inquiry_end fills the last two slots; end_lookup tolerates being reached through both.
const libcomm_bt_backend bt_backend = {
    &bt_ops,          bt_set_target,    bt_startup,     bt_cleanup,     bt_radio_present,
    bt_inquiry_reset, bt_inquiry_begin, bt_inquiry_run, bt_inquiry_end, bt_inquiry_end,
};

}  // namespace

extern "C" int libcomm_bt_address_valid(const char* address)
{
    if (!address || std::strlen(address) != 17)
        return 0;
    for (int i = 0; i < 17; ++i) {
        // Colons belong at indexes 2, 5, 8, 11 and 14. The length test above keeps every index
        // inside the string.
        bool colon = i % 3 == 2;
        if (colon ? address[i] != ':' : !is_hex(address[i]))
            return 0;
    }
    return 1;
}

extern "C" void libcomm_bt_format_address(uint64_t address, char* out)
{
    // Each mask limits its field to two digits, so the text is exactly 17 characters and bits
    // above 48 are dropped.
    std::snprintf(
        out, 18, "%02llX:%02llX:%02llX:%02llX:%02llX:%02llX", static_cast<unsigned long long>((address >> 40) & 0xFF),
        static_cast<unsigned long long>((address >> 32) & 0xFF),
        static_cast<unsigned long long>((address >> 24) & 0xFF),
        static_cast<unsigned long long>((address >> 16) & 0xFF), static_cast<unsigned long long>((address >> 8) & 0xFF),
        static_cast<unsigned long long>(address & 0xFF));
}

LIBCOMM_REGISTER_BACKEND(bt_register)
{
    // The table has static storage, so the pointer stays valid after registration.
    libcomm_register_bt_backend(&bt_backend);
}
