#include "infra/stream/stream_consumer.hpp"
#include "infra/stream/cpu_pause.hpp"

#include <algorithm>
#include <cmath>

#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/value_text.hpp"

namespace infra {

namespace {

constexpr const char* capacity_error = "stages/control-queue-capacity must be an integer between 1 and 65536";

// How long the worker watches an input that holds nothing before it lets a gathered batch go
// and sleeps in a read: a writer that keeps up hands its records over without a wake-up for
// each, which costs more than many records.
constexpr std::chrono::microseconds watch_before_sleep{50};

// True once the input holds something; false when the watch ran out or a control or a stop
// came first.
bool input_arrives(StreamReader& input, const std::atomic<bool>& control, const std::stop_token& stop) {
    const auto until = std::chrono::steady_clock::now() + watch_before_sleep;
    for (unsigned i = 1;; ++i) {
        if (input.pending() != 0) return true;
        if (control.load(std::memory_order_relaxed) || stop.stop_requested()) return false;
        cpu_pause();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
    }
}

}  // namespace

const Setting control_queue_setting{
    .path = "stages/control-queue-capacity",
    .default_value = "256",
    .title = "Stage control queue capacity",
    .description = "Waiting control operations per new consumer (1..65536); existing consumers keep their limit",
    .choices = "",
    .section = "",
    .kind = SettingKind::count,
    .lowest = 1,
    .highest = 65536,
};

std::uint64_t parse_control_queue_capacity(std::optional<std::string_view> text) {
    const std::optional<double> v = as_number(text.value_or(control_queue_setting.default_value));
    if (!v || *v < 1 || *v > 65536 || std::floor(*v) != *v) throw std::runtime_error(capacity_error);
    return static_cast<std::uint64_t>(*v);
}

std::uint64_t control_queue_capacity() { return parse_control_queue_capacity(setting_text(control_queue_setting)); }

StreamConsumer::StreamConsumer() : StreamConsumer(control_queue_capacity()) {}

StreamConsumer::StreamConsumer(std::uint64_t capacity)
    : state_(std::make_shared<State>(std::max<std::uint64_t>(capacity, 1))) {
    start();
}

void StreamConsumer::start() {
    thread_ = std::jthread(&StreamConsumer::run, state_);
    stop_ = thread_.get_stop_source();
    thread_id_ = thread_.get_id();
}

StreamConsumer::~StreamConsumer() {
    if (std::this_thread::get_id() == thread_id_) {
        // Destroyed from its own control or handler: the worker finishes on
        // its own, keeping the state alive through its reference.
        request_stop();
        thread_.detach();
    } else {
        stop_and_join();
    }
}

void StreamConsumer::stop_and_join() {
    request_stop();
    if (std::this_thread::get_id() == thread_id_) return;
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
}

void StreamConsumer::post(std::function<void()> work) { post_latest(nullptr, std::move(work)); }

void StreamConsumer::post_latest(const void* key, std::function<void()> work) {
    if (!work) throw std::runtime_error("stream consumer needs a control operation");
    std::stop_source interrupt;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->failure) std::rethrow_exception(state_->failure);
        if (state_->stopped) throw std::runtime_error("stream consumer is stopped");
        auto twin = key == nullptr ? state_->queue.end()
                                   : std::find_if(state_->queue.begin(), state_->queue.end(),
                                                  [key](const Entry& e) { return e.key == key; });
        if (twin != state_->queue.end()) {
            std::swap(twin->work, work);  // the replaced work dies outside the lock
        } else {
            if (state_->queue.size() >= state_->capacity)
                throw std::runtime_error("stream consumer control queue is full; wait for admitted controls to finish");
            state_->queue.push_back(Entry{key, std::move(work)});
        }
        state_->pending = true;
        interrupt = state_->interrupt;
    }
    interrupt.request_stop();
    state_->cv.notify_one();
}

void StreamConsumer::request_stop() {
    std::stop_source interrupt;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        interrupt = state_->interrupt;
    }
    stop_.request_stop();
    interrupt.request_stop();
    state_->cv.notify_all();
}

void StreamConsumer::require_worker_thread(const char* what) const {
    if (std::this_thread::get_id() != thread_id_)
        throw std::logic_error(std::string(what) + " belongs to the consumer thread; set it from a control");
}

void StreamConsumer::set_input(std::shared_ptr<StreamReader> input, InputReads reads) {
    require_worker_thread("the consumer input");
    state_->input = std::move(input);
    state_->reads = reads;
}

void StreamConsumer::set_handler(std::function<void(StreamRead)> handler) {
    require_worker_thread("the consumer handler");
    state_->handler = handler ? std::make_shared<const std::function<void(StreamRead)>>(std::move(handler)) : nullptr;
}

void StreamConsumer::set_idle(std::function<void()> idle) {
    require_worker_thread("the consumer idle call");
    state_->idle = idle ? std::make_shared<const std::function<void()>>(std::move(idle)) : nullptr;
}

std::stop_token StreamConsumer::interrupt_token() {
    // Only the consumer thread replaces the source, so on that thread a handler asking for
    // every record needs no lock.
    if (std::this_thread::get_id() == thread_id_) return state_->interrupt.get_token();
    std::lock_guard lock(state_->mutex);
    return state_->interrupt.get_token();
}

void StreamConsumer::hand_batch(const std::stop_token& stop, State& s, std::shared_ptr<StreamAck> acknowledgement) {
    const std::size_t n = s.batch.size();
    // Held for the batch, and replaced only when a record's handling set another.
    auto handler = s.handler;
    const StreamReader* const input = s.input.get();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && (s.pending.load() || stop.stop_requested() || s.input.get() != input)) {
            // A control, a stop or a handler that changed the input comes before the next record,
            // as between two reads: what was handled is confirmed, the rest is read again. A
            // refusal means the run failed already, which the next read shows the handler.
            if (acknowledgement) (void)acknowledgement->accept_first(i);
            break;
        }
        StreamRead& read = s.batch[i];
        if (read.status == StreamRead::gone || read.status == StreamRead::finished) s.input.reset();
        if (i + 1 == n && acknowledgement) read.acknowledgement = std::move(acknowledgement);
        if (handler != s.handler) handler = s.handler;
        if (handler) (*handler)(std::move(read));
    }
    s.batch.clear();
}

void StreamConsumer::run(std::stop_token stop, std::shared_ptr<State> state) {
    State& s = *state;
    try {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(s.mutex);
                if (s.queue.empty()) {
                    if (s.input) {
                        if (s.stopped || stop.stop_requested()) break;
                    } else {
                        s.cv.wait(lock, [&] { return !s.queue.empty() || stop.stop_requested() || s.stopped; });
                        if ((s.stopped || stop.stop_requested()) && s.queue.empty()) break;
                    }
                }
                // Admitted controls are drained before the worker finishes.
                if (!s.queue.empty()) {
                    work = std::move(s.queue.front().work);
                    s.queue.pop_front();
                }
                s.pending = !s.queue.empty();
                if (!work && !s.pending && s.interrupt.stop_requested()) s.interrupt = std::stop_source();
            }
            if (work) {
                work();
                continue;
            }
            if (s.input->pending() == 0 && !input_arrives(*s.input, s.pending, stop) && s.idle) {
                const auto idle = s.idle;
                (*idle)();
                if (!s.input) continue;  // the call may have let the input go
            }
            const auto cancel = [&] { return stop.stop_requested() || s.pending.load(); };
            if (s.reads == InputReads::Batched) {
                auto acknowledgement = s.input->read_batch(s.batch, std::chrono::milliseconds(1000), cancel);
                if (stop.stop_requested()) continue;  // the batch is dropped
                hand_batch(stop, s, std::move(acknowledgement));
                continue;
            }
            StreamRead read = s.input->read(std::chrono::milliseconds(1000), cancel);
            if (stop.stop_requested()) continue;  // the read is dropped
            if (read.status == StreamRead::none) continue;
            if (read.status == StreamRead::gone || read.status == StreamRead::finished) s.input.reset();
            if (s.handler) {
                const auto handler = s.handler;
                (*handler)(std::move(read));
            }
        }
    } catch (...) {
        s.input.reset();  // released before the failure shows, so whoever sees it finds the reader gone
        std::deque<Entry> discarded;
        {
            std::lock_guard lock(s.mutex);
            s.failure = std::current_exception();
            discarded.swap(s.queue);
            s.stopped = true;
            s.pending = false;
        }
        discarded.clear();  // never run; a waiting call sees its task broken
    }
    s.handler = nullptr;
    s.idle = nullptr;
    s.batch.clear();
    s.input.reset();
}

}  // namespace infra
