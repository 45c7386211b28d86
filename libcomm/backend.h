/* Internal interface between the libcomm runtime and its backends.
 *
 * How a backend plugs in
 * ----------------------
 * A backend is one medium (serial, USB, FTDI, Bluetooth; the network backends
 * of backends/net.h are driven by the runtime without a record). It provides:
 *
 *   1. an operation table (libcomm_backend_ops, below) that the worker thread
 *      of every connection of that medium drives, and
 *   2. a registration record for its medium (libcomm_serial_backend,
 *      libcomm_usb_backend, libcomm_ftdi_backend, libcomm_bt_backend) holding
 *      the table, the set-up calls the open functions make after reserving a
 *      slot, and the medium's listings and services,
 *
 * and registers the record once, at load time, for its connection-string tags:
 *
 *     static const libcomm_serial_backend serial_backend = { .ops = &ops, ... };
 *     LIBCOMM_REGISTER_BACKEND(serial_register) {
 *         libcomm_register_serial_backend(&serial_backend);   // tag USRT
 *     }
 *
 * Tags: USRT → serial, USBU → USB, USBF and USBS → FTDI, BLTH → Bluetooth.
 * NETW, LSTN, BCST and MCST are the runtime's own. The registry is a zeroed
 * static table, so registration order against other constructors does not
 * matter. A medium with no registered record answers LIBCOMM_UNAVAILABLE (-5)
 * from its opens, listings and services.
 *
 * The record and the operation table must stay valid for the life of the
 * process (use static const objects). A record member may be null where its
 * comment says so; a null set-up call makes the open fail with -1.
 *
 * What the runtime guarantees a backend
 * -------------------------------------
 * - create, the set-up calls and (on failure) destroy run on the opening
 *   thread while the slot is reserved; connect, arm, wait, test and read run
 *   on the connection's worker thread; write, write_pipe, send_to, pipes,
 *   pipe_info, control, status, source_info and the EEPROM calls run on
 *   caller threads under the slot's I/O lock (one at a time per connection);
 *   abort runs on any thread under the slot's stop lock and must only signal
 *   (it may race with everything above). destroy runs once, after the worker
 *   has finished with the state or when set-up failed.
 * - The worker calls, per loop turn: arm(state, LIBCOMM_READY_READ);
 *   wait(&state, 1, wait_ms); then test(state, LIBCOMM_READY_READ, &pipe) →
 *   read; else test(state, LIBCOMM_READY_TIMEOUT) → idle event; else
 *   test(state, LIBCOMM_READY_CLOSED) → the connection ends.
 * - Every wait must end within 20 ms of abort: poll() with the abort signal's
 *   fd in the poll set (it then sleeps until the fd, the signal or the
 *   deadline, so an idle connection costs no wake-ups), or slices of at most
 *   20 ms where nothing pollable signals the abort. Never use select().
 * - The receive buffer handed to read is the slot's own; read fills it in place.
 *
 * What the runtime offers a backend: the abort signal and waits below, the
 * monotonic clock, the named options (libcomm_get_option) and the log
 * (libcomm_log, libcomm_log_error). Log text that comes from outside (device
 * names, OS messages) is passed as data: libcomm_log(module, "%s", text),
 * never as the format. Hotplug and inquiry callbacks into the user run inside
 * libcomm_callback_enter()/libcomm_callback_leave().
 */
#ifndef LIBCOMM_BACKEND_H
#define LIBCOMM_BACKEND_H

#include "libcomm/libcomm.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Readiness flags stored by wait and tested by test. */
enum {
    LIBCOMM_READY_READ = 1,
    LIBCOMM_READY_WRITE = 2,
    LIBCOMM_READY_TX_EMPTY = 4,
    LIBCOMM_READY_TIMEOUT = 16,
    LIBCOMM_READY_CLOSED = 32
};

/* Results of read besides negative (the connection ends) and 0 (data). */
enum { LIBCOMM_READ_NOTHING = 2, LIBCOMM_READ_TOO_LARGE = 3 };

/* The 18 operations the core drives. Slots 0..8 are required; 9..17 may be null. */
typedef struct libcomm_backend_ops {
    /* 0: store a new state at *state; negative = the open fails */
    int (*create)(void** state);
    /* 1: free everything, set *state to null */
    void (*destroy)(void** state);
    /* 2: 0 = open; any other value fails the open with that result */
    int (*connect)(void* state);
    /* 3: make a running connect, wait or transfer end soon; any thread */
    int (*abort)(void* state);
    /* 4: *size holds the buffer size in, the byte count out. 0 data,
     *    2 nothing to read, 3 datagram too large, negative = the connection ends */
    int (*read)(void* state, unsigned char* buffer, int* size);
    /* 5: *sent between 0 and length; negative ends the write */
    int (*write)(void* state, const void* data, int length, int* sent, int budget_ms);
    /* 6: mask AND the flags of the last wait; writes the readable pipe (pipe may be null) */
    int (*test)(void* state, int mask, int* pipe);
    /* 7: the flags the next wait watches (the worker always arms 1) */
    int (*arm)(void* state, int interest);
    /* 8: flag is always 1; 0 and stored flags, non-zero ends the connection */
    int (*wait)(void** state, int flag, int wait_ms);
    /* 9: input gate (USB); negative = failure */
    int (*control)(void* state, int value);
    /* 10: as libcomm_pipes; *count = the full number of pipes */
    int (*pipes)(void* state, libcomm_pipe_record* records, int capacity, int* count);
    /* 11: as write, on one output pipe; used instead of write when present */
    int (*write_pipe)(void* state, int pipe, const void* data, int length, int* sent, int budget_ms);
    /* 12: as libcomm_pipe_info */
    int (*pipe_info)(void* state, libcomm_pipe_info_record* records, int capacity, int* count);
    /* 13: stored as the slot's status word after connect and gate changes */
    int (*status)(void* state);
    /* 14: 0 = filled. Its presence makes the backend a datagram backend: one
     *     write call per write, empty writes sent, empty reads reported. */
    int (*source_info)(void* state, libcomm_source* out);
    /* 15: as write, to one destination */
    int (*send_to)(void* state, const libcomm_source* destination, const void* data, int length, int* sent,
                   int budget_ms);
    /* 16: why connect failed, or null / "" for the default text */
    const char* (*connect_error_text)(void* state);
    /* 17: why an open connection ended, or null */
    const char* (*close_text)(void* state);
} libcomm_backend_ops;

/* ---- medium registration records --------------------------------------- */

/* USRT. The runtime hands set_target a device path: the parenthesised name of
 * the string as it stands, or "/dev/ttyS<n-1>" for a COMn name. */
typedef struct libcomm_serial_backend {
    const libcomm_backend_ops* ops;
    int (*set_target)(void* state, int handle, const char* path, int baud, int data_bits, int stop_bits, int parity,
                      int flow);
    /* body of libcomm_list_serial (count-and-cut, names/paths 128-byte texts,
     * either may be null; count set by the backend) */
    int (*listing)(char* names, char* paths, int capacity, int* count);
} libcomm_serial_backend;

/* USBU. */
typedef struct libcomm_usb_backend {
    const libcomm_backend_ops* ops;
    int (*set_target)(void* state, int handle, int vid, int pid, const char* serial);
    int (*set_profile)(void* state, const libcomm_usb_profile* profile); /* null clears */
    /* fresh listing that replaces the cache; *records is a malloc'd copy the
     * caller frees with free() (null when *count is 0); 0 or negative */
    int (*listing)(libcomm_usb_device** records, int* count);
    /* body of the filtered queries; any text array may be null */
    int (*listing_filtered)(char* products, char* manufacturers, char* conns, char* serials, int capacity, int* count,
                            const char* product_pattern, const char* serial_pattern, int vid_low, int vid_high,
                            int pid_low, int pid_high);
    void (*forget_listing)(void); /* runtime stop; may be null */
    /* hotplug service; the runtime has already checked the runtime guard,
     * that it runs and that the caller is not inside a callback. release
     * (may be null) is called once, by unregister, and never after a failed
     * register. The callback runs inside libcomm_callback_enter/leave. */
    int (*hotplug_register)(libcomm_hotplug_fn callback, void* user, libcomm_release_fn release);
    int (*hotplug_unregister)(void);
    int (*hotplug_status)(void);
    void (*hotplug_request_stop)(void);
} libcomm_usb_backend;

/* USBF and USBS. */
typedef struct libcomm_ftdi_backend {
    const libcomm_backend_ops* ops;
    /* baud 0 = keep the device's line settings */
    int (*set_target)(void* state, int handle, const char* serial, int baud, int data_bits, int stop_bits, int parity,
                      int flow);
    int (*set_ids)(void* state, unsigned vid, unsigned pid);
    /* body of libcomm_list_ftdi */
    int (*listing)(char* descriptions, char* conns, int capacity, int* count, const char* description_pattern,
                   const char* serial_pattern, int vid, int pid);
    void (*forget_listing)(void); /* runtime stop; may be null */
    /* called under the slot's I/O lock on a connection of this backend */
    int (*eeprom_read)(void* state, void* image, int size);
    int (*eeprom_write)(void* state, const void* image, int size);
} libcomm_ftdi_backend;

/* The inquiry service's record, opaque to the backend. */
typedef struct libcomm_bt_inquiry libcomm_bt_inquiry;

/* BLTH. */
typedef struct libcomm_bt_backend {
    const libcomm_backend_ops* ops;
    int (*set_target)(void* state, int handle, const char* address, int channel, const char* pin, int timeout_ms);
    int (*startup)(void);       /* at runtime start; 0 or -1 (then Bluetooth is unavailable) */
    void (*cleanup)(void);      /* at runtime stop, only after a successful startup */
    int (*radio_present)(void); /* 1 or 0 */
    /* the inquiry's steps, run in order on the inquiry thread: reset, begin,
     * run, end; stop comes from any thread. Any may be null (counts as done). */
    int (*inquiry_reset)(libcomm_bt_inquiry* inquiry);
    int (*inquiry_begin)(libcomm_bt_inquiry* inquiry);
    int (*inquiry_run)(libcomm_bt_inquiry* inquiry);
    int (*inquiry_end)(libcomm_bt_inquiry* inquiry);
    int (*inquiry_stop)(libcomm_bt_inquiry* inquiry);
} libcomm_bt_backend;

#define LIBCOMM_REGISTER_BACKEND(fn)                   \
    static void fn(void) __attribute__((constructor)); \
    static void fn(void)

void libcomm_register_serial_backend(const libcomm_serial_backend* backend);
void libcomm_register_usb_backend(const libcomm_usb_backend* backend);
void libcomm_register_ftdi_backend(const libcomm_ftdi_backend* backend);
void libcomm_register_bt_backend(const libcomm_bt_backend* backend);

/* The registered records (null when absent). */
const libcomm_serial_backend* libcomm_serial_backend_get(void);
const libcomm_usb_backend* libcomm_usb_backend_get(void);
const libcomm_ftdi_backend* libcomm_ftdi_backend_get(void);
const libcomm_bt_backend* libcomm_bt_backend_get(void);

/* ---- inquiry record: what the Bluetooth backend may do with it ---------- */

/* non-zero once a stop was asked for */
int libcomm_bt_inquiry_stop_requested(const libcomm_bt_inquiry* inquiry);
/* the backend's lookup handle (0 = none), exchanged atomically; returns the old one */
intptr_t libcomm_bt_inquiry_exchange_lookup(libcomm_bt_inquiry* inquiry, intptr_t lookup);
/* one device found: stores it (a known address is updated) and runs the
 * caller's notification inside the callback depth. name may be null. */
void libcomm_bt_inquiry_store(libcomm_bt_inquiry* inquiry, const char* address, uint32_t class_of_device,
                              const char* name);

/* ---- runtime services --------------------------------------------------- */

/* Monotonic milliseconds (CLOCK_MONOTONIC); negative when the clock fails. */
int64_t libcomm_now_ms(void);

/* The handle of the calling worker thread, 0 on other threads. */
int libcomm_current_handle(void);

/* Bracket user callbacks run on backend threads (hotplug, inquiry). */
void libcomm_callback_enter(void);
void libcomm_callback_leave(void);

/* A manual-reset event: set stays set until reset; pollable through fd. */
typedef struct libcomm_signal {
    int fd; /* eventfd, readable while set; -1 when not made */
    int set;
} libcomm_signal;

int libcomm_signal_init(libcomm_signal* signal); /* 0 or -1 */
void libcomm_signal_close(libcomm_signal* signal);
int libcomm_signal_set(libcomm_signal* signal); /* 0 or -1; any thread */
void libcomm_signal_reset(libcomm_signal* signal);
int libcomm_signal_is_set(const libcomm_signal* signal);

/* What libcomm_poll_fd answers besides the fd's revents (> 0). */
enum { LIBCOMM_POLL_TIME_PASSED = 0, LIBCOMM_POLL_ABORTED = -1, LIBCOMM_POLL_FAILED = -2 };

/* Waits until fd shows one of events (POLLIN, POLLOUT), the abort signal is
 * set or the deadline (libcomm_now_ms time) passes, in one poll() with the
 * signal's fd (slices of at most 20 ms without one). abort may be null. Returns the fd's revents (> 0), or
 * LIBCOMM_POLL_TIME_PASSED, LIBCOMM_POLL_ABORTED or LIBCOMM_POLL_FAILED. */
int libcomm_poll_fd(int fd, short events, const libcomm_signal* abort, int64_t deadline_ms);

/* Sleeps until the signal is set or ms pass; 1 set, 0 time passed, -1 error. */
int libcomm_signal_wait(const libcomm_signal* signal, int ms);

/* ---- stream-socket helpers shared by TCP and Bluetooth ------------------ */

/* The readiness wait of a socket backend: watches readability
 * (LIBCOMM_READY_READ) and writability (LIBCOMM_READY_WRITE) in flags until the
 * deadline or the abort signal, in one poll() with the signal's fd. Returns the ready flags,
 * LIBCOMM_READY_TIMEOUT (time passed) or LIBCOMM_READY_CLOSED (closed, failed,
 * error or aborted; also without an abort signal). */
int libcomm_net_wait_ready(int fd, const libcomm_signal* abort, int flags, int64_t deadline_ms);

/* A connected non-blocking stream socket as the TCP and Bluetooth backends hold it. */
typedef struct libcomm_stream {
    int fd; /* -1 when none */
    libcomm_signal abort;
    int interest;
    int last_ready;
} libcomm_stream;

/* write: one send of what the socket takes within the budget (a partial send
 * is success); -1 bad arguments, LIBCOMM_TIMEOUT time passed, LIBCOMM_CLOSED
 * closed or aborted. */
int libcomm_stream_write(libcomm_stream* stream, const void* data, int length, int* sent, int budget_ms);
/* wait: a negative wait time checks once without waiting; always returns 0
 * with last_ready set (32 without a socket), -1 for a flag other than 1. */
int libcomm_stream_wait(libcomm_stream* stream, int flag, int wait_ms);
int libcomm_stream_test(libcomm_stream* stream, int mask, int* pipe);
int libcomm_stream_arm(libcomm_stream* stream, int interest);

/* ---- text helpers ------------------------------------------------------- */

/* The system's message for an errno value, safe on any thread; returns buffer. */
const char* libcomm_error_message(int error, char* buffer, size_t size);

/* Copies src into dst[size], cutting at a UTF-8 character boundary; 1 when cut. */
int libcomm_copy_utf8(char* dst, size_t size, const char* src);
/* Pattern match from the start of text; '?' matches any one character; an
 * empty or null pattern matches everything. */
int libcomm_pattern_match(const char* pattern, const char* text);
/* 1 when text is a dotted IPv4 address, as the connection strings take it. */
int libcomm_ipv4_valid(const char* text);

/* ---- opening through a backend (for the medium opens, and for tests) ---- */

/* Reserves a slot with ops, runs setup(state, handle, arg) (may be null;
 * non-zero fails the open), then starts the worker. 0 and *handle, or -1. */
typedef int (*libcomm_setup_fn)(void* state, int handle, void* arg);
int libcomm_open_backend(int* handle, const libcomm_backend_ops* ops, libcomm_setup_fn setup, void* arg,
                         libcomm_callback callback, int buffer_size, int wait_ms, void* user);
/* The same with the two per-connection hooks of libcomm_open_ex. */
int libcomm_open_backend_ex(int* handle, const libcomm_backend_ops* ops, libcomm_setup_fn setup, void* arg,
                            libcomm_callback callback, int buffer_size, int wait_ms, void* user, libcomm_hook on_open,
                            libcomm_hook on_close);

#ifdef __cplusplus
}
#endif

#endif
