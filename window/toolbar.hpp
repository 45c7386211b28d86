#pragma once
// The row of buttons across the top of the main window. It has no buttons of its own: each
// directory under /settings/window/toolbar is one entry (caption, command, icon, menu, the
// level it needs, a node it waits for, its side).

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/privilege.hpp"

class QPushButton;

namespace window {

class Toolbar : public QWidget {
public:
    struct Entry {
        std::string caption;
        std::string command;
        std::string visibleWhen;
        std::string icon;
        std::string menu;
        std::optional<infra::Privilege> needs;
        bool alignRight = false;
        QPushButton* button = nullptr;
        std::function<void()> fillMenu;
    };

    explicit Toolbar(QWidget* parent);
    ~Toolbar() override;

    // Shows or hides each button by its conditions now; never adds or removes one.
    void updateVisibility();
    // The captions of the visible buttons, or of every entry.
    std::vector<std::string> captions(bool all) const;
    // Fills the menu from the directory's tree; whether it added anything.
    bool buildMenu(QWidget* menu, const infra::path& directory, const std::string& command, int depth);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

}  // namespace window
