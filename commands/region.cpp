// mkregion, mkregions, seal and mv: byte regions from the command line.

#include <fmt/format.h>

#include "commands/common.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/host/region_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/printable.hpp"
#include "infra/tree/root.hpp"

namespace {

using infra::fail;

// Makes byte regions, read-only views and rings of them, settles them, and moves their bytes into
// a host file. The creating verbs parse their words, then pass the address through
// creation_target, so what they make lands in the very parent whose permission was checked. seal
// and mv start from an existing node instead: they check write access, cast it to RegionNode and
// act on the region it holds. A torn region brings a warning from both, yet the verb still returns
// 0.
std::string not_a_size(std::string_view word) {
    return fmt::format("{} is not a size — say 6G, 64M, 1024, or auto", infra::in_quotes(word));
}

// Folds two flags into one choice. Neither flag gives automatic, which leaves the decision to
// whoever makes the region; both together are refused, so neither silently wins.
infra::Result<infra::RegionBacking> backing_of(const infra::Args& args) {
    const bool file = args.find("--file") != nullptr;
    const bool memory = args.find("--memory") != nullptr;
    if (file && memory) return fail("--file and --memory are the two answers to one question");
    if (file) return infra::RegionBacking::file;
    if (memory) return infra::RegionBacking::memory;
    return infra::RegionBacking::automatic;
}

// The address inside the very parent that was checked for creation.
infra::Result<infra::path> creation_target(infra::ExecContext& context, std::string_view operand) {
    return infra::checked::creation_address(context, infra::path(commands::absolute(context, operand)));
}

// Pins the source first and inserts the new node last, so a failure on the way leaves the tree as
// it was. The source node is handed to view_from_pin along with the view, which ties the source's
// lifetime to the view.
infra::Result<int> make_view(infra::ExecContext& context, const infra::Args& args) {
    // Relies on the caller having found --view already, since find returns null for an absent
    // option and the result is dereferenced here.
    const std::string source_at = commands::absolute(context, *args.find("--view"));
    auto found = INFRA_TRY(infra::checked::resolve(context, infra::path(source_at), infra::AccessOp::read));
    // The cast gives null for a node that is not a region, which is refused on the next line.
    auto* source = dynamic_cast<infra::RegionNode*>(found.node.get());
    if (source == nullptr) return fail("--view needs a complete region");
    // One snapshot supplies both the id and the generation, so the view is requested for exactly
    // the region seen here and not for whatever may have replaced it since.
    const infra::RegionStatus status = source->region()->status();
    auto view = INFRA_TRY(source->region()->view({status.region_id, status.generation}, 0));
    auto region = INFRA_TRY(infra::view_from_pin(std::move(view), found.node));
    auto target = INFRA_TRY(creation_target(context, args.words[0]));
    auto node = std::make_shared<infra::RegionNode>(std::move(region));
    // Set before the insert, so the view is not reachable under its address with any access but
    // the source's.
    node->set_access(source->access());
    // Unchecked: hung in the directory creation_target checked, through the address bound to it.
    INFRA_TRY(infra::unchecked::insert(target, node, nullptr));
    return 0;
}

// Has two forms. With --view the work goes to make_view, which needs no size; otherwise size,
// backing and address are all settled before make_region runs, so a bad word leaves nothing
// behind.
infra::Result<int> mkregion(infra::ExecContext& context, const std::vector<std::string>& words) {
    auto args = INFRA_TRY(infra::parse_args(words, {"--file", "--memory", "--view="}));
    if (args.find("--view")) {
        // A view takes its size and bytes from the source, so a size operand or a backing flag
        // would contradict it: `mkregion /a 1M --view /b` has two operands and is refused.
        if (args.words.size() != 1 || args.find("--file") || args.find("--memory"))
            return fail("mkregion <at> --view <complete-region>");
        return make_view(context, args);
    }
    if (args.words.size() < 2) {
        return commands::print_usage(context, "usage: mkregion <at> <bytes|auto> [--file|--memory]",
                                     {"6G, 64M, 1024 — or `auto`, sized once by whoever learns the total",
                                      "--file: a file whatever the size, so `mv` can save it. --memory: never a disk"});
    }
    auto size = infra::parse_byte_size(args.words[1]);
    // Only a word the parser rejects is refused here; `auto` comes through the same parser as the
    // sizes.
    if (!size) return fail(not_a_size(args.words[1]));
    auto backing = INFRA_TRY(backing_of(args));
    auto target = INFRA_TRY(creation_target(context, args.words[0]));
    INFRA_TRY(infra::make_region(target, *size, nullptr, backing));
    // Unchecked: the description of the region this verb has just made.
    const infra::Meta meta = infra::unchecked::stat(target);
    // The entry may be absent, and then the bare address is reported. If it reads "file", the line
    // for /mnt/mem/note is "/mnt/mem/note (file-backed)".
    auto kind = meta.extra.find("io.backing");
    // The backing `auto` chose is told, as the help promises.
    const std::string made = kind == meta.extra.end() ? target.str()
                                                      : fmt::format("{} ({}-backed)", target.str(), kind->second);
    infra::log_info(commands::log_module, made);
    commands::print_line(context, infra::printable(made));
    return 0;
}

// Follows the same course as mkregion with a count added: everything is parsed and the address
// checked before the ring is made.
infra::Result<int> mkregions(infra::ExecContext& context, const std::vector<std::string>& words) {
    auto args = INFRA_TRY(infra::parse_args(words, {"--file", "--memory"}));
    if (args.words.size() < 3) {
        return commands::print_usage(context, "usage: mkregions <at> <count> <bytes|auto> [--file|--memory]",
                                     {"a ring of blocks; whoever writes picks the slot, usually id % count"});
    }
    // The count goes through the byte-size parser, so a word like 64k passes as a count too. Zero
    // is refused because a ring without slots has nowhere to write, and `id % count` would divide
    // by zero.
    auto count = infra::parse_byte_size(args.words[1]);
    if (!count || *count == 0) return fail("{} is not a count", infra::in_quotes(args.words[1]));
    auto size = infra::parse_byte_size(args.words[2]);
    if (!size) return fail(not_a_size(args.words[2]));
    auto backing = INFRA_TRY(backing_of(args));
    auto target = INFRA_TRY(creation_target(context, args.words[0]));
    // A count of 4 with 64M asks for four regions of that size, at <at>/0 to <at>/3; the one size
    // and the one backing apply to the whole ring.
    INFRA_TRY(infra::make_region_ring(target, *count, *size, nullptr, backing));
    const std::string made = fmt::format("{} ({} slot(s))", target.str(), *count);
    infra::log_info(commands::log_module, made);
    commands::print_line(context, infra::printable(made));
    return 0;
}

// Finds the region, settles it and reports the state that came out. The verb does not choose
// between complete and torn; the region decides that from what has arrived.
infra::Result<int> seal(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2) {
        return commands::print_usage(context, "usage: seal <region>",
                                     {"says nothing more is coming: complete when covered, torn when not"});
    }
    const std::string address = commands::absolute(context, words[1]);
    // Looked up unchecked: what is not there is not a region either, and is answered as
    // one below. What is there is checked, and sealed as the very node checked.
    std::shared_ptr<infra::Region> region;
    if (auto found = infra::resolve(infra::path(address))) {
        // Comes before the cast, so a caller without write access is refused whatever kind of node
        // it is.
        INFRA_TRY(infra::checked::allow(context, *found->node, infra::AccessOp::write));
        // Copies the shared pointer out, which keeps the region alive after the lookup result goes
        // out of scope at the end of this block.
        if (auto* node = dynamic_cast<infra::RegionNode*>(found->node.get())) region = node->region();
    }
    if (!region) return fail("{} is not a region", infra::in_quotes(address));
    // The counts in the record are read after this call, so they belong to the settled region;
    // with 900 bytes of 1024 arrived it says "900 of 1024 byte(s)".
    const infra::RegionState state = region->seal();
    infra::log_info(commands::log_module,
                    fmt::format("{}: {} ({} of {} byte(s))", address, infra::region_state_name(state), region->filled(),
                                region->size()));
    // Torn is an outcome and not a failure of the verb: sealing worked, so the user is warned and
    // the result stays 0.
    if (state == infra::RegionState::torn)
        commands::print_warning(context, "what is missing never came — this region is not to be trusted as a whole");
    return 0;
}

// Checks the source, then the destination directory, then any file already there, and only then
// exports. That order matters: export_to is the step that moves the bytes, so a refusal before it
// leaves both the region and the destination untouched.
infra::Result<int> mv(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 3) {
        return commands::print_usage(context, "usage: mv <region> <file>",
                                     {"takes a file-backed region's bytes out of scratch — a rename, not a copy"});
    }
    const std::string region_at = commands::absolute(context, words[1]);
    // Asks for write and not read, because the move changes the region itself and does not merely
    // copy from it.
    auto found = INFRA_TRY(infra::checked::resolve(context, infra::path(region_at), infra::AccessOp::write));
    auto* node = dynamic_cast<infra::RegionNode*>(found.node.get());
    if (node == nullptr) return fail("mv needs a file-backed region; use cp for other nodes");

    const infra::path file(commands::absolute(context, words[2]));
    if (file.is_root()) return fail("mv needs a writable host directory in the namespace, such as /mnt/os");
    auto parent = INFRA_TRY(infra::checked::parent_for_create(context, file));
    // Only a host directory has a path on disk to move the file to. Any other kind of parent gives
    // null and is refused, even if nodes may be created in it.
    auto* dir = dynamic_cast<infra::OsDir*>(parent.node.get());
    if (dir == nullptr || !dir->writable())
        return fail("mv needs a writable host directory in the namespace, such as /mnt/os");
    // Joins the directory's host path with the last name of the address: a directory standing for
    // /home/you and the name run-41.bin give /home/you/run-41.bin.
    const std::filesystem::path host_target = dir->host_path() / std::string(file.name());

    // Keeps two outcomes apart: a lookup that fails ends the verb, while an empty answer means the
    // name is free and the checks below are skipped.
    auto there = INFRA_TRY(infra::try_resolve(file));
    if (there) {
        infra::Node& existing = *there->node;
        // The right to create in the parent says nothing about a file that is already there, so
        // replacing it needs its own write check.
        INFRA_TRY(infra::checked::allow(context, existing, infra::AccessOp::write));
        auto* host_file = dynamic_cast<infra::OsFile*>(&existing);
        // The existing node must be a writable host file and also the very file the export will
        // hit. Without the path comparison, a name leading to some other file could pass the
        // access check there while a different one was replaced.
        if (host_file == nullptr || !host_file->writable() || host_file->host_path() != host_target)
            return fail("mv destination must be a writable file of this host directory");
    }

    const std::shared_ptr<infra::Region>& region = node->region();
    // Anything the region refuses, such as a capture with gaps, comes back as this verb's error,
    // and nothing is logged.
    INFRA_TRY(region->export_to(host_target));
    // Taken after the export, so the state and counts reported below describe the region as the
    // move left it.
    const infra::RegionStatus status = region->status();
    infra::log_info(commands::log_module, fmt::format("{} → {} ({} byte(s), {})", region_at, host_target.string(),
                                                      status.received_prefix, infra::region_state_name(status.state)));
    // The bytes have been moved by now, so a short capture is told as a warning; with 700 of 1000
    // bytes it names both numbers, and the result is still 0.
    if (status.state == infra::RegionState::torn)
        commands::print_warning(context,
                                fmt::format("it stopped early — {} of {} byte(s) arrived, and the file is that long",
                                            status.filled, status.expected));
    return 0;
}

constexpr infra::Verb mv_verb{
    .name = "mv",
    .usage = "<region> <file> — take a region's bytes out, as a rename",
    .run = mv,
    .help =
        "mv <region> <file>\n"
        "\n"
        "Moves a FILE-BACKED region's bytes to where you say. Instant, whatever the size,\n"
        "because a big region already is that file — which is the whole reason a capture\n"
        "over 64 MB is backed by one.\n"
        "\n"
        "    mv /dev/current/capture /mnt/os/home/you/run-41.bin\n"
        "\n"
        "It validates the namespace target and seals only after a successful move. A region still\n"
        "being written would become a file whose holes nobody recorded. A received prefix can move; captures with gaps "
        "are refused.\n"
        "\n"
        "THERE IS NO GENERAL `mv` HERE and this is not the start of one — moving a node\n"
        "would mean moving what owns it, and ownership is a tree of lifetimes rather than\n"
        "a table of names. What moves is a file that happens to be a region's bytes.\n"
        "Everything else is copied with `cp`.\n"
        "\n",
};

constexpr infra::Verb seal_verb{
    .name = "seal",
    .usage = "<region> — nothing more is coming",
    .run = seal,
    .help =
        "seal <region>\n"
        "\n"
        "Settles a region: COMPLETE when every byte of it arrived, TORN when there is a\n"
        "hole. Torn is final and counted — a region with a gap is never announced as\n"
        "whole, because whoever reads it cannot tell a gap from data.\n"
        "\n"
        "`seal` is for settling a region without filing it anywhere; `mv` seals as it saves.\n"
        "\n",
};

constexpr infra::Verb mkregion_verb{
    .name = "mkregion",
    .usage =
        "<at> <bytes|auto> [--file|--memory] | <at> --view <complete-region> — a block of bytes written at "
        "offsets",
    .run = mkregion,
    .help =
        "mkregion <at> <bytes|auto> [--file|--memory]\n"
        "\n"
        "Makes a REGION: one block of bytes, allocated once, written at an OFFSET. It is\n"
        "what a scatter transfer needs and what neither of the other kinds can be — a\n"
        "value is replaced whole, a stream is appended to and forgets its oldest records.\n"
        "\n"
        "    mkregion /mnt/mem/capture 6G      file-backed at this size, so it never has\n"
        "                                      to fit in memory — and it IS that file\n"
        "    mkregion /mnt/mem/capture auto    sized once, by whoever learns the total\n"
        "\n"
        "READ-ONLY VIEW. mkregion <at> --view <complete-region> pins the complete source\n"
        "without copying its bytes. The view retains the source lifetime and permissions.\n"
        "\n"
        "WHAT IT IS BACKED BY. By default the size decides: a file at 64 MB and above,\n"
        "anonymous memory below. That is a rule, not a law — say which when you know:\n"
        "\n"
        "    mkregion /mnt/mem/note 1M --file      small, but a FILE — so `mv` can save\n"
        "                                          it by renaming, instantly\n"
        "    mkregion /mnt/mem/scratch 1G --memory never touches a disk, and then it\n"
        "                                          cannot be `mv`ed — only copied\n"
        "\n"
        "It says which one you got, because `auto` is a rule you did not run in your\n"
        "head; `meta` says the same thing afterwards as `io.backing`.\n"
        "\n"
        "WRITING. Whoever knows where its piece belongs writes at that address; anything\n"
        "that merely pours writes with no address and lands after what is already there,\n"
        "exactly as it would into a stream.\n"
        "\n"
        "READING. `cat` answers for a small one and refuses a large one, as a stream does.\n"
        "A window is how a big one is read — which is what `cp` uses, so copying a 6 GB\n"
        "region to a file works and shows a bar.\n"
        "\n"
        "`meta` says how full it is: io.bytes, io.filled, io.pct, io.state, io.holes and,\n"
        "for a file-backed one, io.path. The state is empty | filling | complete | torn,\n"
        "and a region with a hole is NEVER complete — whoever reads it downstream cannot\n"
        "tell a gap from data.\n"
        "\n",
};

constexpr infra::Verb mkregions_verb{
    .name = "mkregions",
    .usage = "<at> <count> <bytes|auto> [--file|--memory] — a ring of blocks",
    .run = mkregions,
    .help =
        "mkregions <at> <count> <bytes|auto> [--file|--memory]\n"
        "\n"
        "A ring of regions at <at>/0 … <at>/N-1, each the same size. What a CONTINUOUS\n"
        "capture wants: the writer fills one slot while a consumer reads the last, which\n"
        "is the double buffer an acquisition has always needed.\n"
        "\n"
        "This only makes them. Which slot a piece goes in is whoever writes — usually\n"
        "`id % count`, so the geometry is the ring's and the choice is the transfer's.\n"
        "\n"
        "`--file` / `--memory` mean the same as they do for `mkregion`, and apply to\n"
        "every slot — a ring whose slots differed would be a ring you cannot use.\n"
        "\n",
};

// One constant declares all four verbs, in this order. The && stops at the first declare that
// returns false, so the order also decides which verbs are reached.
const bool region_declared = commands::declare(mv_verb) && commands::declare(seal_verb) &&
                             commands::declare(mkregion_verb) && commands::declare(mkregions_verb);

}  // namespace
