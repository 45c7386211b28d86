// The standalone view kinds of /panels as the program declares them at start: their
// descriptions and create verbs, with the widgets made by the window's libraries once the
// first view opens.

#include <algorithm>

#include "infra/plugins/declarations.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/panels/face_info.hpp"

namespace zaqgui {

// buildRibbon compares the value with "tabs" only, so "strip" and anything else give the single
// row. Renaming that choice here means changing the comparison in ribbon.cpp as well.
const infra::Setting ribbon_setting{
    .path = "panels/ribbon",
    .default_value = "strip",
    .title = "Controls at the top of a panel",
    .description = "strip = one scrolling row, everything reachable without a click; tabs = the pages a ribbon has",
    .choices = "strip tabs",
};

namespace {

// "view/trend" gives "trend", and a name without a slash comes back whole. The result points into
// the argument's storage, so it must be copied if it is to outlive the name.
std::string_view views_short_name(std::string_view name) {
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return name;
}

// Handed to register_kind by address, not called here. Like the five definers below, it defines
// its own kind first and then adds the description shared by them all.
void views_define_table(const infra::path& directory, infra::Owner& owner) {
    defineStandaloneTable(directory, owner);
    describeFaceVerb(directory, owner);
}
void views_define_trend(const infra::path& directory, infra::Owner& owner) {
    defineStandaloneTrend(directory, owner);
    describeFaceVerb(directory, owner);
}
void views_define_trace(const infra::path& directory, infra::Owner& owner) {
    defineStandaloneTrace(directory, owner);
    describeFaceVerb(directory, owner);
}
void views_define_lines(const infra::path& directory, infra::Owner& owner) {
    defineStandaloneLines(directory, owner);
    describeFaceVerb(directory, owner);
}
void views_define_array(const infra::path& directory, infra::Owner& owner) {
    defineArrayFace(directory, owner);
    describeFaceVerb(directory, owner);
}
void views_define_task(const infra::path& directory, infra::Owner& owner) {
    defineStandaloneTask(directory, owner);
    describeFaceVerb(directory, owner);
}

// The constructor of the static object below does the registering, during static initialization.
// ribbon_setting is defined earlier in the same file, which guarantees that it is initialized
// before declare_setting receives it.
struct ViewsRegistrations {
    ViewsRegistrations() {
        // Each kind pairs its definer with a deferred maker found by a text key. The key has to
        // match the one given to infra::provide, as views.cpp does for the lines, table and task
        // views.
        infra::register_kind({"/panels", "view/trend", &views_define_trend, infra::deferred_kind<"zaqgui/view/trend">});
        infra::register_kind({"/panels", "view/lines", &views_define_lines, infra::deferred_kind<"zaqgui/view/lines">});
        infra::register_kind({"/panels", "view/trace", &views_define_trace, infra::deferred_kind<"zaqgui/view/trace">});
        // Only the function's address is handed over here; creating /panels is left to the startup
        // step.
        infra::register_startup(infra::Startup::frontend, &publishPanels, infra::StartupRank::panels);
        infra::declare_setting(ribbon_setting);
        infra::register_kind({"/panels", "view/table", &views_define_table, infra::deferred_kind<"zaqgui/view/table">});
        infra::register_kind({"/panels", "view/array", &views_define_array, infra::deferred_kind<"zaqgui/view/array">});
        infra::register_kind({"/panels", "view/task", &views_define_task, infra::deferred_kind<"zaqgui/view/task">});
    }
} views_registrations;

}  // namespace

infra::path findPanelKind(const std::string& name) { return panelKindOf(name); }

std::vector<std::string> panelKindNames() {
    std::vector<std::string> names;
    // Kinds of other catalogs are passed over. Duplicates are kept, so two kinds with the same
    // last part would give the same name twice.
    for (const infra::KindInfo& kind : infra::registered_kinds())
        if (kind.catalog == "/panels") names.emplace_back(views_short_name(kind.name));
    std::sort(names.begin(), names.end());
    return names;
}

void publishPanels() {
    // Unchecked: the program publishes its own panel directory at start.
    if (!infra::unchecked::mkdirp("/panels", nullptr, true)) return;
    // Reached only when /panels could be made; otherwise the function returns without publishing
    // the kind roots.
    infra::publish_kind_roots();
}

}  // namespace zaqgui
