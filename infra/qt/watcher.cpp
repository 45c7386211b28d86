#include "infra/qt/watcher.hpp"

#include <QMetaObject>

#include <mutex>

#include "infra/watch/address_watch.hpp"

namespace infra::qt {
namespace {

std::mutex& post_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

Watcher::Watcher(const infra::path& address, QObject* parent, infra::WatchFilter filter)
    : QObject(parent), address_(address), filter_(std::move(filter)) {
    arm(true);
}

Watcher::Watcher(const infra::path& address, QObject* parent) : QObject(parent), address_(address) { arm(false); }

Watcher::~Watcher() {
    if (delivery_) delivery_->alive = false;
    watch_.cancel_and_wait();
    delivery_.reset();
}

void Watcher::arm(bool subtree) {
    subtree_ = subtree;
    delivery_ = std::make_shared<Delivery>();
    Delivery* flags = delivery_.get();
    // Runs on whatever thread raised the event: two atomics and at most one post. The post
    // also passes a lock of ours, taken where it is posted and where it runs: Qt hands it over
    // under its own futex lock, which ThreadSanitizer cannot see.
    auto callback = [self = this, flags, keep = delivery_](const infra::Event&) {
        if (!flags->alive.load()) return;
        if (flags->queued.exchange(true)) return;  // the pending one covers this event
        std::lock_guard posting(post_mutex());
        QMetaObject::invokeMethod(
            self,
            [self, flags, keep] {
                { std::lock_guard delivered(post_mutex()); }
                flags->queued = false;
                if (flags->alive.load()) Q_EMIT self->changed();
            },
            Qt::QueuedConnection);
    };
    infra::Watch fresh = infra::watch(address_, std::move(callback), infra::WatchScope::address, subtree_, filter_);
    watch_.cancel();
    watch_ = std::move(fresh);
}

void Watcher::retarget(const infra::path& address) {
    if (address.str() == address_.str() && watch_.active()) return;
    if (delivery_) delivery_->alive = false;  // a notification already posted stays silent
    address_ = address;
    watch_.cancel_and_wait();
    arm(subtree_);
}

}  // namespace infra::qt

// The meta-object code compiles here, so Qt's headers are parsed once for this library.
#include "moc_watcher.cpp"
