#pragma once
// A QObject that reports changes at an address on its own thread: events
// from any thread are folded into one queued `changed` signal per burst, and
// the receiver reads the node again.

#include <QObject>

#include <atomic>
#include <memory>

#include "infra/tree/path.hpp"
#include "infra/tree/watch.hpp"

namespace infra::qt {

class Watcher : public QObject {
    Q_OBJECT

public:
    // One arming's flags, shared with its callback and its posted calls.
    struct Delivery {
        std::atomic<bool> queued{false};  // a notification is posted and not yet run
        std::atomic<bool> alive{true};    // false once the arming is replaced
    };

    // Watches the whole subtree below the address with the filter.
    Watcher(const infra::path& address, QObject* parent, infra::WatchFilter filter);
    // Watches the node at the address only.
    explicit Watcher(const infra::path& address, QObject* parent = nullptr);
    ~Watcher() override;

    // Watches another address with the same subtree choice and filter; the
    // same address re-arms only when its watch is no longer active.
    void retarget(const infra::path& address);
    void arm(bool subtree);

Q_SIGNALS:
    void changed();

private:
    infra::path address_;
    bool subtree_ = false;
    infra::WatchFilter filter_;
    infra::Watch watch_;
    std::shared_ptr<Delivery> delivery_;
};

}  // namespace infra::qt
