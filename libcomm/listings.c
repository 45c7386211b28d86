/* Listings, USB hotplug and the Bluetooth inquiry service. */
#include "libcomm/runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Checks arguments, then passes listing, hotplug and Bluetooth requests to whichever backend is
   present, answering LIBCOMM_UNAVAILABLE for listings when there is none. The Bluetooth part keeps
   one process-wide inquiry: a start spawns its thread, the backend steps run there, and devices
   are gathered through the store function. Before anyone reads the results, a collector joins that
   thread, so the device table needs no lock while it fills. A new start is refused until the
   previous thread has been joined and its last collector has left. */
#define INQUIRY_MAX 255

/* The backend's answer to op(...), asked inside the runtime's entry guard: -1 when the
 * guard refuses, LIBCOMM_UNAVAILABLE when there is no such backend or it lacks op. */
#define GUARDED_BACKEND_CALL(backend_get, op, ...)                                                \
    __extension__({                                                                               \
        int guard_ = libcomm_guard_enter();                                                       \
        int result_ = -1;                                                                         \
        if (guard_) {                                                                             \
            __typeof__(backend_get()) backend_ = backend_get();                                   \
            result_ = backend_ && backend_->op ? backend_->op(__VA_ARGS__) : LIBCOMM_UNAVAILABLE; \
            libcomm_guard_leave(guard_);                                                          \
        }                                                                                         \
        result_;                                                                                  \
    })

/* ---- listings ------------------------------------------------------------ */

int libcomm_list_usb(libcomm_usb_device* records, int capacity, int* count)
{
    if (!count)
        return -1;
    *count = 0;
    /* A null array is accepted with capacity 0, which turns the call into a count query: count
       gets the total, and LIBCOMM_CUT is returned if there is at least one device. */
    if (capacity < 0 || (!records && capacity != 0))
        return -1;
    const libcomm_usb_backend* b = libcomm_usb_backend_get();
    if (!b || !b->listing)
        return LIBCOMM_UNAVAILABLE;
    /* The backend allocates the array and this function frees it. Starting from NULL keeps the
       free on the failure path valid when the backend set nothing. */
    libcomm_usb_device* found = NULL;
    int n = 0;
    int r = b->listing(&found, &n);
    if (r < 0) {
        free(found);
        return r;
    }
    /* With 5 devices and capacity 3, three records are copied, count becomes 5 and the result is
       LIBCOMM_CUT, so the caller learns how large an array to bring. */
    int copied = n < capacity ? n : capacity;
    if (copied > 0)
        memcpy(records, found, sizeof *records * (size_t)copied);
    free(found);
    *count = n;
    return n > capacity ? LIBCOMM_CUT : 0;
}

int libcomm_list_serial(char* names, char* paths, int capacity, int* count)
{
    if (!count)
        return -1;
    *count = 0;
    if (capacity < 0)
        return -1;
    const libcomm_serial_backend* b = libcomm_serial_backend_get();
    if (!b || !b->listing)
        return LIBCOMM_UNAVAILABLE;
    /* The name and path buffers are not checked here; the backend receives them as given and fills
       in count itself. */
    return b->listing(names, paths, capacity, count);
}

int libcomm_list_ftdi(char* descriptions, char* conns, int capacity, int* count, const char* description_pattern,
                      const char* serial_pattern, int vid, int pid)
{
    if (!count)
        return -1;
    *count = 0;
    return GUARDED_BACKEND_CALL(libcomm_ftdi_backend_get, listing, descriptions, conns, capacity, count,
                                description_pattern, serial_pattern, vid, pid);
}

/* Shared body of the three USB queries. An output the caller did not ask for is passed on as NULL,
   so the backend's listing_filtered has to accept null arrays. */
static int query(char* products, char* manufacturers, char* conns, char* serials, int capacity, int* count,
                 const char* product_pattern, const char* serial_pattern, int vid_low, int vid_high, int pid_low,
                 int pid_high)
{
    if (!count)
        return -1;
    *count = 0;
    /* Checking the low end against 0, the high end against 0xFFFF and their order bounds all four
       ids. The range 0 to 0xFFFF admits every id; a negative id is refused, not taken as a
       wildcard. */
    if (capacity < 0 || vid_low < 0 || vid_high > 0xFFFF || vid_low > vid_high || pid_low < 0 || pid_high > 0xFFFF ||
        pid_low > pid_high)
        return -1;
    return GUARDED_BACKEND_CALL(libcomm_usb_backend_get, listing_filtered, products, manufacturers, conns, serials,
                                capacity, count, product_pattern, serial_pattern, vid_low, vid_high, pid_low, pid_high);
}

int libcomm_usb_query(char* products, char* conns, int capacity, int* count, const char* product_pattern,
                      const char* serial_pattern, int vid_low, int vid_high, int pid_low, int pid_high)
{
    return query(products, NULL, conns, NULL, capacity, count, product_pattern, serial_pattern, vid_low, vid_high,
                 pid_low, pid_high);
}

int libcomm_usb_query_full(char* products, char* manufacturers, char* conns, int capacity, int* count,
                           const char* product_pattern, const char* serial_pattern, int vid_low, int vid_high,
                           int pid_low, int pid_high)
{
    return query(products, manufacturers, conns, NULL, capacity, count, product_pattern, serial_pattern, vid_low,
                 vid_high, pid_low, pid_high);
}

int libcomm_usb_query_serials(char* products, char* serials, int capacity, int* count, const char* product_pattern,
                              const char* serial_pattern, int vid, int pid)
{
    /* Each id serves as both ends of its range, so only an exact vid and pid match is asked for. */
    return query(products, NULL, NULL, serials, capacity, count, product_pattern, serial_pattern, vid, vid, pid, pid);
}

/* ---- USB hotplug ----------------------------------------------------------- */

static int hotplug_start(libcomm_hotplug_fn callback, void* user, libcomm_release_fn release)
{
    /* Shared by both start variants; registration from inside a library callback is refused before
       the guard is entered. */
    if (!callback || libcomm_in_callback())
        return -1;
    return GUARDED_BACKEND_CALL(libcomm_usb_backend_get, hotplug_register, callback, user, release);
}

int libcomm_usb_hotplug_start(libcomm_hotplug_fn callback, void* user, libcomm_release_fn release)
{
    /* This variant insists on a release function; a caller without one uses the basic variant,
       which passes NULL. */
    if (!release)
        return -1;
    return hotplug_start(callback, user, release);
}

int libcomm_usb_hotplug_start_basic(libcomm_hotplug_fn callback, void* user)
{
    return hotplug_start(callback, user, NULL);
}

int libcomm_usb_hotplug_status(void)
{
    int guard = libcomm_guard_enter();
    if (!guard)
        return -1;
    const libcomm_usb_backend* b = libcomm_usb_backend_get();
    int result = b && b->hotplug_status ? b->hotplug_status() : 0;
    libcomm_guard_leave(guard);
    return result;
}

/* Only asks the backend to stop. Unlike the stop function it has no callback check, so a hotplug
   handler can use it to end its own notification. */
int libcomm_usb_hotplug_cancel(void)
{
    int guard = libcomm_guard_enter();
    if (!guard)
        return -1;
    const libcomm_usb_backend* b = libcomm_usb_backend_get();
    if (b && b->hotplug_request_stop)
        b->hotplug_request_stop();
    libcomm_guard_leave(guard);
    return 0;
}

int libcomm_usb_hotplug_stop(void)
{
    if (libcomm_in_callback())
        return -1;
    int guard = libcomm_guard_enter();
    if (!guard)
        return -1;
    const libcomm_usb_backend* b = libcomm_usb_backend_get();
    /* Having no backend, or one without this operation, counts as success, since nothing can be
       registered there. */
    int result = b && b->hotplug_unregister ? b->hotplug_unregister() : 0;
    libcomm_guard_leave(guard);
    return result;
}

/* ---- Bluetooth inquiry ---------------------------------------------------- */

struct libcomm_bt_inquiry {
    /* Opaque backend value, 0 at each start, accessed by atomic exchange. */
    intptr_t lookup; /* atomic */
    int stop;        /* atomic */
    pthread_t thread;
    /* Stays 1 after the thread function has returned and drops to 0 only once the thread is
       joined. */
    int thread_exists;
    int finished_once; /* an inquiry ran and was joined */
    /* Set while one collector is inside pthread_join with the lock released; the others wait on
       the condition. */
    int joining;
    /* Callers between collect_begin and collect_end. While it is above zero a start must not wipe
       the results they are about to read. */
    int collectors;
    int result;
    /* Set when the table is full or a name did not copy whole; turns a successful result into
       LIBCOMM_CUT. */
    int truncated;
    /* Class a new device must have; 0 accepts all. */
    unsigned filter;
    libcomm_inquiry_fn notify;
    void* user;
    const libcomm_bt_backend* backend;
    libcomm_bt_device devices[INQUIRY_MAX];
    int count;
};

/* The lock covers the control fields. The inquiry thread writes its result without the lock, which
   works because collectors read it only after the join. */
static libcomm_bt_inquiry inquiry;
static pthread_mutex_t inquiry_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t inquiry_cond = PTHREAD_COND_INITIALIZER;
static _Thread_local int tl_inquiry_thread;

int libcomm_bt_inquiry_stop_requested(const libcomm_bt_inquiry* inq)
{
    return __atomic_load_n(&inq->stop, __ATOMIC_ACQUIRE);
}

intptr_t libcomm_bt_inquiry_exchange_lookup(libcomm_bt_inquiry* inq, intptr_t lookup)
{
    /* The swap hands the old value to exactly one caller, so two threads that both exchange in 0
       cannot both obtain the same lookup. */
    return __atomic_exchange_n(&inq->lookup, lookup, __ATOMIC_ACQ_REL);
}

/* Adds a device or updates the one with the same address, then reports the whole table so far to
   the notify function. A device that is filtered out or finds the table full causes no
   notification. */
void libcomm_bt_inquiry_store(libcomm_bt_inquiry* inq, const char* address, uint32_t class_of_device, const char* name)
{
    if (!inq || !address)
        return;
    libcomm_bt_device* d = NULL;
    for (int i = 0; i < inq->count; ++i)
        if (strcmp(inq->devices[i].address, address) == 0) {
            d = &inq->devices[i];
            break;
        }
    if (!d) {
        /* A class of 0 means not known yet, so such a device is kept even under a filter. The
           filter applies only on first sight; a later report for a listed address updates it
           whatever its class. */
        if (inq->filter && class_of_device && class_of_device != inq->filter)
            return;
        if (inq->count >= INQUIRY_MAX) {
            inq->truncated = 1;
            return;
        }
        d = &inq->devices[inq->count++];
        memset(d, 0, sizeof *d);
        snprintf(d->address, sizeof d->address, "%.19s", address);
    }
    /* A report without a class or a name leaves the value from an earlier report in place. */
    if (class_of_device)
        d->class_of_device = class_of_device;
    if (name && libcomm_copy_utf8(d->name, sizeof d->name, name))
        inq->truncated = 1;
    d->reserved = 0;
    if (inq->notify) {
        /* Marks the thread as being in a callback, so that calls which would wait for this inquiry
           refuse instead of deadlocking. */
        libcomm_callback_enter();
        inq->notify(inq->devices, inq->count, 0, inq->user);
        libcomm_callback_leave();
    }
}

static void* inquiry_main(void* arg)
{
    libcomm_bt_inquiry* inq = arg;
    tl_inquiry_thread = 1;
    /* A stop may arrive before the thread first runs; then no backend step is called, the end step
       included, and the inquiry counts as a success with no devices. */
    if (libcomm_bt_inquiry_stop_requested(inq)) {
        inq->result = 0;
        return NULL;
    }
    const libcomm_bt_backend* b = inq->backend;
    int (*steps[3])(libcomm_bt_inquiry*) = {b->inquiry_reset, b->inquiry_begin, b->inquiry_run};
    int result = 0;
    /* Steps run in order until one returns nonzero or a stop is seen; a step the backend lacks is
       skipped. */
    for (int i = 0; i < 3 && result == 0 && !libcomm_bt_inquiry_stop_requested(inq); ++i)
        if (steps[i])
            result = steps[i](inq);
    /* The end step runs even after a failed or stopped step. Its own code is reported only if the
       steps gave 0, so the first failure wins. */
    int end = b->inquiry_end ? b->inquiry_end(inq) : 0;
    inq->result = result != 0 ? result : end;
    return NULL;
}

static int bt_ready(void)
{
    return libcomm_runtime_bt_started() && libcomm_bt_backend_get();
}

int libcomm_bt_available(void)
{
    int guard = libcomm_guard_enter();
    if (!guard)
        return 0;
    const libcomm_bt_backend* b = libcomm_bt_backend_get();
    /* Answers yes or no only: a refused guard, a runtime without Bluetooth and any radio answer
       other than 1 all give 0. */
    int result = bt_ready() && b->radio_present ? (b->radio_present() == 1) : 0;
    libcomm_guard_leave(guard);
    return result;
}

int libcomm_bt_inquiry_start(libcomm_inquiry_fn notify, unsigned class_filter, void* user)
{
    if (libcomm_in_callback())
        return -1;
    int guard = libcomm_guard_enter();
    if (!guard)
        return -1;
    int result = -1;
    if (!libcomm_bt_backend_get()) {
        result = LIBCOMM_UNAVAILABLE;
        goto out;
    }
    if (!bt_ready())
        goto out;
    pthread_mutex_lock(&inquiry_lock);
    /* A finished inquiry that nobody collected still has its thread and blocks a new start, so
       status, finish or a device listing must come first. */
    if (!inquiry.thread_exists && inquiry.collectors == 0) {
        /* Clears the previous devices, stop flag and finished mark. If the thread then cannot be
           created, the old results are gone and a later status gives -1. */
        memset(&inquiry, 0, sizeof inquiry);
        inquiry.filter = class_filter;
        inquiry.notify = notify;
        inquiry.user = user;
        inquiry.backend = libcomm_bt_backend_get();
        if (pthread_create(&inquiry.thread, NULL, inquiry_main, &inquiry) == 0) {
            inquiry.thread_exists = 1;
            result = 0;
        }
    }
    pthread_mutex_unlock(&inquiry_lock);
out:
    libcomm_guard_leave(guard);
    return result;
}

static void request_stop_locked(void)
{
    if (!inquiry.thread_exists)
        return;
    /* The flag is set before the backend is told, so an inquiry thread woken by the hook already
       finds the stop request. */
    __atomic_store_n(&inquiry.stop, 1, __ATOMIC_RELEASE);
    if (inquiry.backend && inquiry.backend->inquiry_stop)
        inquiry.backend->inquiry_stop(&inquiry);
}

int libcomm_bt_inquiry_stop(void)
{
    int guard = libcomm_guard_enter();
    if (!guard)
        return -1;
    int result = -1;
    if (bt_ready()) {
        pthread_mutex_lock(&inquiry_lock);
        request_stop_locked();
        pthread_mutex_unlock(&inquiry_lock);
        result = 0;
    }
    libcomm_guard_leave(guard);
    return result;
}

/* Waits for the inquiry thread (stopping it first when finishing); the
 * collector is counted in and must call collect_end. -1 when refused. */
static int collect_begin(int finishing)
{
    /* The inquiry thread would wait for itself in the join. On refusal the lock is not held and
       nothing was counted, so collect_end must not follow; on success the lock stays held until
       collect_end. */
    if (libcomm_in_callback() || tl_inquiry_thread)
        return -1;
    pthread_mutex_lock(&inquiry_lock);
    ++inquiry.collectors;
    /* The stop goes out before the wait, so a finishing caller also shortens the wait of a
       collector already joining. */
    if (finishing)
        request_stop_locked();
    /* A thread may be joined only once. Later collectors sleep here, then find thread_exists
       cleared and skip the join. */
    while (inquiry.joining)
        pthread_cond_wait(&inquiry_cond, &inquiry_lock);
    if (inquiry.thread_exists) {
        inquiry.joining = 1;
        pthread_t thread = inquiry.thread;
        /* The lock is released for the join so that a stop request can still get in and end the
           inquiry; the collector count keeps a start from replacing the thread meanwhile. */
        pthread_mutex_unlock(&inquiry_lock);
        int joined = pthread_join(thread, NULL) == 0;
        pthread_mutex_lock(&inquiry_lock);
        if (!joined)
            inquiry.result = -1;
        inquiry.thread_exists = 0;
        inquiry.finished_once = 1;
        inquiry.joining = 0;
        pthread_cond_broadcast(&inquiry_cond);
    }
    return 0;
}

/* Reports like libcomm_bt_inquiry_status; called with the lock held. */
static int collected_result(void)
{
    /* No inquiry has completed since the last start, or none was ever started. */
    if (!inquiry.finished_once)
        return -1;
    if (inquiry.result != 0)
        return inquiry.result;
    return inquiry.truncated ? LIBCOMM_CUT : 0;
}

static void collect_end(void)
{
    --inquiry.collectors;
    pthread_mutex_unlock(&inquiry_lock);
}

/* Discards the result and enters no guard itself, unlike collect_report. */
void libcomm_inquiry_cancel_and_wait(void)
{
    if (collect_begin(1) == 0)
        collect_end();
}

static int collect_report(int finishing)
{
    int guard = libcomm_guard_enter();
    if (!guard)
        return -1;
    int result = -1;
    if (bt_ready() && collect_begin(finishing) == 0) {
        result = collected_result();
        collect_end();
    }
    libcomm_guard_leave(guard);
    return result;
}

int libcomm_bt_inquiry_finish(void)
{
    if (libcomm_in_callback()) {
        /* A callback cannot wait for the thread, so this only requests the stop; the -1 tells the
           caller that the result is still to be collected. */
        libcomm_bt_inquiry_stop();
        return -1;
    }
    return collect_report(1);
}

int libcomm_bt_inquiry_status(void)
{
    /* Blocks until a running inquiry ends by itself; it does not poll. */
    return collect_report(0);
}

int libcomm_bt_inquiry_devices(libcomm_bt_device* records, int capacity, int* count)
{
    if (!count)
        return -1;
    *count = 0;
    if (capacity < 0 || (!records && capacity != 0))
        return -1;
    int guard = libcomm_guard_enter();
    if (!guard)
        return -1;
    int result = -1;
    if (bt_ready() && collect_begin(0) == 0) {
        result = collected_result();
        if (result >= 0) {
            /* Here count is the number copied, unlike the USB listing, which gives the total: 12
               devices with capacity 10 give count 10 and LIBCOMM_CUT. */
            int n = inquiry.count < capacity ? inquiry.count : capacity;
            if (n > 0)
                memcpy(records, inquiry.devices, sizeof *records * (size_t)n);
            *count = n;
            if (inquiry.count > capacity)
                result = LIBCOMM_CUT;
        }
        collect_end();
    }
    libcomm_guard_leave(guard);
    return result;
}

int libcomm_bt_inquiry_results(char* conns, int capacity, int* count)
{
    if (!count)
        return -1;
    *count = 0;
    if (capacity < 0 || (!conns && capacity != 0))
        return -1;
    libcomm_bt_device* all = malloc(sizeof *all * INQUIRY_MAX);
    if (!all)
        return -1;
    int found = 0;
    /* The temporary table holds as many records as an inquiry can store, so found is the full
       number and any LIBCOMM_CUT seen here comes from the inquiry itself. */
    int result = libcomm_bt_inquiry_devices(all, INQUIRY_MAX, &found);
    if (result >= 0) {
        /* The pairing PIN offered for found devices is a host setting. */
        int pin = libcomm_get_option("BT_DEFAULT_PIN", 8315);
        char pin_text[16];
        snprintf(pin_text, sizeof pin_text, "%d", pin < 0 ? 0 : pin);
        int n = found < capacity ? found : capacity;
        for (int i = 0; i < n; ++i) {
            const char* name = all[i].name[0] ? all[i].name : "Unknown";
            /* Each string fills one slot of LIBCOMM_TEXT_SIZE bytes in conns. If one cannot be
               formatted the call fails, and count tells how many slots before it are complete. */
            if (libcomm_format_string(conns + (size_t)i * LIBCOMM_TEXT_SIZE, "%s/%s/%d/%s/%d/%d/%s", "BLTH",
                                      all[i].address, 1, pin_text, 60000, (int)all[i].class_of_device, name) != 0) {
                result = -1;
                break;
            }
            *count = i + 1;
        }
        if (result >= 0 && found > capacity)
            result = LIBCOMM_CUT;
    }
    free(all);
    return result;
}
