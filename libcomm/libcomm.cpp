/*
 * Wraps the C transport library in C++ types: result codes become exceptions or outcome records,
 * and callbacks become function objects. A connection's context travels through the C layer as a
 * raw user pointer; the open hook makes the context own itself and the close hook lets go after
 * the last connection, so events never reach a destroyed shared context. dispatch_event turns raw
 * events into Event values for the handler, and no exception may leave it or the hooks. USB
 * hotplug follows the same pattern with a heap-allocated shared pointer. Listings, formatters and
 * the deadline-based write are stateless helpers.
 */
#include "libcomm/libcomm.hpp"

#include <climits>
#include <cstring>

namespace libcomm {

namespace {

std::string text_for(int code)
{
    switch (code) {
    case LIBCOMM_FAILED: return "connection error";
    case LIBCOMM_TIMEOUT: return "connection timeout";
    case LIBCOMM_CLOSED: return "connection lost";
    case LIBCOMM_PARTIAL: return "operation partially completed";
    case LIBCOMM_UNAVAILABLE: return "backend capability is unavailable";
    default: return "error " + std::to_string(code);
    }
}

// A view may contain a NUL, and the C formatters would silently cut the text there; the formatters
// below refuse such input instead.
bool has_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

}  // namespace

Error::Error(int code) : std::runtime_error(text_for(code)), code_(code)
{
}
// Errors raised with a text of their own all carry LIBCOMM_FAILED as their code.
Error::Error(const std::string& text) : std::runtime_error(text), code_(LIBCOMM_FAILED)
{
}
Error::~Error() = default;

// ---- contexts and connections ----------------------------------------------

std::shared_ptr<Connection::Context> Connection::Context::create(Handler handler)
{
    return std::shared_ptr<Context>(new Context(std::move(handler)));
}

int Connection::Context::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

// Open hook: counts the connection and, for the first one, stores a reference to the context in
// itself, so it outlives its Connection while the C layer still holds the raw pointer.
void Connection::Context::on_open(void* user, int handle) noexcept
{
    auto* context = static_cast<Context*>(user);
    if (!context)
        return;
    try {
        std::lock_guard lock(context->mutex_);
        if (context->connections_++ == 0)
            // An unowned context cannot be pinned; it is counted all the same so
            // the close hook stays balanced.
            context->self_ = context->weak_from_this().lock();
    } catch (...) {
        return;
    }
    int expected = 0;
    // Only replaces 0, so the first connection's handle stays published when more are opened with
    // the same context.
    context->handle.compare_exchange_strong(expected, handle);
    // Forgets the cached source answer, which belonged to an earlier handle.
    context->sources_.store(0, std::memory_order_relaxed);
}

// Caches libcomm_reports_sources in one word, the handle shifted left by one with the answer in
// bit 0. Handle 5 has key 10, stored as 11 if sources are reported and 10 if not. Handle and
// answer change together in a single atomic, so relaxed order is enough. The cast to 32 bits keeps
// a sign from spreading into the upper half.
bool Connection::Context::may_have_source(int handle) noexcept
{
    const std::uint64_t key = std::uint64_t{static_cast<std::uint32_t>(handle)} << 1;
    std::uint64_t known = sources_.load(std::memory_order_relaxed);
    if ((known & ~std::uint64_t{1}) != key) {
        const int answer = libcomm_reports_sources(handle);
        // Not cached, since it says nothing about the backend.
        if (answer < 0)
            return true;  // the library answers for a stale handle itself
        known = key | (answer > 0 ? 1 : 0);
        sources_.store(known, std::memory_order_relaxed);
    }
    return (known & 1) != 0;
}

void Connection::Context::on_close(void* user, int) noexcept
{
    auto* context = static_cast<Context*>(user);
    if (!context)
        return;
    std::shared_ptr<Context> last;
    try {
        std::lock_guard lock(context->mutex_);
        // The test for a positive count keeps an unmatched close from driving it below zero.
        if (context->connections_ > 0 && --context->connections_ == 0)
            last = std::move(context->self_);
    } catch (...) {
        return;
    }
    // Dropped outside the lock: this may destroy the context.
    last.reset();
}

Connection::Connection(std::string conn, int receive_size, int wait_ms, std::shared_ptr<Context> context)
    : conn_(std::move(conn)), receive_size_(receive_size), wait_ms_(wait_ms), context_(std::move(context))
{
}

Connection::~Connection()
{
    if (!context_)
        return;
    // Closes by user pointer, so it covers every connection opened with this context, not just the
    // one in handle. The published handle is cleared only afterwards.
    libcomm_close_owned(context_.get());
    context_->handle.store(0);
}

int dispatch_event(int handle, int kind, const void* data, int length, void* user)
{
    // Done before looking for a handler, so a connection without one is confirmed too.
    if (LIBCOMM_EVENT_KIND(kind) == LIBCOMM_EVENT_OPEN)
        libcomm_confirm_open(handle);
    auto* context = static_cast<Connection::Context*>(user);
    if (!context || !context->handler)
        return 0;
    Event event;
    // The word holds the kind in its low byte and the pipe from bit 16 up: 0x20005 is kind 5 on
    // pipe 2.
    event.kind = LIBCOMM_EVENT_KIND(kind);
    event.pipe = LIBCOMM_EVENT_PIPE(kind);
    event.handle = handle;
    event.data = static_cast<const std::uint8_t*>(data);
    event.size = length;
    // The source is asked for only on datagram-capable connections; the cached check spares
    // streams a failing call per data event.
    if ((event.kind == LIBCOMM_EVENT_DATA || event.kind == LIBCOMM_EVENT_DATAGRAM_TOO_LARGE) &&
        context->may_have_source(handle) && libcomm_source_info(handle, &event.source) == 0)
        event.has_source = true;
    int result;
    try {
        result = context->handler(event);
    } catch (...) {
        // An exception must not unwind through the C caller, so it is turned into the result 1.
        // Any handler result other than 1 is passed on as 0.
        result = 1;
    }
    return result == 1 ? 1 : 0;
}

// ---- the runtime owner and USB hotplug -----------------------------------

namespace {

using UsbHolder = std::shared_ptr<LibComm::UsbContext>;

int hotplug_trampoline(void* user)
{
    auto* holder = static_cast<UsbHolder*>(user);
    if (!holder)
        return 0;
    // The copy keeps the context alive through the call even if the owner drops its own reference
    // meanwhile.
    UsbHolder context = *holder;
    if (!context || !context->active.load())
        return 0;
    try {
        return context->function();
    } catch (...) {
        // Locking can throw as well, and that must not escape either. The exception is kept in the
        // context, and clearing active makes later notifications return 0 without calling the
        // function.
        try {
            std::lock_guard lock(context->mutex);
            context->error = std::current_exception();
        } catch (...) {
        }
        context->active.store(false);
        return -1;
    }
}

// Frees the holder and with it the C layer's share of the context; LibComm may still hold another.
void hotplug_release(void* user)
{
    delete static_cast<UsbHolder*>(user);
}

}  // namespace

LibComm::LibComm(libcomm_log_handler handler)
{
    // Installed before libcomm_init so that it is already in place while initialisation runs.
    if (handler)
        libcomm_set_log_handler(handler);
    int result = libcomm_init();
    if (result != 0)
        throw Error(result);
}

// Call with mutex_ held. Clearing active first silences the function during the stop. If stopping
// fails, usb_ is kept, so a later call tries the stop again.
void LibComm::clear_usb_hotplug_locked()
{
    if (!usb_)
        return;
    usb_->active.store(false);
    int result = libcomm_usb_hotplug_stop();
    if (result != 0)
        throw Error(result);
    usb_.reset();
}

void LibComm::set_usb_hotplug(std::function<int()> function)
{
    if (libcomm_in_callback())
        throw Error("configure hotplug from an external owner");
    if (!function)
        throw Error("hotplug callback is empty");
    std::shared_ptr<UsbContext> context;
    {
        std::lock_guard lock(mutex_);
        // The old registration goes first, so a failed start leaves no hotplug function at all.
        clear_usb_hotplug_locked();
        context = std::make_shared<UsbContext>();
        context->function = std::move(function);
        auto* holder = new UsbHolder(context);
        int result = libcomm_usb_hotplug_start(hotplug_trampoline, holder, hotplug_release);
        if (result != 0) {
            // After a failed start the holder is still ours to delete; after a successful one
            // hotplug_release does it.
            delete holder;
            throw Error(result);
        }
        usb_ = context;
    }
    // Enabled only after registration succeeded and usb_ was set.
    context->active.store(true);
}

// ---- listings and formatters ----------------------------------------------

std::vector<std::pair<std::string, std::string>> list_serial_ports(int capacity)
{
    // The bound limits each text buffer to 65536 * 128 bytes, 8 MiB.
    if (capacity < 0 || capacity > 65536)
        throw Error("device listing capacity must be 0..65536");
    std::vector<char> names(static_cast<std::size_t>(capacity) * LIBCOMM_TEXT_SIZE, '\0');
    std::vector<char> paths(names.size(), '\0');
    int count = 0;
    int result = libcomm_list_serial(capacity ? names.data() : nullptr, capacity ? paths.data() : nullptr, capacity,
                                     &count);
    if (result == LIBCOMM_CUT)
        throw Error("device listing is incomplete; increase capacity or inspect USB inventory diagnostics");
    if (result < 0)
        throw Error(result);
    // Checked before count is used to reserve and index, as a wrong value would read past the
    // buffers.
    if (count < 0 || count > capacity)
        throw Error("device listing returned an invalid count");
    std::vector<std::pair<std::string, std::string>> ports;
    ports.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Texts lie 128 bytes apart, so entry 2 starts at offset 256. strnlen stops at the slot's
        // end if a text fills it without a NUL. Pairs hold the path first, then the name.
        const char* path = &paths[static_cast<std::size_t>(i) * LIBCOMM_TEXT_SIZE];
        const char* name = &names[static_cast<std::size_t>(i) * LIBCOMM_TEXT_SIZE];
        ports.emplace_back(std::string(path, strnlen(path, LIBCOMM_TEXT_SIZE)),
                           std::string(name, strnlen(name, LIBCOMM_TEXT_SIZE)));
    }
    return ports;
}

// Returns an empty string for any refused input. The size limits keep each text within the fixed
// fields, such as an address of at most 19 characters.
std::string format_bt(std::string_view address, int channel, std::string_view pin, int timeout_ms,
                      std::string_view name, int class_of_device)
{
    if (address.size() >= 20 || name.size() >= 64 || pin.size() > 16 || has_nul(address) || has_nul(name) ||
        has_nul(pin) || timeout_ms < 0)
        return {};
    char out[LIBCOMM_TEXT_SIZE];
    // A view need not end in NUL, so owned copies supply the C strings.
    std::string a(address), p(pin), n(name);
    if (libcomm_format_bt(out, a.c_str(), n.c_str(), class_of_device, channel, p.c_str(), timeout_ms) != 0)
        return {};
    return out;
}

std::string format_net(std::string_view host, int port, int timeout_ms, int receive_buffer)
{
    if (host.size() >= 128 || has_nul(host))
        return {};
    char out[LIBCOMM_TEXT_SIZE];
    std::string h(host);
    if (libcomm_format_net(out, h.c_str(), port, timeout_ms, receive_buffer) != 0)
        return {};
    return out;
}

// ---- writing ------------------------------------------------------------------

WriteOutcome write_until(int handle, int pipe, std::span<const std::byte> bytes,
                         std::chrono::steady_clock::time_point deadline, std::stop_token stop)
{
    WriteOutcome outcome;
    if (stop.stop_requested()) {
        outcome.code = LIBCOMM_CLOSED;
        outcome.stop_requested = true;
        return outcome;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    // Rounded up, so 0.2 ms left becomes a budget of 1 instead of counting as expired.
    auto budget = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (budget <= 0) {
        outcome.code = LIBCOMM_TIMEOUT;
    } else if (budget >= 2147483648LL) {
        outcome.code = -1;
    } else if (bytes.size() > static_cast<std::size_t>(INT_MAX) || pipe < 0 || handle <= 0) {
        outcome.code = -1;
    } else {
        // Lives for the duration of the write. A stop requested after the first check runs
        // libcomm_stop at once, on this thread if it came before the registration. It stops the
        // connection itself, not just this write.
        std::stop_callback on_stop(stop, [handle] { libcomm_stop(handle); });
        int written = 0;
        int code = libcomm_write(handle, bytes.data(), static_cast<int>(bytes.size()), pipe, &written,
                                 static_cast<int>(budget));
        if (written < 0 || static_cast<std::size_t>(written) > bytes.size()) {
            outcome.code = -1;
        } else {
            outcome.code = code;
            outcome.written = written;
        }
    }
    // Read again because a stop may arrive during the write; it can be true even when all bytes
    // were written.
    outcome.stop_requested = stop.stop_requested();
    return outcome;
}

}  // namespace libcomm
