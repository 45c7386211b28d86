/*
 * Lays out stages and panels as directories in the tree and reads their controls back from it. The
 * two create functions write src and ctrl entries, and the getters later look up the same names
 * under the stored stage path, so a name changed on one side must change on the other. A failed
 * control read isn't reported: it reaches the parser as empty text, along with a fallback.
 */
#include "infra/stream/stage_control.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/value_text.hpp"

namespace infra {

namespace {

std::string text_or_empty(const path& address) {
    auto text = infra::unchecked::read(address);
    return text ? *text : std::string();
}

std::int64_t integer_at(const path& address, std::int64_t fallback) {
    return as_integer(text_or_empty(address), fallback);
}

void set_panel_meta(const path& address, std::string caption, std::string hint) {
    Meta m;
    m.caption = std::move(caption);
    m.hint = std::move(hint);
    m.section = "panels";
    (void)infra::unchecked::set_meta(address, std::move(m));
}

}  // namespace

std::vector<path> stage_inputs(const path& stage, std::size_t max_count) {
    std::vector<path> out;
    for (std::size_t i = 0; i < max_count; ++i) {
        const path input = stage / "src" / std::to_string(i);
        // Links are tested first so that the caller gets the target's path; if the target can't be
        // resolved, the link's own path stands in and the input keeps its position. With src/0,
        // src/1 and src/3 present, the result has two entries.
        if (is_link(input)) {
            auto target = link_target(input);
            out.push_back(target ? *target : input);
        } else if (exists(input)) {
            out.push_back(input);
        } else {
            break;
        }
    }
    return out;
}

infra::Result<path> StageControl::create(Owner* owner, const path& stage, const std::string& kind) {
    // Only this step can make the call fail; the results of the later ones are dropped.
    INFRA_TRY(infra::unchecked::mkdir(stage, owner));
    (void)infra::unchecked::mkvalue(stage / "kind", kind + "\n", owner);
    (void)infra::unchecked::mkdir(stage / "src", owner);
    (void)infra::unchecked::mkdir(stage / "ctrl", owner);
    set_panel_meta(stage, std::string(stage.name()), std::string());
    return stage;
}

infra::Result<void> StageControl::create_panel(Owner* owner, const path& panel, const path& source) {
    (void)infra::unchecked::mkdir(panel / "src", owner);
    // A failed link returns before ctrl is made, leaving src behind without controls.
    if (auto linked = infra::unchecked::symlink(source, panel / "src" / "0", owner); !linked)
        return fail("{}: {}", source.str(), linked.error());
    (void)infra::unchecked::mkdir(panel / "ctrl", owner);
    (void)infra::unchecked::mkvalue(panel / "ctrl" / "points", fmt::format("{}", 4096), owner);
    (void)infra::unchecked::mkvalue(panel / "ctrl" / "paused", "0", owner);
    set_panel_meta(panel, fmt::format("Panel {}", panel.name()), std::string());
    set_panel_meta(panel / "ctrl" / "points", "Samples kept",
                   "how much of the trace to hold — a window, not a history");
    set_panel_meta(panel / "ctrl" / "paused", "Paused", "1 stops pulling; the ring goes on filling");
    return {};
}

bool StageControl::paused() const { return as_flag(text_or_empty(stage / "ctrl" / "paused"), false); }

std::uint64_t StageControl::points(std::int64_t fallback, std::uint64_t minimum) const {
    const std::int64_t v = integer_at(stage / "ctrl" / "points", fallback);
    // Tested before the cast, which would turn -1 into 2^64-1 and so into the upper cap. A
    // negative fallback ends here too.
    if (v < 0) return minimum;
    const std::uint64_t count = std::min(static_cast<std::uint64_t>(v), max_view_points);
    // With a minimum of 64, a value of 10 gives 64, while 20000000 gives 16777216.
    return std::max(count, minimum);
}

std::uint32_t StageControl::redraw() const {
    // A root stage answers 0 without a tree read.
    if (stage.is_root()) return 0;
    return static_cast<std::uint32_t>(integer_at(stage / "ctrl" / "redraw", 0));
}

std::vector<path> StageControl::inputs(std::size_t max_count) const { return stage_inputs(stage, max_count); }

}  // namespace infra
