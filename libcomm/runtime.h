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
    int state;  /* atomic: 0 none or ended, 1 connecting, 2 open */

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

/* The slot a handle names (never null while the runtime runs and a guard is held). */
libcomm_slot* libcomm_slot_of(int handle);
int libcomm_slot_current(const libcomm_slot* slot, int handle);
/* The entry of a call on one handle: the guard taken and the handle's slot, or
 * null (nothing held) for a handle that is not positive or a refused guard. */
libcomm_slot* libcomm_enter_slot(int handle, int* guard);
int libcomm_is_worker(void);

/* Condition variables on CLOCK_MONOTONIC, and absolute deadlines for them. */
int libcomm_cond_init_monotonic(pthread_cond_t* cond);
void libcomm_deadline_after(struct timespec* ts, int64_t ms);

/* Services of the runtime stop. */
void libcomm_datagram_services_stop(void);
void libcomm_inquiry_cancel_and_wait(void);
int libcomm_runtime_bt_started(void);

#endif
