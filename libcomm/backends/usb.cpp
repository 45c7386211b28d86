// The USBU backend: vendor bulk interfaces through libusb, one asynchronous input
// transfer per input endpoint on an event thread of the connection's own.
#include "libcomm/backend.h"
#include "libcomm/backends/usb_listing.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using libcomm::usb::Listing;

// Moves bytes between a caller and a USB device's bulk endpoints through libusb's asynchronous
// transfers. usb_connect opens the device named by usb_set_target, chooses and claims interfaces,
// submits the inputs and then starts the event thread, whose callbacks fill buffers and wake
// waiters. A reader goes through usb_arm, usb_wait and usb_read in that order, and a filled input
// is submitted again only once it has been read out or discarded. One lock guards what callers and
// callbacks share. Once failed is set it stays set, and usb_destroy waits a limited time for
// transfers to come back before it frees the state.
constexpr int transfer_size = 16384;
constexpr int max_pipes = 8;
constexpr int max_interfaces = 8;
constexpr unsigned input_timeout_ms = 100;
// A transfer the kernel never hands back is left allocated rather than freed in flight.
constexpr auto drain_limit = std::chrono::seconds(5);

struct UsbState;

// One input pipe with its single transfer. While in_flight is set the buffer belongs to libusb;
// while pending is set, the bytes from consumed up to filled wait for the reader. The two are not
// set together, because a new submit would overwrite unread data.
struct Input {
    UsbState* owner = nullptr;
    uint8_t endpoint = 0;
    libcomm_pipe_info_record info{};
    libusb_transfer* transfer = nullptr;
    unsigned char buffer[transfer_size];
    int filled = 0;
    int consumed = 0;
    bool in_flight = false;
    bool pending = false;
    bool cancel_requested = false;
};

struct Output {
    uint8_t endpoint = 0;
    libcomm_pipe_info_record info{};
};

struct Interface {
    int number = 0;
    int alternate = 0;
    int alternate_count = 0;
};

// Everything one connection owns. libusb keeps pointers to this object and to the input buffers
// inside it, so it must stay at its address while transfers are in flight. The eight input buffers
// alone take 8 * 16384 = 131072 bytes.
struct UsbState {
    char failure[512]{};
    int handle = 0;
    unsigned vid = 0;
    unsigned pid = 0;
    char serial[64]{};
    libcomm_usb_profile profile{};
    bool has_profile = false;

    Listing* listing = nullptr;
    libusb_context* context = nullptr;
    libusb_device* device = nullptr;
    libusb_device_handle* device_handle = nullptr;
    int configuration = 0;

    Interface interfaces[max_interfaces];
    int interface_count = 0;
    // Interfaces are claimed in array order, so this count marks the leading entries that
    // release_device has to give back after a partial setup.
    int claimed = 0;

    Input inputs[max_pipes];
    int input_count = 0;
    Output outputs[max_pipes];
    int output_count = 0;

    // Bit i stands for input i. A gated input runs only while gate_open is true; an input without
    // its bit runs regardless of the gate.
    uint32_t gated = 0;
    bool gate_open = true;

    int interest = 0;
    int readiness = 0;
    // Set by find_readable_locked and used by the next usb_read; -1 until an input has first been
    // found readable.
    int readable = -1;
    int next_input = 0;

    bool failed = false;
    bool stopping = false;
    int last_error = 0;

    // These four describe the one write that may be under way. output_done fills in the result,
    // and usb_write_pipe refuses a second write while writing is set.
    bool writing = false;
    bool write_done = false;
    int write_status = 0;
    int write_length = 0;

    // Counts submitted inputs and the output transfer together; draining is finished when it
    // reaches 0.
    int in_flight = 0;
    std::thread events;
    bool events_started = false;

    std::mutex lock;
    std::condition_variable changed;
};

bool is_gated(const UsbState* s, int index)
{
    return (s->gated >> index) & 1u;
}
bool input_runs(const UsbState* s, int index)
{
    return !is_gated(s, index) || s->gate_open;
}

// Only asks for cancellation: each transfer still comes back through input_done, which clears
// in_flight. An output transfer is not touched here; its writer wakes on failed and cancels it.
// The caller holds the lock.
void cancel_all_locked(UsbState* s)
{
    for (int i = 0; i < s->input_count; ++i)
        if (s->inputs[i].in_flight && s->inputs[i].transfer)
            libusb_cancel_transfer(s->inputs[i].transfer);
}

void fail_locked(UsbState* s, int error)
{
    // An error of 0 marks the connection failed without replacing a libusb code recorded earlier.
    if (error != 0)
        s->last_error = error;
    s->failed = true;
}

// Submits an input's transfer; false (and the connection fails) when libusb refuses.
bool submit_input_locked(UsbState* s, Input& in)
{
    int r = libusb_submit_transfer(in.transfer);
    if (r != 0) {
        fail_locked(s, r);
        return false;
    }
    // The callback needs the lock held here, so it cannot run and decrement the counter before
    // these two lines have counted the transfer.
    in.in_flight = true;
    ++s->in_flight;
    return true;
}

void LIBUSB_CALL input_done(libusb_transfer* transfer)
{
    auto* in = static_cast<Input*>(transfer->user_data);
    UsbState* s = in->owner;
    std::lock_guard guard(s->lock);
    in->in_flight = false;
    --s->in_flight;
    // The position in the array is also the pipe number and the bit number in gated.
    int index = static_cast<int>(in - s->inputs);
    int length = transfer->actual_length;
    libusb_transfer_status status = transfer->status;
    // Data that arrives after the gate closed is counted and dropped. cancel_requested covers a
    // gate that closes and reopens before the cancelled transfer returns: its bytes still belong
    // to the closed period, although input_runs is true again.
    if (in->cancel_requested || !input_runs(s, index)) {
        in->cancel_requested = false;
        if (length > transfer_size)
            fail_locked(s, 0);
        else if (length > 0) {
            in->info.bytes_discarded += static_cast<uint64_t>(length);
            in->info.transfers_discarded += 1;
        }
        // A cancelled status is expected in this branch because usb_control asked for it. In the
        // branch below, nothing but failure or shutdown cancels an input, so there it fails the
        // connection.
        if (status != LIBUSB_TRANSFER_COMPLETED && status != LIBUSB_TRANSFER_TIMED_OUT &&
            status != LIBUSB_TRANSFER_CANCELLED)
            fail_locked(s, 0);
    } else if (length > transfer_size || (status != LIBUSB_TRANSFER_COMPLETED && status != LIBUSB_TRANSFER_TIMED_OUT)) {
        fail_locked(s, 0);
    } else if (length > 0) {
        // A timed-out transfer can still carry bytes, so the length decides, not the status. An
        // empty timeout leaves pending false and the transfer simply goes out again below.
        in->pending = true;
        in->filled = length;
        in->consumed = 0;
    }
    // An input with unread data stays idle until usb_read has emptied it, so a slow reader holds
    // back its own pipe without losing data.
    if (!s->failed && !s->stopping && !in->pending && input_runs(s, index))
        submit_input_locked(s, *in);
    s->changed.notify_all();
}

void LIBUSB_CALL output_done(libusb_transfer* transfer)
{
    auto* s = static_cast<UsbState*>(transfer->user_data);
    // usb_write_pipe gives up the lock only while it waits on changed, so this callback cannot
    // finish before the writer has counted the transfer and set writing.
    std::lock_guard guard(s->lock);
    s->write_status = transfer->status;
    s->write_length = transfer->actual_length;
    s->write_done = true;
    --s->in_flight;
    s->changed.notify_all();
}

// One turn of libusb's event handling with the error rule of the event thread.
void handle_events_once(UsbState* s)
{
    // The wait is 100 * 1000 microseconds, or 100 ms, so the event thread gets to check stopping
    // regularly even when no transfer completes.
    timeval tv{0, static_cast<long>(input_timeout_ms) * 1000};
    int r = libusb_handle_events_timeout_completed(s->context, &tv, nullptr);
    if (r != 0 && r != LIBUSB_ERROR_INTERRUPTED) {
        {
            // The lock is taken only after event handling has returned, since the callbacks run
            // inside that call and take the same lock.
            std::lock_guard guard(s->lock);
            fail_locked(s, r);
            cancel_all_locked(s);
            s->changed.notify_all();
        }
        // Keeps a call that fails at once every time from spinning; the sleep is outside the lock
        // so others can go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void event_thread(UsbState* s)
{
    for (;;) {
        {
            std::lock_guard guard(s->lock);
            if (s->stopping)
                return;
        }
        handle_events_once(s);
    }
}

// Stops the event thread, then keeps handling events until every transfer is back.
void stop_and_drain(UsbState* s)
{
    {
        std::lock_guard guard(s->lock);
        // stopping ends the event thread and keeps input_done from submitting again; failed turns
        // away new reads' submits and writes and wakes a waiting writer. Both must be set before
        // the cancels, or a returning input could be sent out anew.
        s->stopping = true;
        s->failed = true;
        cancel_all_locked(s);
        s->changed.notify_all();
    }
    if (s->events_started) {
        // The join happens without the lock, because the event thread needs it to see stopping and
        // to finish its callbacks.
        s->events.join();
        s->events_started = false;
    }
    // Without a context no device was found, so there are no transfers to wait for.
    if (!s->context)
        return;
    auto until = Clock::now() + drain_limit;
    for (;;) {
        {
            std::lock_guard guard(s->lock);
            if (s->in_flight <= 0 || Clock::now() > until)
                return;
        }
        // With the event thread gone, this thread must run the callbacks itself, or in_flight
        // would never fall.
        handle_events_once(s);
    }
}

// Undoes open_device, configure and start_inputs in reverse, whatever point they reached. It runs
// after stop_and_drain, when no event thread is left. The context and device were taken from the
// listing, so the listing is dropped only after the handle is closed.
void release_device(UsbState* s)
{
    bool drained;
    {
        std::lock_guard guard(s->lock);
        drained = s->in_flight <= 0;
    }
    for (int i = 0; i < s->input_count; ++i) {
        // An input still in flight after the drain limit keeps its transfer allocated; only the
        // pointer to it is cleared.
        if (s->inputs[i].transfer && (drained || !s->inputs[i].in_flight))
            libusb_free_transfer(s->inputs[i].transfer);
        s->inputs[i].transfer = nullptr;
    }
    if (s->device_handle) {
        for (int i = 0; i < s->claimed; ++i)
            libusb_release_interface(s->device_handle, s->interfaces[i].number);
        libusb_close(s->device_handle);
        s->device_handle = nullptr;
    }
    s->claimed = 0;
    if (s->listing)
        libcomm::usb::drop_listing(s->listing);
    s->listing = nullptr;
    s->context = nullptr;
    s->device = nullptr;
    s->input_count = 0;
    s->output_count = 0;
    s->interface_count = 0;
}

int fail_text(UsbState* s, const char* text)
{
    std::snprintf(s->failure, sizeof s->failure, "%s", text);
    return -1;
}

int fail_libusb(UsbState* s, const char* step, int error)
{
    std::snprintf(s->failure, sizeof s->failure, "USB %s: %s (%d)", step, libusb_error_name(error), error);
    return -1;
}

// Records one endpoint of the chosen layout; false refuses the layout.
bool add_endpoint(UsbState* s, const libusb_interface_descriptor& alt, const libusb_endpoint_descriptor& ep)
{
    // The low two bits of bmAttributes hold the transfer type. Without a profile choose_endpoints
    // has already skipped other types, so this refusal concerns a profile that names an endpoint
    // of another type.
    if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK)
        return false;
    if ((ep.bEndpointAddress & 0x0F) == 0 || ep.wMaxPacketSize == 0)
        return false;
    bool input = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
    // A reference to the state's own counter: the increment at the end publishes the new pipe, and
    // until then a refusal leaves the count unchanged.
    int& count = input ? s->input_count : s->output_count;
    if (count >= max_pipes)
        return false;
    for (int i = 0; i < count; ++i) {
        uint8_t known = input ? s->inputs[i].endpoint : s->outputs[i].endpoint;
        // The same endpoint address twice refuses the whole layout, since two pipes would compete
        // for one endpoint.
        if (known == ep.bEndpointAddress)
            return false;
    }
    int found = -1;
    for (int i = 0; i < s->interface_count; ++i)
        if (s->interfaces[i].number == alt.bInterfaceNumber)
            found = i;
    // An interface has one active alternate setting at a time, so endpoints from two settings of
    // the same interface cannot be used together.
    if (found >= 0 && s->interfaces[found].alternate != alt.bAlternateSetting)
        return false;
    if (found < 0) {
        if (s->interface_count >= max_interfaces)
            return false;
        const libusb_interface* iface = nullptr;
        libusb_config_descriptor* config = nullptr;
        // Stays 1 if the descriptor cannot be read. configure uses the number to decide whether
        // the device must be asked for its current setting.
        int alternates = 1;
        if (libusb_get_active_config_descriptor(s->device, &config) == 0) {
            for (int i = 0; i < config->bNumInterfaces; ++i)
                if (config->interface[i].num_altsetting > 0 &&
                    config->interface[i].altsetting[0].bInterfaceNumber == alt.bInterfaceNumber)
                    iface = &config->interface[i];
            if (iface)
                alternates = iface->num_altsetting;
            libusb_free_config_descriptor(config);
        }
        s->interfaces[s->interface_count++] = {alt.bInterfaceNumber, alt.bAlternateSetting, alternates};
    }
    libcomm_pipe_info_record info{};
    // Inputs and outputs are numbered separately from 0, so an index identifies a pipe only
    // together with its direction.
    info.index = count;
    info.direction = input ? 0 : 1;
    info.endpoint = ep.bEndpointAddress;
    info.interface_number = alt.bInterfaceNumber;
    info.alternate_setting = alt.bAlternateSetting;
    info.configuration = s->configuration;
    info.max_packet_size = ep.wMaxPacketSize;
    info.transfer_size = transfer_size;
    if (input) {
        s->inputs[count].endpoint = ep.bEndpointAddress;
        s->inputs[count].info = info;
    } else {
        s->outputs[count].endpoint = ep.bEndpointAddress;
        s->outputs[count].info = info;
    }
    ++count;
    return true;
}

// Fills the pipe and interface tables. Without a profile it takes every bulk endpoint of
// vendor-class interfaces at alternate setting 0, in descriptor order. With one, the profile's
// entries set the order and each must be found. Either way the first refusal by add_endpoint ends
// the search, and at least one input and one output are required.
bool choose_endpoints(UsbState* s, const libusb_config_descriptor* config)
{
    if (!s->has_profile) {
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& iface = config->interface[i];
            for (int a = 0; a < iface.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = iface.altsetting[a];
                if (alt.bAlternateSetting != 0 || alt.bInterfaceClass != 0xFF || alt.bNumEndpoints == 0)
                    continue;
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    if ((alt.endpoint[e].bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK)
                        continue;
                    if (!add_endpoint(s, alt, alt.endpoint[e]))
                        return false;
                }
            }
        }
    } else {
        for (int k = 0; k < s->profile.count; ++k) {
            const auto& entry = s->profile.entries[k];
            bool found = false;
            for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
                const libusb_interface& iface = config->interface[i];
                for (int a = 0; a < iface.num_altsetting && !found; ++a) {
                    const libusb_interface_descriptor& alt = iface.altsetting[a];
                    if (alt.bInterfaceNumber != entry.interface_number ||
                        alt.bAlternateSetting != entry.alternate_setting)
                        continue;
                    for (int e = 0; e < alt.bNumEndpoints && !found; ++e) {
                        if (alt.endpoint[e].bEndpointAddress != entry.endpoint)
                            continue;
                        if (!add_endpoint(s, alt, alt.endpoint[e]))
                            return false;
                        found = true;
                    }
                }
            }
            if (!found)
                return false;
        }
        // Gating bits may name only inputs that exist. With two inputs the mask is (1 << 2) - 1 =
        // 3, so a profile that gates bit 2 is refused.
        uint32_t inputs = s->input_count >= 32 ? ~0u : ((1u << s->input_count) - 1);
        if (static_cast<uint32_t>(s->profile.gated_inputs) & ~inputs)
            return false;
    }
    return s->input_count > 0 && s->output_count > 0;
}

int open_device(UsbState* s)
{
    libusb_device* device = nullptr;
    s->listing = libcomm::usb::find_in_cache(s->vid, s->pid, s->serial, &device);
    if (!s->listing)
        return fail_text(s, "USB endpoint is absent or ambiguous in the listing; refresh the USB list");
    // The listing's context is borrowed, so this state must hold the listing for as long as it
    // uses the handle or has transfers.
    s->context = s->listing->context;
    s->device = device;
    int r = libusb_open(device, &s->device_handle);
    if (r != 0)
        return fail_libusb(s, "open selected device; refresh USB list if disconnected", r);
    // The choice came from a cached listing, so the ids and the serial text are checked once more,
    // the latter read through the opened handle, before any interface is claimed.
    libusb_device_descriptor desc{};
    r = libusb_get_device_descriptor(device, &desc);
    char serial[256]{};
    if (r == 0 && desc.iSerialNumber != 0) {
        r = libusb_get_string_descriptor_ascii(s->device_handle, desc.iSerialNumber,
                                               reinterpret_cast<unsigned char*>(serial), sizeof serial - 1);
        // A positive result is the text length, at most 255 here, which leaves room for the
        // terminator; it is then folded to 0 so that r again means success.
        if (r > 0)
            serial[r] = '\0';
        if (r >= 0)
            r = 0;
    }
    if (r != 0)
        return fail_libusb(s, "verify selected device identity", r);
    if (desc.idVendor != s->vid || desc.idProduct != s->pid || std::strcmp(serial, s->serial) != 0)
        return fail_text(s, "USB selected device identity changed; refresh the USB list");
    return 0;
}

int configure(UsbState* s)
{
    libusb_set_auto_detach_kernel_driver(s->device_handle, 1);
    int current = 0;
    int r = libusb_get_configuration(s->device_handle, &current);
    if (r != 0)
        return fail_libusb(s, "get configuration", r);
    int wanted = s->has_profile ? s->profile.configuration : 0;
    // A wanted value of 0 keeps the current configuration. If the device reports 0 as well it is
    // unconfigured, and the first configuration descriptor supplies the value to set.
    if (wanted == 0 && current == 0) {
        libusb_config_descriptor* first = nullptr;
        r = libusb_get_config_descriptor(s->device, 0, &first);
        if (r != 0)
            return fail_libusb(s, "read configuration descriptor", r);
        wanted = first->bConfigurationValue;
        libusb_free_config_descriptor(first);
    }
    // Setting the active configuration again would reset the device's state for nothing. A real
    // change has to come before the claims, because it is refused while interfaces are claimed.
    if (wanted != 0 && wanted != current) {
        r = libusb_set_configuration(s->device_handle, wanted);
        if (r != 0)
            return fail_libusb(s, "set configuration", r);
    }
    libusb_config_descriptor* config = nullptr;
    r = libusb_get_active_config_descriptor(s->device, &config);
    if (r != 0)
        return fail_libusb(s, "read active configuration", r);
    s->configuration = config->bConfigurationValue;
    bool ok = choose_endpoints(s, config);
    libusb_free_config_descriptor(config);
    if (!ok)
        return fail_text(s, "USB has no compatible bulk endpoint layout; check the USB profile");
    for (int i = 0; i < s->interface_count; ++i) {
        const Interface& iface = s->interfaces[i];
        r = libusb_claim_interface(s->device_handle, iface.number);
        if (r != 0)
            return fail_libusb(s, "claim interface; check driver ownership or another application", r);
        // Updated after each claim, so that a failure on the third interface releases exactly the
        // first two.
        s->claimed = i + 1;
        if (iface.alternate_count > 1 || iface.alternate != 0) {
            unsigned char now = 0;
            int got = libusb_control_transfer(s->device_handle, 0x81, LIBUSB_REQUEST_GET_INTERFACE, 0,
                                              static_cast<uint16_t>(iface.number), &now, 1, 1000);
            // The setting is changed only if the device reports another one or gives no one-byte
            // answer. The interface must already be claimed for this call.
            if (got != 1 || now != iface.alternate) {
                r = libusb_set_interface_alt_setting(s->device_handle, iface.number, iface.alternate);
                if (r != 0)
                    return fail_libusb(s, "select alternate interface", r);
            }
        }
    }
    return 0;
}

int start_inputs(UsbState* s)
{
    std::lock_guard guard(s->lock);
    // An abort during open or configure shows up here as failed. No text is set, so usb_connect
    // reports the attempt as cancelled.
    if (s->stopping || s->failed)
        return -1;
    s->gated = s->has_profile ? static_cast<uint32_t>(s->profile.gated_inputs) : 0;
    // The gate starts closed only when some input is gated and the option is not 0. Gated inputs
    // then get a transfer but no submit until usb_control opens the gate.
    s->gate_open = s->gated == 0 || libcomm_get_option("USB_ASYNC_GATING", 1) == 0;
    for (int i = 0; i < s->input_count; ++i) {
        Input& in = s->inputs[i];
        in.owner = s;
        in.transfer = libusb_alloc_transfer(0);
        if (!in.transfer)
            return fail_libusb(s, "allocate input transfer", LIBUSB_ERROR_NO_MEM);
        libusb_fill_bulk_transfer(in.transfer, s->device_handle, in.endpoint, in.buffer, transfer_size, input_done, &in,
                                  input_timeout_ms);
        if (input_runs(s, i) && !submit_input_locked(s, in))
            return fail_libusb(s, "submit input transfer", LIBUSB_ERROR_IO);
    }
    return 0;
}

int usb_create(void** out)
{
    auto* s = new (std::nothrow) UsbState;
    if (!s)
        return -1;
    *out = s;
    return 0;
}

// Must not run alongside other calls on the same state, as the lock itself is freed with it. A
// null state is accepted, and the pointer is cleared at the end.
void usb_destroy(void** state)
{
    auto* s = static_cast<UsbState*>(*state);
    if (!s)
        return;
    stop_and_drain(s);
    release_device(s);
    delete s;
    *state = nullptr;
}

int usb_connect(void* state)
{
    auto* s = static_cast<UsbState*>(state);
    // Cleared first, since an empty text after a failure is what marks a cancelled attempt further
    // down.
    s->failure[0] = '\0';
    int r = open_device(s);
    if (r != 0)
        libcomm_log_error("%s\n", s->failure);
    if (r == 0)
        r = configure(s);
    if (r == 0)
        r = start_inputs(s);
    if (r == 0) {
        // std::thread throws when no thread can be created; the exception becomes an ordinary
        // connect failure and the inputs already submitted are drained below.
        try {
            s->events = std::thread(event_thread, s);
            s->events_started = true;
        } catch (...) {
            r = fail_text(s, "USB could not start event thread");
        }
    }
    if (r != 0) {
        if (!s->failure[0])
            fail_text(s, "USB connection attempt cancelled");
        // This leaves stopping and failed set, so the same state cannot connect again;
        // start_inputs would refuse it.
        stop_and_drain(s);
        release_device(s);
        return -1;
    }
    libcomm_log("USBUNIV", "USBUNIV device opened (serial=%s, out=0x%02x, in=0x%02x%s).\n", s->serial,
                s->outputs[0].endpoint, s->inputs[0].endpoint, s->input_count > 1 ? ", more" : "");
    return 0;
}

// Wakes blocked readers and writers but joins and frees nothing, so it can be called while another
// thread is inside usb_wait or usb_write_pipe. The cleanup is left to usb_destroy.
int usb_abort(void* state)
{
    auto* s = static_cast<UsbState*>(state);
    std::lock_guard guard(s->lock);
    s->failed = true;
    cancel_all_locked(s);
    s->changed.notify_all();
    return 0;
}

int usb_read(void* state, unsigned char* buffer, int* size)
{
    auto* s = static_cast<UsbState*>(state);
    if (!size || !buffer)
        return -1;
    std::lock_guard guard(s->lock);
    // The gate may have closed since usb_wait chose this input and dropped its data, so pending is
    // checked again.
    if (s->readable < 0 || s->readable >= s->input_count || !s->inputs[s->readable].pending)
        return -1;
    Input& in = s->inputs[s->readable];
    int n = std::min(*size, in.filled - in.consumed);
    if (n < 0)
        n = 0;
    std::memcpy(buffer, in.buffer + in.consumed, static_cast<std::size_t>(n));
    // A short read leaves the rest pending: with 512 bytes filled and a size of 200, three reads
    // return 200, 200 and 112 bytes, and only the last one submits the input again.
    in.consumed += n;
    *size = n;
    if (in.consumed >= in.filled) {
        in.pending = false;
        // A refused submit has already marked the connection failed; the notification lets waiters
        // see that at once.
        if (!s->failed && input_runs(s, s->readable) && !submit_input_locked(s, in))
            s->changed.notify_all();
    }
    return 0;
}

// Sends one buffer and blocks until it is done, the budget in milliseconds runs out or the
// connection fails. The transfer points straight at data, so the caller must leave the buffer
// alone during the call. Cancelling can hold the call past its budget, by up to the drain limit.
int usb_write_pipe(void* state, int pipe, const void* data, int length, int* written, int budget)
{
    auto* s = static_cast<UsbState*>(state);
    if (written)
        *written = 0;
    std::unique_lock guard(s->lock);
    if (length < 0 || budget < 0 || (!data && length != 0) || !s->device_handle || pipe < 0 ||
        pipe >= s->output_count || s->writing)
        return -1;
    if (s->failed || s->stopping)
        return LIBCOMM_CLOSED;
    if (length == 0)
        return 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(budget);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // libusb reads a timeout of 0 as no limit, so an exhausted budget must end here. The
    // conversion rounds down: a budget of 50 usually passes 49.
    if (left <= 0)
        return LIBCOMM_TIMEOUT;
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (!transfer)
        return -1;
    libusb_fill_bulk_transfer(transfer, s->device_handle, s->outputs[pipe].endpoint,
                              static_cast<unsigned char*>(const_cast<void*>(data)), length, output_done, s,
                              static_cast<unsigned>(left));
    s->write_done = false;
    if (libusb_submit_transfer(transfer) != 0) {
        libusb_free_transfer(transfer);
        return -1;
    }
    ++s->in_flight;
    s->writing = true;
    int code = 0;
    // Waiting releases the lock, which lets output_done run. The result then depends on
    // write_done, not on the reason for waking.
    s->changed.wait_until(guard, deadline, [&] { return s->write_done || s->failed || s->stopping; });
    if (!s->write_done) {
        code = (s->failed || s->stopping) ? LIBCOMM_CLOSED : LIBCOMM_TIMEOUT;
        int r = libusb_cancel_transfer(transfer);
        // Not found means the transfer has already finished or is being cancelled, so its callback
        // is still to come and this is no failure.
        if (r != 0 && r != LIBUSB_ERROR_NOT_FOUND) {
            fail_locked(s, r);
            code = -1;
        }
        auto give_up = Clock::now() + drain_limit;
        // The transfer may be freed only after output_done has run, so the wait goes on after the
        // cancel.
        while (!s->write_done && Clock::now() < give_up)
            s->changed.wait_for(guard, std::chrono::milliseconds(100));
    }
    bool done = s->write_done;
    s->writing = !done;  // a transfer the kernel kept stays allocated and blocks further writes
    if (!done)
        return -1;
    libusb_free_transfer(transfer);
    int sent = s->write_length;
    if (sent < 0 || sent > length)
        return -1;
    // The count is stored before a timeout or closed code is returned, because part or all of the
    // data may have gone out before the cancel took effect. Callers should look at written in
    // those cases too.
    if (written)
        *written = sent;
    if (code != 0)
        return code;
    switch (s->write_status) {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBCOMM_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBCOMM_CLOSED;
    default: return -1;
    }
}

int usb_write(void* state, const void* data, int length, int* written, int budget)
{
    return usb_write_pipe(state, 0, data, length, written, budget);
}

int usb_test(void* state, int mask, int* pipe)
{
    auto* s = static_cast<UsbState*>(state);
    std::lock_guard guard(s->lock);
    // Reports pipe 0 when nothing has been found readable yet, so the number means something only
    // together with the read bit.
    if (pipe)
        *pipe = s->readable < 0 ? 0 : s->readable;
    return mask & s->readiness;
}

int usb_arm(void* state, int interest)
{
    auto* s = static_cast<UsbState*>(state);
    std::lock_guard guard(s->lock);
    s->interest = interest;
    return 0;
}

// Searches round robin so that one busy pipe cannot starve the others: with three inputs and
// next_input 2 the order is 2, 0, 1. Callers check that input_count is above 0, since the modulo
// would otherwise divide by zero. The caller holds the lock.
bool find_readable_locked(UsbState* s)
{
    for (int k = 0; k < s->input_count; ++k) {
        int i = (s->next_input + k) % s->input_count;
        if (s->inputs[i].pending && input_runs(s, i)) {
            s->readable = i;
            s->next_input = (i + 1) % s->input_count;
            return true;
        }
    }
    return false;
}

// Leaves its outcome in readiness for usb_test; the return value tells only whether the arguments
// were valid. A failed connection is reported as closed even if unread data is pending.
int usb_wait(void** state, int flag, int wait_ms)
{
    if (flag != 1 || !state || !*state || wait_ms < 0)
        return -1;
    auto* s = static_cast<UsbState*>(*state);
    std::unique_lock guard(s->lock);
    s->readiness = 0;
    if (s->interest == 0)
        return 0;
    if (s->failed) {
        s->readiness = LIBCOMM_READY_CLOSED;
        return 0;
    }
    // Writing needs no readiness here, so without interest in reading the call returns at once
    // with readiness 0.
    if (!(s->interest & LIBCOMM_READY_READ))
        return 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    // The condition variable also wakes for writes, gate changes and empty timeouts, so the state
    // is checked afresh each time against the same deadline. A wait_ms of 0 still checks once
    // before timing out.
    for (;;) {
        if (s->failed) {
            s->readiness = LIBCOMM_READY_CLOSED;
            return 0;
        }
        if (s->input_count > 0 && find_readable_locked(s)) {
            s->readiness = LIBCOMM_READY_READ;
            return 0;
        }
        // Data or a failure may arrive while the expired wait takes the lock back, so both are
        // checked once more before a timeout is reported.
        if (s->changed.wait_until(guard, deadline) == std::cv_status::timeout) {
            if (s->failed)
                s->readiness = LIBCOMM_READY_CLOSED;
            else if (s->input_count > 0 && find_readable_locked(s))
                s->readiness = LIBCOMM_READY_READ;
            else
                s->readiness = LIBCOMM_READY_TIMEOUT;
            return 0;
        }
    }
}

// Opens or closes the gate for the gated inputs. Asking for the state it already has changes
// nothing, and without gated inputs the gate stays open. The call does not wait for cancelled
// transfers to return.
int usb_control(void* state, int on)
{
    auto* s = static_cast<UsbState*>(state);
    std::lock_guard guard(s->lock);
    if (s->failed)
        return -1;
    if (!on && s->gated != 0 && s->gate_open) {
        s->gate_open = false;
        for (int i = 0; i < s->input_count; ++i) {
            if (!is_gated(s, i))
                continue;
            Input& in = s->inputs[i];
            in.info.gate_changes += 1;
            if (in.pending) {
                // Only the unread part counts as discarded: 512 bytes filled with 200 consumed
                // adds 312.
                in.info.bytes_discarded += static_cast<uint64_t>(in.filled - in.consumed);
                in.info.transfers_discarded += 1;
                in.pending = false;
            }
            if (in.in_flight) {
                // Tells input_done that whatever this transfer brings back is to be dropped, even
                // if the gate is open again by then.
                in.cancel_requested = true;
                int r = libusb_cancel_transfer(in.transfer);
                if (r != 0 && r != LIBUSB_ERROR_NOT_FOUND)
                    fail_locked(s, r);
            }
        }
    } else if (on && !s->gate_open) {
        s->gate_open = true;
        for (int i = 0; i < s->input_count; ++i) {
            if (!is_gated(s, i))
                continue;
            Input& in = s->inputs[i];
            in.info.gate_changes += 1;
            // A transfer still returning from the last cancel is left alone; input_done finds the
            // gate open and submits it again itself.
            if (!in.in_flight && !in.pending && !s->stopping && !s->failed)
                submit_input_locked(s, in);
        }
    }
    s->changed.notify_all();
    return 0;
}

// Lists the inputs first and then the outputs. count receives the full number of pipes even when
// fewer records fit, so a call with null records can ask for the size.
int usb_pipes(void* state, libcomm_pipe_record* records, int capacity, int* count)
{
    auto* s = static_cast<UsbState*>(state);
    if (!count)
        return -1;
    std::lock_guard guard(s->lock);
    int k = 0;
    for (int i = 0; i < s->input_count; ++i, ++k)
        if (records && k < capacity)
            records[k] = {i, 0, s->inputs[i].endpoint};
    for (int i = 0; i < s->output_count; ++i, ++k)
        if (records && k < capacity)
            records[k] = {i, 1, s->outputs[i].endpoint};
    *count = k;
    return 0;
}

int usb_pipe_info(void* state, libcomm_pipe_info_record* records, int capacity, int* count)
{
    auto* s = static_cast<UsbState*>(state);
    if (!count)
        return -1;
    std::lock_guard guard(s->lock);
    int k = 0;
    for (int i = 0; i < s->input_count; ++i, ++k)
        if (records && k < capacity)
            records[k] = s->inputs[i].info;
    for (int i = 0; i < s->output_count; ++i, ++k)
        if (records && k < capacity)
            records[k] = s->outputs[i].info;
    *count = k;
    // The count is the full number here too, and a capacity below it is reported as LIBCOMM_CUT
    // after the records that fit were written.
    return k > capacity ? LIBCOMM_CUT : 0;
}

int usb_status(void* state)
{
    auto* s = static_cast<UsbState*>(state);
    std::lock_guard guard(s->lock);
    return s->gate_open ? 1 : 0;
}

// The text lives inside the state, so the pointer is good only until usb_destroy, and another
// connect overwrites it.
const char* usb_connect_error_text(void* state)
{
    auto* s = static_cast<UsbState*>(state);
    return s ? s->failure : "USB connection state is unavailable";
}

// Takes no lock and must therefore come before usb_connect. A serial of 64 bytes or more is
// refused, not shortened, because open_device compares the whole text.
int usb_set_target(void* state, int handle, int vid, int pid, const char* serial)
{
    auto* s = static_cast<UsbState*>(state);
    if (!s || vid < 1 || vid > 0xFFFF || pid < 1 || pid > 0xFFFF || !serial || !serial[0] ||
        std::strlen(serial) >= sizeof s->serial)
        return -1;
    s->handle = handle;
    s->vid = static_cast<unsigned>(vid);
    s->pid = static_cast<unsigned>(pid);
    std::snprintf(s->serial, sizeof s->serial, "%s", serial);
    return 0;
}

// Copies the profile, or returns to automatic endpoint choice on null. Like usb_set_target it must
// come before usb_connect. Only ranges are checked here; whether the endpoints and gated inputs
// exist is known once choose_endpoints has the descriptors.
int usb_set_profile(void* state, const libcomm_usb_profile* profile)
{
    auto* s = static_cast<UsbState*>(state);
    if (!s)
        return -1;
    if (!profile) {
        s->has_profile = false;
        return 0;
    }
    if (profile->configuration < 0 || profile->configuration > 255 || profile->count < 1 || profile->count > 16)
        return -1;
    s->profile = *profile;
    s->has_profile = true;
    return 0;
}

// Entries are matched by position, so their order must follow the struct's declaration; nullptr
// holds the places for which this backend has no function.
const libcomm_backend_ops usb_ops = {
    usb_create,
    usb_destroy,
    usb_connect,
    usb_abort,
    usb_read,
    usb_write,
    usb_test,
    usb_arm,
    usb_wait,
    usb_control,
    usb_pipes,
    usb_write_pipe,
    usb_pipe_info,
    usb_status,
    nullptr,
    nullptr,
    usb_connect_error_text,
    nullptr,
};

const libcomm_usb_backend usb_backend = {
    &usb_ops,
    usb_set_target,
    usb_set_profile,
    libcomm::usb::usb_listing,
    libcomm::usb::usb_listing_filtered,
    libcomm::usb::forget_listing,
    libcomm::usb::usb_hotplug_register,
    libcomm::usb::usb_hotplug_unregister,
    libcomm::usb::usb_hotplug_status,
    libcomm::usb::usb_hotplug_request_stop,
};

}  // namespace

LIBCOMM_REGISTER_BACKEND(usb_register)
{
    // Passes the address of a constant with static storage, so the pointer stays good after this
    // function returns.
    libcomm_register_usb_backend(&usb_backend);
}
