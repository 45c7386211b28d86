// /dev/bin/mkstruct: a registered record type hung as a block of fields, with the way
// its edits leave it and the instrument commands that fetch and store it.
#include <chrono>

#include <fmt/format.h>

#include "infra/exec/checked.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/root.hpp"
#include "plugins/devices/cpp/dev/device.hpp"
#include "plugins/devices/cpp/dev/layer.hpp"
#include "plugins/devices/cpp/dev/struct_node.hpp"
#include "plugins/devices/cpp/schema/registry.hpp"

namespace dev {

const std::string_view mkstruct_help =
    "/dev/bin/mkstruct <at> <descriptor> [commits] [--device | --queued]\n"
    "\n"
    "A device's block as a DIRECTORY OF FIELDS: every field arrives with the caption, unit, range and\n"
    "enum labels its YAML gave it, and a write is checked against that range.\n"
    "\n"
    "    /dev/bin/mkstruct /dev/current/status k38/status\n"
    "    /dev/bin/mkstruct /dev/current/params k38/params /dev/current/params.edits\n"
    "\n"
    "    write(at/raw, bytes)  loads the block, the fields follow; one whole-block write is one READING\n"
    "    read(at/raw)          the packed block back\n"
    "    --queued              prefixes queued records with a ticket; block.send_edits does the SET/GET\n"
    "                          confirmation. Pending fields retain the last requested block.\n"
    "    [commits]             a stream: a write to any field puts the WHOLE updated block there, for\n"
    "                          the profile to frame and send. WITHOUT IT THE BLOCK IS READ-ONLY, which\n"
    "                          is what a `status` wants\n"
    "    --device              THE OTHER SIDE OF THE WIRE: a SIMULATOR's block — `status` fields are\n"
    "                          writable and there is nobody to commit to; mutually exclusive with\n"
    "                          [commits], so that a simulator stops packing status bytes by hand\n"
    "\n"
    "/dev/bin/publish does not call this, a PROFILE does. `ls /protocols/registered/*/lib` shows the\n"
    "descriptors a build has, and a name that is not there is refused with the list.\n";

namespace {

// The edits worker's send and readback, each within its 2 s exchange wait, and a second
// to spare.
constexpr std::chrono::milliseconds instrument_answer_wait{5000};

int refused(const infra::Out& out, std::string_view text) {
    out.error(text);
    return 1;
}

}  // namespace

infra::Result<int> mkstruct(infra::ExecContext& context, const std::vector<std::string>& words) {
    const infra::Out& out = *context.out;
    auto args = infra::parse_args(words, {"--device", "--queued"});
    if (!args) return refused(out, args.error());
    const auto& plain = args->words;
    if (plain.size() < 2) {
        out.error("usage: /dev/bin/mkstruct <at> <descriptor> [commits] [--device | --queued]");
        out.line("`<at>` is where the block goes, usually /dev/live/<gid>/<protocol>/<block>");
        out.line("`[commits]` is a stream a committed block is written to, for the script to send");
        out.line("`--device` is the SIMULATOR's side: status fields are writable, no commit");
        out.line("`--queued` adds edit tickets; block.send_edits confirms each SET with a fresh GET");
        return 1;
    }
    const infra::path cwd(*context.cwd);
    const infra::path at = infra::resolve_against(infra::path(plain[0]), cwd);
    auto entry = schema::find_descriptor(plain[1]);
    if (!entry || !entry->table) {
        out.error(fmt::format("{}: no such descriptor", infra::printable(plain[1])));
        const auto names = schema::descriptor_names();
        if (names.empty()) out.line("this build has no device protocols compiled in — see TAVRIN_DEVICE_PROTOCOLS");
        for (const auto& name : names) out.line(name);
        return 1;
    }
    if (infra::exists(at)) return refused(out, fmt::format("{}: already there", infra::printable(at.str())));
    const bool device_side = args->find("--device") != nullptr;
    const bool queued = args->find("--queued") != nullptr;
    if (device_side && plain.size() >= 3)
        return refused(out, "--device and a commits stream are the two sides of one wire — pick one");
    if (queued && (device_side || plain.size() != 3 || entry->get == 0 || entry->set == 0))
        return refused(out, "--queued needs a commits stream and a descriptor with get/set commands");
    // insert skips a directory's refusals, so the session's right to create there is asked first.
    if (auto parent = infra::checked::parent_for_create(context, at); !parent) return refused(out, parent.error());

    std::shared_ptr<StructNode> block;
    if (device_side) {
        block = StructNode::construct_device_side(*entry->table);
    } else if (plain.size() == 2) {
        block = StructNode::construct_plain(*entry->table);
    } else {
        const infra::path commits = infra::resolve_against(infra::path(plain[2]), cwd);
        if (!infra::exists(commits))
            return refused(out, fmt::format("{}: no such node to commit into", infra::printable(commits.str())));
        // Unchecked: every later edit writes there as the system, so the maker must be one who may.
        if (auto writable = infra::checked::resolve(context, commits, infra::AccessOp::write); !writable)
            return refused(out, writable.error());
        CommitFunction commit = [commits = infra::path(commits.str())](std::span<const std::byte> bytes) {
            return infra::unchecked::write(commits,
                                           std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        };
        block = queued ? std::make_shared<StructNode>(*entry->table, std::move(commit), StructNode::QueuedCommit{})
                       : std::make_shared<StructNode>(*entry->table, std::move(commit));
    }

    if (entry->get != 0 || entry->set != 0 || entry->sends != 0) {
        infra::Meta meta = infra::node_info(*block);
        const std::pair<const char*, std::uint32_t> numbers[] = {
            {"dev.get", entry->get}, {"dev.set", entry->set}, {"dev.sends", entry->sends}};
        for (const auto& [key, number] : numbers)
            if (number != 0) meta.extra[key] = std::to_string(number);
        meta.extra["dev.block"] = plain[1];
        block->set_meta(std::move(meta));
    }
    // A block in a device's folder holds what its instrument sends, and a write of one of
    // its fields ends with the instrument's answer.
    if (!device_side && at.str().starts_with(std::string(kLive) + "/")) {
        const auto segments = at.segments();
        const auto live_depth = infra::path(kLive).segments().size();
        infra::path device(kLive);
        if (segments.size() > live_depth) device /= segments[live_depth];
        block->serve_instrument(device, instrument_answer_wait);
    }
    // Unchecked: the session's right to create there was asked above.
    if (auto hung = infra::unchecked::insert(at, block, nullptr); !hung) return refused(out, hung.error());
    return context.answer(at);
}

}  // namespace dev
