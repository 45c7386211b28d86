#pragma once
// How a panel kind describes itself in its catalog directory, the standalone view kinds'
// descriptions, and the caption of a panel's node that names the device it shows.

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/tree/path.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace infra {
class Owner;
}

namespace zaqgui {

struct FaceInfo {
    std::string_view title;
    std::string_view description;
    std::string_view info;  // the attachment record, "key: value" lines
    std::int32_t priority = 0;
};

// Writes the directory's caption, its "info", "for" and "priority", and its bin/create.
void describeFace(const infra::path& directory, infra::Owner& owner, const FaceInfo& face);

void defineStandaloneTable(const infra::path& directory, infra::Owner& owner);
void defineStandaloneLines(const infra::path& directory, infra::Owner& owner);
void defineStandaloneTask(const infra::path& directory, infra::Owner& owner);
void defineStandaloneTrend(const infra::path& directory, infra::Owner& owner);
// "Array": indexed numeric arrays.
void defineArrayFace(const infra::path& directory, infra::Owner& owner);

// The panel class of the four standalone views.
class StandaloneFace : public NodePanel {
public:
    using NodePanel::NodePanel;
};

// The panel class of the array view.
class ArrayFace : public NodePanel {
public:
    using NodePanel::NodePanel;
};

// "name" or "model" of the device's info, then "#serial"; empty without an info record.
std::string deviceTitle(const infra::path& device);
// Sets the panel node's caption to "text — device title" (the text alone without a title).
void captionPanel(const infra::path& panel, std::string_view text, const infra::path& device);

}  // namespace zaqgui
