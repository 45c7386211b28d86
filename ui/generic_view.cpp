#include "ui/generic_view.hpp"

#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

#include "infra/plugins/deferred.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/watch.hpp"
#include "zaqgui/bind/sweep.hpp"
#include "zaqgui/block/block_edit.hpp"
#include "zaqgui/block/struct_table.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_helpers.hpp"
#include "zaqgui/panels/ribbon.hpp"
#include "zaqgui/schema_meta.hpp"

namespace ui {

namespace {

// The pages that lead, in this order, before the others in byte order.
constexpr const char* view_fixed_pages[] = {"Measure", "Setup", "Data", "Device"};

// What every device carries for the console's own machinery (letting it go, its dedicated
// links, extensions, task runs): no button of an instrument's.
constexpr std::string_view infrastructure_verbs[] = {"release", "adopt", "extend", "run", "stop-runs"};

bool is_infrastructure(std::string_view name) {
    return std::find(std::begin(infrastructure_verbs), std::end(infrastructure_verbs), name) !=
           std::end(infrastructure_verbs);
}

// The block the table shows: the device's status block, else the first block it has.
std::string table_block(const infra::path& device) {
    std::string first;
    // Unchecked: the device's own description, shown to the person at the window.
    for (const std::string& name : infra::unchecked::list_names(device)) {
        const infra::path block = device / name;
        if (!infra::is_dir(block)) continue;
        const infra::Meta meta = infra::unchecked::stat(block);
        const std::string* role = zaqgui::schemaText(meta, zaqgui::SchemaKey::role);
        if (!role) continue;
        if (*role == "status") return name;
        if (first.empty()) first = name;
    }
    return first;
}

// The panel handle of the kind: the view is its widget.
class GenericDeviceUI : public zaqgui::NodePanel {
public:
    using zaqgui::NodePanel::NodePanel;
};

}  // namespace

struct DeviceView::State {
    infra::path device;
    infra::path panel;
    infra::Owner* owner = nullptr;
    QVBoxLayout* layout = nullptr;
    QPointer<QWidget> ribbon;
    QSplitter* splitter = nullptr;
    QTabWidget* tabs = nullptr;
    zaqgui::StructTable* table = nullptr;
    std::vector<std::string> params;
    std::vector<std::string> fingerprint;
    std::vector<std::string> verbs;
    // The button stages this view made under the panel, by name.
    std::set<std::string> stages;
};

DeviceView::DeviceView(infra::path device, infra::path panel, infra::Owner* owner, QWidget* parent)
    : QWidget(parent), state_(std::make_unique<State>()) {
    State& s = *state_;
    s.device = std::move(device);
    s.panel = std::move(panel);
    s.owner = owner;
    if (!s.panel.is_root() && !s.owner) throw std::invalid_argument("a device panel needs its owner");

    s.layout = new QVBoxLayout(this);
    s.layout->setContentsMargins(0, 0, 0, 0);
    s.layout->setSpacing(2);
    s.splitter = new QSplitter(Qt::Horizontal, this);
    s.tabs = new QTabWidget(this);
    s.tabs->setDocumentMode(true);
    if (s.panel.is_root()) {
        const std::string block = table_block(s.device);
        s.table = new zaqgui::StructTable(s.device / (block.empty() ? std::string("status") : block), this);
    } else {
        s.table = new zaqgui::StructTable(s.panel / "table-status", s.owner, this);
        linkTable();
    }
    s.splitter->addWidget(s.table);
    s.splitter->addWidget(s.tabs);
    s.splitter->setStretchFactor(0, 0);
    s.splitter->setStretchFactor(1, 1);
    s.splitter->setSizes({320, 900});
    s.layout->addWidget(s.splitter, 1);

    infra::WatchFilter verbs;
    // Structure: the verb buttons follow the device's blocks and verbs. "" arms the device
    // itself, where a block or ctrl appears; the children carry their own descriptions, bin's
    // and cmds' children the verbs'.
    verbs.names = {"", "*", "bin/*", "cmds/*"};
    verbs.kinds = {infra::event_kind::created, infra::event_kind::deleted, infra::event_kind::metadata};
    auto* structure = new infra::qt::Watcher(s.device, this, std::move(verbs));
    connect(structure, &infra::qt::Watcher::changed, this, &DeviceView::addVerbButtons);
    // Structure: the device's description decides which verb buttons stand.
    auto* info = new infra::qt::Watcher(s.device / "info", this);
    connect(info, &infra::qt::Watcher::changed, this, &DeviceView::addVerbButtons);

    addVerbButtons();
}

DeviceView::DeviceView(infra::path device, QWidget* parent)
    : DeviceView(std::move(device), infra::path("/"), nullptr, parent) {}

DeviceView::~DeviceView() = default;

// Inside a panel the table is a stage: its first input is the block it shows, linked again
// when the device's blocks change.
void DeviceView::linkTable() {
    State& s = *state_;
    if (s.panel.is_root()) return;
    const std::string block = table_block(s.device);
    if (block.empty()) return;
    const infra::path source = s.panel / "table-status" / "src" / "0";
    const infra::path target = s.device / block;
    if (auto linked = infra::link_target(source); linked && *linked == target) return;
    // Unchecked: the view links its own stage under the panel.
    if (infra::exists(source) || infra::is_link(source)) (void)infra::unchecked::rm(source);
    (void)infra::unchecked::symlink(target, source, s.owner);
}

namespace {

// What the ribbon is built from; a listing like the last one leaves the ribbon as it is.
struct DeviceListing {
    std::vector<std::string> verbs;   // "bin/<name>" and "cmds/<name>"
    std::vector<std::string> params;  // blocks whose role is "params"
    std::vector<std::string> fingerprint;
    bool settings = false;  // the device has a ctrl/ directory
};

DeviceListing list_device(const infra::path& device) {
    DeviceListing listing;
    for (const char* directory : {"bin", "cmds"}) {
        const infra::path listed = device / directory;
        // Unchecked: the device's own description, shown to the person at the window.
        for (const std::string& name : infra::unchecked::list_names(listed)) {
            if (is_infrastructure(name)) continue;
            if (infra::is_executable(listed / name)) listing.verbs.push_back(std::string(directory) + "/" + name);
        }
    }
    for (const std::string& name : infra::unchecked::list_names(device)) {
        const infra::path block = device / name;
        if (!infra::is_dir(block)) continue;
        const infra::Meta meta = infra::unchecked::stat(block);
        if (const std::string* role = zaqgui::schemaText(meta, zaqgui::SchemaKey::role); role && *role == "params")
            listing.params.push_back(name);
    }
    auto describe = [&](const std::string& entry) {
        const infra::Meta meta = infra::unchecked::stat(device / entry);
        listing.fingerprint.push_back(std::to_string(meta.id));
        listing.fingerprint.push_back(meta.caption);
        listing.fingerprint.push_back(meta.hint);
        listing.fingerprint.push_back(meta.section);
    };
    for (const std::string& verb : listing.verbs) describe(verb);
    for (const std::string& block : listing.params) describe(block);
    listing.settings = infra::is_dir(device / "ctrl");
    listing.fingerprint.push_back(listing.settings ? "ctrl" : "");
    return listing;
}

struct VerbButtons {
    std::map<std::string, std::vector<QWidget*>> pages;        // by section
    std::vector<std::pair<QPushButton*, std::string>> toBind;  // the button and the verb it runs
};

VerbButtons make_verb_buttons(const infra::path& device, const std::vector<std::string>& verbs, bool inPanel) {
    VerbButtons made;
    for (const std::string& verb : verbs) {
        const infra::Meta meta = infra::unchecked::stat(device / verb);
        const std::size_t slash = verb.find('/');
        const std::string directory = verb.substr(0, slash);
        const std::string shortName = verb.substr(slash + 1);
        auto* button = new QPushButton(meta.caption.empty() ? zaqgui::toQString(shortName)
                                                            : zaqgui::toQString(meta.caption));
        button->setProperty("node", zaqgui::toQString(inPanel ? "button-" + directory + "-" + shortName : verb));
        if (!meta.hint.empty()) button->setToolTip(zaqgui::toQString(meta.hint));
        made.pages[meta.section.empty() ? std::string("Measure") : meta.section].push_back(button);
        made.toBind.emplace_back(button, verb);
    }
    return made;
}

// The parameter blocks' and the console settings' editors, for the Device page.
std::vector<QWidget*> make_device_extras(QWidget* view, const infra::path& device,
                                         const std::vector<std::string>& params, bool settings) {
    std::vector<QWidget*> extras;
    for (const std::string& block : params) {
        const std::string caption = infra::unchecked::stat(device / block).caption;
        const QString label = caption.empty() ? zaqgui::toQString(block) : zaqgui::toQString(caption);
        auto* button = new QPushButton(QWidget::tr("%1…").arg(label));
        button->setToolTip(QWidget::tr("edit %1 and send the changed fields").arg(label));
        const infra::path address = device / block;
        QObject::connect(button, &QPushButton::clicked, view,
                         [view, address] { (void)zaqgui::editParameters(view, address); });
        extras.push_back(button);
    }
    if (settings) {
        auto* button = new QPushButton(QWidget::tr("Settings…"));
        button->setToolTip(QWidget::tr("what this console does with the device, not what the device does"));
        const infra::path address = device / "ctrl";
        QObject::connect(button, &QPushButton::clicked, view,
                         [view, address] { (void)zaqgui::editParameters(view, address); });
        extras.push_back(button);
    }
    return extras;
}

// The fixed pages in their order, the Device page with the extras, then the sections the
// verbs name themselves.
std::vector<zaqgui::RibbonPage> arrange_pages(std::map<std::string, std::vector<QWidget*>> pages,
                                              const std::vector<QWidget*>& deviceExtras) {
    std::vector<zaqgui::RibbonPage> ribbonPages;
    auto addPage = [&](const std::string& title, std::vector<QWidget*> widgets) {
        if (widgets.empty()) return;
        const QString shown = zaqgui::toQString(title);
        ribbonPages.push_back({shown, {zaqgui::groupRow(shown, widgets)}});
    };
    for (const char* fixed : view_fixed_pages) {
        std::vector<QWidget*> widgets;
        if (auto found = pages.find(fixed); found != pages.end()) {
            widgets = std::move(found->second);
            pages.erase(found);
        }
        if (std::string_view(fixed) == "Device")
            widgets.insert(widgets.end(), deviceExtras.begin(), deviceExtras.end());
        addPage(fixed, std::move(widgets));
    }
    for (auto& [title, widgets] : pages) addPage(title, std::move(widgets));
    return ribbonPages;
}

}  // namespace

void DeviceView::addVerbButtons() {
    State& s = *state_;
    linkTable();

    DeviceListing listing = list_device(s.device);
    if (listing.verbs == s.verbs && listing.params == s.params && listing.fingerprint == s.fingerprint) return;
    s.verbs = std::move(listing.verbs);
    s.params = std::move(listing.params);
    s.fingerprint = std::move(listing.fingerprint);

    const bool inPanel = !s.panel.is_root();
    VerbButtons buttons = make_verb_buttons(s.device, s.verbs, inPanel);
    const std::vector<QWidget*> deviceExtras = make_device_extras(this, s.device, s.params, listing.settings);
    QWidget* ribbon = zaqgui::buildRibbon({}, arrange_pages(std::move(buttons.pages), deviceExtras), {});
    placeRibbon(ribbon);

    if (!inPanel) {
        zaqgui::bind::sweep_over(ribbon, s.device);
        return;
    }
    bindVerbStages(buttons.toBind);
}

// The old buttons go before the new ones bind, so nothing of theirs answers for a stage.
void DeviceView::placeRibbon(QWidget* ribbon) {
    State& s = *state_;
    if (s.ribbon) {
        // The layout hands back the old widget's item, which is ours to free.
        delete s.layout->replaceWidget(s.ribbon, ribbon);
        delete s.ribbon.data();
    } else {
        s.layout->insertWidget(0, ribbon, 0);
    }
    s.ribbon = ribbon;
}

void DeviceView::bindVerbStages(const std::vector<std::pair<QPushButton*, std::string>>& toBind) {
    State& s = *state_;
    std::set<std::string> stages;
    for (const auto& [button, verb] : toBind) {
        const infra::path stage = zaqgui::bind::buildSelection(button, s.panel, *s.owner);
        if (stage.is_root()) continue;
        stages.insert(std::string(stage.name()));
        const infra::path source = stage / "src" / "0";
        const infra::path target = s.device / verb;
        auto linked = infra::link_target(source);
        if (linked && *linked == target) continue;
        if (infra::exists(source) || infra::is_link(source)) (void)infra::unchecked::rm(source);
        (void)infra::unchecked::symlink(target, source, s.owner);
    }
    // A verb that went takes its button's stage along, so nothing under the panel runs it.
    for (const std::string& gone : s.stages)
        if (!stages.contains(gone)) (void)infra::unchecked::remove(s.panel / gone);
    s.stages = std::move(stages);
}

QWidget* DeviceView::ribbon() const { return state_->ribbon.data(); }
zaqgui::StructTable* DeviceView::table() const { return state_->table; }
QSplitter* DeviceView::splitter() const { return state_->splitter; }
QTabWidget* DeviceView::tabs() const { return state_->tabs; }
const std::vector<std::string>& DeviceView::verbs() const { return state_->verbs; }

infra::Result<std::shared_ptr<void>> makeDeviceFrame(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                     const std::vector<std::string>&) {
    return zaqgui::guardedPanel([&]() -> infra::Result<std::shared_ptr<void>> {
        auto panel = std::make_shared<GenericDeviceUI>(at, &owner);
        const infra::path about = panel->about();
        if (about.is_root()) return infra::fail("the generic frame is about an instrument — name one");
        panel->setWidget(new DeviceView(about, panel->address(), panel->owner()));
        return panel;
    });
}

namespace {

[[maybe_unused]] const bool device_frame_provided = (infra::provide("ui/device", &makeDeviceFrame), true);

}  // namespace

}  // namespace ui
