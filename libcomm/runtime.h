/* Runtime internals shared by the runtime, the I/O calls and the listings. */
#ifndef LIBCOMM_RUNTIME_H
#define LIBCOMM_RUNTIME_H

#include "libcomm/backend.h"

#include <pthread.h>
#include <time.h>

typedef struct libcomm_request_buffer {
    void* buffer;
    int capacity;
    int length;
    int pending;
    int id;
} libcomm_request_buffer;

typedef struct libcomm_slot {
    int handle; /* atomic */
    int state;  /* atomic: a LIBCOMM_STATE_ value */

    pthread_t thread;
    int thread_exists;   /* not yet joined */
    int thread_finished; /* atomic */
    int thread_released; /* atomic */
    int thread_handle;
    int reserved;

    libcomm_hook on_open;
    libcomm_hook on_close;
    libcomm_callback callback;
    void* user;

    const libcomm_backend_ops* ops;
    void* state_ptr;
    unsigned char* buffer;
    int buffer_size;
    int wait_ms;
    unsigned char stop; /* atomic */
    int status;         /* atomic */
    int confirmation;   /* 0 pending, 1 confirmed, -1 worker ended */

    int closed;
    int overflow;
    int request_active;
    int request_handle;
    pthread_t request_owner;
    libcomm_request_buffer request[3];

    pthread_mutex_t thread_lock;
    pthread_mutex_t io_lock;
    pthread_mutex_t stop_lock;
    pthread_mutex_t request_lock;
    pthread_cond_t request_cond;
    pthread_mutex_t confirm_lock;
    pthread_cond_t confirm_cond;
} libcomm_slot;

/* API entry guard: 0 refused, otherwise a token for libcomm_guard_leave. */
int libcomm_guard_enter(void);
void libcomm_guard_leave(int token);

/* Whether the slot is the handle's now (a handle of an earlier turn of the slot is stale). */
int libcomm_slot_current(const libcomm_slot* slot, int handle);
int libcomm_is_worker(void);

/* The slot lock a call on one handle works under. */
typedef enum libcomm_slot_lock {
    LIBCOMM_SLOT_UNLOCKED,
    LIBCOMM_SLOT_IO,
    /* The worker's own calls (from its callback) skip the I/O lock, which a
     * writer may hold. */
    LIBCOMM_SLOT_IO_UNLESS_WORKER,
    LIBCOMM_SLOT_STOP,
    LIBCOMM_SLOT_CONFIRM,
    LIBCOMM_SLOT_REQUEST,
    LIBCOMM_SLOT_THREAD
} libcomm_slot_lock;

/* A call's hold on one slot: the runtime's entry guard, then one of the slot's
 * locks. Declared with LIBCOMM_SLOT_HOLD it lets go of both, in the reverse
 * order, on every way out of its scope. */
typedef struct libcomm_slot_hold {
    libcomm_slot* slot; /* null when refused: nothing is held */
    int handle;
    pthread_mutex_t* lock; /* null when the call works unlocked */
    int guard;
} libcomm_slot_hold;

/* Refused for a handle that is not positive and while the runtime refuses calls. */
libcomm_slot_hold libcomm_hold_slot(int handle, libcomm_slot_lock lock);
/* The slot at a table index (0..LIBCOMM_SLOTS-1), whichever handle it has. */
libcomm_slot_hold libcomm_hold_slot_at(int index, libcomm_slot_lock lock);
void libcomm_hold_end(libcomm_slot_hold* hold);
/* 1 when the hold was granted and its slot is its handle's now. */
int libcomm_hold_current(const libcomm_slot_hold* hold);

#define LIBCOMM_SLOT_HOLD(name, handle, lock) \
    libcomm_slot_hold name __attribute__((cleanup(libcomm_hold_end))) = libcomm_hold_slot((handle), (lock))
#define LIBCOMM_SLOT_HOLD_AT(name, index, lock) \
    libcomm_slot_hold name __attribute__((cleanup(libcomm_hold_end))) = libcomm_hold_slot_at((index), (lock))

/* Condition variables on CLOCK_MONOTONIC, and absolute deadlines for them. */
int libcomm_cond_init_monotonic(pthread_cond_t* cond);
void libcomm_deadline_after(struct timespec* ts, int64_t ms);

/* Services of the runtime stop. */
void libcomm_datagram_services_stop(void);
void libcomm_inquiry_cancel_and_wait(void);
int libcomm_runtime_bt_started(void);

#endif
