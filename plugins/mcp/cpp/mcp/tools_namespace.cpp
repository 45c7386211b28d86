// zaq_list and zaq_describe, and the node description the read tools share.

#include <array>
#include <stdexcept>
#include <utility>

#include "infra/exec/checked.hpp"
#include "infra/tree/node.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "plugins/mcp/cpp/mcp/tool_call.hpp"
#include "plugins/mcp/cpp/mcp/tool_handlers.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp {

namespace {

// Kinds without a case of their own come out as "none". The listing compares against the word
// "value", so that word cannot be changed here alone.
const char* kind_word(infra::NodeKind kind) {
    switch (kind) {
    case infra::NodeKind::directory: return "directory";
    case infra::NodeKind::value: return "value";
    case infra::NodeKind::stream: return "stream";
    case infra::NodeKind::link: return "symlink";
    case infra::NodeKind::region: return "region";
    default: return "none";
    }
}

// Sent as decimal text because many JSON readers keep numbers as doubles: 9007199254740993 would
// arrive as 9007199254740992. Null means the number is unknown, which differs from "0".
json decimal_or_null(const std::optional<std::uint64_t>& number) {
    return number ? json(std::to_string(*number)) : json(nullptr);
}

std::string extra_text(const infra::Meta& meta, const std::string& key) {
    auto found = meta.extra.find(key);
    // A missing key and an empty value look the same to the caller.
    return found == meta.extra.end() ? std::string() : found->second;
}

json verb_contract(const infra::Node& node, const infra::Meta& meta) {
    auto usage = meta.extra.find("verb.usage");
    json verb{{"usage", valid_utf8(usage != meta.extra.end() ? usage->second : meta.caption)},
              {"body", node.exec_kind() == infra::ExecKind::script ? "script" : "native"},
              {"result", {{"status", "integer or null"}, {"address", "namespace address or null"}, {"error", "text"}}}};
    json invalid = json::array();
    for (const char* name : {"arguments", "defaults", "effects", "cancellable", "schema"}) {
        // Set to null first, so all five keys are present whether or not the node carries them.
        verb[name] = nullptr;
        auto found = meta.extra.find(std::string("verb.") + name);
        if (found == meta.extra.end()) continue;
        // The false turns parse exceptions off, so bad text gives a discarded value. A
        // "verb.defaults" of "{bad" leaves defaults null and adds "defaults" to invalidMetadata,
        // and the rest of the description is unharmed.
        json parsed = json::parse(found->second, nullptr, false);
        if (parsed.is_discarded())
            invalid.push_back(name);
        else
            verb[name] = std::move(parsed);
    }
    if (!invalid.empty()) verb["invalidMetadata"] = std::move(invalid);
    return verb;
}

// A child value's text without its line end; empty when the session may not read it.
std::string child_text(const infra::Node& dir, std::string_view name, const infra::ExecContext& context) {
    // A lookup: the description changes nothing, the tree's lookup is merely not const.
    std::shared_ptr<infra::Node> child = const_cast<infra::Node&>(dir).child(name);
    // Kind and permission are settled before the read. A failed read gives empty text too, so
    // callers cannot tell the reasons apart.
    if (!child || child->kind() != infra::NodeKind::value ||
        !infra::checked::allow(context, *child, infra::AccessOp::read))
        return {};
    std::string text = child->read().value_or(std::string());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A device names the guide of its profile: <device>/protocol and <device>/profile lead to
// /protocols/registered/<protocol>/profiles/<profile>/guide, the address of the page.
std::string profile_guide(const infra::Node& node, const infra::ExecContext& context) {
    if (node.kind() != infra::NodeKind::directory) return {};
    const std::string profile = child_text(node, "profile", context);
    const std::string protocol = child_text(node, "protocol", context);
    // Both texts become single path segments, and a slash inside one would lead to a different
    // address. With protocol "p" and profile "x" the page address is the text of `guide` under
    // /protocols/registered/p/profiles/x.
    if (profile.empty() || protocol.empty() || profile.find('/') != std::string::npos ||
        protocol.find('/') != std::string::npos)
        return {};
    auto found = infra::checked::resolve(
        context, infra::path("/protocols/registered") / protocol / "profiles" / profile, infra::AccessOp::read);
    if (!found) return {};
    return child_text(*found->node, "guide", context);
}

}  // namespace

json describe_node(const infra::Node& node, const infra::ExecContext& context) {
    const infra::Meta meta = infra::node_info(node);
    json extra = json::object();
    // Text from the tree may hold any bytes, and the JSON library's dump throws by default on
    // invalid UTF-8, so keys and values are cleaned before they go in.
    for (const auto& [key, value] : meta.extra) extra[valid_utf8(key)] = valid_utf8(value);
    json locks = json::array();
    for (const std::string& lock : meta.locks) locks.push_back(valid_utf8(lock));

    json description{{"kind", kind_word(node.kind())},
                     {"exec", node.executable()},
                     {"wire", node.is_wire()},
                     {"id", std::to_string(meta.id)},
                     {"metadataRevision", std::to_string(meta.metadata_revision)},
                     {"caption", valid_utf8(meta.caption)},
                     {"hint", valid_utf8(meta.hint)},
                     {"section", valid_utf8(meta.section)},
                     {"unit", valid_utf8(meta.unit)},
                     {"format", valid_utf8(meta.format)},
                     {"readonly", meta.readonly},
                     {"locks", std::move(locks)},
                     {"extra", std::move(extra)},
                     {"revision", decimal_or_null(meta.revision)},
                     {"size", decimal_or_null(node.size())}};

    std::string document = extra_text(meta, "agent.document");
    // An address set on the node itself wins, and the profile lookup, with its extra reads, runs
    // only without one. If both are empty, the documentation key is left out.
    if (document.empty()) document = profile_guide(node, context);
    if (!document.empty()) {
        const std::string text = valid_utf8(document);
        description["documentation"] = {{"path", text}, {"uri", "zaq://document" + text}};
    }

    static constexpr std::array<std::pair<infra::AccessOp, const char*>, 7> operations{{
        {infra::AccessOp::show, "show"},
        {infra::AccessOp::read, "read"},
        {infra::AccessOp::list, "list"},
        {infra::AccessOp::write, "write"},
        {infra::AccessOp::exec, "execute"},
        {infra::AccessOp::create, "create"},
        {infra::AccessOp::remove, "remove"},
    }};
    // Tells what this context may do at this moment, in the order of the table. It grants nothing:
    // resolve_checked asks again when a tool is called.
    json allowed = json::array();
    for (const auto& [op, word] : operations)
        if (infra::checked::allow(context, node, op)) allowed.push_back(word);
    description["allowedOperations"] = std::move(allowed);

    if (node.executable()) description["verb"] = verb_contract(node, meta);
    return description;
}

json detail_filter(json description, const json& arguments, Detail fallback) {
    const json* detail = nullptr;
    if (arguments.is_object())
        if (auto found = arguments.find("detail"); found != arguments.end()) detail = &*found;
    // The fallback applies only when the key is absent. A detail that is neither "full" nor "none"
    // ends up as compact.
    const Detail chosen = detail == nullptr   ? fallback
                          : *detail == "full" ? Detail::full
                          : *detail == "none" ? Detail::none
                                              : Detail::compact;
    if (chosen == Detail::full) return description;
    if (chosen == Detail::none) return json::object();
    json compact = json::object();
    // Values are moved out of the description, which is this function's own copy. A key the
    // description lacks, such as documentation, is skipped rather than set to null.
    for (const char* key : {"id", "kind", "revision", "metadataRevision", "size", "exec", "caption", "documentation"})
        if (auto found = description.find(key); found != description.end()) compact[key] = std::move(*found);
    return compact;
}

namespace handlers {

json describe(const Call& call) {
    // Needs no more than the show permission, so a node can be described whose value the session
    // may not read. In control the address may lead through a wire provider.
    const infra::NodeRef found = resolve_checked(call.arguments, call.context, infra::AccessOp::show, call.in_control);
    return detail_filter(describe_node(*found.node, call.context), call.arguments);
}

json list(const Call& call) {
    const infra::NodeRef found = resolve_checked(call.arguments, call.context, infra::AccessOp::list, call.in_control);
    // Passive resolution lets an observer reach the wire node itself so that it can be described;
    // listing it has to be refused here separately.
    if (!call.in_control && found.node->is_wire()) throw std::runtime_error("observer cannot list a wire provider");
    const std::uint64_t offset = optional_count(call.arguments, "offset", 0, 1000000);
    const std::uint64_t limit = optional_count(call.arguments, "limit", 64, 256);
    if (limit == 0) invalid_params("limit must be positive");

    const auto children = infra::must(found.node->list());

    json entries = json::array();
    std::uint64_t visible = 0;
    bool more = false;
    for (const infra::ChildEntry& child : children) {
        // Hidden children are dropped before anything is counted, so offsets run over visible
        // entries and gaps do not give the hidden ones away.
        if (!child.node || !infra::checked::allow(call.context, *child.node, infra::AccessOp::show)) continue;
        if (visible++ < offset) continue;
        // The page is found full only when one more visible child turns up, so nextOffset is never
        // set for an empty page. With five visible children, offset 2 and limit 2, the third and
        // fourth are returned and the fifth sets nextOffset to 4.
        if (entries.size() == limit) {
            more = true;
            break;
        }
        // Names, kinds and captions unless more is asked: a page of names is what a listing is
        // read for, and a caption tells a device from its number. A value, the kind most
        // entries are, goes without its kind.
        json entry{{"name", valid_utf8(child.name)}};
        if (const char* kind = kind_word(child.node->kind()); std::string_view(kind) != "value") entry["kind"] = kind;
        // The full description is built for each entry even when no detail is asked, because the
        // caption is taken from it. It has to be copied out before the description is moved into
        // the filter.
        json described = describe_node(*child.node, call.context);
        if (const std::string& caption = described.at("caption").get_ref<const std::string&>(); !caption.empty())
            entry["caption"] = caption;
        // With the fallback of none, an entry has no `node` key unless the call asks for detail.
        json node = detail_filter(std::move(described), call.arguments, Detail::none);
        if (!node.empty()) entry["node"] = std::move(node);
        entries.push_back(std::move(entry));
    }
    // The children are listed afresh for each page, which `snapshot` false tells the reader: if
    // they change between two calls, an offset can skip or repeat an entry.
    return json{{"directoryId", std::to_string(found.node->id())},
                {"entries", std::move(entries)},
                {"nextOffset", more ? json(offset + limit) : json(nullptr)},
                {"snapshot", false}};
}

}  // namespace handlers
}  // namespace mcp
