/*
 * Runs a caller's function on the application's thread while the caller sleeps on a condition
 * variable. Starting the application records its thread and installs a Dispatch; run_in_gui queues
 * a Call there, deliver runs it and wakes the caller, and quitting or destroying the application
 * abandons calls that have not started. The Dispatch mutex guards the receiver, the pending list
 * and the calls' state and error, so a call is either run or abandoned, not both.
 */
#include "zaqgui/gui_thread.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace zaqgui {
namespace {

// A call ends done when its work ran, abandoned when it never will.
enum class CallState { pending, running, done, abandoned };

struct Call {
    CallState state = CallState::pending;
    std::function<void()> work;
    std::exception_ptr error;
    std::condition_variable done;
};

std::atomic<std::thread::id> gui_thread_id{};

std::mutex& dispatch_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Dispatch>& current_dispatch() {
    static std::shared_ptr<Dispatch> dispatch;
    return dispatch;
}

}  // namespace

struct Dispatch {
    std::mutex mutex;
    QObject* receiver = nullptr;
    std::vector<std::weak_ptr<Call>> pending;
};

namespace {

// Delivered on the GUI thread; runs the work only if nobody abandoned the call first,
// so a caller's stack captured by reference is never touched after it returned.
void deliver(const std::shared_ptr<Dispatch>& dispatch, const std::shared_ptr<Call>& call) {
    {
        std::lock_guard lock(dispatch->mutex);
        if (call->state != CallState::pending) return;
        // The state is claimed under the lock, but the work runs outside it, since it may itself
        // call runInGui, which takes the same mutex.
        call->state = CallState::running;
    }
    // An exception must not escape into Qt's event loop, so it is kept here and handed to the
    // waiting caller.
    std::exception_ptr error;
    try {
        call->work();
    } catch (...) {
        error = std::current_exception();
    }
    std::lock_guard lock(dispatch->mutex);
    call->error = std::move(error);
    call->state = CallState::done;
    call->done.notify_all();
}

}  // namespace

std::mutex& detail::postMutex() {
    static std::mutex mutex;
    return mutex;
}

bool inGuiThread() noexcept {
    const std::thread::id recorded = gui_thread_id.load();
    return recorded != std::thread::id{} && recorded == std::this_thread::get_id();
}

namespace {

GuiRun run_in_gui(const std::function<void()>& work, std::optional<std::chrono::milliseconds> bound) {
    std::shared_ptr<Dispatch> dispatch;
    {
        std::lock_guard lock(dispatch_mutex());
        dispatch = current_dispatch();
    }
    if (!dispatch) return GuiRun::refused;

    auto call = std::make_shared<Call>();
    call->work = work;

    std::unique_lock lock(dispatch->mutex);
    if (!dispatch->receiver) return GuiRun::refused;
    if (inGuiThread()) {
        // Unlocked first, or a nested runInGui inside the work would lock a mutex this thread
        // already holds. Queuing the work instead would leave the GUI thread waiting for itself.
        lock.unlock();
        work();
        return GuiRun::ran;
    }
    // The entries are weak, so a finished call leaves only an expired one; sweeping them here
    // keeps the list from growing with past calls.
    std::erase_if(dispatch->pending, [](const std::weak_ptr<Call>& entry) { return entry.expired(); });
    dispatch->pending.push_back(call);
    // Posting under the dispatch mutex keeps dropPendingCalls from clearing the receiver between
    // the test above and the post. deliver cannot claim the call until the wait below releases the
    // mutex.
    const bool posted = postQueued(dispatch->receiver, [dispatch, call] { deliver(dispatch, call); });
    if (!posted) {
        call->state = CallState::abandoned;
        return GuiRun::refused;
    }
    const auto finished = [&] { return call->state == CallState::done || call->state == CallState::abandoned; };
    if (bound) {
        // The call stays pending here, and the queued function's shared pointers keep both it and
        // the dispatch alive after this return.
        if (!call->done.wait_for(lock, *bound, finished)) return GuiRun::timed_out;
    } else {
        call->done.wait(lock, finished);
    }
    const bool ran = call->state == CallState::done;
    // Taken out, so the exception lives and dies on this thread only, whichever thread
    // lets go of the call last.
    const std::exception_ptr error = std::exchange(call->error, nullptr);
    lock.unlock();
    if (error) std::rethrow_exception(error);
    return ran ? GuiRun::ran : GuiRun::refused;
}

}  // namespace

bool runInGui(const std::function<void()>& work) { return run_in_gui(work, std::nullopt) == GuiRun::ran; }

GuiRun runInGuiWithin(const std::function<void()>& work, std::chrono::milliseconds bound) {
    return run_in_gui(work, bound);
}

void dropPendingCalls(const std::shared_ptr<Dispatch>& dispatch) {
    if (!dispatch) return;
    std::lock_guard lock(dispatch->mutex);
    dispatch->receiver = nullptr;
    for (const auto& entry : dispatch->pending) {
        // A running call is left to deliver, which marks it done; releasing its caller now would
        // end a stack frame the work may still be using.
        if (auto call = entry.lock(); call && call->state == CallState::pending) {
            call->state = CallState::abandoned;
            call->done.notify_all();
        }
    }
    dispatch->pending.clear();
}

void installDispatch() {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    auto dispatch = std::make_shared<Dispatch>();
    dispatch->receiver = application;
    gui_thread_id.exchange(std::this_thread::get_id());
    QObject::connect(
        application, &QCoreApplication::aboutToQuit, application, [dispatch] { dropPendingCalls(dispatch); },
        Qt::DirectConnection);
    // Covers an application destroyed without having quit its event loop; after a normal quit this
    // second drop finds nothing left to release.
    QObject::connect(application, &QObject::destroyed, [dispatch] { dropPendingCalls(dispatch); });
    std::lock_guard lock(dispatch_mutex());
    current_dispatch() = std::move(dispatch);
}

}  // namespace zaqgui

// Qt runs pre-routines when the application object is constructed, or at once if it exists.
static void install_dispatch_routine() { zaqgui::installDispatch(); }
Q_COREAPP_STARTUP_FUNCTION(install_dispatch_routine)
