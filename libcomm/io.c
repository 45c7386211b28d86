/* I/O calls on an open connection, receive requests and the datagram services. */
#include "libcomm/runtime.h"

#include "libcomm/backends/net.h"

#include <limits.h>
#include <string.h>

/* LOAD and STORE pair an acquire read with a release write, so a thread that sees a flag such as
   stop or status also sees what was written before it. Both take the address of x, so x has to be
   an lvalue. */
#define LOAD(x) __atomic_load_n(&(x), __ATOMIC_ACQUIRE)
#define STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELEASE)

/* ---- writing ---------------------------------------------------------- */

static int write_locked(libcomm_slot* s, const unsigned char* data, int length, int pipe, int* written, int budget_ms)
{
    int64_t now = libcomm_now_ms();
    int clock_ok = now >= 0;
    int64_t deadline = now + budget_ms;
    const libcomm_backend_ops* ops = s->ops;
    int datagram = ops->source_info != NULL;
    /* An empty stream write has nothing to do, but an empty datagram is still a real packet, so it
       goes on to the backend. */
    if (!datagram && length == 0)
        return 0;
    int sent = 0;
    int result = 0;
    for (;;) {
        if (LOAD(s->stop)) {
            result = LIBCOMM_CLOSED;
            break;
        }
        int pass_budget;
        /* A failed clock reading leaves no way to measure what is left. The write then gets one
           pass with budget 0, and a remainder after that pass ends in a timeout. */
        int64_t t = clock_ok ? libcomm_now_ms() : -1;
        if (clock_ok && t >= 0 && deadline > t) {
            int64_t left = deadline - t;
            pass_budget = left > INT_MAX ? INT_MAX : (int)left;
        } else if (sent > 0) {
            result = LIBCOMM_TIMEOUT;
            break;
        } else {
            /* Reached only before the first byte has gone out, so a call with budget 0 still tries
               once without waiting instead of timing out untried. */
            pass_budget = 0;
        }
        int n = 0;
        int r;
        if (ops->write_pipe)
            r = ops->write_pipe(s->state_ptr, pipe, data ? data + sent : NULL, length - sent, &n, pass_budget);
        else if (pipe != 0) {
            /* A backend without write_pipe has a single output, which is pipe 0; any other number
               is refused before anything is sent. */
            result = -1;
            break;
        } else
            r = ops->write(s->state_ptr, data ? data + sent : NULL, length - sent, &n, pass_budget);
        /* A count outside 0..length - sent would move the data pointer out of the caller's buffer,
           so it is rejected and not added to sent. */
        if (n < 0 || n > length - sent) {
            result = -1;
            break;
        }
        /* Added before r is examined, so bytes accepted by a failing pass are still reported. With
           length 10, a pass of 4 and then a pass of 3 with r = -1 give *written = 7 and result -1. */
        sent += n;
        /* A datagram is never continued: sending the remainder would produce a second packet, not
           the rest of the first. */
        if (r < 0 || datagram) {
            result = r;
            break;
        }
        /* A pass that succeeds without taking a byte counts as a timeout; looping on it could
           spin. */
        if (n == 0) {
            result = LIBCOMM_TIMEOUT;
            break;
        }
        if (sent >= length) {
            result = r;
            break;
        }
    }
    *written = sent;
    return result;
}

/* Checks arguments and slot, then leaves the work to write_locked. written may be null, and it is
   zeroed before the first check so that a refused call reports 0 bytes. */
int libcomm_write(int handle, const void* data, int length, int pipe, int* written, int budget_ms)
{
    int ignored;
    if (!written)
        written = &ignored;
    *written = 0;
    if (length < 0 || (!data && length != 0) || pipe < 0 || budget_ms < 0)
        return -1;
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_IO);
    /* The hold has to be tested first, since the slot may be dereferenced only when the handle is
       still current. */
    if (!libcomm_hold_current(&hold) || LOAD(hold.slot->state) != LIBCOMM_STATE_OPEN)
        return -1;
    return write_locked(hold.slot, data, length, pipe, written, budget_ms);
}

int libcomm_write_default(int handle, const void* data, int length, int* written, int budget_ms)
{
    return libcomm_write(handle, data, length, 0, written, budget_ms);
}

/* Makes one backend call with no retry loop, so the stop flag is looked at just once, before
   sending. Backends without a send_to operation are refused. */
int libcomm_send_to(int handle, const libcomm_source* destination, const void* data, int length, int* sent,
                    int budget_ms)
{
    int ignored;
    if (!sent)
        sent = &ignored;
    *sent = 0;
    if (!destination || length < 0 || budget_ms < 0 || (!data && length != 0))
        return -1;
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_IO);
    libcomm_slot* s = hold.slot;
    if (!libcomm_hold_current(&hold) || LOAD(s->state) != LIBCOMM_STATE_OPEN || LOAD(s->stop) || !s->ops->send_to)
        return -1;
    return s->ops->send_to(s->state_ptr, destination, data, length, sent, budget_ms);
}

/* ---- pipes and facts ------------------------------------------------------ */

int libcomm_pipes(int handle, libcomm_pipe_record* records, int capacity, int* count)
{
    if (!count || capacity < 0)
        return -1;
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_IO);
    libcomm_slot* s = hold.slot;
    if (!libcomm_hold_current(&hold))
        return -1;
    if (s->ops->pipes)
        return s->ops->pipes(s->state_ptr, records, capacity, count);
    *count = 2;
    for (int i = 0; records && i < capacity && i < 2; ++i) {
        /* Indexes count per direction, and each direction has one pipe here, so both records carry
           index 0. With capacity 1 only the input is written. */
        records[i].index = 0;
        records[i].direction = i;
        records[i].tag = 0;
    }
    return 0;
}

/* Unlike libcomm_pipes this needs an open connection and reports a short array: capacity 0 with
   null records sets *count to 2 and returns LIBCOMM_CUT. */
int libcomm_pipe_info(int handle, libcomm_pipe_info_record* records, int capacity, int* count)
{
    if (count)
        *count = 0;
    if (!count || capacity < 0 || (!records && capacity != 0))
        return -1;
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_IO);
    libcomm_slot* s = hold.slot;
    if (!libcomm_hold_current(&hold) || LOAD(s->state) != LIBCOMM_STATE_OPEN)
        return -1;
    if (s->ops->pipe_info)
        return s->ops->pipe_info(s->state_ptr, records, capacity, count);
    *count = 2;
    for (int i = 0; i < capacity && i < 2; ++i) {
        memset(&records[i], 0, sizeof records[i]);
        records[i].direction = i;
        /* The USB numbers are set to -1 after the memset because 0 is a valid interface number and
           alternate setting. */
        records[i].interface_number = -1;
        records[i].alternate_setting = -1;
        records[i].configuration = -1;
    }
    return capacity < 2 ? LIBCOMM_CUT : 0;
}

/* dispatch_event calls this while an event is being handled, so it must keep working from inside a
   connection's callback. */
int libcomm_source_info(int handle, libcomm_source* out)
{
    if (!out)
        return -1;
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_IO_UNLESS_WORKER);
    libcomm_slot* s = hold.slot;
    if (!libcomm_hold_current(&hold) || !s->ops->source_info)
        return -1;
    return s->ops->source_info(s->state_ptr, out);
}

/* The answer depends only on the backend's operation table, so it stays the same for the life of a
   handle. Context::may_have_source relies on that to cache it. */
int libcomm_reports_sources(int handle)
{
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_IO_UNLESS_WORKER);
    libcomm_slot* s = hold.slot;
    if (!libcomm_hold_current(&hold))
        return -1;
    return s->ops->source_info ? 1 : 0;
}

int libcomm_tcp_receive_buffer(int handle)
{
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_IO_UNLESS_WORKER);
    libcomm_slot* s = hold.slot;
    /* Comparing the operation table proves that state_ptr has the type the TCP helper expects. */
    if (!libcomm_hold_current(&hold) || s->ops != &libcomm_tcp_ops)
        return -1;
    return libcomm_tcp_receive_buffer_of(s->state_ptr);
}

int libcomm_set_input_gate(int handle, int value)
{
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_IO);
    libcomm_slot* s = hold.slot;
    if (!libcomm_hold_current(&hold))
        return -1;
    int result = s->ops->control ? s->ops->control(s->state_ptr, value) : 0;
    /* The stored status changes only when the backend accepted the value. Without a status
       operation it becomes 0 or 1, so value 5 is stored as 1. */
    if (result >= 0)
        STORE(s->status, s->ops->status ? s->ops->status(s->state_ptr) : (value != 0));
    return result;
}

/* Returns the value last stored in the slot and does not ask the backend, which is why the read is
   an acquire load. */
int libcomm_status(int handle)
{
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_UNLOCKED);
    return libcomm_hold_current(&hold) ? LOAD(hold.slot->status) : -1;
}

/* Shared body of the EEPROM read and write; the non-null image pointer selects the direction. size
   must be positive and even, so 127 is refused and 128 passes. */
static int eeprom(int handle, void* image_out, const void* image_in, int size)
{
    if (handle <= 0 || (!image_out && !image_in) || size <= 0 || size % 2 != 0)
        return -1;
    /* Looked up before the slot is held, so a missing backend answers LIBCOMM_UNAVAILABLE even for
       a handle that is no longer current. */
    const libcomm_ftdi_backend* ftdi = libcomm_ftdi_backend_get();
    if (!ftdi)
        return LIBCOMM_UNAVAILABLE;
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_IO);
    libcomm_slot* s = hold.slot;
    /* Only a connection run by this backend has a state_ptr its EEPROM functions can interpret. */
    if (!libcomm_hold_current(&hold) || s->ops != ftdi->ops)
        return -1;
    if (image_out && ftdi->eeprom_read)
        return ftdi->eeprom_read(s->state_ptr, image_out, size);
    if (image_in && ftdi->eeprom_write)
        return ftdi->eeprom_write(s->state_ptr, image_in, size);
    return -1;
}

int libcomm_ftdi_eeprom_read(int handle, void* image, int size)
{
    return image ? eeprom(handle, image, NULL, size) : -1;
}

int libcomm_ftdi_eeprom_write(int handle, const void* image, int size)
{
    return image ? eeprom(handle, NULL, image, size) : -1;
}

/* ---- receive requests ---------------------------------------------------- */

int libcomm_request_begin(int handle, int id0, void* buffer0, int capacity0, int id1, void* buffer1, int capacity1,
                          int id2, void* buffer2, int capacity2)
{
    void* buffers[3] = {buffer0, buffer1, buffer2};
    int capacities[3] = {capacity0, capacity1, capacity2};
    int ids[3] = {id0, id1, id2};
    int given = 0;
    for (int i = 0; i < 3; ++i) {
        /* A buffer with capacity 0 is allowed and can take an empty delivery; a null buffer with a
           capacity is refused. At least one buffer has to be given. */
        if (capacities[i] < 0 || (!buffers[i] && capacities[i] != 0))
            return -1;
        given += buffers[i] != NULL;
    }
    if (given == 0)
        return -1;
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_REQUEST);
    libcomm_slot* s = hold.slot;
    if (!s)
        return -1;
    pthread_t self = pthread_self();
    while (s->request_active) {
        /* Tested again after each wakeup. An owner asking twice would wait for itself forever, a
           worker thread must not block here, and a closed or reused slot will not serve this
           handle any more. */
        if (pthread_equal(s->request_owner, self) || libcomm_is_worker() || s->closed ||
            !libcomm_slot_current(s, handle))
            return -1;
        pthread_cond_wait(&s->request_cond, &s->request_lock);
    }
    /* Needed after the loop as well: it may not have run at all, or the slot may have closed just
       as the previous request was released. */
    if (!libcomm_slot_current(s, handle) || s->closed)
        return -1;
    s->request_active = 1;
    s->request_handle = handle;
    s->request_owner = self;
    s->overflow = 0;
    for (int i = 0; i < 3; ++i) {
        s->request[i].buffer = buffers[i];
        s->request[i].capacity = capacities[i];
        s->request[i].length = 0;
        /* Only entries with a buffer are pending; the others never match in libcomm_deliver,
           whatever their id. */
        s->request[i].pending = buffers[i] != NULL;
        s->request[i].id = ids[i];
    }
    return 0;
}

/* Copies data into the first pending buffer with this id and wakes the waiter. Buffers sharing an
   id fill in order: with ids 7, 7 the first delivery goes to buffer 0 and the second to buffer 1.
   Data nobody waits for returns -1. */
int libcomm_deliver(int handle, int id, const void* data, int length)
{
    if (length < 0 || (!data && length != 0))
        return -1;
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_REQUEST);
    libcomm_slot* s = hold.slot;
    if (!s || !s->request_active || s->request_handle != handle || s->closed)
        return -1;
    for (int i = 0; i < 3; ++i) {
        libcomm_request_buffer* b = &s->request[i];
        if (!b->buffer || !b->pending || b->id != id)
            continue;
        int fits = length <= b->capacity;
        if (fits) {
            /* data may be null when length is 0, and memcpy must not be given a null pointer even
               for zero bytes. */
            if (length)
                memcpy(b->buffer, data, (size_t)length);
            b->length = length;
        } else {
            /* Nothing is copied when the data is too long. The flag makes libcomm_request_wait
               fail, and the entry stops being pending, so a later delivery cannot fill it. */
            s->overflow = 1;
        }
        b->pending = 0;
        /* Threads queued in libcomm_request_begin sleep on the same condition, so waking a single
           thread could pick the wrong one. */
        pthread_cond_broadcast(&s->request_cond);
        return fits ? 0 : -1;
    }
    return -1;
}

/* Returns 0 as soon as any one buffer has been filled, not all of them; a length of 0 can
   therefore mean still pending or an empty delivery. The request stays active afterwards, and the
   owning thread has to call libcomm_request_cancel to let others begin. */
int libcomm_request_wait(int handle, int* length0, int* length1, int* length2, int budget_ms)
{
    int* lengths[3] = {length0, length1, length2};
    for (int i = 0; i < 3; ++i)
        if (lengths[i])
            *lengths[i] = 0;
    if (libcomm_is_worker())
        return -1;
    /* The budget counts from the call, time spent waiting for the lock included. */
    struct timespec deadline;
    libcomm_deadline_after(&deadline, budget_ms);
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_REQUEST);
    libcomm_slot* s = hold.slot;
    if (!s)
        return -1;
    pthread_t self = pthread_self();
    for (;;) {
        /* Only the thread that began the request may wait for it. This is checked on every round
           because the slot's state can change while the thread sleeps. */
        if (!s->request_active || s->request_handle != handle || !pthread_equal(s->request_owner, self))
            return -1;
        if (s->closed)
            return LIBCOMM_CLOSED;
        /* Comes before the success test, so one oversized delivery fails the whole request even if
           another buffer was filled. */
        if (s->overflow)
            return -1;
        int done = 0;
        for (int i = 0; i < 3; ++i)
            done |= s->request[i].buffer && !s->request[i].pending;
        if (done) {
            for (int i = 0; i < 3; ++i)
                if (lengths[i])
                    *lengths[i] = s->request[i].length;
            return 0;
        }
        if (pthread_cond_timedwait(&s->request_cond, &s->request_lock, &deadline) != 0)
            return LIBCOMM_TIMEOUT;
    }
}

/* Ends the calling thread's own request and returns 0 also when it has none, so it can be called
   after every outcome of the wait. */
int libcomm_request_cancel(int handle)
{
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_REQUEST);
    libcomm_slot* s = hold.slot;
    if (!s)
        return -1;
    if (s->request_active && s->request_handle == handle && pthread_equal(s->request_owner, pthread_self())) {
        s->request_active = 0;
        s->request_handle = 0;
        /* Drops the caller's buffer pointers under the lock libcomm_deliver copies under, so no
           delivery can write to them once this returns. The broadcast then lets a queued
           libcomm_request_begin proceed. */
        memset(s->request, 0, sizeof s->request);
        pthread_cond_broadcast(&s->request_cond);
    }
    return 0;
}

/* ---- datagram services --------------------------------------------------- */

typedef struct datagram_service {
    /* 0 while nothing is listening. */
    int handle;
    /* Set while a start or stop works with service_lock released; it keeps others from changing
       the entry in that time. */
    int busy;
    libcomm_datagram_fn callback;
    void* user;
} datagram_service;

/* One listener of each sort per process; a second start is refused until the first is stopped. */
static datagram_service broadcast_service;
static datagram_service multicast_service;
static pthread_mutex_t service_lock = PTHREAD_MUTEX_INITIALIZER;
/* Shared by both services, so a wakeup may concern the other one and waiters must test busy again. */
static pthread_cond_t service_cond = PTHREAD_COND_INITIALIZER;

/* Reads callback and user without service_lock. That works because service_start sets them before
   opening and service_stop clears them only after the close has returned. */
static int service_trampoline(int handle, int kind, const void* data, int length, void* user)
{
    datagram_service* svc = user;
    if (LIBCOMM_EVENT_KIND(kind) == LIBCOMM_EVENT_OPEN) {
        libcomm_confirm_open(handle);
        return 0;
    }
    if (LIBCOMM_EVENT_KIND(kind) == LIBCOMM_EVENT_DATA)
        return svc->callback(data, length, svc->user);
    return 0;
}

/* Reserves the entry under the lock, opens with the lock released, then records the outcome. A
   busy or running service is refused at once, whereas service_stop waits for busy to clear. */
static int service_start(datagram_service* svc, const char* group, int port, libcomm_datagram_fn callback, void* user)
{
    if (!svc || !callback || libcomm_in_callback())
        return -1;
    pthread_mutex_lock(&service_lock);
    if (svc->busy || svc->handle) {
        pthread_mutex_unlock(&service_lock);
        return -1;
    }
    svc->busy = 1;
    svc->callback = callback;
    svc->user = user;
    pthread_mutex_unlock(&service_lock);

    int handle = 0;
    /* A null group selects broadcast, which is why libcomm_multicast_listen has to reject null
       itself. */
    int opened = group
                     ? libcomm_open_multicast(&handle, group, port, 1, service_trampoline, LIBCOMM_DATAGRAM_MAX, 1000,
                                              svc)
                     : libcomm_open_broadcast(&handle, port, NULL, service_trampoline, LIBCOMM_DATAGRAM_MAX, 1000, svc);
    int ok = opened == 0 && libcomm_wait_open(handle, 5000) == 0;
    /* An open that started but was not confirmed within 5000 ms still owns a connection, which
       must be closed here because its handle is about to be forgotten. */
    if (!ok && opened == 0)
        libcomm_close(handle);
    pthread_mutex_lock(&service_lock);
    svc->handle = ok ? handle : 0;
    svc->busy = 0;
    pthread_cond_broadcast(&service_cond);
    pthread_mutex_unlock(&service_lock);
    return ok ? 0 : -1;
}

/* Waits for a start or stop in progress, then closes. Stopping a service that is not running
   returns 0. */
static int service_stop(datagram_service* svc)
{
    if (!svc || libcomm_in_callback())
        return -1;
    pthread_mutex_lock(&service_lock);
    while (svc->busy)
        pthread_cond_wait(&service_cond, &service_lock);
    int result = 0;
    if (svc->handle) {
        int handle = svc->handle;
        /* Closing may have to wait for a callback, so the lock is released meanwhile and busy
           keeps a new start out. */
        svc->busy = 1;
        pthread_mutex_unlock(&service_lock);
        result = libcomm_close(handle);
        pthread_mutex_lock(&service_lock);
        svc->handle = 0;
        svc->callback = NULL;
        svc->user = NULL;
        svc->busy = 0;
        pthread_cond_broadcast(&service_cond);
    }
    pthread_mutex_unlock(&service_lock);
    return result;
}

/* Calls service_stop directly, without the runtime guard that the unlisten functions take, and
   ignores both results. */
void libcomm_datagram_services_stop(void)
{
    service_stop(&broadcast_service);
    service_stop(&multicast_service);
}

/* Keeps the runtime guard for the whole start or stop. A guard of 0 means refusal, and the value
   obtained must be handed back to libcomm_guard_leave. */
static int guarded_service(datagram_service* svc, const char* group, int port, libcomm_datagram_fn callback, void* user,
                           int start)
{
    int guard = libcomm_guard_enter();
    if (!guard)
        return -1;
    int result = start ? service_start(svc, group, port, callback, user) : service_stop(svc);
    libcomm_guard_leave(guard);
    return result;
}

int libcomm_broadcast_listen(int port, libcomm_datagram_fn callback, void* user)
{
    return guarded_service(&broadcast_service, NULL, port, callback, user, 1);
}

int libcomm_multicast_listen(const char* group, int port, libcomm_datagram_fn callback, void* user)
{
    if (!group)
        return -1;
    return guarded_service(&multicast_service, group, port, callback, user, 1);
}

int libcomm_broadcast_unlisten(void)
{
    return guarded_service(&broadcast_service, NULL, 0, NULL, NULL, 0);
}

int libcomm_multicast_unlisten(void)
{
    return guarded_service(&multicast_service, NULL, 0, NULL, NULL, 0);
}

int libcomm_broadcast_send(const void* data, int length, const char* address, int port)
{
    if (port <= 0)
        return -1;
    int guard = libcomm_guard_enter();
    if (!guard)
        return -1;
    int result = libcomm_send_datagram(LIBCOMM_UDP_BROADCAST, address ? address : "", port, data, length, 1);
    libcomm_guard_leave(guard);
    return result;
}

int libcomm_multicast_send(const char* group, int port, const void* data, int length, int ttl)
{
    if (port <= 0 || !group)
        return -1;
    int guard = libcomm_guard_enter();
    if (!guard)
        return -1;
    int result = libcomm_send_datagram(LIBCOMM_UDP_MULTICAST, group, port, data, length, ttl);
    libcomm_guard_leave(guard);
    return result;
}
