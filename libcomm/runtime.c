/* The runtime: slot table, handles, worker threads, opening and closing. */
#define _GNU_SOURCE
#include "libcomm/runtime.h"

#include "libcomm/backends/net.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define HANDLE_LIMIT 0x7FFFFEFF

typedef struct owner_entry {
    void* user;
    struct owner_entry* next;
} owner_entry;

static struct {
    int running;
    int stopping;
    int started;
    int stop_pending;
    int closing_all;
    int shutting_down;
    libcomm_slot* slots;
    int counter;
    pthread_mutex_t table_lock;
    owner_entry* owners;
    unsigned char spin;
    int in_flight;
    int net_started;
    int bt_started;
} rt;

/* Serializes libcomm_init and libcomm_shutdown against each other. */
static pthread_mutex_t start_lock = PTHREAD_MUTEX_INITIALIZER;

static _Thread_local int tl_handle;
static _Thread_local int tl_callback_depth;
static _Thread_local int tl_call_depth;
static _Thread_local int tl_stopper;
typedef struct libcomm_hooks {
    libcomm_hook on_open;
    libcomm_hook on_close;
} libcomm_hooks;

static _Thread_local libcomm_hook tl_pending_open;
static _Thread_local libcomm_hook tl_pending_close;
static _Thread_local int tl_open_scope;

#define LOAD(x) __atomic_load_n(&(x), __ATOMIC_ACQUIRE)
#define STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELEASE)

static void spin_lock(void)
{
    while (__atomic_exchange_n(&rt.spin, 1, __ATOMIC_ACQUIRE))
        sched_yield();
}

static void spin_unlock(void)
{
    __atomic_store_n(&rt.spin, 0, __ATOMIC_RELEASE);
}

/* ---- small services ------------------------------------------------------ */

int64_t libcomm_now_ms(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int libcomm_cond_init_monotonic(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        return -1;
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int r = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return r;
}

void libcomm_deadline_after(struct timespec* ts, int64_t ms)
{
    clock_gettime(CLOCK_MONOTONIC, ts);
    if (ms < 0)
        ms = 0;
    ts->tv_sec += (time_t)(ms / 1000);
    ts->tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec += 1;
        ts->tv_nsec -= 1000000000L;
    }
}

int libcomm_current_handle(void)
{
    return tl_handle;
}
int libcomm_is_worker(void)
{
    return tl_handle != 0;
}
void libcomm_callback_enter(void)
{
    ++tl_callback_depth;
}
void libcomm_callback_leave(void)
{
    if (tl_callback_depth > 0)
        --tl_callback_depth;
}

int libcomm_in_callback(void)
{
    return tl_handle != 0 || tl_callback_depth > 0;
}

void libcomm_version(char* buffer, int size)
{
    if (buffer && size > 0)
        snprintf(buffer, (size_t)size, "%s", "3.3.0");
}

int libcomm_runtime_bt_started(void)
{
    return LOAD(rt.bt_started);
}

int libcomm_guard_enter(void)
{
    if (tl_stopper)
        return 2;
    spin_lock();
    if (!rt.running || (rt.stopping && tl_call_depth == 0)) {
        spin_unlock();
        return 0;
    }
    ++rt.in_flight;
    ++tl_call_depth;
    spin_unlock();
    return 1;
}

void libcomm_guard_leave(int token)
{
    if (token != 1)
        return;
    spin_lock();
    --rt.in_flight;
    --tl_call_depth;
    spin_unlock();
}

static libcomm_slot* slot_of(int handle)
{
    return &rt.slots[(unsigned)handle % LIBCOMM_SLOTS];
}

int libcomm_slot_current(const libcomm_slot* slot, int handle)
{
    return handle > 0 && __atomic_load_n(&slot->handle, __ATOMIC_ACQUIRE) == handle;
}

static pthread_mutex_t* lock_of(libcomm_slot* s, int handle, libcomm_slot_lock lock)
{
    switch (lock) {
    case LIBCOMM_SLOT_UNLOCKED: return NULL;
    case LIBCOMM_SLOT_IO: return &s->io_lock;
    case LIBCOMM_SLOT_IO_UNLESS_WORKER: return handle > 0 && tl_handle == handle ? NULL : &s->io_lock;
    case LIBCOMM_SLOT_STOP: return &s->stop_lock;
    case LIBCOMM_SLOT_CONFIRM: return &s->confirm_lock;
    case LIBCOMM_SLOT_REQUEST: return &s->request_lock;
    case LIBCOMM_SLOT_THREAD: return &s->thread_lock;
    }
    return NULL;
}

static libcomm_slot_hold hold(int index, int handle, libcomm_slot_lock lock)
{
    libcomm_slot_hold h = {.slot = NULL, .handle = handle, .lock = NULL, .guard = 0};
    h.guard = libcomm_guard_enter();
    if (!h.guard)
        return h;
    h.slot = &rt.slots[index];
    h.lock = lock_of(h.slot, handle, lock);
    if (h.lock)
        pthread_mutex_lock(h.lock);
    return h;
}

libcomm_slot_hold libcomm_hold_slot(int handle, libcomm_slot_lock lock)
{
    if (handle <= 0)
        return (libcomm_slot_hold){.slot = NULL, .handle = handle, .lock = NULL, .guard = 0};
    return hold((int)((unsigned)handle % LIBCOMM_SLOTS), handle, lock);
}

libcomm_slot_hold libcomm_hold_slot_at(int index, libcomm_slot_lock lock)
{
    return hold(index, 0, lock);
}

void libcomm_hold_end(libcomm_slot_hold* h)
{
    if (h->lock)
        pthread_mutex_unlock(h->lock);
    libcomm_guard_leave(h->guard);
}

int libcomm_hold_current(const libcomm_slot_hold* h)
{
    return h->slot && libcomm_slot_current(h->slot, h->handle);
}

/* ---- start and stop ------------------------------------------------------ */

static void destroy_slot_locks(libcomm_slot* s)
{
    pthread_mutex_destroy(&s->thread_lock);
    pthread_mutex_destroy(&s->io_lock);
    pthread_mutex_destroy(&s->stop_lock);
    pthread_mutex_destroy(&s->request_lock);
    pthread_cond_destroy(&s->request_cond);
    pthread_mutex_destroy(&s->confirm_lock);
    pthread_cond_destroy(&s->confirm_cond);
}

static int init_slot_locks(libcomm_slot* s)
{
    int made = 0;
    if (pthread_mutex_init(&s->thread_lock, NULL) != 0)
        goto fail;
    ++made;
    if (pthread_mutex_init(&s->io_lock, NULL) != 0)
        goto fail;
    ++made;
    if (pthread_mutex_init(&s->stop_lock, NULL) != 0)
        goto fail;
    ++made;
    if (pthread_mutex_init(&s->request_lock, NULL) != 0)
        goto fail;
    ++made;
    if (libcomm_cond_init_monotonic(&s->request_cond) != 0)
        goto fail;
    ++made;
    if (pthread_mutex_init(&s->confirm_lock, NULL) != 0)
        goto fail;
    ++made;
    if (libcomm_cond_init_monotonic(&s->confirm_cond) != 0)
        goto fail;
    return 0;
fail:
    if (made > 0)
        pthread_mutex_destroy(&s->thread_lock);
    if (made > 1)
        pthread_mutex_destroy(&s->io_lock);
    if (made > 2)
        pthread_mutex_destroy(&s->stop_lock);
    if (made > 3)
        pthread_mutex_destroy(&s->request_lock);
    if (made > 4)
        pthread_cond_destroy(&s->request_cond);
    if (made > 5)
        pthread_mutex_destroy(&s->confirm_lock);
    return -1;
}

static int runtime_start(void)
{
    if (rt.running)
        return 0;
    libcomm_slot* slots = calloc(LIBCOMM_SLOTS, sizeof *slots);
    if (!slots)
        return -1;
    int made = 0;
    for (; made < LIBCOMM_SLOTS; ++made)
        if (init_slot_locks(&slots[made]) != 0)
            break;
    if (made < LIBCOMM_SLOTS || pthread_mutex_init(&rt.table_lock, NULL) != 0) {
        for (int i = 0; i < made; ++i)
            destroy_slot_locks(&slots[i]);
        free(slots);
        return -1;
    }
    rt.slots = slots;
    if (rt.counter <= 0)
        rt.counter = 1;
    rt.closing_all = 0;
    rt.owners = NULL;
    /* Sockets need no start-up on this platform. */
    STORE(rt.net_started, 1);
    const libcomm_bt_backend* bt = libcomm_bt_backend_get();
    STORE(rt.bt_started, bt && bt->startup && bt->startup() == 0);
    spin_lock();
    rt.running = 1;
    spin_unlock();
    return 0;
}

static int runtime_stop(void)
{
    if (libcomm_in_callback() || tl_call_depth > 0 || tl_stopper)
        return -1;
    spin_lock();
    if (rt.stopping) {
        spin_unlock();
        return -1;
    }
    if (!rt.running) {
        spin_unlock();
        return 0;
    }
    rt.stopping = 1;
    spin_unlock();
    tl_stopper = 1;

    if (LOAD(rt.bt_started))
        libcomm_inquiry_cancel_and_wait();
    libcomm_usb_hotplug_stop();
    libcomm_datagram_services_stop();
    libcomm_close_all();

    for (;;) {
        spin_lock();
        int busy = rt.in_flight;
        spin_unlock();
        if (busy == 0)
            break;
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
    }

    const libcomm_usb_backend* usb = libcomm_usb_backend_get();
    if (usb && usb->forget_listing)
        usb->forget_listing();
    const libcomm_ftdi_backend* ftdi = libcomm_ftdi_backend_get();
    if (ftdi && ftdi->forget_listing)
        ftdi->forget_listing();
    const libcomm_bt_backend* bt = libcomm_bt_backend_get();
    if (LOAD(rt.bt_started) && bt && bt->cleanup)
        bt->cleanup();

    for (int i = 0; i < LIBCOMM_SLOTS; ++i)
        destroy_slot_locks(&rt.slots[i]);
    pthread_mutex_destroy(&rt.table_lock);
    free(rt.slots);
    spin_lock();
    rt.slots = NULL;
    rt.running = 0;
    rt.net_started = 0;
    rt.bt_started = 0;
    rt.stopping = 0;
    rt.closing_all = 0;
    spin_unlock();
    tl_stopper = 0;
    return 0;
}

int libcomm_init(void)
{
    if (libcomm_in_callback())
        return -1;
    pthread_mutex_lock(&start_lock);
    int result = -1;
    if (rt.started || rt.shutting_down)
        goto out;
    if (rt.stop_pending && runtime_stop() != 0)
        goto out;
    result = runtime_start();
    rt.started = result == 0;
    if (result == 0)
        rt.stop_pending = 0;
out:
    pthread_mutex_unlock(&start_lock);
    return result;
}

int libcomm_shutdown(void)
{
    int in_callback = libcomm_in_callback();
    /* From a callback the stop itself is refused; the lock would only be
     * contended by another init or shutdown. */
    if (!in_callback)
        pthread_mutex_lock(&start_lock);
    else if (pthread_mutex_trylock(&start_lock) != 0)
        return -1;
    if (!rt.started || rt.shutting_down) {
        pthread_mutex_unlock(&start_lock);
        return -1;
    }
    rt.shutting_down = 1;
    if (in_callback) {
        libcomm_usb_hotplug_cancel();
        if (LOAD(rt.bt_started))
            libcomm_bt_inquiry_stop();
        libcomm_close_all();
    }
    int result = runtime_stop();
    rt.started = 0;
    rt.shutting_down = 0;
    if (result != 0)
        rt.stop_pending = 1;
    pthread_mutex_unlock(&start_lock);
    return result;
}

/* ---- slots ----------------------------------------------------------------- */

static void reap_finished(void)
{
    for (int i = 0; i < LIBCOMM_SLOTS; ++i) {
        libcomm_slot* s = &rt.slots[i];
        if (pthread_mutex_trylock(&s->thread_lock) != 0)
            continue;
        if (LOAD(s->thread_exists) && LOAD(s->thread_finished)) {
            pthread_join(s->thread, NULL);
            STORE(s->thread_exists, 0);
        }
        pthread_mutex_unlock(&s->thread_lock);
    }
}

static int user_is_closing(void* user)
{
    for (owner_entry* e = rt.owners; e; e = e->next)
        if (e->user == user)
            return 1;
    return 0;
}

static void clear_request_fields(libcomm_slot* s)
{
    s->closed = 0;
    s->overflow = 0;
    s->request_active = 0;
    s->request_handle = 0;
    memset(s->request, 0, sizeof s->request);
}

/* Reserves a slot; on success the slot's thread lock stays held. */
static libcomm_slot* reserve(int* handle_out, const libcomm_backend_ops* ops, libcomm_callback callback,
                             int buffer_size, int wait_ms, void* user)
{
    if (!rt.running || !handle_out || buffer_size <= 0 || !ops)
        return NULL;
    int worker = libcomm_is_worker();
    if (!worker)
        reap_finished();
    pthread_mutex_lock(&rt.table_lock);
    if (rt.closing_all || rt.counter > HANDLE_LIMIT || (user && user_is_closing(user)) ||
        (worker && LOAD(slot_of(tl_handle)->stop))) {
        pthread_mutex_unlock(&rt.table_lock);
        return NULL;
    }
    libcomm_slot* s = NULL;
    int handle = 0;
    for (int j = 0; j < LIBCOMM_SLOTS; ++j) {
        libcomm_slot* c = slot_of(rt.counter + j);
        if (LOAD(c->handle) != 0 || pthread_mutex_trylock(&c->thread_lock) != 0)
            continue;
        if (LOAD(c->thread_exists) || c->reserved) {
            pthread_mutex_unlock(&c->thread_lock);
            continue;
        }
        s = c;
        handle = rt.counter + j;
        break;
    }
    if (!s) {
        pthread_mutex_unlock(&rt.table_lock);
        return NULL;
    }
    STORE(s->reserved, 1);
    *handle_out = handle;
    rt.counter = handle + 1;

    pthread_mutex_lock(&s->io_lock);
    pthread_mutex_lock(&s->stop_lock);
    s->callback = callback;
    s->user = user;
    pthread_mutex_lock(&s->request_lock);
    clear_request_fields(s);
    pthread_cond_broadcast(&s->request_cond);
    pthread_mutex_unlock(&s->request_lock);
    STORE(s->stop, 0);
    pthread_mutex_lock(&s->confirm_lock);
    s->confirmation = 0;
    pthread_cond_broadcast(&s->confirm_cond);
    pthread_mutex_unlock(&s->confirm_lock);
    STORE(s->status, 0);
    s->buffer_size = buffer_size;
    s->buffer = malloc((size_t)buffer_size);
    s->ops = ops;
    s->wait_ms = wait_ms;
    s->state_ptr = NULL;
    int created = ops->create(&s->state_ptr);
    if (created < 0 || !s->buffer) {
        if (created >= 0)
            ops->destroy(&s->state_ptr);
        free(s->buffer);
        s->buffer = NULL;
        s->ops = NULL;
        pthread_mutex_unlock(&s->stop_lock);
        pthread_mutex_unlock(&s->io_lock);
        STORE(s->reserved, 0);
        pthread_mutex_unlock(&s->thread_lock);
        *handle_out = 0;
        pthread_mutex_unlock(&rt.table_lock);
        return NULL;
    }
    s->on_open = tl_pending_open;
    s->on_close = tl_pending_close;
    if (!s->on_open && worker) {
        libcomm_slot* own = slot_of(tl_handle);
        if (own->user == user) {
            s->on_open = own->on_open;
            s->on_close = own->on_close;
        }
    }
    if (s->on_open)
        s->on_open(user, handle);
    STORE(s->state, LIBCOMM_STATE_CONNECTING);
    STORE(s->handle, handle);
    pthread_mutex_unlock(&s->stop_lock);
    pthread_mutex_unlock(&s->io_lock);
    pthread_mutex_unlock(&rt.table_lock);
    return s;
}

static void release(libcomm_slot* s, int handle)
{
    libcomm_hook on_close = NULL;
    void* user = NULL;
    pthread_mutex_lock(&s->io_lock);
    pthread_mutex_lock(&s->stop_lock);
    if (LOAD(s->handle) == handle) {
        if (s->ops)
            s->ops->destroy(&s->state_ptr);
        s->state_ptr = NULL;
        free(s->buffer);
        s->buffer = NULL;
        STORE(s->state, LIBCOMM_STATE_NONE);
        STORE(s->handle, 0);
        on_close = s->on_close;
        s->on_close = NULL;
        s->on_open = NULL;
        user = s->user;
    }
    pthread_mutex_unlock(&s->stop_lock);
    pthread_mutex_unlock(&s->io_lock);
    if (tl_handle != handle && s->reserved) {
        STORE(s->reserved, 0);
        pthread_mutex_unlock(&s->thread_lock);
    }
    if (on_close)
        on_close(user, handle);
}

/* ---- the worker ------------------------------------------------------------ */

typedef struct worker_start {
    libcomm_slot* slot;
    int handle;
} worker_start;

static int deliver(libcomm_slot* s, int handle, int kind, const void* data, int length)
{
    if (!s->callback)
        return 0;
    return s->callback(handle, kind, data, length, s->user);
}

static void* worker_main(void* arg)
{
    worker_start start = *(worker_start*)arg;
    free(arg);
    libcomm_slot* s = start.slot;
    int handle = start.handle;
    tl_handle = handle;
    while (!LOAD(s->thread_released))
        sched_yield();

    const libcomm_backend_ops* ops = s->ops;
    int result = LIBCOMM_CLOSED;
    int connected = 0;
    if (!LOAD(s->stop)) {
        result = ops->connect(s->state_ptr);
        connected = result == 0 && !LOAD(s->stop);
    }

    if (connected) {
        if (ops->status)
            STORE(s->status, ops->status(s->state_ptr));
        STORE(s->state, LIBCOMM_STATE_OPEN);
        int datagram = ops->source_info != NULL;
        if (deliver(s, handle, LIBCOMM_EVENT_OPEN, NULL, 0) == 0) {
            for (;;) {
                if (LOAD(s->stop))
                    break;
                ops->arm(s->state_ptr, LIBCOMM_READY_READ);
                if (ops->wait(&s->state_ptr, 1, s->wait_ms) != 0)
                    break;
                int pipe = 0;
                int ret;
                if (ops->test(s->state_ptr, LIBCOMM_READY_READ, &pipe)) {
                    int size = s->buffer_size;
                    int r = ops->read(s->state_ptr, s->buffer, &size);
                    if (r == LIBCOMM_READ_NOTHING)
                        continue;
                    if (r == LIBCOMM_READ_TOO_LARGE) {
                        ret = deliver(s, handle, LIBCOMM_EVENT_DATAGRAM_TOO_LARGE, NULL, 0);
                    } else if (r < 0) {
                        break;
                    } else {
                        if (size == 0 && !datagram)
                            continue;
                        ret = deliver(s, handle, (pipe << 16) | LIBCOMM_EVENT_DATA, s->buffer, size);
                    }
                } else if (ops->test(s->state_ptr, LIBCOMM_READY_TIMEOUT, NULL)) {
                    ret = deliver(s, handle, LIBCOMM_EVENT_IDLE, NULL, 0);
                } else if (ops->test(s->state_ptr, LIBCOMM_READY_CLOSED, NULL)) {
                    break;
                } else {
                    continue;
                }
                if (ret != 0 || LOAD(s->stop))
                    break;
            }
        }
        STORE(s->state, LIBCOMM_STATE_NONE);
        const char* text = NULL;
        if (!LOAD(s->stop) && ops->close_text)
            text = ops->close_text(s->state_ptr);
        deliver(s, handle, LIBCOMM_EVENT_CLOSED, text, text ? (int)strlen(text) : 0);
    } else {
        STORE(s->state, LIBCOMM_STATE_NONE);
        char fallback[128];
        if (result == 0)
            result = LIBCOMM_CLOSED; /* stopped after a successful connect */
        snprintf(fallback, sizeof fallback, "Transport connect failed (result %d); backend supplied no further detail",
                 result);
        const char* text = fallback;
        if (LOAD(s->stop)) {
            text = "Connection attempt cancelled";
        } else if (ops->connect_error_text) {
            const char* backend_text = ops->connect_error_text(s->state_ptr);
            if (backend_text && backend_text[0])
                text = backend_text;
        }
        deliver(s, handle, LIBCOMM_EVENT_OPEN_FAILED, text, (int)strlen(text));
    }

    pthread_mutex_lock(&s->request_lock);
    s->closed = 1;
    for (int i = 0; i < 3; ++i) {
        s->request[i].length = 0;
        s->request[i].pending = 0;
    }
    pthread_cond_broadcast(&s->request_cond);
    pthread_mutex_unlock(&s->request_lock);
    pthread_mutex_lock(&s->confirm_lock);
    s->confirmation = -1;
    pthread_cond_broadcast(&s->confirm_cond);
    pthread_mutex_unlock(&s->confirm_lock);
    release(s, handle);
    STORE(s->thread_finished, 1);
    tl_handle = 0;
    return NULL;
}

static int start_worker(libcomm_slot* s, int handle)
{
    worker_start* start = malloc(sizeof *start);
    if (!start)
        return -1;
    start->slot = s;
    start->handle = handle;
    s->thread_handle = handle;
    STORE(s->thread_finished, 0);
    STORE(s->thread_released, 0);
    if (pthread_create(&s->thread, NULL, worker_main, start) != 0) {
        free(start);
        return -1;
    }
    STORE(s->thread_exists, 1);
    STORE(s->thread_released, 1);
    STORE(s->reserved, 0);
    pthread_mutex_unlock(&s->thread_lock);
    return 0;
}

int libcomm_open_backend(int* handle, const libcomm_backend_ops* ops, libcomm_setup_fn setup, void* arg,
                         libcomm_callback callback, int buffer_size, int wait_ms, void* user)
{
    int guard = libcomm_guard_enter();
    if (!guard)
        return -1;
    int result = -1;
    int h = 0;
    libcomm_slot* s = reserve(&h, ops, callback, buffer_size, wait_ms, user);
    if (s) {
        if ((setup && setup(s->state_ptr, h, arg) != 0) || start_worker(s, h) != 0) {
            release(s, h);
        } else {
            *handle = h;
            result = 0;
        }
    }
    libcomm_guard_leave(guard);
    return result;
}

/* The hooks the next slot reserved on this thread takes; answers the ones before. */
static libcomm_hooks swap_pending_hooks(libcomm_hooks hooks)
{
    libcomm_hooks saved = {tl_pending_open, tl_pending_close};
    tl_pending_open = hooks.on_open;
    tl_pending_close = hooks.on_close;
    return saved;
}

int libcomm_open_backend_ex(int* handle, const libcomm_backend_ops* ops, libcomm_setup_fn setup, void* arg,
                            libcomm_callback callback, int buffer_size, int wait_ms, void* user, libcomm_hook on_open,
                            libcomm_hook on_close)
{
    if (!on_open || !on_close)
        return -1;
    libcomm_hooks saved = swap_pending_hooks((libcomm_hooks){on_open, on_close});
    int result = libcomm_open_backend(handle, ops, setup, arg, callback, buffer_size, wait_ms, user);
    swap_pending_hooks(saved);
    return result;
}

/* ---- stopping and closing ---------------------------------------------- */

int libcomm_stop(int handle)
{
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_STOP);
    if (!hold.slot)
        return -1;
    if (libcomm_hold_current(&hold)) {
        STORE(hold.slot->stop, 1);
        hold.slot->ops->abort(hold.slot->state_ptr);
    }
    return 0;
}

int libcomm_join(int handle)
{
    if (libcomm_in_callback())
        return -1;
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_THREAD);
    libcomm_slot* s = hold.slot;
    if (!s)
        return -1;
    if (LOAD(s->thread_exists) && s->thread_handle == handle) {
        pthread_join(s->thread, NULL);
        STORE(s->thread_exists, 0);
    }
    return 0;
}

int libcomm_close(int handle)
{
    if (libcomm_stop(handle) != 0)
        return -1;
    return libcomm_join(handle);
}

/* Stops (and unless on a worker, joins) every listed slot; all = every slot. */
static int close_matching(void* user, int all)
{
    int handles[LIBCOMM_SLOTS];
    int n = 0;
    owner_entry entry = {user, NULL};
    pthread_mutex_lock(&rt.table_lock);
    for (int i = 0; i < LIBCOMM_SLOTS; ++i) {
        libcomm_slot* s = &rt.slots[i];
        int h = LOAD(s->handle);
        int unjoined = LOAD(s->thread_exists) || LOAD(s->reserved);
        if (!all && s->user != user)
            continue;
        if (h == 0 && unjoined)
            h = s->thread_handle;
        if (h != 0)
            handles[n++] = h;
    }
    if (all) {
        rt.closing_all = 1;
    } else {
        entry.next = rt.owners;
        rt.owners = &entry;
    }
    pthread_mutex_unlock(&rt.table_lock);

    int worker = libcomm_in_callback();
    for (int i = 0; i < n; ++i)
        libcomm_stop(handles[i]);
    if (!worker)
        for (int i = 0; i < n; ++i)
            libcomm_join(handles[i]);

    pthread_mutex_lock(&rt.table_lock);
    if (all) {
        rt.closing_all = tl_stopper;
    } else {
        for (owner_entry** p = &rt.owners; *p; p = &(*p)->next)
            if (*p == &entry) {
                *p = entry.next;
                break;
            }
    }
    pthread_mutex_unlock(&rt.table_lock);
    return worker ? -1 : n;
}

int libcomm_close_owned(void* user)
{
    int guard = libcomm_guard_enter();
    if (!guard)
        return -1;
    int result = user ? close_matching(user, 0) : 0;
    libcomm_guard_leave(guard);
    return result;
}

int libcomm_close_all(void)
{
    int guard = libcomm_guard_enter();
    if (!guard)
        return -1;
    int result = close_matching(NULL, 1);
    libcomm_guard_leave(guard);
    return result;
}

/* ---- queries ---------------------------------------------------------------- */

int libcomm_state(int handle)
{
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_IO);
    if (!hold.slot)
        return -1;
    return libcomm_hold_current(&hold) ? LOAD(hold.slot->state) : 0;
}

void libcomm_confirm_open(int handle)
{
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_CONFIRM);
    if (!libcomm_hold_current(&hold))
        return;
    hold.slot->confirmation = 1;
    pthread_cond_broadcast(&hold.slot->confirm_cond);
}

int libcomm_wait_open(int handle, int budget_ms)
{
    LIBCOMM_SLOT_HOLD(hold, handle, LIBCOMM_SLOT_CONFIRM);
    libcomm_slot* s = hold.slot;
    if (!libcomm_hold_current(&hold))
        return -1;
    struct timespec deadline;
    libcomm_deadline_after(&deadline, budget_ms < 0 ? 0 : budget_ms);
    for (;;) {
        if (!libcomm_slot_current(s, handle) || s->confirmation < 0)
            return LIBCOMM_CLOSED;
        if (s->confirmation > 0)
            return 0;
        if (pthread_cond_timedwait(&s->confirm_cond, &s->confirm_lock, &deadline) != 0)
            return s->confirmation > 0 ? 0 : s->confirmation < 0 ? LIBCOMM_CLOSED : LIBCOMM_TIMEOUT;
    }
}

int libcomm_enumerate(int* cursor, int* handle, void** user)
{
    if (!cursor || *cursor < 0 || *cursor >= LIBCOMM_SLOTS)
        return 0;
    {
        LIBCOMM_SLOT_HOLD_AT(hold, *cursor, LIBCOMM_SLOT_IO);
        libcomm_slot* s = hold.slot;
        if (!s)
            return 0;
        int h = LOAD(s->handle);
        if (handle)
            *handle = h;
        if (user)
            *user = h ? s->user : NULL;
    }
    ++*cursor;
    return *cursor < LIBCOMM_SLOTS ? 1 : 0;
}

/* ---- medium opens -------------------------------------------------------- */

static int text_len_below(const char* text, size_t limit)
{
    return text && strnlen(text, limit) < limit;
}

typedef struct usb_args {
    const libcomm_usb_backend* backend;
    int vid, pid;
    const char* serial;
    const libcomm_usb_profile* profile;
} usb_args;

static int usb_setup(void* state, int handle, void* arg)
{
    usb_args* a = arg;
    if (!a->backend->set_target || a->backend->set_target(state, handle, a->vid, a->pid, a->serial) != 0)
        return -1;
    if (!a->backend->set_profile)
        return a->profile ? -1 : 0;
    return a->backend->set_profile(state, a->profile) != 0 ? -1 : 0;
}

int libcomm_open_usb_with(int* handle, int vid, int pid, const char* serial, const libcomm_usb_profile* profile,
                          libcomm_callback callback, int buffer_size, int wait_ms, void* user)
{
    if (vid < 1 || vid > 0xFFFF || pid < 1 || pid > 0xFFFF || !serial || !serial[0] || !text_len_below(serial, 64))
        return -1;
    const libcomm_usb_backend* b = libcomm_usb_backend_get();
    if (!b || !b->ops)
        return LIBCOMM_UNAVAILABLE;
    usb_args a = {b, vid, pid, serial, profile};
    return libcomm_open_backend(handle, b->ops, usb_setup, &a, callback, buffer_size, wait_ms, user);
}

int libcomm_open_usb(int* handle, int vid, int pid, const char* serial, libcomm_callback callback, int buffer_size,
                     int wait_ms, void* user)
{
    return libcomm_open_usb_with(handle, vid, pid, serial, NULL, callback, buffer_size, wait_ms, user);
}

typedef struct line_args {
    const char* name;
    int baud, data_bits, stop_bits, parity, flow;
    unsigned vid, pid;
    const void* backend;
} line_args;

static int line_valid(int baud, int data_bits, int stop_bits, int parity, int flow)
{
    return baud > 0 && data_bits >= 5 && data_bits <= 8 && (stop_bits == 1 || stop_bits == 2) && parity >= 0 &&
           parity <= 2 && (flow == 0 || flow == 1);
}

static int ftdi_setup(void* state, int handle, void* arg)
{
    line_args* a = arg;
    const libcomm_ftdi_backend* b = a->backend;
    if (!b->set_target ||
        b->set_target(state, handle, a->name, a->baud, a->data_bits, a->stop_bits, a->parity, a->flow) != 0)
        return -1;
    if (!b->set_ids)
        return (a->vid || a->pid) ? -1 : 0;
    return b->set_ids(state, a->vid, a->pid) != 0 ? -1 : 0;
}

static int open_ftdi_full(int* handle, const char* serial, int baud, int data_bits, int stop_bits, int parity, int flow,
                          unsigned vid, unsigned pid, libcomm_callback callback, int buffer_size, int wait_ms,
                          void* user)
{
    const libcomm_ftdi_backend* b = libcomm_ftdi_backend_get();
    if (!b || !b->ops)
        return LIBCOMM_UNAVAILABLE;
    line_args a = {serial, baud, data_bits, stop_bits, parity, flow, vid, pid, b};
    return libcomm_open_backend(handle, b->ops, ftdi_setup, &a, callback, buffer_size, wait_ms, user);
}

int libcomm_open_ftdi(int* handle, const char* serial, libcomm_callback callback, int buffer_size, int wait_ms,
                      void* user)
{
    if (!serial || !serial[0] || !text_len_below(serial, 64))
        return -1;
    return open_ftdi_full(handle, serial, 0, 0, 0, 0, 0, 0, 0, callback, buffer_size, wait_ms, user);
}

int libcomm_open_ftdi_line(int* handle, const char* serial, int baud, int data_bits, int stop_bits, int parity,
                           int flow, libcomm_callback callback, int buffer_size, int wait_ms, void* user)
{
    if (!serial || !serial[0] || !text_len_below(serial, 64) || !line_valid(baud, data_bits, stop_bits, parity, flow))
        return -1;
    return open_ftdi_full(handle, serial, baud, data_bits, stop_bits, parity, flow, 0, 0, callback, buffer_size,
                          wait_ms, user);
}

static int serial_setup(void* state, int handle, void* arg)
{
    line_args* a = arg;
    const libcomm_serial_backend* b = a->backend;
    if (!b->set_target)
        return -1;
    return b->set_target(state, handle, a->name, a->baud, a->data_bits, a->stop_bits, a->parity, a->flow) != 0 ? -1 : 0;
}

int libcomm_open_serial(int* handle, const char* path, int baud, int data_bits, int stop_bits, int parity, int flow,
                        libcomm_callback callback, int buffer_size, int wait_ms, void* user)
{
    if (!path || !path[0] || !text_len_below(path, 96) || !line_valid(baud, data_bits, stop_bits, parity, flow))
        return -1;
    const libcomm_serial_backend* b = libcomm_serial_backend_get();
    if (!b || !b->ops)
        return LIBCOMM_UNAVAILABLE;
    line_args a = {path, baud, data_bits, stop_bits, parity, flow, 0, 0, b};
    return libcomm_open_backend(handle, b->ops, serial_setup, &a, callback, buffer_size, wait_ms, user);
}

typedef struct tcp_args {
    const char* host;
    int port, timeout_ms, receive_buffer;
} tcp_args;

static int tcp_setup(void* state, int handle, void* arg)
{
    tcp_args* a = arg;
    if (libcomm_tcp_set_target(state, handle, a->host, a->port, a->timeout_ms) != 0)
        return -1;
    return libcomm_tcp_set_receive_buffer(state, a->receive_buffer) != 0 ? -1 : 0;
}

static int open_tcp_full(int* handle, const char* host, int port, int timeout_ms, int receive_buffer,
                         libcomm_callback callback, int buffer_size, int wait_ms, void* user)
{
    if (!libcomm_ipv4_valid(host) || port < 1 || port > 65535 || timeout_ms < 0 || receive_buffer < -1)
        return -1;
    tcp_args a = {host, port, timeout_ms, receive_buffer};
    return libcomm_open_backend(handle, &libcomm_tcp_ops, tcp_setup, &a, callback, buffer_size, wait_ms, user);
}

int libcomm_open_tcp(int* handle, const char* host, int port, int connect_timeout_ms, libcomm_callback callback,
                     int buffer_size, int wait_ms, void* user)
{
    return open_tcp_full(handle, host, port, connect_timeout_ms, -1, callback, buffer_size, wait_ms, user);
}

static int bt_address_valid(const char* a)
{
    if (!a || strnlen(a, 18) != 17)
        return 0;
    for (int i = 0; i < 17; ++i) {
        int colon = i % 3 == 2;
        char c = a[i];
        int hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (colon ? c != ':' : !hex)
            return 0;
    }
    return 1;
}

typedef struct bt_args {
    const libcomm_bt_backend* backend;
    const char* address;
    int channel;
    const char* pin;
    int timeout_ms;
} bt_args;

static int bt_setup(void* state, int handle, void* arg)
{
    bt_args* a = arg;
    if (!a->backend->set_target)
        return -1;
    return a->backend->set_target(state, handle, a->address, a->channel, a->pin, a->timeout_ms) != 0 ? -1 : 0;
}

int libcomm_open_bt(int* handle, const char* address, int channel, const char* pin, int timeout_ms,
                    libcomm_callback callback, int buffer_size, int wait_ms, void* user)
{
    if (!bt_address_valid(address) || channel < 1 || channel > 30 || !pin || strnlen(pin, 17) > 16 || timeout_ms < 0)
        return -1;
    const libcomm_bt_backend* b = libcomm_bt_backend_get();
    if (!b || !b->ops)
        return LIBCOMM_UNAVAILABLE;
    bt_args a = {b, address, channel, pin, timeout_ms};
    return libcomm_open_backend(handle, b->ops, bt_setup, &a, callback, buffer_size, wait_ms, user);
}

typedef struct udp_args {
    int mode;
    const char* address;
    int port, ttl, scope;
} udp_args;

static int udp_setup(void* state, int handle, void* arg)
{
    udp_args* a = arg;
    return libcomm_udp_set_target(state, handle, a->mode, a->address, a->port, a->ttl, a->scope) != 0 ? -1 : 0;
}

int libcomm_swap_open_scope(int scope)
{
    int saved = tl_open_scope;
    tl_open_scope = scope;
    return saved;
}

int libcomm_open_broadcast(int* handle, int port, const char* address, libcomm_callback callback, int buffer_size,
                           int wait_ms, void* user)
{
    if (port <= 0)
        return -1;
    udp_args a = {LIBCOMM_UDP_BROADCAST, address ? address : "", port, 0, LIBCOMM_SCOPE_ANY};
    return libcomm_open_backend(handle, &libcomm_udp_ops, udp_setup, &a, callback, buffer_size, wait_ms, user);
}

int libcomm_open_multicast(int* handle, const char* group, int port, int ttl, libcomm_callback callback,
                           int buffer_size, int wait_ms, void* user)
{
    if (!group || !group[0] || port <= 0)
        return -1;
    udp_args a = {LIBCOMM_UDP_MULTICAST, group, port, ttl, tl_open_scope};
    return libcomm_open_backend(handle, &libcomm_udp_ops, udp_setup, &a, callback, buffer_size, wait_ms, user);
}

/* ---- the listener backend ------------------------------------------------- */

typedef struct listener_state {
    char bind_address[64];
    int port;
    int socket;
    char error_text[192];
    libcomm_signal abort; /* pollable, so an idle listener sleeps in accept's poll */
    int interest;
    int result;
    libcomm_callback callback;
    int buffer_size;
    int wait_ms;
    void* user;
} listener_state;

static int listener_create(void** state)
{
    listener_state* l = calloc(1, sizeof *l);
    if (!l)
        return -1;
    l->socket = -1;
    if (libcomm_signal_init(&l->abort) != 0) {
        free(l);
        return -1;
    }
    *state = l;
    return 0;
}

static void listener_destroy(void** state)
{
    listener_state* l = *state;
    if (!l)
        return;
    libcomm_net_close_socket(l->socket);
    libcomm_signal_close(&l->abort);
    free(l);
    *state = NULL;
}

static int listener_connect(void* state)
{
    listener_state* l = state;
    l->socket = libcomm_net_listen_socket(l->bind_address, l->port);
    if (l->socket < 0) {
        int error = errno;
        if (error == EADDRINUSE) {
            snprintf(l->error_text, sizeof l->error_text, "%s:%d is in use", l->bind_address, l->port);
        } else {
            char message[128];
            libcomm_error_message(error, message, sizeof message);
            if (message[0] >= 'A' && message[0] <= 'Z' && !(message[1] >= 'A' && message[1] <= 'Z'))
                message[0] = (char)(message[0] - 'A' + 'a');
            snprintf(l->error_text, sizeof l->error_text, "%s:%d: cannot listen: %s", l->bind_address, l->port,
                     error ? message : "not an address to listen on");
        }
        return -1;
    }
    /* With port 0 the system picked one; the line names the real port. */
    int port = l->port;
    int bound = libcomm_net_local_port(l->socket);
    if (bound > 0)
        port = bound;
    libcomm_log("NET", "Net listener up on %s:%d.\n", l->bind_address, port);
    return 0;
}

static const char* listener_error_text(void* state)
{
    return ((listener_state*)state)->error_text;
}

static int listener_abort(void* state)
{
    listener_state* l = state;
    return libcomm_signal_set(&l->abort);
}

static int listener_read(void* state, unsigned char* buffer, int* size)
{
    (void)buffer;
    listener_state* l = state;
    *size = 0;
    if (libcomm_signal_is_set(&l->abort) || l->socket < 0)
        return -1;
    int client = libcomm_net_accept(l->socket);
    if (client < 0)
        return libcomm_signal_is_set(&l->abort) ? -1 : 0;
    if (libcomm_adopt_socket(client, l->callback, l->buffer_size, l->wait_ms, l->user) != 0)
        libcomm_log_error("NET listener could not adopt client connection!\n");
    return 0;
}

static int listener_write(void* state, const void* data, int length, int* sent, int budget_ms)
{
    (void)state;
    (void)data;
    (void)length;
    (void)budget_ms;
    if (sent)
        *sent = 0;
    return -1;
}

static int listener_test(void* state, int mask, int* pipe)
{
    listener_state* l = state;
    if (pipe)
        *pipe = 0;
    return mask & l->result;
}

static int listener_arm(void* state, int interest)
{
    ((listener_state*)state)->interest = interest;
    return 0;
}

static int listener_wait(void** state, int flag, int wait_ms)
{
    if (flag == 0 || !state || !*state)
        return -1;
    listener_state* l = *state;
    l->result = 0;
    int aborted = libcomm_signal_is_set(&l->abort);
    if (!l->interest || aborted || l->socket < 0) {
        if (l->interest && (aborted || l->socket < 0))
            l->result = LIBCOMM_READY_CLOSED;
        return 0;
    }
    int64_t deadline = libcomm_now_ms() + (wait_ms < 0 ? 0 : wait_ms);
    int r = libcomm_poll_fd(l->socket, POLLIN, &l->abort, deadline);
    if (r == LIBCOMM_POLL_TIME_PASSED)
        l->result = LIBCOMM_READY_TIMEOUT;
    else if (r < 0 || (r & (POLLERR | POLLNVAL)))
        l->result = LIBCOMM_READY_CLOSED;
    else
        l->result = LIBCOMM_READY_READ;
    return 0;
}

/* A listener carries no bytes itself: its clients are connections of their own. */
static int listener_pipes(void* state, libcomm_pipe_record* records, int capacity, int* count)
{
    (void)state;
    (void)records;
    (void)capacity;
    *count = 0;
    return 0;
}

static const libcomm_backend_ops listener_ops = {
    .create = listener_create,
    .destroy = listener_destroy,
    .connect = listener_connect,
    .abort = listener_abort,
    .read = listener_read,
    .write = listener_write,
    .test = listener_test,
    .arm = listener_arm,
    .wait = listener_wait,
    .pipes = listener_pipes,
    .connect_error_text = listener_error_text,
};

typedef struct listener_args {
    const char* bind_address;
    int port;
    libcomm_callback callback;
    int buffer_size, wait_ms;
    void* user;
} listener_args;

static int listener_setup(void* state, int handle, void* arg)
{
    (void)handle;
    listener_state* l = state;
    listener_args* a = arg;
    if (strlen(a->bind_address) >= sizeof l->bind_address)
        return -1;
    strcpy(l->bind_address, a->bind_address);
    l->port = a->port;
    l->callback = a->callback;
    l->buffer_size = a->buffer_size;
    l->wait_ms = a->wait_ms;
    l->user = a->user;
    return 0;
}

int libcomm_open_listener(int* handle, const char* bind_address, int port, libcomm_callback callback, int buffer_size,
                          int wait_ms, void* user)
{
    if (!bind_address || !bind_address[0])
        bind_address = "0.0.0.0";
    if (port < 0 || port > 65535)
        return -1;
    listener_args a = {bind_address, port, callback, buffer_size, wait_ms, user};
    return libcomm_open_backend(handle, &listener_ops, listener_setup, &a, callback, buffer_size, wait_ms, user);
}

typedef struct adopt_args {
    int socket;
    int consumed;
} adopt_args;

static int adopt_setup(void* state, int handle, void* arg)
{
    adopt_args* a = arg;
    a->consumed = 1;
    return libcomm_tcp_adopt_socket(state, handle, a->socket) != 0 ? -1 : 0;
}

int libcomm_adopt_socket(int socket, libcomm_callback callback, int buffer_size, int wait_ms, void* user)
{
    if (socket < 0)
        return -1;
    int h = 0;
    adopt_args a = {socket, 0};
    int result = libcomm_open_backend(&h, &libcomm_tcp_ops, adopt_setup, &a, callback, buffer_size, wait_ms, user);
    if (result != 0 && !a.consumed)
        libcomm_net_close_socket(socket);
    return result;
}

/* ---- the connection-string open --------------------------------------- */

static int open_parsed(int* handle, const libcomm_parsed* p, libcomm_callback callback, int buffer_size, int wait_ms,
                       void* user)
{
    const char* tag = p->tag;
    if (strcmp(tag, "USBU") == 0 || strcmp(tag, "USBF") == 0) {
        libcomm_usb_pair pair;
        char whole[140];
        snprintf(whole, sizeof whole, "%s/%s", tag, p->rest);
        if (libcomm_parse_usb_conn(whole, &pair) != 0)
            return -1;
        if (tag[3] == 'U')
            return libcomm_open_usb_with(handle, (int)pair.vid, (int)pair.pid, pair.serial, NULL, callback, buffer_size,
                                         wait_ms, user);
        if (!pair.serial[0])
            return -1;
        return open_ftdi_full(handle, pair.serial, 0, 0, 0, 0, 0, pair.vid, pair.pid, callback, buffer_size, wait_ms,
                              user);
    }
    if (strcmp(tag, "USBS") == 0)
        return libcomm_open_ftdi_line(handle, p->fields[0], p->baud, p->data_bits, p->stop_bits, p->parity, p->flow,
                                      callback, buffer_size, wait_ms, user);
    if (strcmp(tag, "USRT") == 0) {
        char path[96];
        if (p->rest[0] == '(') {
            if (strlen(p->fields[0]) >= sizeof path)
                return -1;
            strcpy(path, p->fields[0]);
        } else {
            /* COMn names the n-th standard serial port. */
            long n = strtol(p->fields[0] + 3, NULL, 10);
            snprintf(path, sizeof path, "/dev/ttyS%ld", n - 1);
        }
        return libcomm_open_serial(handle, path, p->baud, p->data_bits, p->stop_bits, p->parity, p->flow, callback,
                                   buffer_size, wait_ms, user);
    }
    if (strcmp(tag, "NETW") == 0)
        return open_tcp_full(handle, p->fields[0], p->port, p->timeout_ms, p->receive_buffer, callback, buffer_size,
                             wait_ms, user);
    if (strcmp(tag, "LSTN") == 0)
        return libcomm_open_listener(handle, p->fields[0], p->port, callback, buffer_size, wait_ms, user);
    if (strcmp(tag, "BCST") == 0)
        return libcomm_open_broadcast(handle, p->port, p->field_count > 1 ? p->fields[1] : NULL, callback, buffer_size,
                                      wait_ms, user);
    if (strcmp(tag, "MCST") == 0)
        return libcomm_open_multicast(handle, p->fields[0], p->port, p->ttl, callback, buffer_size, wait_ms, user);
    if (strcmp(tag, "BLTH") == 0)
        return libcomm_open_bt(handle, p->fields[0], p->channel, p->fields[2], p->timeout_ms, callback, buffer_size,
                               wait_ms, user);
    return -1;
}

int libcomm_open(int* handle, const char* conn, libcomm_callback callback, int buffer_size, int wait_ms, void* user)
{
    libcomm_parsed parsed;
    if (!handle || libcomm_parse(conn, &parsed) != 0)
        return -1;
    return open_parsed(handle, &parsed, callback, buffer_size, wait_ms, user);
}

int libcomm_open_ex(int* handle, const char* conn, libcomm_callback callback, int buffer_size, int wait_ms, void* user,
                    libcomm_hook on_open, libcomm_hook on_close)
{
    if (!on_open || !on_close)
        return -1;
    libcomm_hooks saved = swap_pending_hooks((libcomm_hooks){on_open, on_close});
    int result = libcomm_open(handle, conn, callback, buffer_size, wait_ms, user);
    swap_pending_hooks(saved);
    return result;
}
