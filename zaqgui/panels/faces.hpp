#pragma once
// The panel classes of the standalone views and the array view; what a kind publishes about
// itself is in face_info.hpp.

#include "zaqgui/panels/face_info.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace zaqgui {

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

}  // namespace zaqgui
