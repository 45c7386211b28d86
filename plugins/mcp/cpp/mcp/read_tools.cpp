// zaq_read and zaq_read_many: bounded windows of values and regions, and PNG images whole.

#include <cstddef>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/tree/node.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "plugins/mcp/cpp/mcp/read_window.hpp"
#include "plugins/mcp/cpp/mcp/tool_call.hpp"
#include "plugins/mcp/cpp/mcp/tool_handlers.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp {

namespace {

// 8 MiB, and an image of exactly this size still passes. In base64 that grows to 11184812
// characters in the answer.
constexpr std::size_t png_most = 8388608;
constexpr std::string_view png_signature{"\x89PNG\r\n\x1a\n", 8};

// Returns a pointer into the arguments, valid only while they live, or null when they are no
// object or lack the name. An explicit JSON null counts as given, since the key is there.
const json* argument(const json& arguments, const char* name) {
    if (!arguments.is_object()) return nullptr;
    auto found = arguments.find(name);
    return found == arguments.end() ? nullptr : &*found;
}

bool is_screenshot(const infra::Node& node) {
    // Kept in a local because both iterators below point into it.
    const infra::Meta meta = node.meta();
    auto snapshot = meta.extra.find("read.snapshot");
    auto type = meta.extra.find("content-type");
    return snapshot != meta.extra.end() && snapshot->second == "1" && type != meta.extra.end() &&
           type->second == "image/png";
}

// Two absent revisions count as equal and one absent does not: none and none match, 7 and 7 match,
// none and 7 differ.
bool same_revision(const std::optional<std::uint64_t>& before, const std::optional<std::uint64_t>& after) {
    return before.has_value() == after.has_value() && (!before || *before == *after);
}

// Answers with the whole image or fails; there is no window. The preconditions come first, so a
// stale id is reported before a misplaced offset.
json screenshot(const handlers::Call& call, infra::Node& node) {
    check_preconditions(node, call.arguments);
    if (argument(call.arguments, "offset") != nullptr || argument(call.arguments, "limit") != nullptr)
        invalid_params("a screenshot is one snapshot; omit offset and limit");
    const std::string image = infra::must(node.read());
    // The provider's word on the content type is not enough: the bytes must start with the PNG
    // signature and keep within the size bound before they are encoded.
    if (image.size() < png_signature.size() || image.size() > png_most || !image.starts_with(png_signature))
        throw std::runtime_error("the provider returned an invalid or oversized PNG snapshot");
    const auto bytes = std::as_bytes(std::span(image.data(), image.size()));
    // "bytes" counts the image itself, not the longer base64 text.
    return json{{"bytes", image.size()},

                {"data", to_base64(bytes)},
                {"encoding", "base64"},
                {"mimeType", "image/png"},
                {"node", describe_node(node, call.context)}};
}

}  // namespace

// Checks only what the caller named, identity before revision. Both are compared as decimal text,
// so "07" does not match the id 7.
void check_preconditions(const infra::Node& node, const json& arguments) {
    if (argument(arguments, "expectedId") != nullptr &&
        required_string(arguments, "expectedId") != std::to_string(node.id()))
        throw ToolError("identity_changed", "the path now names a different node", "rediscover_node");
    if (argument(arguments, "expectedRevision") != nullptr) {
        const std::string expected = required_string(arguments, "expectedRevision");
        const auto revision = node.revision();
        // A node without revisions fails the check instead of passing it, because the caller asked
        // for a guarantee that cannot be given.
        if (!revision)
            throw ToolError("revision_unavailable", "provider cannot check a revision; use a supported snapshot",
                            "open_snapshot");
        if (std::to_string(*revision) != expected)
            throw ToolError("revision_changed", "node data changed since discovery", "read_current_revision");
    }
}

// Two lower-case digits per byte, the high half first: 0x1f becomes "1f". The text gets its full
// length at the start, so the loop writes by index.
std::string to_hex(std::span<const std::byte> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = std::to_integer<unsigned>(bytes[i]);
        text[2 * i] = digits[byte >> 4];
        text[2 * i + 1] = digits[byte & 15];
    }
    return text;
}

std::string to_base64(std::span<const std::byte> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Every started group of three bytes takes four characters, so 4 bytes need (4 + 2) / 3 * 4 =
    // 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
    // bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned group = std::to_integer<unsigned>(bytes[i]) << 16 |
                               std::to_integer<unsigned>(bytes[i + 1]) << 8 | std::to_integer<unsigned>(bytes[i + 2]);
        // Cuts 24 bits into four indexes of 6 bits, highest first: "Man" is 0x4d616e, giving 19,
        // 22, 5 and 46, which is "TWFu".
        for (int shift : {18, 12, 6, 0}) text += alphabet[(group >> shift) & 63];
    }
    // One byte left gives two characters and "==", two bytes give three and "=". A lone "M"
    // becomes "TQ==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned group = std::to_integer<unsigned>(bytes[i]) << 16;
        if (rest == 2) group |= std::to_integer<unsigned>(bytes[i + 1]) << 8;
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

json encode_window(std::span<const std::byte> bytes, const json& arguments) {
    // A value that is not a string counts as "auto", and a word none of the branches below knows
    // ends up as hex.
    const json* chosen = argument(arguments, "encoding");
    // Text by default, as an agent reads it; hex only for bytes that are not valid UTF-8.
    const std::string encoding = chosen != nullptr && chosen->is_string() ? chosen->get<std::string>() : "auto";
    if (encoding == "utf8" || encoding == "auto") {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Bytes are valid exactly when valid_utf8 leaves them unchanged. A window that cuts a
        // multi-byte character at its edge fails this test, so "auto" may give hex for a part of a
        // plain text.
        if (valid_utf8(text) == text) return json{{"data", std::string(text)}, {"encoding", "utf8"}};
        if (encoding == "utf8")
            throw ToolError("invalid_utf8", "window is not valid UTF-8; use hex or auto", "read_binary");
    }
    if (encoding == "base64") return json{{"data", to_base64(bytes)}, {"encoding", "base64"}};
    return json{{"data", to_hex(bytes)}, {"encoding", "hex"}};
}

namespace handlers {

json read(const Call& call) {
    const infra::NodeRef found = resolve_checked(call.arguments, call.context, infra::AccessOp::read, call.in_control);
    infra::Node& node = *found.node;
    // Outside control a wire is refused before anything is read from it.
    if (!call.in_control && node.is_wire()) throw std::runtime_error("observer cannot read a wire provider");
    if (node.kind() != infra::NodeKind::value && node.kind() != infra::NodeKind::region)
        throw std::runtime_error("use zaq_list for directories; stream access requires a cursor");
    // Branches off before offset and limit are parsed, since a screenshot refuses both.
    if (is_screenshot(node)) return screenshot(call, node);

    check_preconditions(node, call.arguments);
    // Taken before and after the read. Comparing the two shows whether the node changed while its
    // bytes were being copied.
    const auto before = node.revision();
    const std::uint64_t offset = offset_argument(call.arguments);
    const std::uint64_t limit = optional_count(call.arguments, "limit", 4096, 65536);
    if (limit == 0) invalid_params("limit must be positive");

    std::vector<std::byte> window(limit);
    const std::size_t count = infra::must(node.read_into(window, offset));
    // Without this check the resize below would lengthen the window with zero bytes and present
    // them as data.
    if (count > limit) throw std::runtime_error("provider returned more bytes than requested");
    window.resize(count);
    const auto after = node.revision();
    // Only a caller who named a revision loses the window. The others still get the bytes, with
    // readRevision null to say that they belong to no single revision.
    if (argument(call.arguments, "expectedRevision") != nullptr && !same_revision(before, after))
        throw ToolError("revision_changed", "node changed during the read; discard this window", "open_snapshot");

    json result = encode_window(window, call.arguments);
    // Compares against the room left, because offset + count could itself wrap. With room for 9
    // more bytes, a count of 10 is refused, and nextOffset below can be added up without overflow.
    if (count > std::numeric_limits<std::uint64_t>::max() - offset)
        throw ToolError("offset_overflow", "provider window overflows offset", "read_valid_window");
    result["offset"] = offset_json(offset, call.arguments);
    result["bytes"] = count;
    result["nextOffset"] = offset_json(offset + count, call.arguments);
    result["node"] = detail_filter(describe_node(node, call.context), call.arguments);
    result["snapshot"] = false;
    result["readRevision"] = before && same_revision(before, after) ? json(std::to_string(*before)) : json(nullptr);
    return result;
}

// Runs zaq_read once per path and trims each answer to what a reader needs. A bad list of paths
// fails the whole call, while an error in reading one path takes only that path's place.
json read_many(const Call& call) {
    const json* paths = argument(call.arguments, "paths");
    if (paths == nullptr || !paths->is_array() || paths->empty() || paths->size() > 32)
        invalid_params("paths must contain 1..32 addresses");
    // All paths are checked before the first is read, so a malformed call does no partial work.
    for (const json& path : *paths)
        if (!path.is_string()) invalid_params("every path must be a string");

    // The items answer the paths in their order, as a client asked them, and name none again.
    json items = json::array();
    for (const json& path : *paths) {
        json item_arguments{{"path", path}};
        if (const json* limit = argument(call.arguments, "limit")) item_arguments["limit"] = *limit;
        const json* encoding = argument(call.arguments, "encoding");
        item_arguments["encoding"] = encoding != nullptr ? *encoding : json("auto");
        const json* detail = argument(call.arguments, "detail");
        item_arguments["detail"] = detail != nullptr ? *detail : json("none");
        try {
            const std::uint64_t limit = optional_count(call.arguments, "limit", 2048, 2048);
            item_arguments["limit"] = limit;
            // Resolved here for the screenshot test and the size below; zaq_read is given the path
            // and resolves it again for itself.
            const infra::NodeRef found = resolve_checked(item_arguments, call.context, infra::AccessOp::read,
                                                         call.in_control);
            if (is_screenshot(*found.node))
                throw ToolError("use_single_read", "read a screenshot separately", "read_image");
            // The value and how it is written; the window's bookkeeping belongs to zaq_read.
            json read = call.tools.tool("zaq_read", item_arguments, call.lock);
            json value{{"data", std::move(read.at("data"))}};
            // Left out for text, so a value without "encoding" is UTF-8.
            if (read.at("encoding") != "utf8") value["encoding"] = std::move(read.at("encoding"));
            // A node of 5000 bytes read with a limit of 2048 is marked truncated. A node that
            // cannot tell its size gets no mark.
            if (auto size = found.node->size(); size && *size > read.at("bytes").get<std::uint64_t>())
                value["truncated"] = true;
            if (!read.at("node").empty()) value["node"] = std::move(read.at("node"));
            // A whole text value is its text alone: a block of them costs little more than the values.
            items.push_back(value.size() == 1 ? std::move(value.at("data")) : std::move(value));
        } catch (const ToolError& e) {
            // The error is pushed as an item, so the items after it keep their places. This
            // handler stands before the general one to keep the tool's own code instead of
            // "read_failed".
            items.push_back({{"error", {{"code", e.code}, {"message", valid_utf8(e.what())}}}});
        } catch (const std::exception& e) {
            items.push_back({{"error", {{"code", "read_failed"}, {"message", valid_utf8(e.what())}}}});
        }
    }
    return json{{"items", std::move(items)}, {"snapshot", false}};
}

}  // namespace handlers
}  // namespace mcp
