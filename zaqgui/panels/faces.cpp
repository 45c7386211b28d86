/*
 * Publishes what a panel kind says about itself as nodes in its catalog directory, and builds
 * captions and lookups from such nodes. Each define function hands a FaceInfo to describeFace,
 * which writes the descriptive nodes and ends with describeFaceVerb, so a kind gets its create
 * verb along with its description. Running that verb passes the kind's name and the arguments to a
 * deferred call, so no widget code is needed while kinds are being registered. Results of the tree
 * writes are dropped: a failed one is not reported here and the next is still tried.
 */
#include "zaqgui/panels/face_info.hpp"
#include "zaqgui/trim.hpp"

#include <fmt/format.h>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"

namespace zaqgui {
namespace {

// Usage text only; the verb below forwards its arguments unparsed, so a change to the accepted
// options has to be made in the deferred create function as well.
constexpr const char* panel_args_usage =
    "<id> [device] [--tab|--window|--dialog|--modal|--exclusive] [--src <n>]… [--into <n>] [--under <id>] — "
    "instantiate this panel as /panels/live/<id>";

// The panel itself is made by the window's libraries, loaded when the first one is.
using PanelCreate = infra::Deferred<"zaqgui/panel-create", infra::Result<int>(const std::string&, infra::ExecContext&,
                                                                              const std::vector<std::string>&)>;

}  // namespace

void describeFace(const infra::path& directory, infra::Owner& owner, const FaceInfo& face) {
    // Unchecked: the program publishes its own panel kinds.
    infra::Meta meta = infra::unchecked::stat(directory);
    // Starts from the directory's present metadata so that fields not set here survive the write.
    // A kind without a title is captioned by its description.
    meta.caption = std::string(face.title.empty() ? face.description : face.title);
    meta.section = "panels";
    (void)infra::unchecked::set_meta(directory, std::move(meta));

    infra::Meta info;
    info.caption = "What this is";
    // The description is fixed text, so it is read-only; "for" and "priority" below are published
    // without that flag.
    info.readonly = true;
    (void)infra::publish(directory / "info", std::string(trim_end(face.description)), &owner, std::move(info));
    infra::Meta attaches;
    attaches.caption = "What it attaches to";
    attaches.hint =
        "a `key: value` record — `tool: 1`, `family: 16`, `model: 102`. Read by the policy that chooses a "
        "face, not by anything here";
    (void)infra::publish(directory / "for", std::string(trim_end(face.info)), &owner, std::move(attaches));
    infra::Meta priority;
    // The number is stored as text with a line end, so priority 0 becomes "0" and a newline.
    priority.caption = "Priority";
    priority.hint = "when two faces claim one instrument, which the policy prefers";
    (void)infra::publish(directory / "priority", fmt::format("{}\n", face.priority), &owner, std::move(priority));
    // For Subject::named no node is written at all, so a reader has to take a missing "subject" as
    // named.
    if (face.subject == Subject::instrument) {
        infra::Meta subject;
        subject.caption = "What it is about";
        subject.hint = "an instrument: named nothing, the panel verb takes /dev/current";
        subject.readonly = true;
        (void)infra::publish(directory / "subject", std::string(subject_instrument), &owner, std::move(subject));
    }
    // Each kind publishes its own create verb, with the panel argument grammar.
    describeFaceVerb(directory, owner);
}

void defineStandaloneTable(const infra::path& directory, infra::Owner& owner) {
    // The values fill FaceInfo in field order: title, description, info, priority. The subject is
    // left out and falls back to named, so reordering the struct's fields would silently change
    // these calls.
    describeFace(directory, owner, {"table", "Standalone table view", "", 0});
}
void defineStandaloneLines(const infra::path& directory, infra::Owner& owner) {
    describeFace(directory, owner, {"lines", "Standalone lines view", "", 0});
}
void defineStandaloneTask(const infra::path& directory, infra::Owner& owner) {
    describeFace(directory, owner, {"task", "Standalone task view", "", 0});
}
void defineStandaloneTrend(const infra::path& directory, infra::Owner& owner) {
    describeFace(directory, owner, {"trend", "Standalone trend view", "", 0});
}

void defineStandaloneTrace(const infra::path& directory, infra::Owner& owner) {
    describeFace(directory, owner, {"trace", "A stream's records against time, read through a cursor", "", 0});
}

void defineArrayFace(const infra::path& directory, infra::Owner& owner) {
    describeFace(directory, owner, {"Array", "Indexed numeric arrays", "", 0});
}

// Builds the title from the device's info record, with the name preferred to the model. Name "A"
// and serial "17" give "A #17"; without name and model the result is "#17", and without a serial
// just "A".
std::string deviceTitle(const infra::path& device) {
    if (device.is_root() || !infra::exists(device)) return {};
    // Unchecked: the device's own description, shown to the person at the window.
    auto info = infra::unchecked::read(device / "info");
    if (!info) return {};
    std::string title(infra::line_field(*info, "name"));
    if (title.empty()) title = std::string(infra::line_field(*info, "model"));
    const std::string_view serial = infra::line_field(*info, "serial");
    if (!serial.empty()) {
        // The space is added only after a name or model, so a lone serial does not start with a
        // blank.
        if (!title.empty()) title += ' ';
        title += '#';
        title += serial;
    }
    return title;
}

// Works on a copy of the node's metadata and writes it back whole. Unlike describeFace, it keeps a
// section that is already set. A root device gives an empty title, so the caption is then the text
// alone.
void captionPanel(const infra::path& panel, std::string_view text, const infra::path& device) {
    if (panel.is_root()) return;
    // Unchecked: the program publishes its own panel kinds.
    infra::Meta meta = infra::unchecked::stat(panel);
    const std::string title = deviceTitle(device);
    meta.caption = title.empty() ? std::string(text) : fmt::format("{} — {}", text, title);
    if (meta.section.empty()) meta.section = "panels";
    (void)infra::unchecked::set_meta(panel, std::move(meta));
}

void describeFaceVerb(const infra::path& kindDirectory, infra::Owner& owner) {
    // Copied into a string because the verb's lambda runs long after this call, when the path
    // argument may be gone.
    const std::string kind(kindDirectory.name());
    // The directory is filled before it is inserted, so "bin" does not appear in the tree without
    // its create verb.
    auto bin = std::make_shared<infra::MemDir>();
    bin->put_child("create",
                   std::make_shared<infra::VerbNode>(
                       panel_args_usage, [kind](infra::ExecContext& ctx, const std::vector<std::string>& args) {
                           return PanelCreate::call(kind, ctx, args);
                       }));
    // Unchecked: the program publishes its own panel kinds.
    (void)infra::unchecked::insert(kindDirectory / "bin", std::move(bin), &owner);
}

infra::path panelKindOf(const std::string& name) {
    for (const infra::KindInfo& kind : infra::registered_kinds()) {
        if (kind.catalog != "/panels") continue;
        std::string_view shortName = kind.name;
        // Keeps what follows the last slash: "a/b/lines" becomes "lines", and a name without a
        // slash is compared whole. The view points into kind.name and is valid only within this
        // pass of the loop.
        if (auto slash = shortName.rfind('/'); slash != std::string_view::npos) shortName.remove_prefix(slash + 1);
        // The comparison is exact and case-sensitive, so "array" does not find "Array". When two
        // kinds share a short name, the one registered_kinds lists first wins.
        if (shortName == name) return infra::kind_path(kind);
    }
    return {};
}

}  // namespace zaqgui
