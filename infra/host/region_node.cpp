/*
 * Answers reads, writes, size and metadata for a node from the one shared region it holds. Both
 * write paths change the region first and notify watchers only afterwards, so a failed write
 * announces nothing. The constructor refuses an empty pointer, which is why the other methods use
 * the region without checking it.
 */
#include "infra/host/region_node.hpp"

#include "infra/host/os_file_io.hpp"

#include <fmt/format.h>
#include <stdexcept>

namespace infra {

RegionNode::RegionNode(std::shared_ptr<Region> region) : region_(std::move(region)) {
    if (!region_) throw std::invalid_argument("a region node needs a region");
}

RegionNode::~RegionNode() = default;

// The limit, 8 << 20 = 8388608 bytes, bounds what one value may hold; read_into copies from a
// chosen offset instead.
Result<std::string> RegionNode::read() { return region_->read_value(region_value_limit); }

Result<std::size_t> RegionNode::read_into(std::span<std::byte> buffer, std::uint64_t offset) {
    return region_->read_prefix_into(buffer, offset);
}

void RegionNode::announce_written() {
    auto self = weak_from_this().lock();  // watches may drop the last outside reference
    Event event;
    event.kind = event_kind::written;
    notify(event);
}

Result<void> RegionNode::write(std::string_view text) {
    if (auto landed = region_->append(os::bytes_of(text)); !landed) return std::unexpected(landed.error());
    announce_written();
    return {};
}

Result<void> RegionNode::write_at(std::uint64_t offset, std::string_view bytes) {
    if (auto r = region_->write(offset, os::bytes_of(bytes)); !r) return r;
    announce_written();
    return {};
}

Result<void> RegionNode::append(std::string_view text) { return write(text); }

std::optional<std::uint64_t> RegionNode::size() const { return region_->received_prefix(); }

Meta RegionNode::meta() const {
    const auto s = region_->status();
    Meta m = Node::meta();
    // Caption, hint and section are only defaults: text the base metadata already holds wins. The
    // read-only flag can be added here but not cleared.
    if (m.caption.empty()) m.caption = "Region";
    if (m.hint.empty()) m.hint = "one block of bytes, written at an offset — read with a window, not as a value";
    if (m.section.empty()) m.section = "io";
    m.readonly = m.readonly || s.read_only;
    auto& x = m.extra;
    x["io.region-id"] = fmt::format("{}", s.region_id);
    x["io.generation"] = fmt::format("{}", s.generation);
    x["io.readers"] = fmt::format("{}", s.readers);
    if (s.read_only && !s.is_view) x["io.file-offset"] = fmt::format("{}", s.file_offset);
    x["io.bytes"] = fmt::format("{}", s.size);
    x["io.expected"] = fmt::format("{}", s.expected);
    x["io.filled"] = fmt::format("{}", s.filled);
    // Zero expected bytes would mean dividing by zero, so that case reports 0.00; 1 byte filled of
    // 3 expected gives 33.33.
    x["io.pct"] = s.expected == 0
                      ? std::string("0.00")
                      : fmt::format("{:.2f}", static_cast<double>(s.filled) * 100.0 / static_cast<double>(s.expected));
    x["io.state"] = std::string(region_state_name(s.state));
    x["io.holes"] = fmt::format("{}", s.holes);
    // The view test comes first, so a view that has a backing path still reads as "view", and
    // io.path is shown for it too.
    x["io.backing"] = s.is_view ? "view" : (s.backing_path.empty() ? "memory" : "file");
    if (!s.backing_path.empty()) x["io.path"] = path_utf8(s.backing_path);
    return m;
}

}  // namespace infra
