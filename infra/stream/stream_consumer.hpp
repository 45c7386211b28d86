#pragma once
// Reads one stream input on a thread of its own and hands every read to a
// handler, steered by a bounded queue of controls that run on that thread.
// A queued control cuts a waiting read short and runs before the next record.

#include "infra/stream/ring.hpp"
#include "infra/tree/setting.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace infra {

// The control queue bound, read through this declaration (its default when it cannot be
// read). Throws std::runtime_error unless it is an integer between 1 and 65536.
extern const Setting control_queue_setting;
std::uint64_t control_queue_capacity();
// The same rule for a text; an absent text stands for the declared default.
std::uint64_t parse_control_queue_capacity(std::optional<std::string_view> text);

// How a consumer hands a confirmed input's records over: one read each with its own
// acknowledgement, or every record already waiting taken at once, the last carrying the
// one acknowledgement that covers them all (the others carry none), so a handler that
// accepts it has handled the whole batch.
enum class InputReads { OneByOne, Batched };

class StreamConsumer {
public:
    struct Entry {
        const void* key = nullptr;
        std::function<void()> work;
    };

    struct State {
        explicit State(std::uint64_t capacity) : capacity(capacity) {}
        std::uint64_t capacity;
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Entry> queue;
        std::stop_source interrupt;
        std::exception_ptr failure;
        bool stopped = false;
        std::atomic<bool> pending{false};
        // Worker thread only.
        std::shared_ptr<StreamReader> input;
        InputReads reads = InputReads::OneByOne;
        std::vector<StreamRead> batch;  // the batched read being handed over
        // Shared so that each read keeps the one it calls alive (a control may replace it
        // meanwhile) for a count's increment, not a copy of the function.
        std::shared_ptr<const std::function<void(StreamRead)>> handler;
        std::shared_ptr<const std::function<void()>> idle;
    };

    // The queue bound from the setting; an invalid setting throws before any
    // thread exists.
    StreamConsumer();
    // The most controls that may wait in the queue (one more may be running).
    explicit StreamConsumer(std::uint64_t capacity);
    ~StreamConsumer();
    StreamConsumer(const StreamConsumer&) = delete;
    StreamConsumer& operator=(const StreamConsumer&) = delete;

    void post(std::function<void()> work);
    // A keyed control replaces its queued twin in place.
    void post_latest(const void* key, std::function<void()> work);

    // Runs f on the consumer thread and waits for its result. Throws when
    // called from the consumer thread itself, and when the consumer fails
    // before running f.
    template <class F>
    std::invoke_result_t<F&> call(F&& f);

    void request_stop();
    // Stops and returns once the thread has finished, admitted controls drained; on the
    // consumer thread itself it only stops.
    void stop_and_join();

    // From controls only (the consumer thread): what is read and who gets it.
    void set_input(std::shared_ptr<StreamReader> input, InputReads reads = InputReads::OneByOne);
    void set_handler(std::function<void(StreamRead)> handler);
    // Called before a read that would wait, when the input holds nothing more: where a
    // handler that gathers records in a batch lets them go.
    void set_idle(std::function<void()> idle);
    // Cut short by every admitted control; pass to waits a control should end.
    std::stop_token interrupt_token();

    std::thread::id thread_id() const noexcept { return thread_id_; }

private:
    void start();
    void require_worker_thread(const char* what) const;
    static void run(std::stop_token stop, std::shared_ptr<State> state);
    static void hand_batch(const std::stop_token& stop, State& s, std::shared_ptr<StreamAck> acknowledgement);

    std::shared_ptr<State> state_;
    std::jthread thread_;
    std::stop_source stop_;
    std::thread::id thread_id_;
    std::mutex join_mutex_;
};

namespace detail {

// The caller's side of a call: everything lives in the caller's frame, and
// the consumer thread touches it for the last time under its mutex, so the
// result (an exception too) is destroyed by the caller alone.
template <class R>
struct CallSlot {
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
    std::optional<Value> value;
    std::exception_ptr error;
};

template <class R, class F>
class CallTask {
public:
    CallTask(CallSlot<R>* slot, F&& f) : slot_(slot), f_(std::move(f)) {}
    CallTask(const CallTask&) = delete;
    CallTask& operator=(const CallTask&) = delete;
    ~CallTask() {
        if (slot_ == nullptr) return;
        // Discarded without running: the caller must not wait forever.
        std::lock_guard lock(slot_->mutex);
        slot_->done = true;
        slot_->cv.notify_all();
    }
    void run() {
        std::optional<typename CallSlot<R>::Value> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<R>) {
                f_();
                value.emplace();
            } else {
                value.emplace(f_());
            }
        } catch (...) {
            error = std::current_exception();
        }
        CallSlot<R>* slot = std::exchange(slot_, nullptr);
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(value);
        slot->error = std::move(error);
        slot->ran = true;
        slot->done = true;
        slot->cv.notify_all();
    }

private:
    CallSlot<R>* slot_;
    F f_;
};

}  // namespace detail

template <class F>
std::invoke_result_t<F&> StreamConsumer::call(F&& f) {
    using R = std::invoke_result_t<F&>;
    if (std::this_thread::get_id() == thread_id_)
        throw std::runtime_error("a stream consumer cannot wait for itself; post the work instead");
    detail::CallSlot<R> slot;
    auto task = std::make_shared<detail::CallTask<R, std::decay_t<F>>>(&slot, std::forward<F>(f));
    post([task = std::move(task)] { task->run(); });
    std::unique_lock lock(slot.mutex);
    slot.cv.wait(lock, [&] { return slot.done; });
    if (!slot.ran) throw std::runtime_error("stream consumer failed before running the call; make a new consumer");
    if (slot.error) std::rethrow_exception(slot.error);
    if constexpr (!std::is_void_v<R>) return std::move(*slot.value);
}

}  // namespace infra
