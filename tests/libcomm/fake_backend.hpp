// A scripted backend for driving the runtime's worker without a real medium.
#pragma once

#include "libcomm/backend.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

// The test owns the script and the backend only borrows it, so it must outlive the backend's
// State. The mutex guards the fields while a worker runs. One condition variable serves connect,
// write and wait, so a test that clears write_holds or sets end_after_incoming has to notify
// changed to be noticed promptly.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    int connect_result = 0;
    bool connect_waits_for_abort = false;  // connect blocks until abort
    std::string connect_text;
    std::string close_text;
    std::deque<std::string> incoming;  // each entry is one read
    bool end_after_incoming = false;   // wait reports closed once incoming is empty
    int read_result = 0;               // returned by read with data (3 = datagram too large)
    bool aborted = false;
    bool destroyed = false;
    int write_max = 1 << 30;  // bytes taken per write call
    int write_result = 0;
    bool write_holds = false;        // write waits inside the backend until this is cleared
    bool write_held = false;         // a write is waiting there
    std::vector<int> write_budgets;  // budget of every write call
    std::vector<int> write_lengths;
    std::string written;

    void push(std::string bytes) {
        std::lock_guard lock(mutex);
        incoming.push_back(std::move(bytes));
        // Waiters with different conditions share this variable, so waking just one could pick the
        // wrong one.
        changed.notify_all();
    }
};

// One per created backend. The script stays null until setup runs, and last keeps the outcome of
// the latest wait for test to answer from.
struct State {
    Script* script = nullptr;
    int interest = 0;
    int last = 0;
};

inline int create(void** state) {
    *state = new State;
    return 0;
}

// Tolerates a State that never got a script. The flag is set for the test to see, and the lock is
// released before the State is deleted.
inline void destroy(void** state) {
    auto* s = static_cast<State*>(*state);
    if (s && s->script) {
        std::lock_guard lock(s->script->mutex);
        s->script->destroyed = true;
    }
    delete s;
    *state = nullptr;
}

inline int connect(void* state) {
    Script& sc = *static_cast<State*>(state)->script;
    std::unique_lock lock(sc.mutex);
    // No time limit applies here: only abort ends this wait, and connect_result is returned
    // afterwards as usual.
    if (sc.connect_waits_for_abort) sc.changed.wait(lock, [&] { return sc.aborted; });
    return sc.connect_result;
}

inline int abort(void* state) {
    Script& sc = *static_cast<State*>(state)->script;
    std::lock_guard lock(sc.mutex);
    // The flag stays set, so later waits keep reporting closed.
    sc.aborted = true;
    sc.changed.notify_all();
    return 0;
}

inline int read(void* state, unsigned char* buffer, int* size) {
    Script& sc = *static_cast<State*>(state)->script;
    std::lock_guard lock(sc.mutex);
    if (sc.incoming.empty()) return LIBCOMM_READ_NOTHING;
    std::string next = std::move(sc.incoming.front());
    // The entry is consumed whole. With 10 bytes queued and room for 4, the caller gets 4 and the
    // other 6 are dropped, as with a datagram.
    sc.incoming.pop_front();
    if (sc.read_result == LIBCOMM_READ_TOO_LARGE) {
        *size = 0;
        return LIBCOMM_READ_TOO_LARGE;
    }
    int n = static_cast<int>(next.size()) < *size ? static_cast<int>(next.size()) : *size;
    std::memcpy(buffer, next.data(), static_cast<std::size_t>(n));
    *size = n;
    return sc.read_result;
}

inline int write(void* state, const void* data, int length, int* sent, int budget_ms) {
    Script& sc = *static_cast<State*>(state)->script;
    std::unique_lock lock(sc.mutex);
    // Waiting releases the mutex, so the test can see write_held and clear write_holds meanwhile.
    if (sc.write_holds) {
        sc.write_held = true;
        sc.changed.notify_all();
        // Bounded, so a test that forgets to let go fails instead of hanging.
        sc.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !sc.write_holds; });
        sc.write_held = false;
    }
    sc.write_budgets.push_back(budget_ms);
    sc.write_lengths.push_back(length);
    // Allows partial writes: with write_max 3 and length 10, three bytes are recorded and reported
    // as sent, leaving the caller to offer the other seven again.
    int n = length < sc.write_max ? length : sc.write_max;
    if (n > 0) sc.written.append(static_cast<const char*>(data), static_cast<std::size_t>(n));
    *sent = n;
    return sc.write_result;
}

// Does not look at the script: it filters the result of the last wait by the mask, so wait has to
// run first.
inline int test(void* state, int mask, int* pipe) {
    if (pipe) *pipe = 0;
    return mask & static_cast<State*>(state)->last;
}

inline int arm(void* state, int interest) {
    static_cast<State*>(state)->interest = interest;
    return 0;
}

inline int wait(void** state, int, int wait_ms) {
    auto* s = static_cast<State*>(*state);
    Script& sc = *s->script;
    std::unique_lock lock(sc.mutex);
    // A negative time is treated as 0, which makes the call a poll.
    bool woke = sc.changed.wait_for(lock, std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms),
                                    [&] { return sc.aborted || !sc.incoming.empty() || sc.end_after_incoming; });
    // The order matters: an abort wins over queued data, and queued data wins over the scripted
    // end, so the reads still queued are offered before the close is reported.
    if (sc.aborted)
        s->last = LIBCOMM_READY_CLOSED;
    else if (!sc.incoming.empty())
        s->last = LIBCOMM_READY_READ;
    else if (woke && sc.end_after_incoming)
        s->last = LIBCOMM_READY_CLOSED;
    else
        s->last = LIBCOMM_READY_TIMEOUT;
    return 0;
}

inline const char* connect_error_text(void* state) { return static_cast<State*>(state)->script->connect_text.c_str(); }

// An empty text becomes null. Otherwise the pointer refers to the script's own string and holds
// only until that string changes.
inline const char* close_text(void* state) {
    auto& text = static_cast<State*>(state)->script->close_text;
    return text.empty() ? nullptr : text.c_str();
}

inline int source_info(void*, libcomm_source* out) {
    std::memset(out, 0, sizeof *out);
    std::strcpy(out->address, "127.0.0.1");
    out->port = 9;
    return 0;
}

// Hands the Script over through arg. It must run before connect, read, write or wait, which use
// the pointer unchecked.
inline int setup(void* state, int, void* arg) {
    static_cast<State*>(state)->script = static_cast<Script*>(arg);
    return 0;
}

// The braces set the whole table to null first, so entries not assigned here, such as source_info,
// stay null for a stream.
inline libcomm_backend_ops stream_ops() {
    libcomm_backend_ops ops{};
    ops.create = create;
    ops.destroy = destroy;
    ops.connect = connect;
    ops.abort = abort;
    ops.read = read;
    ops.write = write;
    ops.test = test;
    ops.arm = arm;
    ops.wait = wait;
    ops.connect_error_text = connect_error_text;
    ops.close_text = close_text;
    return ops;
}

inline const libcomm_backend_ops* stream() {
    static const libcomm_backend_ops ops = stream_ops();
    return &ops;
}

// Differs from the stream table only in source_info. The static table is built once and its
// address stays valid while the program runs.
inline const libcomm_backend_ops* datagram() {
    static const libcomm_backend_ops ops = [] {
        auto o = stream_ops();
        o.source_info = source_info;
        return o;
    }();
    return &ops;
}

}  // namespace fake
