/*
 * Gives commands a few services over the tree: writes that create a missing value, a filter that
 * trims watched events to what a session may see, lease lookup and removal, byte counts as text,
 * and progress reporting. Writing and appending share one helper that checks access on the node
 * or, for a new value, on its parent. The event filter repeats its checks for each event, so it
 * follows changes in rights and in the tree. Progress writes small values into a directory and
 * goes silent when there is none.
 */
#include "commands/standin.hpp"

#include <fmt/format.h>

#include "infra/access.hpp"
#include "infra/create.hpp"
#include "infra/node.hpp"
#include "infra/ops.hpp"
#include "infra/root.hpp"

namespace commands::standin {

namespace {

enum class Mode { replace, append };

std::expected<void, std::string> put(infra::ExecContext& context, std::string_view address, std::string_view text,
                                     Mode mode) {
    const infra::path at{address};
    // Three outcomes matter here: an error ends the call, a found node is written or appended to,
    // and an empty result leads on to creation in the parent.
    auto found = infra::try_resolve(at);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
        infra::Node& node = *(**found).node;
        if (auto allowed = infra::check_access(context, node, infra::AccessOp::write); !allowed) return allowed;
        return mode == Mode::append ? node.append(text) : node.write(text);
    }
    if (at.is_root()) return std::unexpected(std::string("the endpoint is absent"));
    auto parent = infra::resolve(at.parent());
    if (!parent) return std::unexpected(std::move(parent.error()));
    infra::Node& dir = *parent->node;
    const std::string name(at.name());
    auto there = dir.lookup(name);
    // The address did not resolve, yet the parent has an entry of that name, such as a link whose
    // target is gone. Creating a value would collide with it, so the caller is told instead.
    if (there && *there)
        return std::unexpected(std::string("the existing endpoint could not be resolved; repair its link before writing"));
    // A lookup error without text is taken as a free name; one with text is a real failure and
    // stops the creation.
    if (!there && !there.error().empty()) return std::unexpected(std::move(there.error()));
    if (auto allowed = infra::check_access(context, dir, infra::AccessOp::create); !allowed) return allowed;
    auto made = dir.create_value(name, text);
    if (!made) return std::unexpected(fmt::format("cannot create '{}': {}", address, made.error()));
    return {};
}

}  // namespace

std::expected<void, std::string> write_creating(infra::ExecContext& context, std::string_view address,
                                                std::string_view text) {
    return put(context, address, text, Mode::replace);
}

std::expected<void, std::string> append_creating(infra::ExecContext& context, std::string_view address,
                                                 std::string_view text) {
    auto first = put(context, address, text, Mode::append);
    if (first) return first;
    // Another writer may have made the node meanwhile: one more attempt.
    auto now = infra::try_resolve(infra::path(address));
    // Suppose two appenders both find the name free and the other creates it first: creation fails
    // here, and the second attempt appends to the other's node. There is no third, and its result
    // is the one returned.
    if (now && *now) return put(context, address, text, Mode::append);
    return first;
}

EventFilter event_access(const infra::ExecContext& context, std::string_view address, std::uint64_t node_id) {
    // A context of its own, so the filter outlives the command that armed the watch.
    auto probe = std::make_shared<infra::ExecContext>();
    // The privilege cell is shared, not copied by value, so when the session changes its level the
    // filter judges later events by the new one.
    probe->privilege = context.privilege;
    probe->access = context.access;
    probe->session = context.session;
    probe->holds = context.holds;
    return [probe, at = infra::path(address), node_id](const infra::Event& event) -> std::optional<infra::Event> {
        const infra::ExecContext& viewer = *probe;
        auto found = infra::resolve(at);
        // The address is resolved anew for each event. If another node has taken its place since
        // the watch was armed, the ids differ and the event is dropped.
        if (!found || found->node->id() != node_id) return std::nullopt;
        if (!infra::check_access(viewer, *found->node, infra::AccessOp::read)) return std::nullopt;
        std::shared_ptr<infra::Node> node = found->node;
        if (!event.path.empty()) {
            for (std::string_view step : infra::split_path(event.path)) {
                // Each directory on the way must be listable and visible to the session; otherwise
                // the event would reveal what lies below it.
                if (!infra::check_access(viewer, *node, infra::AccessOp::list) || !infra::can_see(viewer, *node))
                    return std::nullopt;
                auto next = node->lookup(step);
                if (!next || !*next) return std::nullopt;
                node = *next;
            }
            // The path may lead to a different node by now, so the id reached must be the one that
            // raised the event.
            if (node->id() != event.id || !infra::check_access(viewer, *node, infra::AccessOp::read))
                return std::nullopt;
        }
        infra::Event seen = event;
        if (!event.name.empty()) {
            if (!infra::check_access(viewer, *node, infra::AccessOp::list)) return std::nullopt;
            // A deleted child can no longer be looked up and checked, so its name, data and id are
            // blanked. The viewer still learns that something went.
            if (event.kind == infra::event_kind::deleted) {
                seen.name = {};
                seen.data = {};
                seen.child_id = 0;
            } else {
                auto child = node->lookup(event.name);
                // A child id of 0 means there is none to compare. Otherwise a new node under the
                // same name does not pass for the one the event was about.
                if (!child || !*child || (event.child_id != 0 && (*child)->id() != event.child_id) ||
                    !infra::can_see(viewer, **child) || !infra::check_access(viewer, **child, infra::AccessOp::read))
                    return std::nullopt;
            }
        }
        return seen;
    };
}

std::shared_ptr<infra::Lease> lease_at(const infra::path& address) {
    auto found = infra::resolve(address);
    if (!found) return nullptr;
    auto lease = found->node->lease();
    // A lease whose holder has expired counts as no lease.
    if (!lease || lease->alive.expired()) return nullptr;
    return lease;
}

std::expected<std::size_t, std::string> take_back_leases(const infra::path& address) {
    auto found = infra::resolve(address);
    if (!found) return std::unexpected(std::move(found.error()));
    std::vector<std::shared_ptr<infra::Node>> gathered{found->node};
    // The vector doubles as the work queue and grows during the loop, so it is walked by index; an
    // iterator could be invalidated by the push. A failed listing returns before any lease has
    // been touched.
    for (std::size_t i = 0; i < gathered.size(); ++i) {
        infra::Node& node = *gathered[i];
        if (node.kind() != infra::NodeKind::directory || node.is_wire()) continue;
        auto entries = node.list();
        if (!entries) return std::unexpected(std::move(entries.error()));
        for (auto& entry : *entries)
            if (entry.node) gathered.push_back(std::move(entry.node));
    }
    std::vector<std::shared_ptr<infra::Node>> freed;
    {
        // One hold of the mutex covers all the nodes. Only those that had a lease and accepted its
        // removal are counted.
        std::lock_guard lock(infra::privilege_mutex());
        for (auto& node : gathered)
            if (node->lease() && node->set_lease(nullptr)) freed.push_back(node);
    }
    // Metadata events go out once the privilege mutex is released.
    for (auto& node : freed) node->touch_metadata();
    return freed.size();
}

std::string format_byte_count(std::uint64_t count) {
    // Steps are powers of 1024: 1023 gives `1023 B`, 1536 gives `1.5 kB`, and 1048576 gives `1.0
    // MB`.
    if (count < 1024) return fmt::format("{} B", count);
    if (count < 1048576) return fmt::format("{:.1f} kB", static_cast<double>(count) / 1024.0);
    return fmt::format("{:.1f} MB", static_cast<double>(count) / 1048576.0);
}

bool interrupt_pending(const infra::InterruptFlag*) { return false; }

Progress::Progress(infra::ExecContext& context, std::string label, std::optional<std::uint64_t> total,
                   std::string_view address, std::string unit)
    : total_(total), unit_(std::move(unit)) {
    if (address == "/") {
        if (!context.session.empty()) dir_ = std::string(context.session) + "/progress";
    } else {
        dir_ = address;
    }
    // With an empty directory name every publish returns at once, so a command can report progress
    // without knowing whether anybody can see it.
    if (!dir_.empty() && infra::status(infra::path(dir_)).kind != 1) dir_.clear();
    publish("label", label);
    publish("total", total_ ? count_text(*total_) : std::string());
}

Progress::~Progress() {
    try {
        finish();
    } catch (...) {
        // Progress is advice; a failed clean-up must not end the command.
    }
}

std::string Progress::count_text(std::uint64_t count) const {
    if (unit_.empty() || unit_ == "B") return format_byte_count(count);
    return fmt::format("{} {}", count, unit_);
}

void Progress::publish(std::string_view name, std::string_view text) {
    if (dir_.empty()) return;
    const infra::path at = infra::path(dir_) / name;
    // The value is created only if writing it fails, and a failure of both is ignored.
    if (!infra::write(at, text)) (void)infra::mkvalue(at, text, nullptr);
}

void Progress::update(std::uint64_t done) {
    if (finished_ || done == last_done_) return;
    const auto now = std::chrono::steady_clock::now();
    const bool reached = total_ && done >= *total_;
    // Updates closer than 100 ms to the last published one are skipped, except the first and any
    // that reach the total, so the end is not lost to the throttle.
    if (last_done_ && !reached && now - last_publish_ < std::chrono::milliseconds(100)) return;
    last_done_ = done;
    last_publish_ = now;
    publish("done", count_text(done));
    if (total_) {
        const std::uint64_t percent =
            reached ? 100 : std::min<std::uint64_t>(99, *total_ == 0 ? 0 : done * 100 / *total_);
        publish("percent", fmt::format("{}", percent));
    }
}

void Progress::finish() {
    if (finished_) return;
    // Set before publishing, so a second call, including the destructor's, does nothing and later
    // updates are ignored. The label is left standing.
    finished_ = true;
    for (const char* name : {"done", "total", "percent"}) publish(name, "");
}

}  // namespace commands::standin
