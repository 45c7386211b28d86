#include "zaqgui/panels/faces.hpp"

#include <fmt/format.h>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/panels/panel_args.hpp"

namespace zaqgui {
namespace {

std::string faces_without_newlines(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

void describeFace(const infra::path& directory, infra::Owner& owner, const FaceInfo& face) {
    infra::Meta meta = infra::stat(directory);
    meta.caption = std::string(face.title.empty() ? face.description : face.title);
    meta.section = "panels";
    (void)infra::set_meta(directory, std::move(meta));

    infra::Meta info;
    info.caption = "What this is";
    info.readonly = true;
    (void)infra::publish(directory / "info", faces_without_newlines(face.description), &owner, std::move(info));
    infra::Meta attaches;
    attaches.caption = "What it attaches to";
    attaches.hint =
        "a `key: value` record — `tool: 1`, `family: 16`, `model: 102`. Read by the policy that chooses a "
        "face, not by anything here";
    (void)infra::publish(directory / "for", faces_without_newlines(face.info), &owner, std::move(attaches));
    infra::Meta priority;
    priority.caption = "Priority";
    priority.hint = "when two faces claim one instrument, which the policy prefers";
    (void)infra::publish(directory / "priority", fmt::format("{}\n", face.priority), &owner, std::move(priority));
    // Each kind publishes its own create verb, with the panel argument grammar.
    describeFaceVerb(directory, owner);
}

void defineStandaloneTable(const infra::path& directory, infra::Owner& owner) {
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

void defineArrayFace(const infra::path& directory, infra::Owner& owner) {
    describeFace(directory, owner, {"Array", "Indexed numeric arrays", "", 0});
}

std::string deviceTitle(const infra::path& device) {
    if (device.is_root() || !infra::exists(device)) return {};
    auto info = infra::read(device / "info");
    if (!info) return {};
    std::string title(infra::line_field(*info, "name"));
    if (title.empty()) title = std::string(infra::line_field(*info, "model"));
    const std::string_view serial = infra::line_field(*info, "serial");
    if (!serial.empty()) {
        if (!title.empty()) title += ' ';
        title += '#';
        title += serial;
    }
    return title;
}

void captionPanel(const infra::path& panel, std::string_view text, const infra::path& device) {
    if (panel.is_root()) return;
    infra::Meta meta = infra::stat(panel);
    const std::string title = deviceTitle(device);
    meta.caption = title.empty() ? std::string(text) : fmt::format("{} — {}", text, title);
    if (meta.section.empty()) meta.section = "panels";
    (void)infra::set_meta(panel, std::move(meta));
}

}  // namespace zaqgui
