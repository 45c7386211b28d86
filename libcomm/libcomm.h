/* libcomm: the transport library.
 *
 * A flat C interface of connection slots addressed by handles, opened from
 * connection strings, each driven by a worker thread that reports events to
 * a callback. Results: 0 success, -1 failure or refusal, -2 time budget used
 * up, -3 stopped, closed or ended, -4 partially completed, -5 capability
 * unavailable; listings return 1 when their output was cut.
 *
 * Texts are caller-owned fixed slots: 64 bytes for names and serial numbers,
 * 128 bytes for connection strings and device paths. Arrays of texts are laid
 * back to back with that stride.
 */
#ifndef LIBCOMM_LIBCOMM_H
#define LIBCOMM_LIBCOMM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LIBCOMM_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define LIBCOMM_PRINTF(fmt, args)
#endif

/* ---- result codes, event kinds, sizes ---------------------------------- */

enum {
    LIBCOMM_OK = 0,
    LIBCOMM_FAILED = -1,
    LIBCOMM_TIMEOUT = -2,
    LIBCOMM_CLOSED = -3,
    LIBCOMM_PARTIAL = -4,
    LIBCOMM_UNAVAILABLE = -5,
    LIBCOMM_CUT = 1 /* libcomm_wait_open also answers LIBCOMM_TIMEOUT when its budget ends */
};

/* What libcomm_state answers for a connection. */
enum {
    LIBCOMM_STATE_NONE = 0, /* no connection, or it has ended */
    LIBCOMM_STATE_CONNECTING = 1,
    LIBCOMM_STATE_OPEN = 2
};

enum {
    LIBCOMM_EVENT_OPEN = 1,
    LIBCOMM_EVENT_OPEN_FAILED = 2,
    LIBCOMM_EVENT_CLOSED = 3,
    LIBCOMM_EVENT_DATA = 5, /* kind word = pipe << 16 | 5 */
    LIBCOMM_EVENT_IDLE = 6,
    LIBCOMM_EVENT_DATAGRAM_TOO_LARGE = 7
};

#define LIBCOMM_SLOTS 256
#define LIBCOMM_NAME_SIZE 64
#define LIBCOMM_TEXT_SIZE 128
#define LIBCOMM_EVENT_KIND(word) ((word)&0xff)
#define LIBCOMM_EVENT_PIPE(word) ((int)(((unsigned)(word) >> 16) & 0xffffu))

/* ---- records ------------------------------------------------------------ */

/* What libcomm_parse fills. */
typedef struct libcomm_parsed {
    char tag[5];
    char rest[128];      /* the text after "TAG/" */
    char fields[7][128]; /* field texts; the USRT port name without parentheses */
    int field_count;
    int baud, data_bits, stop_bits, parity, flow; /* USRT, USBS */
    int port;                                     /* NETW, LSTN, BCST, MCST */
    int timeout_ms;                               /* NETW, BLTH */
    int receive_buffer;                           /* NETW, LSTN; -1 when absent */
    int ttl;                                      /* MCST; 1 when absent */
    int channel;                                  /* BLTH */
    int class_of_device;                          /* BLTH six-field form */
} libcomm_parsed;

/* What libcomm_parse_usb_conn fills; VID and PID are 0 for a bare USBF string. */
typedef struct libcomm_usb_pair {
    char serial[64];
    uint32_t vid;
    uint32_t pid;
} libcomm_usb_pair;

/* One pipe of a connection; inputs first, then outputs. */
typedef struct libcomm_pipe_record {
    int32_t index;     /* counted per direction from 0 */
    int32_t direction; /* 0 input, 1 output */
    int32_t tag;       /* USB endpoint address, else 0 */
} libcomm_pipe_record;

typedef struct libcomm_pipe_info_record {
    int32_t index;
    int32_t direction;
    int32_t endpoint;
    int32_t interface_number;
    int32_t alternate_setting;
    int32_t configuration;
    int32_t max_packet_size;
    int32_t transfer_size;
    uint64_t bytes_discarded;
    uint64_t transfers_discarded;
    uint64_t gate_changes;
} libcomm_pipe_info_record;

/* Where a datagram came from, or where libcomm_send_to sends one. */
typedef struct libcomm_source {
    char address[16]; /* dotted IPv4, NUL-terminated, zero-filled */
    uint32_t port;    /* host order */
    int32_t received; /* datagram length; -1 when it did not fit */
    uint32_t held;    /* bytes in the caller's buffer */
    uint32_t truncated;
} libcomm_source;

/* One generic USB device of a listing. */
typedef struct libcomm_usb_device {
    uint32_t vid;
    uint32_t pid;
    uint32_t release;
    uint8_t bus;
    uint8_t address;
    uint8_t ports[8];
    int32_t port_count;
    int32_t error;        /* descriptor or open error; 0 = both succeeded */
    int32_t string_error; /* first failing string read, else 0 */
    int32_t ambiguous;
    int32_t compatible;
    char serial[256];
    char product[256];
    char manufacturer[256];
    char conn[128]; /* USBU connection string, empty when it cannot open the device */
} libcomm_usb_device;

/* An optional endpoint choice for libcomm_open_usb_with. */
typedef struct libcomm_usb_profile {
    int32_t configuration; /* 0..255; 0 keeps the current or takes the first */
    int32_t count;         /* 1..16 */
    struct {
        int32_t interface_number;
        int32_t alternate_setting;
        int32_t endpoint;
    } entries[16];
    int32_t gated_inputs; /* bit n = input n */
} libcomm_usb_profile;

/* One device found by a Bluetooth inquiry. */
typedef struct libcomm_bt_device {
    char address[20]; /* "12:34:56:78:9A:BC" */
    char name[64];    /* UTF-8 */
    uint32_t class_of_device;
    int32_t reserved;
} libcomm_bt_device;

/* ---- callbacks ---------------------------------------------------------- */

typedef int (*libcomm_callback)(int handle, int kind, const void* data, int length, void* user);
typedef void (*libcomm_hook)(void* user, int handle);
typedef int (*libcomm_hotplug_fn)(void* user);
typedef void (*libcomm_release_fn)(void* user);
typedef void (*libcomm_inquiry_fn)(const libcomm_bt_device* devices, int count, int reserved, void* user);
typedef int (*libcomm_datagram_fn)(const void* data, int length, void* user);
/* Non-zero return: the line was taken care of (no echo, no file). */
typedef int (*libcomm_log_handler)(const char* module, int level, const char* text);

/* ---- runtime ------------------------------------------------------------ */

int libcomm_init(void);
int libcomm_shutdown(void);
int libcomm_in_callback(void);
void libcomm_version(char* buffer, int size);

/* ---- opening ------------------------------------------------------------ */

int libcomm_open(int* handle, const char* conn, libcomm_callback callback, int buffer_size, int wait_ms, void* user);
int libcomm_open_ex(int* handle, const char* conn, libcomm_callback callback, int buffer_size, int wait_ms, void* user,
                    libcomm_hook on_open, libcomm_hook on_close);
int libcomm_open_usb(int* handle, int vid, int pid, const char* serial, libcomm_callback callback, int buffer_size,
                     int wait_ms, void* user);
int libcomm_open_usb_with(int* handle, int vid, int pid, const char* serial, const libcomm_usb_profile* profile,
                          libcomm_callback callback, int buffer_size, int wait_ms, void* user);
int libcomm_open_ftdi(int* handle, const char* serial, libcomm_callback callback, int buffer_size, int wait_ms,
                      void* user);
int libcomm_open_ftdi_line(int* handle, const char* serial, int baud, int data_bits, int stop_bits, int parity,
                           int flow, libcomm_callback callback, int buffer_size, int wait_ms, void* user);
int libcomm_open_serial(int* handle, const char* path, int baud, int data_bits, int stop_bits, int parity, int flow,
                        libcomm_callback callback, int buffer_size, int wait_ms, void* user);
int libcomm_open_tcp(int* handle, const char* host, int port, int connect_timeout_ms, libcomm_callback callback,
                     int buffer_size, int wait_ms, void* user);
int libcomm_open_bt(int* handle, const char* address, int channel, const char* pin, int timeout_ms,
                    libcomm_callback callback, int buffer_size, int wait_ms, void* user);
int libcomm_open_listener(int* handle, const char* bind_address, int port, libcomm_callback callback, int buffer_size,
                          int wait_ms, void* user);
int libcomm_open_broadcast(int* handle, int port, const char* address, libcomm_callback callback, int buffer_size,
                           int wait_ms, void* user);
int libcomm_open_multicast(int* handle, const char* group, int port, int ttl, libcomm_callback callback,
                           int buffer_size, int wait_ms, void* user);
/* The scope the multicast links opened next on this thread take (LIBCOMM_SCOPE_LOOPBACK:
 * joined, bound and sent on the loopback interface alone, so nothing from another
 * machine is heard); answers the one before. */
enum { LIBCOMM_SCOPE_ANY = 0, LIBCOMM_SCOPE_LOOPBACK = 1 };
int libcomm_swap_open_scope(int scope);
/* Makes an accepted TCP socket (a file descriptor) a connection; the socket is
 * always consumed. */
int libcomm_adopt_socket(int socket, libcomm_callback callback, int buffer_size, int wait_ms, void* user);

/* ---- stopping, closing, queries ---------------------------------------- */

int libcomm_stop(int handle);
int libcomm_join(int handle);
int libcomm_close(int handle);
int libcomm_close_owned(void* user);
int libcomm_close_all(void);
int libcomm_state(int handle); /* a LIBCOMM_STATE_ value */
void libcomm_confirm_open(int handle);
int libcomm_wait_open(int handle, int budget_ms);
int libcomm_enumerate(int* cursor, int* handle, void** user);

/* ---- connection strings ------------------------------------------------- */

int libcomm_parse(const char* conn, libcomm_parsed* out);
int libcomm_parse_usb_conn(const char* conn, libcomm_usb_pair* out);
/* Formatters write into a 128-byte output and leave "" on failure. */
int libcomm_format_string(char* out, const char* format, ...) LIBCOMM_PRINTF(2, 3);
int libcomm_format_usb(char* out, const char* tag, const char* serial, unsigned vid, unsigned pid);
int libcomm_format_usbs(char* out, const char* serial, int baud, int data_bits, int stop_bits, int parity, int flow);
int libcomm_format_serial_com(char* out, int port_number, int baud, int data_bits, int stop_bits, int parity, int flow);
int libcomm_format_serial(char* out, const char* port_name, int baud, int data_bits, int stop_bits, int parity,
                          int flow);
int libcomm_format_net_short(char* out, const char* host, int port, int timeout_ms);
int libcomm_format_net(char* out, const char* host, int port, int timeout_ms, int receive_buffer);
int libcomm_format_listen(char* out, const char* bind_address, int port);
int libcomm_format_broadcast(char* out, int port, const char* address);
int libcomm_format_multicast(char* out, const char* group, int port, int ttl);
int libcomm_format_bt(char* out, const char* address, const char* name, int class_of_device, int channel,
                      const char* pin, int timeout_ms);
int libcomm_bt_retarget(char* conn, int channel, const char* pin, int timeout_ms);
void libcomm_display_name(const char* conn, char* out);

/* ---- listings, hotplug, inquiry ---------------------------------------- */

int libcomm_list_usb(libcomm_usb_device* records, int capacity, int* count);
/* names and paths: arrays of 128-byte texts, either may be null */
int libcomm_list_serial(char* names, char* paths, int capacity, int* count);
/* descriptions: 64-byte texts; conns: 128-byte texts */
int libcomm_list_ftdi(char* descriptions, char* conns, int capacity, int* count, const char* description_pattern,
                      const char* serial_pattern, int vid, int pid);
/* products, manufacturers, serials: 64-byte texts; conns: 128-byte texts */
int libcomm_usb_query(char* products, char* conns, int capacity, int* count, const char* product_pattern,
                      const char* serial_pattern, int vid_low, int vid_high, int pid_low, int pid_high);
int libcomm_usb_query_full(char* products, char* manufacturers, char* conns, int capacity, int* count,
                           const char* product_pattern, const char* serial_pattern, int vid_low, int vid_high,
                           int pid_low, int pid_high);
int libcomm_usb_query_serials(char* products, char* serials, int capacity, int* count, const char* product_pattern,
                              const char* serial_pattern, int vid, int pid);

int libcomm_usb_hotplug_start(libcomm_hotplug_fn callback, void* user, libcomm_release_fn release);
int libcomm_usb_hotplug_start_basic(libcomm_hotplug_fn callback, void* user);
int libcomm_usb_hotplug_status(void);
int libcomm_usb_hotplug_cancel(void);
int libcomm_usb_hotplug_stop(void);

int libcomm_bt_available(void);
int libcomm_bt_inquiry_start(libcomm_inquiry_fn notify, unsigned class_filter, void* user);
int libcomm_bt_inquiry_stop(void);
int libcomm_bt_inquiry_finish(void);
int libcomm_bt_inquiry_status(void);
int libcomm_bt_inquiry_devices(libcomm_bt_device* records, int capacity, int* count);
/* conns: 128-byte texts */
int libcomm_bt_inquiry_results(char* conns, int capacity, int* count);

/* ---- options and log ---------------------------------------------------- */

int libcomm_set_option(const char* name, int value);
int libcomm_get_option(const char* name, int fallback);

void libcomm_set_log_handler(libcomm_log_handler handler);
void libcomm_log(const char* module, const char* format, ...) LIBCOMM_PRINTF(2, 3);
void libcomm_log_plain(const char* module, const char* format, ...) LIBCOMM_PRINTF(2, 3);
void libcomm_log_error(const char* format, ...) LIBCOMM_PRINTF(1, 2);
int libcomm_log_add_module(const char* name, int to_file, int echo, int append, long size_limit, const char* path);
int libcomm_log_set_echo(const char* name, int echo);
int libcomm_log_set_default(int to_file, int echo, int append, long size_limit, const char* path);
int libcomm_log_reopen(void);
int libcomm_log_close(void);

/* ---- I/O on an open connection ----------------------------------------- */

int libcomm_write(int handle, const void* data, int length, int pipe, int* written, int budget_ms);
int libcomm_write_default(int handle, const void* data, int length, int* written, int budget_ms);
int libcomm_send_to(int handle, const libcomm_source* destination, const void* data, int length, int* sent,
                    int budget_ms);
int libcomm_pipes(int handle, libcomm_pipe_record* records, int capacity, int* count);
int libcomm_pipe_info(int handle, libcomm_pipe_info_record* records, int capacity, int* count);
int libcomm_source_info(int handle, libcomm_source* out);
/* 1 when the connection's backend tells each datagram's source (libcomm_source_info can
   answer), 0 when it never does (a stream), -1 for a handle that is not current. */
int libcomm_reports_sources(int handle);
int libcomm_tcp_receive_buffer(int handle);
int libcomm_set_input_gate(int handle, int value);
int libcomm_status(int handle);
int libcomm_ftdi_eeprom_read(int handle, void* image, int size);
int libcomm_ftdi_eeprom_write(int handle, const void* image, int size);

int libcomm_request_begin(int handle, int id0, void* buffer0, int capacity0, int id1, void* buffer1, int capacity1,
                          int id2, void* buffer2, int capacity2);
int libcomm_deliver(int handle, int id, const void* data, int length);
int libcomm_request_wait(int handle, int* length0, int* length1, int* length2, int budget_ms);
int libcomm_request_cancel(int handle);

int libcomm_broadcast_listen(int port, libcomm_datagram_fn callback, void* user);
int libcomm_multicast_listen(const char* group, int port, libcomm_datagram_fn callback, void* user);
int libcomm_broadcast_unlisten(void);
int libcomm_multicast_unlisten(void);
int libcomm_broadcast_send(const void* data, int length, const char* address, int port);
int libcomm_multicast_send(const char* group, int port, const void* data, int length, int ttl);

#ifdef __cplusplus
}
#endif

#endif
