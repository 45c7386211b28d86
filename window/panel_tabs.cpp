/*
 * Keeps a list of tabs, each tying a panel and its scroll page to a tree address, in step with
 * both the widgets and the tree. Panels arrive through the held handler into addPanel; they leave
 * through closeTab, by destroying themselves, or when their node goes, and each of these ends in
 * prune, which drops the stale entries. The currentChanged handler looks the page up in the same
 * list and writes the address of the front panel to currentPanelNode. A label laid over the empty
 * area shows whenever the tab count falls to zero.
 */
#include "window/panel_tabs.hpp"

#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTabBar>

#include <stdexcept>

#include "infra/qt/watcher.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "window/settings.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/gui_utils.hpp"

namespace window {
namespace {

// What the panel is: its kind's caption, else the head of the kind's description
// ("Script Editor — one node, …").
std::string kind_label(const infra::path& panel) {
    // Unchecked: the panel's own nodes and its kind's registration, shown to the person at the window.
    std::string label = infra::unchecked::stat(panel).caption;
    if (label.empty()) {
        // An info of "Script Editor — one node" gives "Script Editor"; without the dash, find
        // returns npos and substr keeps the whole text. A text that begins with "panel: " counts
        // as no label, which leaves the title to the subject.
        const std::string info(infra::trim(infra::unchecked::read_or_empty(panel / "info")));
        label = info.substr(0, info.find(" \u2014 "));
        if (label.starts_with("panel: ")) label.clear();
    }
    return label;
}

// What the panel is about: a device by the name it gives itself (else the caption the tree
// gives it), any other node by its address.
std::string subject_of(const infra::path& panel) {
    infra::path subject;
    // The panel's first input wins over its `about` node.
    if (const std::vector<infra::path> inputs = infra::stage_inputs(panel, 1); !inputs.empty())
        subject = inputs.front();
    else if (const std::string about(infra::trim(infra::unchecked::read_or_empty(panel / "about"))); !about.empty())
        subject = infra::path(about);
    // Neither the root nor the panel itself would tell the reader anything in a title, so both
    // count as no subject.
    if (subject.is_root() || subject == panel) return {};
    const infra::path device = resolveAddress(subject);
    // Unchecked: the device's own description, shown to the person at the window.
    if (auto info = infra::unchecked::read(device / "info")) {
        // The name is sought in order: the info's name field, the profile with its unit, the
        // node's caption. A profile "abc" with unit "3" gives "abc unit 3".
        std::string name(infra::line_field(*info, "name"));
        // A unit bound by hand names no one in its info: its profile says what it is.
        if (const std::string profile(infra::trim(infra::unchecked::read_or_empty(device / "profile")));
            name.empty() && !profile.empty()) {
            const std::string unit(infra::line_field(*info, "unit"));
            name = unit.empty() ? profile : profile + " unit " + unit;
        }
        if (name.empty()) name = infra::unchecked::stat(device).caption;
        if (!name.empty()) return name;
    }
    // The address as the panel gave it, not the link target that was looked up for the name.
    return subject.str();
}

}  // namespace

std::string PanelTabs::titleOf(const infra::path& panel) {
    const std::string label = kind_label(panel);
    // A face that names its device in its own caption says it all.
    if (label.find(" \u2014 ") != std::string::npos) return label;
    const std::string subject = subject_of(panel);
    if (!label.empty() && !subject.empty()) return label + " \u2014 " + subject;
    // At least one of the two is empty here, so joining them gives the other one alone.
    if (!label.empty() || !subject.empty()) return label + subject;
    return "Panel";
}

namespace {

// What a person who just opened the window does next; the port is the one `sim start` says.
QString start_text() {
    // Read each time the text is built, so a renamed button is named correctly the next time the
    // area empties.
    const std::string connect = infra::setting_text(toolbar_connect_caption_setting);
    return zaqgui::toQString(
        "No panel is open.\n\n"
        "To reach an instrument: " +
        connect +
        " in the toolbar, or type `connect` in the console.\n\n"
        "To try things without one: type `sim start hvac` — it says the port it runs on — "
        "then `connect net 127.0.0.1 <port>` with that port.");
}

// An address that does not resolve, or that bind throws on, is kept as it came.
infra::path kept_address(const infra::path& address) {
    auto found = infra::resolve(address);
    if (!found) return address;
    try {
        return infra::bind(address, *found);
    } catch (const std::exception&) {
        return address;
    }
}

}  // namespace

struct PanelTabs::Private {
    infra::path source;
    std::vector<Tab> tabs;
    zaqgui::SlotToken handlerToken;
    infra::Owner owner{"panel-tabs"};
    QLabel* start = nullptr;
};

PanelTabs::PanelTabs(infra::path source, QWidget* parent) : QTabWidget(parent), d(std::make_unique<Private>()) {
    d->source = std::move(source);
    setObjectName("panel-tabs");
    setDocumentMode(true);

    d->start = new QLabel(this);
    d->start->setObjectName("panel-start");
    d->start->setTextFormat(Qt::PlainText);
    d->start->setWordWrap(true);
    d->start->setAlignment(Qt::AlignCenter);
    d->start->setMargin(24);
    d->start->setTextInteractionFlags(Qt::TextSelectableByMouse);
    showStart();

    // Structure: a tab goes when its panel's node leaves the source.
    auto* watcher = new infra::qt::Watcher(d->source, this);
    connect(watcher, &infra::qt::Watcher::changed, this, [this] { prune(); });

    // The handler holds a weak pointer, so a call that comes after the widget is gone does
    // nothing.
    QPointer<PanelTabs> self = this;
    d->handlerToken = zaqgui::holdPanelTab([self](QWidget* widget, const infra::path& address) {
        if (self) self->addPanel(widget, address);
    });

    // A node that already exists is left as it is; otherwise it starts empty and belongs to this
    // widget's owner.
    if (!infra::exists(currentPanelNode())) {
        infra::Meta note;
        note.caption = "Panel in front";
        note.hint = "the panel in the active tab; empty when none";
        note.readonly = true;
        (void)infra::publish(currentPanelNode(), "", &d->owner, std::move(note));
    }

    connect(this, &QTabWidget::currentChanged, this, [this](int index) {
        // Index -1 means the last tab has gone; the text then stays empty and clears the node.
        std::string text;
        if (index >= 0) {
            QWidget* page = widget(index);
            for (const Tab& tab : d->tabs)
                if (tab.widget && tab.page.data() == page) text = tab.address.str();
        }
        (void)infra::put(currentPanelNode(), text, nullptr);
    });
    prune();
}

PanelTabs::~PanelTabs() {
    // Let go first, so that no new panel arrives while the rest is taken down.
    d->handlerToken.reset();
    d->owner = infra::Owner("panel-tabs closed");
    d->tabs.clear();
}

void PanelTabs::addPanel(QWidget* panel, const infra::path& address) {
    if (!panel) return;
    const std::string title = titleOf(address);
    const infra::path kept = kept_address(address);
    auto* page = new QScrollArea;
    page->setObjectName("panel-page");
    page->setFrameShape(QFrame::NoFrame);
    page->setWidgetResizable(true);
    // The scroll area takes ownership of the panel, so deleting the page deletes the panel too;
    // closeTab and prune rely on this.
    page->setWidget(panel);
    // Must come before addTab: the first tab fires currentChanged from inside that call, and the
    // handler searches this list.
    d->tabs.push_back(Tab{kept, panel, page});
    // A panel that closes itself takes its page along, once it is gone.
    connect(panel, &QObject::destroyed, this, [this] {
        // The signal comes from inside the panel's destructor. Queuing lets that finish before
        // prune removes the tab and the page.
        QMetaObject::invokeMethod(
            this, [this] { prune(); }, Qt::QueuedConnection);
    });
    addTab(page, zaqgui::toQString(title));
    setCurrentWidget(page);
    // setCurrentWidget emits nothing when the page is already in front, so the address is written
    // here as well.
    if (currentWidget() == page) (void)infra::put(currentPanelNode(), kept.str(), nullptr);
}

// Hides the base class's method of the same name: a listed panel is translated to its page first,
// and any other widget is looked up as a page.
int PanelTabs::indexOf(const QWidget* panelOrPage) const {
    if (!panelOrPage) return -1;
    for (const Tab& tab : d->tabs)
        if (tab.widget.data() == panelOrPage && tab.page) return QTabWidget::indexOf(tab.page.data());
    return QTabWidget::indexOf(const_cast<QWidget*>(panelOrPage));
}

QWidget* PanelTabs::panelAt(int index) const {
    const QWidget* page = widget(index);
    if (!page) return nullptr;
    for (const Tab& tab : d->tabs)
        if (tab.page.data() == page) return tab.widget.data();
    return nullptr;
}

void PanelTabs::closeTab(int index) {
    if (index < 0 || index >= count()) return;
    QWidget* page = widget(index);
    removeTab(index);
    // removeTab only detaches the page. Deleting it clears both weak pointers of the entry, which
    // is how prune then recognises the entry as stale.
    delete page;
    prune();
}

void PanelTabs::tabInserted(int index) {
    // The base call comes first here and in tabRemoved, before showStart looks at count().
    QTabWidget::tabInserted(index);
    showStart();
}

void PanelTabs::tabRemoved(int index) {
    QTabWidget::tabRemoved(index);
    showStart();
}

void PanelTabs::resizeEvent(QResizeEvent* event) {
    QTabWidget::resizeEvent(event);
    // The label is a plain child and not a page, so no layout sizes it.
    d->start->setGeometry(rect());
}

void PanelTabs::showStart() {
    if (count() > 0) {
        d->start->hide();
        return;
    }
    d->start->setText(start_text());
    d->start->setGeometry(rect());
    d->start->show();
    d->start->raise();
}

// Only the tab bar is disabled; the page in front still takes input.
void PanelTabs::setExclusive(bool on) { tabBar()->setEnabled(!on); }

void PanelTabs::prune() {
    // Runs backwards, so erasing entry i does not shift the entries still to be visited.
    for (std::size_t i = d->tabs.size(); i-- > 0;) {
        Tab& tab = d->tabs[i];
        // Half of the pair is gone. If the page is left, its tab goes and the page is deleted
        // later from the event loop; if the page went first, only the entry is dropped.
        if (!tab.widget || !tab.page) {
            if (tab.page) {
                QWidget* page = tab.page.data();
                if (const int at = QTabWidget::indexOf(page); at >= 0) removeTab(at);
                page->deleteLater();
            }
            d->tabs.erase(d->tabs.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (infra::exists(tab.address)) continue;
        // Copied out because the erase below ends the entry that `tab` refers to. The page is
        // deleted last, when the list no longer mentions it.
        QWidget* page = tab.page.data();
        if (const int at = QTabWidget::indexOf(page); at >= 0) removeTab(at);
        d->tabs.erase(d->tabs.begin() + static_cast<std::ptrdiff_t>(i));
        delete page;
    }
}

}  // namespace window
