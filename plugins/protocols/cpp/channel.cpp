/*
 * Builds the channel that joins two pipes, finds it again by name and shuts it down when a pipe is
 * deleted. Callers enter through ensure, which looks the instance up or has the catalog make one,
 * then checks both pipe ids. The constructor only parses and binds the addresses; publish has to
 * follow it, since the task group, the watches and the nodes come from there. The mutex is shared
 * with the watch callbacks, and closing it comes first both there and in the destructor.
 */
#include "plugins/protocols/cpp/channel.hpp"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "infra/exec/verb_options.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tasks/task_groups.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/watch/address_watch.hpp"
#include "infra/watch/watch_at.hpp"
#include "infra/watch/watch_tree.hpp"

namespace protocol {

namespace {

constexpr const char* needs_pipes = "a protocol channel needs existing input and output pipes";

std::uint64_t identity_at(const infra::path& address) {
    auto found = infra::resolve(address);
    return found ? found->node->id() : 0;
}

}  // namespace

Channel::Channel(const infra::path& address, infra::Owner& owner, const std::vector<std::string>& words)
    : address(address), mutex(std::make_shared<infra::InstanceMutex>()), owner_(&owner), owner_state_(owner.state()) {
    auto args = infra::must(infra::parse_args(words, {"--input=", "--output="}));
    const std::string* in = args.find("--input");
    const std::string* out = args.find("--output");
    // Made through the catalog's own create verb without both options, there is nothing to serve.
    if (!in || !out || in->empty() || out->empty()) throw std::runtime_error(needs_pipes);
    auto in_node = infra::resolve(infra::path(*in));
    auto out_node = infra::resolve(infra::path(*out));
    if (!in_node || !out_node) throw std::runtime_error(needs_pipes);
    input = infra::bind(infra::path(*in), *in_node);
    output = infra::bind(infra::path(*out), *out_node);
}

Channel::~Channel() {
    // Closed before the tasks are stopped, so the lock is already shut while the group winds down;
    // the watches are cancelled only after that.
    mutex->close();
    if (tasks) {
        tasks->request_stop();
        (void)tasks->shutdown();
    }
    input_watch_.cancel();
    output_watch_.cancel();
    // Declared outside the block, so the attachment's last reference may go, and its destructor
    // run, only after attachment_mutex_ is unlocked.
    std::shared_ptr<void> held;
    {
        std::lock_guard lock(attachment_mutex_);
        held.swap(attachment_);
    }
}

void Channel::publish() {
    tasks = infra::must(infra::tasks::publish_group(address, *owner_));

    // Following the pipes' own addresses: their removal, or the removal of the link
    // above them, changes what the address names.
    auto on_gone = [lock = mutex, state = owner_state_](const infra::Event& event) {
        // The callback captures shared pointers to the mutex and the owner state, not the channel
        // itself, so it touches no member of a channel being destroyed.
        if (event.kind != infra::event_kind::deleted) return;
        lock->close();
        state->close();
    };
    infra::WatchFilter deletions;
    deletions.kinds = {infra::event_kind::deleted};
    deletions.with_data = false;
    input_watch_ = infra::watch(infra::path(input.str()), on_gone, infra::WatchScope::address, false, deletions);
    output_watch_ = infra::watch(infra::path(output.str()), on_gone, infra::WatchScope::address, false, deletions);

    infra::must(infra::unchecked::mkdir(address / "src", owner_));
    infra::must(infra::unchecked::symlink(infra::path(input.str()), address / "src/0", owner_));
    infra::must(infra::unchecked::symlink(infra::path(output.str()), address / "src/1", owner_));
    infra::must(infra::unchecked::insert(address / "mutex", mutex, owner_));
    // A pipe deleted before its watch was armed raises no event for it. Looking again once both
    // watches stand catches that case, and the throw reports it.
    if (!infra::resolve(input) || !infra::resolve(output))
        throw std::runtime_error("the protocol pipes were removed during construction");
}

std::shared_ptr<void> Channel::attachment() const {
    std::lock_guard lock(attachment_mutex_);
    return attachment_;
}

std::shared_ptr<void> Channel::set_attachment(std::shared_ptr<void> value) {
    std::lock_guard lock(attachment_mutex_);
    attachment_.swap(value);
    return value;
}

std::shared_ptr<void> Channel::clear_attachment_if(const void* expected) {
    std::shared_ptr<void> held;
    std::lock_guard lock(attachment_mutex_);
    if (attachment_.get() == expected) held.swap(attachment_);
    return held;
}

std::shared_ptr<Channel> channel_object(std::string_view id) {
    // The cast is unchecked: each kind registered under this catalog must make a Channel or a
    // class derived from it.
    return std::static_pointer_cast<Channel>(infra::instance_object(catalog, id));
}

infra::Result<std::shared_ptr<Channel>> ensure(std::string_view protocol, const infra::path& output,
                                               const infra::path& input) {
    auto out_node = infra::resolve(output);
    auto in_node = infra::resolve(input);
    if (!out_node || !in_node) return infra::fail("the protocol input or output is unavailable");
    const infra::path bound_output = infra::bind(output, *out_node);
    const infra::path bound_input = infra::bind(input, *in_node);
    const std::uint64_t out_id = out_node->node->id();
    const std::uint64_t in_id = in_node->node->id();
    out_node->reset();
    in_node->reset();

    // Only the output's id goes into the name: protocol "modbus" and id 42 give "modbus-42". A
    // second call with the same output but another input therefore finds the same channel and
    // fails the identity check below.
    const std::string name = fmt::format("{}-{}", protocol, out_id);
    const infra::path live = infra::live_dir(catalog);
    const infra::path at = live / name;
    (void)infra::unchecked::mkdirp(live, nullptr, true);
    // Opened before the first lookup, so a change that falls between a lookup and the wait is
    // queued instead of missed.
    infra::WatchQueue changes = infra::watch_queue(live, 256);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const std::vector<std::string> words{"channel", "--input", bound_input.str(), "--output", bound_output.str()};
    for (;;) {
        if (auto channel = channel_object(name)) {
            if (identity_at(channel->input) == in_id && identity_at(channel->output) == out_id) return channel;
            return infra::fail("the protocol pipe identities changed: create a channel over the current pipes");
        }
        if (!infra::exists(at)) {
            std::string id = name;
            auto made = infra::make_instance(catalog, protocol, id, infra::path("/"), words);
            if (made) continue;
            // A failed make with the address now present means another caller got there first; the
            // loop then waits for that channel's object to appear.
            if (!infra::exists(at)) return infra::fail(std::move(made.error()));
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast truncates, so 0.6 ms left counts as 0 and ends the wait.
        if (left < std::chrono::milliseconds(1) || infra::tasks::cancelled())
            return infra::fail("protocol channel construction did not finish before the deadline");
        (void)changes.pop_for(left.count(), [] { return infra::tasks::cancelled(); });
    }
}

}  // namespace protocol
