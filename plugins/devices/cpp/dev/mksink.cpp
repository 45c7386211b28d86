// The kind sink in /stages and /dev/bin/mksink, which makes one at a chosen address.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

#include "infra/exec/checked.hpp"
#include "infra/exec/log.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "plugins/devices/cpp/dev/csv_sink.hpp"
#include "plugins/devices/cpp/dev/layer.hpp"
#include "plugins/devices/cpp/dev/stream_stage.hpp"

namespace dev {

namespace {

const std::string_view mksink_help =
    "/dev/bin/mksink <at> <file>\n"
    "\n"
    "Makes a STAGE that writes down what arrives: every reading of `<at>/src/0` becomes\n"
    "a row in <file>, with a `time` column in front and one column per field.\n"
    "\n"
    "    /dev/bin/mksink /dev/current/rec/eval /mnt/os/home/me/eval.csv\n"
    "    ln /dev/current/eval /dev/current/rec/eval/src/0\n"
    "\n"
    "A cursor preserves whole records. File I/O runs on the consumer worker;\n"
    "overrun fails the recording instead of silently losing measurements.\n"
    "\n"
    "    <at>/rows           how many so far\n"
    "    <at>/ctrl/on        0 holds the file where it is\n"
    "    <at>/ctrl/limit     stop after this many rows\n"
    "    <at>/ctrl/wide      1 puts array fields in the row (a raw pulse capture)\n"
    "    <at>/ctrl/side      an array that gets its own file per row…\n"
    "    <at>/ctrl/side-verb …written by this verb, which the caller names\n"
    "    <at>/bin/stop       end it\n"
    "\n"
    "The file is an ADDRESS, so `/mnt/os/...` is the host disk. The header goes in only\n"
    "when the file is new: a second recording appends to the same file.\n"
    "\n"
    "What a person types is `/scripts/bin/record`, which is the front over this.\n";

constexpr std::string_view sink_info =
    "writes every reading of `src/0` as a row in a file — and can hand an array to a verb that knows its format, so a "
    "row never exists without its spectrum\n";

// The owner of every stage mksink makes; it goes with the tree its stages live in.
struct SinkOwner {
    std::mutex mutex;
    std::optional<infra::Owner> owner;
};
SinkOwner& sink_owner() {
    static SinkOwner* held = new SinkOwner;
    return *held;
}

infra::Owner& verb_owner() {
    SinkOwner& held = sink_owner();
    std::lock_guard lock(held.mutex);
    if (!held.owner) held.owner.emplace("dev/sink");
    return *held.owner;
}

void release_owner(infra::Tree&) {
    std::optional<infra::Owner> gone;
    {
        SinkOwner& held = sink_owner();
        std::lock_guard lock(held.mutex);
        gone = std::move(held.owner);
        held.owner.reset();
    }
    if (gone) gone->state()->close();
}

void define_sink(const infra::path& entry, infra::Owner& owner) {
    infra::Meta meta;
    meta.caption = "Recording sink";
    meta.section = "stages";
    (void)infra::unchecked::set_meta(entry, std::move(meta));
    infra::Meta info;
    info.caption = "What this is";
    info.readonly = true;
    (void)infra::publish(entry / "info", sink_info, &owner, std::move(info));
}

infra::Result<std::shared_ptr<void>> make_sink(const infra::NodeRef& held, const infra::path& address,
                                               infra::Owner& owner, const std::vector<std::string>& arguments) {
    try {
        const infra::path at = infra::bind(address, held);
        // The first word is the command that asked for the stage.
        const infra::path file(arguments.size() > 1 ? arguments[1] : std::string("/"));
        auto sink = std::make_shared<Sink>(at, file, owner);
        stop_with_tree<&Sink::halt>(sink);
        if (const std::string_view session = infra::current_session(); !session.empty())
            if (auto out = infra::resolve(infra::path(std::string(session)) / "out")) sink->session_out = out->node;
        sink->publish();
        return std::shared_ptr<void>(std::move(sink));
    } catch (const std::exception& e) {
        return infra::fail(e.what());
    }
}

// The directories missing above the stage, made as the session would make them: a
// device has no rec/ until its first recording.
infra::Result<void> make_parents(const infra::ExecContext& context, const infra::path& at) {
    std::vector<infra::path> missing;
    for (infra::path up = at.parent(); !up.is_root() && !infra::exists(up); up = up.parent()) missing.push_back(up);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) INFRA_TRY(infra::checked::mkdir(context, *it));
    return {};
}

// The file is judged now as `cp` would judge it, so a refusal comes back to the person who
// typed the line; the stage judges it again, with its maker's rights, when it opens it.
infra::Result<void> may_record_into(const infra::ExecContext& context, const infra::path& file) {
    const auto found = INFRA_TRY(infra::try_resolve(file));
    if (found) {
        INFRA_TRY(infra::checked::resolve(context, file, infra::AccessOp::write));
        return {};
    }
    if (!infra::exists(file.parent())) return {};
    INFRA_TRY(infra::checked::parent_for_create(context, file));
    return {};
}

infra::Result<int> mksink(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 3)
        return infra::fail("usage: /dev/bin/mksink <at> <file> — then link the source into <at>/src/0");
    const infra::path cwd(context.cwd ? *context.cwd : std::string("/"));
    const infra::path at = infra::resolve_against(infra::path(words[1]), cwd);
    const infra::path file = infra::resolve_against(infra::path(words[2]), cwd);
    // The catalog hangs the stage past a directory's refusals, so the session's right
    // to create there is asked first.
    INFRA_TRY(make_parents(context, at));
    INFRA_TRY(infra::checked::parent_for_create(context, at));
    INFRA_TRY(may_record_into(context, file));
    INFRA_TRY(infra::make_instance_at("/stages", "sink", at, verb_owner(), {words[0], file.str()}));
    if (words.size() > 3 && words[3] == "--quiet") return 0;
    infra::log_info("recording",
                    fmt::format("{}: recording into {} — `ln <block> {}/src/0`", at.str(), file.str(), at.str()));
    return 0;
}

const bool mksink_registered = [] {
    infra::register_kind({"/stages", "sink", &define_sink, &make_sink});
    add_layer_verb({"mksink", "<at> <file> — a stage that writes every reading of `src/0` as a CSV row", &mksink,
                    std::string(mksink_help)});
    infra::register_tree_phase({.rank = infra::TreeRank::sink_owner, .teardown = &release_owner});
    return true;
}();

}  // namespace

int sink_anchor() { return mksink_registered ? 1 : 0; }

}  // namespace dev
