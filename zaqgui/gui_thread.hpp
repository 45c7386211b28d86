#pragma once
// The one way other threads get work done on the GUI thread and wait for it.

#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace zaqgui {

struct Dispatch;

// Runs the work on the GUI thread (inline when already there) and waits; false when it
// did not run because no application exists or it is quitting. An exception thrown by
// the work is rethrown in the caller's thread.
bool runInGui(const std::function<void()>& work);

enum class GuiRun { ran, refused, timed_out };

// Like runInGui, but waits at most `bound`. On timed_out the work stays queued and still
// runs when the GUI thread gets to it, so it must own everything it captures.
GuiRun runInGuiWithin(const std::function<void()>& work, std::chrono::milliseconds bound);

namespace detail {
std::mutex& postMutex();
}

// Queues the function on the receiver's thread without waiting; false when Qt refused.
// The hand-over also goes through a lock of ours, taken where the call is posted and
// where it runs: Qt passes it through its own futex lock, which ThreadSanitizer cannot
// see, and so the function's captures are ordered where it can.
template <typename F>
bool postQueued(QObject* receiver, F&& function) {
    std::lock_guard posting(detail::postMutex());
    return QMetaObject::invokeMethod(
        receiver,
        [function = std::forward<F>(function)]() mutable {
            { std::lock_guard delivered(detail::postMutex()); }
            function();
        },
        Qt::QueuedConnection);
}

// True only on the thread that constructed the application object.
bool inGuiThread() noexcept;

// Qt calls this when the application object is constructed; never called directly.
void installDispatch();

// Shuts the dispatcher: later calls are refused and every queued caller is released.
void dropPendingCalls(const std::shared_ptr<Dispatch>& dispatch);

}  // namespace zaqgui
