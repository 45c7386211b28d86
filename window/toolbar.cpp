#include "window/toolbar.hpp"

#include <QFile>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>

#include "infra/exec/session.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "window/settings.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/console_access.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/node_text.hpp"

namespace window {
namespace {

constexpr int deepest_menu = 2;

bool shown_at(const infra::path& child, const zaqgui::ConsoleAccess& console) {
    // What does not resolve has no rule to refuse it: it is drawn, and a click says why it fails.
    auto found = infra::resolve(child);
    return !found || console.shows(*found->node);
}

// An item a person at this privilege could pick, three directory levels deep at most.
bool has_item(const infra::path& directory, const zaqgui::ConsoleAccess& console, int depth) {
    // Unchecked: the toolbar's settings and menus, drawn at the console's level; a click is a console line.
    for (const std::string& name : infra::unchecked::list_names(directory)) {
        const infra::path child = directory / name;
        if (!shown_at(child, console)) continue;
        if (infra::is_link(child) || !infra::is_dir(child)) return true;
        if (depth < deepest_menu && has_item(child, console, depth + 1)) return true;
    }
    return false;
}

// Read as the PNG it is: a reader left to find the format itself (as QIcon::addFile's is) loads
// every image plug-in Qt has (SVG with its renderer, GIF, ICO, JPEG) to ask each, before the
// window's first paint.
QPixmap png_picture(const QString& file) {
    QImageReader reader(file, "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

// An SVG icon with pictures drawn from it at build time beside it (<name>-20.png, -40.png) is
// shown from those: no SVG renderer is loaded for it. Any other icon is taken as it is.
QIcon toolbar_icon(const QString& file) {
    if (!file.endsWith(QLatin1String(".svg"))) return QIcon(file);
    const QString base = file.chopped(4);
    if (!QFile::exists(base + QLatin1String("-20.png"))) return QIcon(file);
    QIcon icon;
    icon.addPixmap(png_picture(base + QLatin1String("-20.png")));
    icon.addPixmap(png_picture(base + QLatin1String("-40.png")));
    return icon;
}

std::string caption_or_name(const infra::Meta& meta, const std::string& name) {
    return meta.caption.empty() ? name : meta.caption;
}

}  // namespace

struct Toolbar::Private {
    std::vector<Entry> entries;
};

Toolbar::Toolbar(QWidget* parent) : QWidget(parent), d(std::make_unique<Private>()) {
    setObjectName("main-toolbar");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(6);

    const infra::path base(settingPath("window/toolbar"));
    // Unchecked: the toolbar's settings and menus, drawn at the console's level; a click is a console line.
    for (const std::string& name : infra::unchecked::list_names(base)) {
        const infra::path at = base / name;
        if (!infra::is_dir(at)) continue;
        Entry entry;
        entry.caption = readChild(at, "caption");
        entry.command = readChild(at, "command");
        entry.visibleWhen = readChild(at, "visible-when");
        entry.icon = readChild(at, "icon");
        entry.menu = readChild(at, "menu");
        entry.needs = infra::parse_privilege(readChild(at, "needs"));
        entry.alignRight = readChild(at, "align") == "right";
        if (entry.caption.empty() || (entry.command.empty() && entry.menu.empty())) continue;
        d->entries.push_back(std::move(entry));
    }

    bool stretched = false;
    for (Entry& entry : d->entries) {
        if (entry.alignRight && !stretched) {
            layout->addStretch(1);
            stretched = true;
        }
        entry.button = new QPushButton(zaqgui::toQString(entry.caption), this);
        if (!entry.icon.empty()) {
            entry.button->setIcon(toolbar_icon(zaqgui::toQString(entry.icon)));
            entry.button->setIconSize(QSize(20, 20));
        }
        if (!entry.menu.empty()) {
            auto* menu = new QMenu(entry.button);
            entry.fillMenu = [this, menu, directory = entry.menu, command = entry.command] {
                menu->clear();
                for (QMenu* old : menu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) old->deleteLater();
                if (!buildMenu(menu, infra::path(directory), command, 0)) {
                    QAction* nothing = menu->addAction(tr("(nothing here)"));
                    nothing->setEnabled(false);
                }
            };
            entry.fillMenu();
            connect(menu, &QMenu::aboutToShow, menu, entry.fillMenu);
            entry.button->setMenu(menu);
        } else {
            connect(entry.button, &QPushButton::clicked, this,
                    [line = entry.command] { (void)zaqgui::runLineWaiting(line); });
        }
        layout->addWidget(entry.button, 0);
    }
    if (!stretched) layout->addStretch(1);

    for (const Entry& entry : d->entries) {
        if (entry.visibleWhen.empty()) continue;
        // Structure: the button shows while its visible-when node exists.
        auto* watcher = new infra::qt::Watcher(infra::path(entry.visibleWhen).parent(), this);
        connect(watcher, &infra::qt::Watcher::changed, this, [this] { updateVisibility(); });
    }
    // The console's level shows and hides buttons that are not bound to a node of their own.
    auto* privilege = new infra::qt::Watcher(infra::path(infra::console_level_address), this);
    connect(privilege, &infra::qt::Watcher::changed, this, [this] { updateVisibility(); });
    for (const Entry& entry : d->entries) {
        if (entry.menu.empty()) continue;
        // Structure: a menu button shows while its menu holds an entry the console may see.
        auto* watcher = new infra::qt::Watcher(infra::path(entry.menu), this, infra::WatchFilter{});
        connect(watcher, &infra::qt::Watcher::changed, this, [this] { updateVisibility(); });
    }
    updateVisibility();
}

Toolbar::~Toolbar() = default;

void Toolbar::updateVisibility() {
    const zaqgui::ConsoleAccess console;
    for (Entry& entry : d->entries) {
        if (!entry.button) continue;
        bool visible = entry.visibleWhen.empty() || infra::exists(infra::path(entry.visibleWhen));
        if (visible && entry.needs) visible = console.reaches(*entry.needs);
        if (visible && !entry.menu.empty()) visible = has_item(infra::path(entry.menu), console, 0);
        entry.button->setVisible(visible);
    }
}

std::vector<std::string> Toolbar::captions(bool all) const {
    std::vector<std::string> out;
    for (const Entry& entry : d->entries)
        if (all || (entry.button && entry.button->isVisibleTo(this))) out.push_back(entry.caption);
    return out;
}

bool Toolbar::buildMenu(QWidget* menu, const infra::path& directory, const std::string& command, int depth) {
    auto* into = qobject_cast<QMenu*>(menu);
    if (!into) return false;
    const zaqgui::ConsoleAccess console;
    bool added = false;
    // Unchecked: the toolbar's settings and menus, drawn at the console's level; a click is a console line.
    for (const std::string& name : infra::unchecked::list_names(directory)) {
        const infra::path child = directory / name;
        if (!shown_at(child, console)) continue;
        const infra::Meta meta = infra::unchecked::stat(child);
        if (infra::is_link(child) || !infra::is_dir(child)) {
            std::string line = command.empty() ? name : command + " " + name;
            if (auto own = meta.extra.find("menu.command"); own != meta.extra.end()) line = own->second;
            QAction* action = into->addAction(zaqgui::toQString(caption_or_name(meta, name)));
            connect(action, &QAction::triggered, into, [line] { (void)zaqgui::runLineWaiting(line); });
            added = true;
        } else if (depth != deepest_menu) {
            auto* submenu = new QMenu(zaqgui::toQString(caption_or_name(meta, name)), into);
            if (buildMenu(submenu, child, command, depth + 1)) {
                into->addMenu(submenu);
                added = true;
            } else {
                delete submenu;
            }
        }
    }
    return added;
}

}  // namespace window
