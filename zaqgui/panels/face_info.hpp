#pragma once
// How a panel kind describes itself in its catalog directory, and the lookups of kinds by
// their short names: what every kind publishes at start, before any widget exists.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/setting.hpp"

namespace infra {
class Owner;
}

namespace zaqgui {

// strip or tabs: how a panel's ribbon lays its groups out (declared with the view kinds).
extern const infra::Setting ribbon_setting;

// What a panel of the kind shows when the caller names nothing: a face of the device catalog
// is about an instrument by where it is registered; a tool says so here.
enum class Subject { named, instrument };

struct FaceInfo {
    std::string_view title;
    std::string_view description;
    std::string_view info;  // the attachment record, "key: value" lines
    std::int32_t priority = 0;
    Subject subject = Subject::named;
};

// The registration's "subject" node, written for a kind about an instrument.
inline constexpr std::string_view subject_instrument = "instrument";

// Writes the directory's caption, its "info", "for" and "priority", its "subject" when it is
// about an instrument, and its bin/create.
void describeFace(const infra::path& directory, infra::Owner& owner, const FaceInfo& face);
// Publishes `<kind directory>/bin/create` under the owner when "bin" is still free there.
void describeFaceVerb(const infra::path& kindDirectory, infra::Owner& owner);

void defineStandaloneTable(const infra::path& directory, infra::Owner& owner);
void defineStandaloneLines(const infra::path& directory, infra::Owner& owner);
void defineStandaloneTask(const infra::path& directory, infra::Owner& owner);
void defineStandaloneTrend(const infra::path& directory, infra::Owner& owner);
void defineStandaloneTrace(const infra::path& directory, infra::Owner& owner);
// "Array": indexed numeric arrays.
void defineArrayFace(const infra::path& directory, infra::Owner& owner);

// "name" or "model" of the device's info, then "#serial"; empty without an info record.
std::string deviceTitle(const infra::path& device);
// Sets the panel node's caption to "text — device title" (the text alone without a title).
void captionPanel(const infra::path& panel, std::string_view text, const infra::path& device);

// The registration directory of the first /panels kind with this short name; "/" when none.
infra::path panelKindOf(const std::string& name);
infra::path findPanelKind(const std::string& name);
// The short names of every /panels kind, sorted; a name two kinds share is listed twice.
std::vector<std::string> panelKindNames();
// The front end's hook: /panels and every catalog's kinds.
void publishPanels();

}  // namespace zaqgui
