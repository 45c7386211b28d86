// The object layer over the transport library: errors as exceptions, events
// as records for std::function handlers, and contexts whose lifetime follows
// the library connections that report to them.
#pragma once

#include "libcomm/libcomm.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace libcomm {

// A library failure with its result code.
class Error : public std::runtime_error {
public:
    explicit Error(int code);
    explicit Error(const std::string& text);  // code LIBCOMM_FAILED
    ~Error() override;
    int code() const noexcept
    {
        return code_;
    }

private:
    int code_;
};

// One report of a connection's worker, valid only during the handler call.
struct Event {
    int kind = 0;
    int pipe = 0;
    int handle = 0;
    const std::uint8_t* data = nullptr;
    int size = 0;
    libcomm_source source{};
    bool has_source = false;
};

// The owner side of one link's library connection.
class Connection {
public:
    class Context : public std::enable_shared_from_this<Context> {
    public:
        using Handler = std::function<int(const Event&)>;

        static std::shared_ptr<Context> create(Handler handler);

        // The hooks for libcomm_open_ex, with the context as user data. They run
        // while the library holds its locks: they never throw and never call it.
        static void on_open(void* user, int handle) noexcept;
        static void on_close(void* user, int handle) noexcept;

        Handler handler;
        std::atomic<int> handle{0};  // the first handle opened with this context

        int connections() const;

        // Whether a report of this handle may carry a source. Asked of the library once a
        // connection: a stream never has one, and each question takes two trips through
        // the library's guard, on every read of a stream.
        bool may_have_source(int handle) noexcept;

    private:
        explicit Context(Handler h) : handler(std::move(h))
        {
        }
        mutable std::mutex mutex_;
        int connections_ = 0;
        std::shared_ptr<Context> self_;  // held while a connection can still report
        // The handle last asked about, shifted up one, with the answer in the low bit.
        std::atomic<std::uint64_t> sources_{0};
    };

    Connection(std::string conn, int receive_size, int wait_ms, std::shared_ptr<Context> context);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& conn() const
    {
        return conn_;
    }
    int receive_size() const
    {
        return receive_size_;
    }
    int wait_ms() const
    {
        return wait_ms_;
    }
    const std::shared_ptr<Context>& context() const
    {
        return context_;
    }

private:
    std::string conn_;
    int receive_size_;
    int wait_ms_;
    std::shared_ptr<Context> context_;
};

// The event callback given to the library; the user data is a Connection::Context.
int dispatch_event(int handle, int kind, const void* data, int length, void* user);

// The process-wide owner of the running library.
class LibComm {
public:
    struct UsbContext {
        std::function<int()> function;
        std::atomic<bool> active{false};
        std::mutex mutex;
        std::exception_ptr error;
    };

    // Installs the log handler (may be null) and starts the runtime; throws Error.
    explicit LibComm(libcomm_log_handler handler = nullptr);
    LibComm(const LibComm&) = delete;
    LibComm& operator=(const LibComm&) = delete;

    // Calls function on every USB arrival and departure; replaces an earlier one.
    void set_usb_hotplug(std::function<int()> function);
    // Stops the notification; the caller holds mutex().
    void clear_usb_hotplug_locked();

    std::mutex& mutex()
    {
        return mutex_;
    }
    std::shared_ptr<UsbContext> usb_context() const
    {
        return usb_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<UsbContext> usb_;
};

// (device path, display name) of every serial port, sorted by path.
std::vector<std::pair<std::string, std::string>> list_serial_ports(int capacity);

std::string format_bt(std::string_view address, int channel, std::string_view pin, int timeout_ms,
                      std::string_view name, int class_of_device);
std::string format_net(std::string_view host, int port, int timeout_ms, int receive_buffer);

struct WriteOutcome {
    std::int64_t written = 0;
    int code = 0;
    bool stop_requested = false;
};

// Writes with a budget taken from an absolute deadline; a stop request on the
// token stops the connection, which ends the write with LIBCOMM_CLOSED.
WriteOutcome write_until(int handle, int pipe, std::span<const std::byte> bytes,
                         std::chrono::steady_clock::time_point deadline, std::stop_token stop);

}  // namespace libcomm
