// zaq_snapshot: a value copied whole with its revision, or a sealed region's capture
// pinned, read in windows by id.

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "infra/host/region_node.hpp"
#include "infra/tree/instance_names.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "plugins/mcp/cpp/mcp/read_window.hpp"
#include "plugins/mcp/cpp/mcp/tool_call.hpp"
#include "plugins/mcp/cpp/mcp/tool_handlers.hpp"
#include "plugins/mcp/cpp/mcp/tool_state.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp::handlers {

namespace {

// Counted per ToolState. Each entry may hold up to 1 MiB of copied text or keep a region's capture
// pinned, hence the small number.
constexpr std::size_t snapshots_most = 8;
constexpr std::uint64_t value_most = 1048576;

// Pins a capture instead of copying it, so the text stays empty and later reads go through the
// view. Observers are refused before the region is touched, since a pin affects its producer.
Snapshot region_pin(const Call& call, infra::RegionNode& node) {
    if (!call.in_control)
        throw control_required(call.tools.seat().control_allowed, "pinning a Region requires control");
    const std::shared_ptr<infra::Region>& region = node.region();
    const infra::RegionStatus status = region->status();
    // Asks for exactly the region and generation that the status just named; if no view of that
    // capture can be had, the client is told to seal the region.
    auto view = region->view(infra::RegionCapture{status.region_id, status.generation}, 0);
    if (!view) throw ToolError("snapshot_unavailable", valid_utf8(view.error()), "seal_region");
    return Snapshot{.text = {}, .region = std::move(*view), .node = describe_node(node, call.context)};
}

Snapshot value_copy(const Call& call, infra::Node& node) {
    const auto size = node.size();
    // Tested before reading, so that a huge value, or one that cannot tell its size, is not copied
    // into memory at all.
    if (!size || *size > value_most)
        throw ToolError("snapshot_size", "value snapshot requires a known size at most 1 MiB", "read_windows");
    auto copy = node.read_snapshot();
    if (!copy) throw ToolError("snapshot_unsupported", valid_utf8(copy.error()), "read_windows");
    // The value can grow between the size query and the copy, so the copy's own length is tested
    // again.
    if (copy->text.size() > value_most) throw ToolError("snapshot_size", "value changed beyond 1 MiB", "read_windows");
    // Revisions travel as decimal strings: "7" matches revision 7, but the JSON number 7 does not
    // and is answered as changed.
    if (call.arguments.contains("expectedRevision") &&
        call.arguments.at("expectedRevision") != json(std::to_string(copy->revision)))
        throw ToolError("revision_changed", "value changed before snapshot", "read_current_revision");
    json description = describe_node(node, call.context);
    // The description is made after the copy and may already show a newer value. Revision and size
    // are overwritten with those of the copied text, so that they fit what the windows return.
    description["revision"] = std::to_string(copy->revision);
    description["size"] = std::to_string(copy->text.size());
    return Snapshot{.text = std::move(copy->text), .region = {}, .node = std::move(description)};
}

json open(const Call& call, ToolState& state) {
    {
        // The limit is tested in its own short lock, before the node is resolved and copied, so a
        // full table costs no copy and other snapshots can be read meanwhile.
        std::lock_guard lock(state.snapshots_mutex);
        if (state.snapshots.size() >= snapshots_most)
            throw ToolError("snapshot_limit", "8 snapshots are open", "close_snapshot");
    }
    const infra::NodeRef found = resolve_checked(call.arguments, call.context, infra::AccessOp::read, call.in_control);
    check_preconditions(*found.node, call.arguments);
    auto* region = dynamic_cast<infra::RegionNode*>(found.node.get());
    Snapshot snapshot = region != nullptr ? region_pin(call, *region) : value_copy(call, *found.node);
    // The idle time starts once the copy or pin is made, not when the request came in.
    snapshot.pinned_ns = state.clock();

    const std::string id = infra::next_instance_name();
    json answer{{"id", id},
                {"idleExpirySeconds", 60},
                {"node", snapshot.node},
                {"pinsProducer", snapshot.pins()},
                {"size", std::to_string(snapshot.size())},
                {"snapshot", true}};
    if (snapshot.pins())
        answer["position"] = {{"generation", std::to_string(snapshot.region.generation())},
                              {"id", std::to_string(snapshot.region.region_id())}};
    std::lock_guard lock(state.snapshots_mutex);
    state.snapshots.emplace(id, std::move(snapshot));
    return answer;
}

// Runs with the caller's lock on the snapshot table held, which keeps the reference valid until
// the answer is built. The idle time is renewed before the arguments are checked, so a refused
// window also counts as use.
json window(const Call& call, ToolState& state, Snapshot& snapshot, const std::string& id) {
    snapshot.pinned_ns = state.clock();
    const std::uint64_t offset = offset_argument(call.arguments);
    const std::uint64_t limit = optional_count(call.arguments, "limit", 4096, 65536);
    if (limit == 0) invalid_params("limit must be positive");
    const std::uint64_t size = snapshot.size();
    if (offset > size) throw ToolError("offset_out_of_range", "offset exceeds snapshot size", "read_valid_window");
    // The check above keeps the subtraction from wrapping. With size 10000, offset 8192 and limit
    // 4096 this gives 1808 bytes, a next offset of 10000 and eof. An offset equal to the size is
    // allowed and gives an empty window with eof.
    const std::uint64_t bytes = std::min(limit, size - offset);

    std::vector<std::byte> buffer(bytes);
    if (snapshot.pins()) {
        std::size_t filled = 0;
        // One read may return less than asked, so it repeats until the window is full. Zero bytes
        // before that would loop forever and is treated as an error.
        while (filled < bytes) {
            const std::size_t got = infra::must(
                snapshot.region.read_at(std::span(buffer).subspan(filled), offset + filled));
            if (got == 0) throw std::runtime_error("the pinned region ended early");
            filled += got;
        }
    } else {
        const auto* text = reinterpret_cast<const std::byte*>(snapshot.text.data());
        std::copy(text + offset, text + offset + bytes, buffer.begin());
    }
    json answer = encode_window(buffer, call.arguments);
    answer["bytes"] = bytes;
    answer["eof"] = offset + bytes == size;
    answer["id"] = id;
    answer["nextOffset"] = offset_json(offset + bytes, call.arguments);
    answer["offset"] = offset_json(offset, call.arguments);
    answer["snapshot"] = true;
    return answer;
}

}  // namespace

json snapshot(const Call& call) {
    ToolState& state = call.tools.state();
    state.expire();
    const std::string action = required_string(call.arguments, "action");
    if (action == "open") return open(call, state);
    if (action != "read" && action != "close") invalid_params("action must be open, read or close");

    const std::string id = required_string(call.arguments, "id");
    std::unique_lock lock(state.snapshots_mutex);
    auto entry = state.snapshots.find(id);
    if (entry == state.snapshots.end())
        throw ToolError("snapshot_absent", "snapshot expired, closed or belongs to another session", "open_snapshot");
    if (action == "read") return window(call, state, entry->second, id);
    // The entry is moved out and erased under the lock, but its text or pin is released only when
    // this local goes out of scope, after the unlock, so other snapshot calls do not wait for the
    // release.
    Snapshot closing = std::move(entry->second);
    state.snapshots.erase(entry);
    lock.unlock();
    return json{{"closed", true}};
}

}  // namespace mcp::handlers
