/*
 * Keeps a stage's declared inputs in the tree and checks sources against them. declare_ports
 * stores the specs as metadata on a frozen directory, and check_ports turns that metadata back
 * into specs and tests the proposed sources. bind_ports goes through that check, then swaps the
 * stage's src for a frozen directory of links to the checked addresses. validate_ports works the
 * other way, turning what src holds now into proposals for the same check. A caller of bind_ports
 * must first have read the identity of the current src.
 */
#include "infra/exec/ports.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <vector>

#include "infra/exec/access.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/snapshot.hpp"
#include "infra/tree/value.hpp"

namespace infra {

namespace {

// declare_ports writes these keys and read_ports looks them up again, so a key changed here no
// longer matches declarations already hung in a tree.
constexpr std::string_view key_operation = "port.operation";
constexpr std::string_view key_kinds = "port.kinds";
constexpr std::string_view key_required = "port.required";
constexpr std::string_view key_contract = "port.contract";

// An input checked at binding time; reading it gives the address it was checked at.
class BoundLink final : public Node {
public:
    explicit BoundLink(path target) : target(std::move(target)) {}
    NodeKind kind() const override { return NodeKind::link; }
    Result<std::string> read() override { return target.str(); }

    // validate_ports takes this field directly, so the address bound earlier is checked again
    // without being parsed back from text.
    const path target;
};

// Kind names as ports spell them; links are "symlink" here.
std::string_view port_kind_name(NodeKind kind) {
    switch (kind) {
    case NodeKind::none: return "none";
    case NodeKind::directory: return "directory";
    case NodeKind::value: return "value";
    case NodeKind::stream: return "stream";
    case NodeKind::link: return "symlink";
    case NodeKind::region: return "region";
    }
    return "unknown";
}

// An operation without a word cannot be stored, which is how declare_ports comes to refuse it.
// operation_of is the inverse, and a new word has to be added to both.
std::optional<std::string_view> operation_word(AccessOp op) {
    switch (op) {
    case AccessOp::read: return "read";
    case AccessOp::exec: return "exec";
    case AccessOp::list: return "list";
    default: return std::nullopt;
    }
}

std::optional<AccessOp> operation_of(std::string_view word) {
    if (word == "read") return AccessOp::read;
    if (word == "exec") return AccessOp::exec;
    if (word == "list") return AccessOp::list;
    return std::nullopt;
}

// An absent key and an empty value give the same answer, and for kinds and contract both mean no
// restriction.
std::string extra_or_empty(const Meta& meta, std::string_view key) {
    auto it = meta.extra.find(std::string(key));
    return it == meta.extra.end() ? std::string() : it->second;
}

Result<std::vector<PortSpec>> read_ports(Node& directory) {
    std::vector<PortSpec> ports;
    for (const auto& entry : list_or_empty(directory)) {
        if (!entry.node) continue;
        const Meta meta = node_info(*entry.node);
        auto word = meta.extra.find(std::string(key_operation));
        std::optional<AccessOp> op;
        if (word != meta.extra.end()) op = operation_of(word->second);
        // An entry without the key ends here too, so one foreign entry fails the whole read
        // instead of being skipped.
        if (!op) return fail("{}: port.operation must be read, exec or list", entry.name);
        PortSpec spec;
        spec.name = entry.name;
        spec.operation = *op;
        spec.kinds = extra_or_empty(meta, key_kinds);
        // Just the exact text "0" makes a port optional; a missing key or other text leaves it
        // required.
        spec.required = extra_or_empty(meta, key_required) != "0";
        spec.contract = extra_or_empty(meta, key_contract);
        ports.push_back(std::move(spec));
    }
    return ports;
}

bool kind_accepted(const std::string& kinds, NodeKind kind) {
    if (kinds.empty()) return true;
    // The padding makes whole words match: "value stream" becomes " value stream ", where " stream
    // " is found, while a list holding "values" does not match " value ".
    const std::string padded = " " + kinds + " ";
    return padded.find(fmt::format(" {} ", port_kind_name(kind))) != std::string::npos;
}

Result<void> check_one(ExecContext& context, const PortSpec& port, const Node& node) {
    if (!kind_accepted(port.kinds, node.kind()))
        return fail("{}: expected {}, got {}", port.name, port.kinds, port_kind_name(node.kind()));
    if (port.operation == AccessOp::exec && !node.executable())
        return fail("{}: connect an executable verb", port.name);
    // Access is asked for the operation the port declares, so a source that can be read may still
    // be refused for an exec port.
    if (auto allowed = check_access(context, node, port.operation); !allowed)
        return fail("{}: {}", port.name, allowed.error());
    if (!port.contract.empty() && extra_or_empty(node.meta(), "data.contract") != port.contract)
        return fail("{}: expected data contract {}", port.name, port.contract);
    return {};
}

// A repeated declaration is accepted only when it says exactly what the first said.
Result<void> same_declaration(Node& made, Node& existing) {
    // Equal sizes, with every new name found in the existing directory, make the two name sets
    // equal, so one direction of lookup is enough.
    const auto new_ports = list_or_empty(made);
    if (new_ports.size() != list_or_empty(existing).size())
        return fail("this kind already declares a different port set");
    for (const auto& entry : new_ports) {
        auto old = existing.lookup(entry.name);
        if (!old || !*old || node_info(**old).extra != node_info(*entry.node).extra)
            return fail("this kind already declares different port requirements");
    }
    return {};
}

}  // namespace

Result<void> declare_ports(const path& definition, std::span<const PortSpec> ports, Owner* owner) {
    // The directory is filled and frozen before it is hung, so a bad port in the list leaves the
    // tree unchanged.
    auto directory = std::make_shared<MemDir>();
    for (const auto& port : ports) {
        auto word = operation_word(port.operation);
        if (!word) return fail("port operation must be read, exec or list");
        if (port.name.empty() || port.name.find('/') != std::string::npos || port.name == "." || port.name == "..")
            return fail("a port name must be one namespace segment");
        auto value = std::make_shared<MemValue>();
        Meta meta;
        meta.extra.emplace(key_kinds, port.kinds);
        meta.extra.emplace(key_operation, *word);
        meta.extra.emplace(key_required, port.required ? "1" : "0");
        meta.extra.emplace(key_contract, port.contract);
        value->set_meta(std::move(meta));
        INFRA_TRY(directory->insert(port.name, std::move(value)));
    }
    auto frozen = INFRA_TRY(freeze(directory));

    const path address = definition / "ports";
    auto hung = unchecked::insert(address, frozen, owner);
    if (hung) return {};
    // The insert failed. If a node already stands at the address, the comparison decides the
    // outcome; otherwise the insert's own error is returned.
    auto existing = resolve(address);
    if (!existing) return hung;
    return same_declaration(*frozen, *existing->node);
}

Result<PortBindings> check_ports(ExecContext& context, const path& stage, const PortBindings& proposed) {
    auto directory = resolve(stage / "definition" / "ports");
    if (!directory) return fail("this stage must declare definition/ports before binding inputs");
    auto ports = INFRA_TRY(read_ports(*directory->node));
    directory.value().reset();

    // The loop below walks the declared ports, so without this pass a misspelt input name would be
    // silently ignored.
    for (const auto& [name, address] : proposed) {
        bool declared = false;
        for (const auto& port : ports) declared = declared || port.name == name;
        if (!declared) return fail("{}: this stage declares no such input port", name);
    }

    PortBindings checked;
    for (const auto& port : ports) {
        auto it = proposed.find(port.name);
        if (it == proposed.end()) {
            if (port.required) return fail("{}: connect this required input before activating the stage", port.name);
            // An optional port left unconnected is absent from the result, which can therefore
            // hold fewer entries than were declared.
            continue;
        }
        auto found = resolve(it->second);
        if (!found) return fail("{}: {}", port.name, found.error());
        INFRA_TRY(check_one(context, port, *found->node));
        checked.emplace(port.name, bind(it->second, *found));
    }
    return checked;
}

Result<PortBindings> validate_ports(ExecContext& context, const path& stage) {
    auto src = INFRA_TRY(resolve(stage / "src"));
    const path bound_src = bind(stage / "src", src);
    PortBindings proposed;
    for (const auto& entry : list_or_empty(*src.node)) {
        // A link made by bind_ports stands for its stored target; whatever else lies in src is
        // proposed under its own address there.
        if (auto link = std::dynamic_pointer_cast<BoundLink>(entry.node))
            proposed.emplace(entry.name, link->target);
        else
            proposed.emplace(entry.name, bound_src / entry.name);
    }
    src.reset();
    return check_ports(context, stage, proposed);
}

Result<std::uint64_t> bind_ports(ExecContext& context, const path& stage, const PortBindings& bindings,
                                 std::uint64_t expected_src_id) {
    auto checked = INFRA_TRY(check_ports(context, stage, bindings));

    auto src = INFRA_TRY(resolve(stage / "src"));
    // Refuses early when src was replaced since the caller read it. The same id goes to the
    // replace below, which covers a change made after this point.
    if (src.node->id() != expected_src_id) return fail("the stage input set changed; read it before binding again");
    auto stage_node = INFRA_TRY(resolve(stage));
    // The replace below is unchecked, so both rights it amounts to are asked for here: creating in
    // the stage and removing the old src.
    INFRA_TRY(check_access(context, *stage_node.node, AccessOp::create));
    INFRA_TRY(check_access(context, *src.node, AccessOp::remove));
    src.reset();

    std::vector<ChildEntry> links;
    for (const auto& [name, address] : checked) {
        auto source = resolve(address);
        if (!source) return fail("{}: {}", name, source.error());
        auto link = std::make_shared<BoundLink>(address);
        Meta meta;
        meta.readonly = true;
        meta.extra.emplace("link.target-id", std::to_string(source->node->id()));
        link->set_meta(std::move(meta));
        links.push_back({name, std::move(link)});
    }
    auto directory = detail::make_frozen_dir(std::move(links));
    // Taken now because the directory is moved into the replace; the caller can pass this id as
    // the expected one next time.
    const std::uint64_t made_id = directory->id();

    // Going through the bound stage address ties the replace to the stage node whose access was
    // just checked.
    const path src_address = bind(stage, stage_node) / "src";
    stage_node.reset();
    INFRA_TRY(unchecked::replace(src_address, expected_src_id, std::move(directory), nullptr));
    return made_id;
}

}  // namespace infra
