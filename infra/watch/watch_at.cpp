/*
 * Resolves an address once and arms a watch on the node found, delivering to a callback or into a
 * queue. The watch stays with that node and does not follow the address to another one later. An
 * address that does not resolve gives an empty handle or tree, which the queue functions wrap like
 * any other. wait_for builds on the queues, using events as wake-ups for testing a predicate
 * again.
 */
#include "infra/watch/watch_at.hpp"

#include <chrono>
#include <memory>

#include "infra/tree/node.hpp"
#include "infra/tree/root.hpp"

namespace infra {

namespace {

// The subtree watch's address: the path's text, or empty for a bound path.
std::string watch_address(const path& address) { return address.binding() ? std::string() : address.str(); }

std::shared_ptr<Node> node_at(const path& address) {
    auto found = resolve(address);
    if (!found) return nullptr;
    return found->node;  // the pins end here; the watch does not keep the node alive
}

}  // namespace

Watch add_watch(const path& address, std::function<void(const Event&)> callback) {
    auto node = node_at(address);
    if (!node) return Watch();
    return node->add_watch(std::move(callback), WatchFilter{});
}

WatchTree watch_node(const path& address, std::function<void(const Event&)> callback) {
    auto node = node_at(address);
    if (!node) return WatchTree();
    return watch_subtree(std::move(node), std::move(callback), WatchFilter{}, watch_address(address));
}

WatchTree make_watch(const path& address, std::function<void(const Event&)> callback, WatchFilter filter) {
    return make_watch(address, std::move(callback), std::move(filter), {});
}

// The hook is handed on to make_watch_tree and is not run here, so it is not called when the
// address does not resolve.
WatchTree make_watch(const path& address, std::function<void(const Event&)> callback, WatchFilter filter,
                     std::function<void()> hook) {
    auto node = node_at(address);
    if (!node) return WatchTree();
    return make_watch_tree(std::move(node), std::move(callback), std::move(filter), watch_address(address), hook);
}

WatchQueue watch_queue(const path& address, std::uint64_t capacity) {
    // The state exists before the watch is armed, so the sink has somewhere to put an event raised
    // while arming is still going on.
    auto state = std::make_shared<WatchQueue::State>(capacity);
    WatchTree tree = watch_node(address, WatchQueue::sink(state));
    return WatchQueue(std::move(state), std::move(tree));
}

WatchQueue watch_queue(const path& address, std::uint64_t capacity, WatchFilter filter) {
    auto state = std::make_shared<WatchQueue::State>(capacity);
    WatchTree tree = make_watch(address, WatchQueue::sink(state), std::move(filter));
    return WatchQueue(std::move(state), std::move(tree));
}

WatchQueue node_watch_queue(const path& address, std::uint64_t capacity) {
    auto state = std::make_shared<WatchQueue::State>(capacity);
    Watch watch = add_watch(address, WatchQueue::sink(state));
    return WatchQueue(std::move(state), std::move(watch));
}

bool wait_for(const path& address, const std::function<bool()>& predicate, std::int64_t timeout_ms,
              const std::function<bool()>& cancelled, bool subtree) {
    // Armed before the first predicate test: a change between that test and the wait is then
    // queued and ends the wait, where the opposite order could miss it.
    WatchQueue queue = subtree ? watch_queue(address, 256) : node_watch_queue(address, 256);
    if (predicate && predicate()) return true;
    using clock = std::chrono::steady_clock;
    const std::int64_t start = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch())
                                   .count();
    // The predicate has been tested once by now, so a condition that already holds gives true even
    // if cancelled would also say true.
    while (!cancelled || !cancelled()) {
        std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch())
                               .count();
        // With a timeout of 0 or less this is never positive, so the call amounts to the single
        // predicate test above.
        std::int64_t remaining = start + timeout_ms * 1'000'000 - now;
        if (remaining <= 0) break;
        (void)queue.pop_for(remaining / 1'000'000, cancelled);
        // Tested after each pop whether or not an event came, since the event itself is ignored.
        // Without a predicate the loop ends only by timeout or cancellation, and the result is
        // false.
        if (predicate && predicate()) return true;
    }
    return false;
}

}  // namespace infra
