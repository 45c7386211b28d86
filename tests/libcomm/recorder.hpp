// Records the events of library connections for tests.
#pragma once

#include "libcomm/libcomm.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct Recorded {
    int handle;
    int kind;
    int pipe;
    std::string data;
    bool null_data;
};

class Recorder {
public:
    // Called on the worker for every event before it is recorded; its result
    // is what the library gets.
    std::function<int(const Recorded&)> on_event;
    bool keep_idle = false;

    static int callback(int handle, int kind, const void* data, int length, void* user) {
        auto* self = static_cast<Recorder*>(user);
        Recorded r{handle, LIBCOMM_EVENT_KIND(kind), LIBCOMM_EVENT_PIPE(kind),
                   data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(length)) : std::string(),
                   data == nullptr};
        int result = self->on_event ? self->on_event(r) : 0;
        std::lock_guard lock(self->mutex_);
        if (r.kind != LIBCOMM_EVENT_IDLE || self->keep_idle) self->events_.push_back(r);
        ++self->counts_[r.kind & 7];
        self->changed_.notify_all();
        return result;
    }

    // Waits until an event of this kind has been seen count times.
    bool wait_for(int kind, int count = 1, int ms = 10000) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return counts_[kind & 7] >= count; });
    }

    std::vector<Recorded> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<int> kinds() {
        std::lock_guard lock(mutex_);
        std::vector<int> k;
        for (const auto& e : events_) k.push_back(e.kind);
        return k;
    }

    int count(int kind) {
        std::lock_guard lock(mutex_);
        return counts_[kind & 7];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Recorded> events_;
    int counts_[8] = {};
};

// The kinds of the events a connection reported, and the text of the last that had one.
struct EventKinds {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> kinds;
    std::string text;

    static int callback(int, int kind, const void* data, int length, void* user) {
        auto* f = static_cast<EventKinds*>(user);
        std::lock_guard lock(f->mutex);
        f->kinds.push_back(LIBCOMM_EVENT_KIND(kind));
        if (data) f->text.assign(static_cast<const char*>(data), static_cast<std::size_t>(length));
        f->changed.notify_all();
        return 0;
    }
};

// What a connection's worker reports, in order: every event's kind, the bytes received,
// and the text of the last other event that carried one.
struct EventLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> kinds;
    std::string data;
    std::string text;

    static int callback(int, int kind, const void* bytes, int length, void* user) {
        auto* log = static_cast<EventLog*>(user);
        std::lock_guard lock(log->mutex);
        int k = LIBCOMM_EVENT_KIND(kind);
        log->kinds.push_back(k);
        if (k == LIBCOMM_EVENT_DATA)
            log->data.append(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
        else if (bytes)
            log->text.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
        log->changed.notify_all();
        return 0;
    }

    bool wait_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
    bool has(int kind) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); }
    bool wait_for_kind(int kind) {
        return wait_until([&] { return has(kind); });
    }
};
