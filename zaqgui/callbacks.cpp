/*
 * Connects widgets to the session through process-wide callback slots: the set and hold functions
 * install a handler, the others call it. writeNodeLater prefers the staged writer, which prepares
 * a write on the calling thread; one worker thread then carries it out, and the answer is queued
 * back to the application. Without a staged writer the plain writer runs at once, and only the
 * answer is queued. The prompt state and the last control notice are remembered, so a handler
 * installed later hears them immediately.
 */
#include "zaqgui/callbacks.hpp"
#include "infra/tree/result.hpp"

#include <QCoreApplication>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zaqgui {
namespace detail {

// Each slot is a function-local static: it exists from its first use, whichever source file asks
// first, and the references taken in token_for stay valid until the program ends.
NodeWriterSlot& nodeWriter() {
    static NodeWriterSlot slot;
    return slot;
}
StagedWriterSlot& stagedNodeWriter() {
    static StagedWriterSlot slot;
    return slot;
}
DispatcherSlot& commandDispatcher() {
    static DispatcherSlot slot;
    return slot;
}
LineRunnerSlot& lineRunner() {
    static LineRunnerSlot slot;
    return slot;
}
PanelTabSlot& panelTab() {
    static PanelTabSlot slot;
    return slot;
}
FlagSlot& exclusiveMode() {
    static FlagSlot slot;
    return slot;
}
FlagSlot& promptInput() {
    static FlagSlot slot;
    return slot;
}
ControlNoticeSlot& controlNotice() {
    static ControlNoticeSlot slot;
    return slot;
}

// The result starts as a refusal that the callback overwrites through the reference; with no
// writer installed the refusal stands. An exception becomes a failure too, so callers have one
// kind of error to handle.
infra::Result<void> NodeWriterSlot::invoke(const infra::path& address, const std::string& value) const {
    infra::Result<void> result = infra::fail("no UI session is available for writing");
    try {
        GuiCallbackSlot::invoke(address, value, result);
    } catch (const std::exception& failure) {
        result = infra::fail(failure.what());
    }
    return result;
}

// Works like the node writer's invoke: the refusal set first is the answer when nobody is
// installed.
infra::Result<void> DispatcherSlot::invoke(const std::string& line) const {
    infra::Result<void> result = infra::fail("no command dispatcher is available");
    try {
        GuiCallbackSlot::invoke(line, result);
    } catch (const std::exception& failure) {
        result = infra::fail(failure.what());
    }
    return result;
}

}  // namespace detail

namespace {

// Touched only on the GUI thread.
bool& prompt_input_state() {
    static bool enabled = true;
    return enabled;
}
std::optional<ControlNotice>& last_notice() {
    static std::optional<ControlNotice> notice;
    return notice;
}

}  // namespace

// An empty writer is stored as an empty callback. Wrapped in the lambda below it would count as
// installed and throw when called.
std::uint64_t setNodeWriter(NodeWriter writer) {
    if (!writer) return detail::nodeWriter().set({});
    return detail::nodeWriter().set(
        [writer = std::move(writer)](const infra::path& address, const std::string& value,
                                     infra::Result<void>& result) { result = writer(address, value); });
}

// The handler's result is a function that does the write later, not the outcome of a write.
std::uint64_t setStagedNodeWriter(StagedNodeWriter writer) {
    if (!writer) return detail::stagedNodeWriter().set({});
    return detail::stagedNodeWriter().set(
        [writer = std::move(writer)](const infra::path& address, const std::string& value,
                                     infra::Result<NodeWrite>& staged) { staged = writer(address, value); });
}

namespace {

// The writes' one thread: writes from the window reach the instrument in the order asked.
// It goes with the application, after the writes in flight have had their answers. A thread
// of our own, not a QThreadPool: the race checker sees its hand-off, and Qt's it cannot.
class WriteWorker {
public:
    // The thread starts with the first job, so a program that never stages a write has none. The
    // check is made under the lock, so two callers cannot both start one.
    void start(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
    }
    // Runs what is queued, then ends the thread.
    void finish() {
        {
            // Set under the lock: otherwise run could test its condition, miss the flag and then
            // sleep through the notification.
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    // Takes jobs from the front one at a time, which keeps them in order. A job must catch its own
    // exceptions, since one that leaves a std::thread ends the program.
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
            // Reached with an empty queue only when ending, so jobs still queued at finish are run
            // first.
            if (jobs_.empty()) return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            // The lock is free while the job runs, so start does not wait for a slow write.
            lock.unlock();
            job();
            // Destroys what the job captured before the lock is taken again; a destructor there
            // may then call start without a deadlock.
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
    bool ending_ = false;
};

// A plain pointer, so that the worker ends with the application and not during the destruction of
// statics.
WriteWorker*& write_worker() {
    static WriteWorker* worker = nullptr;
    return worker;
}

// The pointer is emptied first, so a repeated call finds nothing to do. finish must come before
// delete, because destroying a std::thread that was not joined ends the program.
void drop_write_worker() {
    if (WriteWorker* worker = std::exchange(write_worker(), nullptr)) {
        worker->finish();
        delete worker;
    }
}

// Creates the worker on first use and has Qt drop it when the application object is destroyed. The
// pointer has no lock, so calls must come from one thread.
WriteWorker& writes() {
    if (!write_worker()) {
        write_worker() = new WriteWorker;
        qAddPostRoutine(drop_write_worker);
    }
    return *write_worker();
}

// What a later write hands back: the widget's answer, kept while the write waits and
// released on the GUI thread.
struct PendingWrite {
    // Becomes null when the object is destroyed, and the answer is then dropped.
    QPointer<QObject> context;
    NodeWriteDone done;
};

// Moves the pending answer into the queued call, so its widget captures are used and released
// there and not on the worker. A context that was null from the start means that done is never
// called.
void answer_later(QCoreApplication* app, std::shared_ptr<PendingWrite> pending, infra::Result<void> outcome) {
    postQueued(app, [pending = std::move(pending), outcome = std::move(outcome)]() mutable {
        if (!pending->context || !pending->done) return;
        try {
            pending->done(std::move(outcome));
        } catch (const std::exception&) {
            // A widget's answer that throws must not reach the event loop.
        }
    });
}

}  // namespace

// Sends the write off and reports through done, which is queued and so does not run inside this
// call. Without an application object it returns before anything is written, and done is not
// called.
void writeNodeLater(const infra::path& address, std::string value, QObject* context, NodeWriteDone done) {
    QCoreApplication* app = QCoreApplication::instance();
    auto pending = std::make_shared<PendingWrite>(PendingWrite{context, std::move(done)});
    if (!app) return;
    infra::Result<NodeWrite> staged = infra::fail("no UI session is available for writing");
    bool called = false;
    try {
        called = detail::stagedNodeWriter().invoke(address, value, staged);
    } catch (const std::exception& failure) {
        staged = infra::fail(failure.what());
        // An exception counts as a call, so the failure is reported and the write is not tried
        // again through the plain writer.
        called = true;
    }
    if (!called) {
        // The plain writer does its work here, on the calling thread, before this function
        // returns.
        answer_later(app, std::move(pending), detail::nodeWriter().invoke(address, value));
        return;
    }
    // A staged result that holds an empty function is refused as well; on the worker it could not
    // be called.
    if (!staged || !*staged) {
        answer_later(app, std::move(pending),
                     staged ? infra::fail("no UI session is available for writing")
                            : infra::Result<void>(std::unexpected(staged.error())));
        return;
    }
    writes().start([app, pending = std::move(pending), write = std::move(*staged)]() mutable {
        infra::Result<void> outcome = infra::fail("the write ended without an answer");
        try {
            outcome = write();
        } catch (const std::exception& failure) {
            outcome = infra::fail(failure.what());
        }
        // Dropped before the answer goes: what the write captured is released here, not later.
        write = nullptr;
        answer_later(app, std::move(pending), std::move(outcome));
    });
}

std::uint64_t setCommandDispatcher(CommandDispatcher dispatcher) {
    if (!dispatcher) return detail::commandDispatcher().set({});
    return detail::commandDispatcher().set(
        [dispatcher = std::move(dispatcher)](const std::string& line, infra::Result<void>& result) {
            result = dispatcher(line);
        });
}

// A sink returns nothing, so each line counts as taken unless the sink throws, which the
// dispatcher's invoke turns into a failure.
std::uint64_t setCommandSink(std::function<void(const std::string&)> sink) {
    if (!sink) return detail::commandDispatcher().set({});
    return setCommandDispatcher([sink = std::move(sink)](const std::string& line) -> infra::Result<void> {
        sink(line);
        return {};
    });
}

// taken says only whether the runner accepted the line; how the line ended comes later through
// done.
std::uint64_t setLineRunner(LineRunner runner) {
    if (!runner) return detail::lineRunner().set({});
    return detail::lineRunner().set(
        [runner = std::move(runner)](const std::string& line, const LineDone& done, infra::Result<void>& taken) {
            taken = runner(line, done);
        });
}

// Hands the line to the runner or, when none is installed, to the dispatcher. Both ways the answer
// is queued for the context, and at most one is delivered.
void runLineLater(const std::string& line, QObject* context, LineDone done) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    auto pending = std::make_shared<PendingWrite>(PendingWrite{context, std::move(done)});
    // Told once: a runner that refuses after it called back is not heard twice.
    auto told = std::make_shared<std::atomic<bool>>(false);
    // The flag is atomic because a runner may call back from another thread; only the first caller
    // finds it false and queues an answer.
    LineDone outcome = [app, pending, told](infra::Result<void> ended) {
        if (!told->exchange(true)) answer_later(app, pending, std::move(ended));
    };
    infra::Result<void> taken = infra::fail("no command dispatcher is available");
    bool called = false;
    try {
        called = detail::lineRunner().invoke(line, outcome, taken);
    } catch (const std::exception& failure) {
        taken = infra::fail(failure.what());
        called = true;
    }
    if (!called) {
        outcome(detail::commandDispatcher().invoke(line));
        return;
    }
    // For an accepted line the runner itself owes the answer. A refusal is reported here and
    // ignored if the runner has already called back.
    if (!taken) outcome(std::move(taken));
}

infra::Result<void> runLineWaiting(const std::string& line) { return detail::commandDispatcher().invoke(line); }

infra::Result<void> writeNodeWaiting(const infra::path& address, const std::string& value) {
    return detail::nodeWriter().invoke(address, value);
}

bool commandDispatcherReady() { return detail::commandDispatcher().present(); }

std::uint64_t setExclusiveHandler(FlagHandler handler) { return detail::exclusiveMode().set(std::move(handler)); }

void clearExclusiveHandler(std::uint64_t token) { detail::exclusiveMode().clear(token); }

bool applyExclusiveHandler(bool on) { return detail::exclusiveMode().invoke(on); }

// Installs the handler and tells it the present state in one step, so no change falls between the
// two. The lambda writes to a local variable by reference, so runInGui must not return before it
// has run.
std::uint64_t setPromptInputHandler(FlagHandler handler) {
    std::uint64_t token = 0;
    runInGui([&] {
        token = detail::promptInput().set(std::move(handler));
        detail::promptInput().invoke(prompt_input_state());
    });
    return token;
}

void clearPromptInputHandler(std::uint64_t token) { detail::promptInput().clear(token); }

// The state is stored even when no handler listens; the result says whether one heard it.
bool setPromptInputEnabled(bool enabled) {
    bool told = false;
    runInGui([&] {
        prompt_input_state() = enabled;
        told = detail::promptInput().invoke(enabled);
    });
    return told;
}

std::uint64_t setControlNoticeHandler(ControlNoticeHandler handler) {
    std::uint64_t token = 0;
    runInGui([&] {
        token = detail::controlNotice().set(std::move(handler));
        // The handler gets a copy: if it shows another notice while running, the one it is reading
        // does not change.
        const std::optional<ControlNotice> copy = last_notice();
        detail::controlNotice().invoke(copy);
    });
    return token;
}

// An empty notice is stored and passed on like any other, so a handler installed later also learns
// that there is none.
bool showControlNotice(std::optional<ControlNotice> notice) {
    bool told = false;
    runInGui([&] {
        last_notice() = std::move(notice);
        const std::optional<ControlNotice> copy = last_notice();
        told = detail::controlNotice().invoke(copy);
    });
    return told;
}

namespace {

// Keeps the number that the installation returned and gives it back to the slot's clear, which
// names the handler to remove.
template <class Slot>
SlotToken token_for(Slot& slot, std::uint64_t installed) {
    return SlotToken([&slot, installed] { slot.clear(installed); });
}

}  // namespace

SlotToken holdNodeWriter(NodeWriter writer) {
    return token_for(detail::nodeWriter(), setNodeWriter(std::move(writer)));
}
SlotToken holdStagedNodeWriter(StagedNodeWriter writer) {
    return token_for(detail::stagedNodeWriter(), setStagedNodeWriter(std::move(writer)));
}
SlotToken holdCommandDispatcher(CommandDispatcher dispatcher) {
    return token_for(detail::commandDispatcher(), setCommandDispatcher(std::move(dispatcher)));
}
SlotToken holdLineRunner(LineRunner runner) {
    return token_for(detail::lineRunner(), setLineRunner(std::move(runner)));
}
SlotToken holdPanelTab(PanelTabHandler handler) {
    return token_for(detail::panelTab(), detail::panelTab().set(std::move(handler)));
}
SlotToken holdExclusiveHandler(FlagHandler handler) {
    return token_for(detail::exclusiveMode(), setExclusiveHandler(std::move(handler)));
}
// Goes through setPromptInputHandler and not straight to the slot, so the new handler hears the
// present state; the control notice below does the same.
SlotToken holdPromptInputHandler(FlagHandler handler) {
    return token_for(detail::promptInput(), setPromptInputHandler(std::move(handler)));
}
SlotToken holdControlNoticeHandler(ControlNoticeHandler handler) {
    return token_for(detail::controlNotice(), setControlNoticeHandler(std::move(handler)));
}

}  // namespace zaqgui
