/*
 * Builds the window that lists transports as tabs and starts a connection from the one chosen. The
 * constructor makes a scratch directory, reads the nodes under /transports into d_->pages, sorts
 * them, and only then builds one tab per page, so a page's index is also its tab's index. The
 * handlers carry that index and look the page up again when they run. Lists are filled from what
 * the buses already hold before searches start. The page's endpoints vector ties table rows to bus
 * entries, and selectedEndpoint turns the user's choice back into an entry name.
 */
#include "zaqgui/connect/connection_dialog.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/log.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/instance_names.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value_text.hpp"
#include "zaqgui/connect/dialog_state.hpp"
#include "zaqgui/gui_utils.hpp"

namespace zaqgui {
namespace {

// The returned pointer refers into meta, so the caller must keep that Meta alive while using it.
// Null means the key is absent, which callers tell apart from a key holding an unexpected value.
const std::string* connection_dialog_extra(const infra::Meta& meta, const char* key) {
    auto found = meta.extra.find(key);
    return found == meta.extra.end() ? nullptr : &found->second;
}

// Takes what a line prints and keeps none of it.
class ConnectionDialogAside final : public infra::Node {
public:
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    // Reporting success matters here: the printing command carries on as if its output had been
    // taken.
    infra::Result<void> write(std::string_view) override { return {}; }
};

}  // namespace

// Runs the line in a context derived from the caller's but with its own output, so nothing it
// prints reaches the caller's console. The result has two layers: an error when the line could not
// be run, otherwise the line's own status, which makeDraft accepts only when it is 0.
infra::Result<int> runAside(infra::ExecContext& context, std::string_view line) {
    infra::ExecContext aside(context, std::make_shared<infra::Out>(std::make_shared<ConnectionDialogAside>()));
    return infra::run_line(aside, line);
}

infra::path ConnectionDialog::transportPath(const std::string& name) { return infra::path("/transports") / name; }

// For example, transport "net" and verb "discover" give /transports/net/bin/discover.
infra::path ConnectionDialog::transportVerb(const std::string& name, const std::string& verb) {
    return transportPath(name) / "bin" / verb;
}

ConnectionDialog::ConnectionDialog(infra::ExecContext* context, QWidget* parent)
    : QDialog(parent), d_(std::make_unique<Private>()) {
    // Set before any page is built, because makeDraft runs its command in this context and skips
    // the draft when it is null.
    d_->context = context;
    const infra::path scratch = infra::path("/mnt/mem") / ("connection-dialog-" + infra::next_instance_name());
    // Unchecked: the dialog's own scratch and drafts; connecting is a console line.
    infra::must(infra::unchecked::mkdir(scratch, &d_->owner));
    // The drafts are made below this directory, so it has to exist before the first
    // buildTransportPage call.
    d_->workDir = infra::bind(scratch, infra::must(infra::resolve(scratch)));

    infra::log("connection-dialog", "opened", infra::LogLevel::debug);

    setWindowTitle(tr("Connect to device"));
    resize(620, 460);
    auto* layout = new QVBoxLayout(this);
    d_->tabs = new QTabWidget(this);
    layout->addWidget(d_->tabs, 1);

    // Unchecked: the transports' published nodes, read to build the dialog; connecting is a console line.
    for (const std::string& entry : infra::unchecked::list_names(infra::path("/transports"))) {
        const infra::Meta meta = infra::unchecked::stat(transportPath(entry));
        // The presence of the key is enough; its value is not looked at. Other entries under
        // /transports get no tab.
        if (!meta.extra.contains("dev.transport")) continue;
        // Only the exact text "1" hides a transport; a missing key or another value leaves it
        // shown.
        if (const std::string* hidden = connection_dialog_extra(meta, "connect.hidden"); hidden && *hidden == "1")
            continue;
        TransportPage page;
        page.name = entry;
        page.look = connectLook(meta);
        const std::string* slow = connection_dialog_extra(meta, "dev.slow");
        page.slow = slow && *slow == "1";
        page.canCancel = infra::exists(transportVerb(entry, "cancel"));
        page.filterVerb = infra::path("/protocols/bin") / ("filter-" + entry);
        page.hasFilter = infra::exists(page.filterVerb);
        page.hasControls = meta.extra.contains("dev.controls");
        const std::string* available = connection_dialog_extra(meta, "dev.available");
        // Availability is assumed unless the node says "0", the reverse of dev.slow, which has to
        // be "1" to count.
        page.available = !available || *available != "0";
        // A dev.order on the node replaces the order that connectLook gave; without one the look's
        // order stands.
        if (const std::string* order = connection_dialog_extra(meta, "dev.order"))
            page.look.order = static_cast<int>(infra::as_integer(*order, page.look.order));
        d_->pages.push_back(std::move(page));
    }
    // Sorting has to finish before the tabs are built, since the handlers keep plain indexes into
    // this vector. The stable sort leaves transports of equal order as they were listed: orders 2,
    // 1, 1 for a, b, c become b, c, a.
    std::stable_sort(d_->pages.begin(), d_->pages.end(),
                     [](const TransportPage& a, const TransportPage& b) { return a.look.order < b.look.order; });
    for (std::size_t i = 0; i < d_->pages.size(); ++i) buildTransportPage(static_cast<int>(i));
    // This placeholder tab has no page behind it, which is why code that goes from a tab index to
    // a page must cope with null.
    if (d_->pages.empty()) {
        auto* nothing = new QLabel(tr("No transports are registered in this build."));
        d_->tabs->addTab(nothing, tr("Nothing"));
    }

    d_->status = new QLabel(this);
    d_->status->setWordWrap(true);
    d_->status->setTextFormat(Qt::PlainText);
    layout->addWidget(d_->status, 0);
    buildProbeSection(layout);

    auto* buttons = new QDialogButtonBox(this);
    d_->connectButton = buttons->addButton(tr("Connect"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Close);
    layout->addWidget(buttons);
    // Connect starts a task; only its end accepts the dialog, so `accepted` stays unconnected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(d_->connectButton, &QPushButton::clicked, this, [this] { connectSelected(); });

    QSettings settings;
    const QByteArray geometry = settings.value("connection-dialog/geometry").toByteArray();
    // Nothing is stored on the first run, and the size set by resize above then stays.
    if (!geometry.isEmpty()) restoreGeometry(geometry);
    // The tab saved at the last close is tried first, then the transport of the last connection,
    // which wins if both exist. A name that matches no page leaves the current tab alone.
    selectTransport(settings.value("connection-dialog/transport").toString().toStdString());
    const LastConnection last = lastConnection();
    if (!last.transport.empty()) selectTransport(last.transport);

    fillAllLists();
    // Connected only after the initial tab has been picked, so restoring it does not set off a
    // search before the lists are filled.
    connect(d_->tabs, &QTabWidget::currentChanged, this, [this](int index) {
        if (!d_->page(index)) return;
        searchOnce(index);
        showScanResult(index);
    });
    // Goes over all pages, not just the visible one, so that quick transports have results ready
    // when their tab is opened.
    for (std::size_t i = 0; i < d_->pages.size(); ++i) searchOnce(static_cast<int>(i));
}

ConnectionDialog::~ConnectionDialog() {
    {
        // The inner scope ends the QSettings object before the work is cancelled. With only the
        // placeholder tab there is no page, and the transport stored earlier is kept.
        QSettings settings;
        settings.setValue("connection-dialog/geometry", saveGeometry());
        if (const TransportPage* page = d_->page(d_->tabs->currentIndex()))
            settings.setValue("connection-dialog/transport", QString::fromStdString(page->name));
    }
    // Has to run while d_ still exists, because the pages and the work they started are reached
    // through it.
    cancelWork();
    // The watchers are Qt children and go with the dialog; the owner withdraws the scratch.
    d_.reset();
}

// The order of steps counts. The draft comes first because both the typed form and the baud box
// read from it, the search row goes into whichever layout buildDeviceList returns, and the signals
// are connected last, when the widgets they need have been made.
void ConnectionDialog::buildTransportPage(int index) {
    TransportPage& page = *d_->page(index);
    const std::string& t = page.name;
    page.page = new QWidget(d_->tabs);
    auto* pageLayout = new QVBoxLayout(page.page);
    // An absent transport still gets its full page; the label explains why, and buildSearchRow
    // disables the search button.
    if (!page.available) {
        page.absentLabel = new QLabel(tr("This host has no %1.").arg(toQString(t)), page.page);
        page.absentLabel->setTextFormat(Qt::PlainText);
        pageLayout->addWidget(page.absentLabel);
    }

    // makeDraft stands on the left of the test so that it also runs for a port form, which shows
    // no typed fields but takes its baud from the draft.
    if (makeDraft(page, pageLayout) && !page.look.portForm) buildManualForm(index, pageLayout);
    QBoxLayout* listLayout = buildDeviceList(page, pageLayout);
    buildSearchRow(page, listLayout);
    // Port pages leave settingsForm null, and settingRow returns early on that. Elsewhere the
    // group starts hidden and is opened with the Change button.
    if (!page.look.portForm) {
        page.settingsGroup = new QGroupBox(tr("Settings for the selected device"), page.page);
        page.settingsForm = new QFormLayout(page.settingsGroup);
        page.settingsGroup->hide();
        pageLayout->addWidget(page.settingsGroup);
    }

    // Unchecked: the transports' published nodes, read to build the dialog; connecting is a console line.
    d_->tabs->addTab(page.page, transportCaption(t, infra::unchecked::stat(transportPath(t))));
    connectTransportPage(index);
}

// The transport's connection draft, made aside in the person's session; a draft that fails
// keeps its tab, the reason standing where the fields would. True when there is a draft.
bool ConnectionDialog::makeDraft(TransportPage& page, QVBoxLayout* pageLayout) {
    const std::string& t = page.name;
    page.draftPath = d_->workDir / ("draft-" + t);
    std::string draftError;
    // A transport without a "manual" node, or a dialog without a context, is no failure: no
    // message is shown, and the missing draft path makes the result false.
    if (infra::exists(transportPath(t) / "manual") && d_->context) {
        // Both paths are quoted so each stays one word of the line. For "net" the line is the verb
        // /transports/net/bin/draft followed by the draft-net path in the scratch directory.
        const std::string line = infra::quote_word(transportVerb(t, "draft").str()) + " " +
                                 infra::quote_word(page.draftPath.str());
        auto ran = runAside(*d_->context, line);
        if (!ran)
            draftError = ran.error();
        else if (*ran != 0)
            draftError = "could not create connection draft";
    }
    if (!draftError.empty()) {
        infra::log("connection-dialog", fmt::format("{}: {}", t, draftError), infra::LogLevel::warning);
        auto* why = new QLabel(toQString(draftError), page.page);
        why->setObjectName("draft-error");
        why->setWordWrap(true);
        why->setTextFormat(Qt::PlainText);
        pageLayout->addWidget(why);
    }
    // A status of 0 alone is not enough; the draft must really be there, since the form lists its
    // children.
    return draftError.empty() && infra::exists(page.draftPath);
}

// The draft's fields to type into, as a form or (for an address) one row.
void ConnectionDialog::buildManualForm(int index, QVBoxLayout* pageLayout) {
    TransportPage& page = *d_->page(index);
    page.manualForm = new QGroupBox(page.look.addressGroup ? tr("Address") : tr("Or enter it by hand"), page.page);
    auto* groupLayout = new QVBoxLayout(page.manualForm);
    QFormLayout* form = nullptr;
    QHBoxLayout* row = nullptr;
    // Exactly one of row and form is made, and the later tests of form rely on that to choose how
    // a field is added.
    if (page.look.addressGroup)
        row = new QHBoxLayout;
    else
        form = new QFormLayout;
    // Unchecked: the dialog's own scratch and drafts; connecting is a console line.
    for (const std::string& field : infra::unchecked::list_names(page.draftPath)) {
        // "conn" is not a field to type into: showDraftConnection reads it to learn whether the
        // fields make up a connection.
        if (field == "conn") continue;
        const infra::path at = page.draftPath / field;
        const infra::Meta meta = infra::unchecked::stat(at);
        auto* editor = new QLineEdit(toQString(infra::unchecked::read(at).value_or("")), page.manualForm);
        if (!meta.hint.empty()) {
            editor->setPlaceholderText(toQString(meta.hint));
            editor->setToolTip(toQString(meta.hint));
        }
        // The look's caption for the field wins, then the caption on the node, and the bare field
        // name is the last resort.
        QString label = toQString(field);
        if (auto caption = page.look.fieldCaptions.find(field); caption != page.look.fieldCaptions.end())
            label = caption->second;
        else if (!meta.caption.empty())
            label = toQString(meta.caption);
        if (form) {
            form->addRow(label, editor);
        } else {
            auto* text = new QLabel(label, page.manualForm);
            text->setTextFormat(Qt::PlainText);
            row->addWidget(text);
            if (field == "port") {
                editor->setMaximumWidth(80);
                row->addWidget(editor, 0);
            } else {
                row->addWidget(editor, 1);
            }
        }
        page.manualFields[field] = editor;
        // textEdited fires for typing but not for setText, so values that fillTargetFromRow puts
        // in do not clear the row they came from. Clearing the selection here runs the selection
        // handlers, which then find no endpoint and leave the typed text alone.
        connect(editor, &QLineEdit::textEdited, this, [this, index, field](const QString& text) {
            // A target typed in is the one Connect opens: the row picked before lets go.
            if (TransportPage* typed = d_->page(index); typed && typed->deviceTable)
                typed->deviceTable->clearSelection();
            writeSetting(index, field, text);
        });
    }
    if (form)
        groupLayout->addLayout(form);
    else
        groupLayout->addLayout(row);
    page.manualNote = new QLabel(page.manualForm);
    page.manualNote->setWordWrap(true);
    page.manualNote->setTextFormat(Qt::PlainText);
    groupLayout->addWidget(page.manualNote);
    pageLayout->addWidget(page.manualForm);
}

// What is found: a port and baud form, or the table of devices; the layout the search row goes in.
QBoxLayout* ConnectionDialog::buildDeviceList(TransportPage& page, QVBoxLayout* pageLayout) {
    const std::string& t = page.name;
    QBoxLayout* listLayout = pageLayout;
    if (page.look.portForm) {
        page.portCombo = new QComboBox(page.page);
        // Editable so that a port not in the list can be typed. NoInsert keeps typed text from
        // becoming an item, which would have no bus entry as its data.
        page.portCombo->setEditable(true);
        page.portCombo->setInsertPolicy(QComboBox::NoInsert);
        page.baudCombo = new QComboBox(page.page);
        page.baudCombo->setEditable(true);
        // Unchecked: the transports' published nodes, read to build the dialog; connecting is a console line.
        const infra::Meta meta = infra::unchecked::stat(transportPath(t));
        if (const std::string* choices = connection_dialog_extra(meta, "connect.baud-choices"))
            for (const auto& word : QString::fromStdString(*choices).split(' ', Qt::SkipEmptyParts))
                page.baudCombo->addItem(word);
        QString baud = toQString(infra::unchecked::read(page.draftPath / "baud").value_or(""));
        const LastConnection last = lastConnection();
        // The baud last used on this same transport beats the draft's default: with 115200 in the
        // draft and 9600 used last, the box shows 9600.
        if (last.transport == t && !last.baud.empty()) baud = toQString(last.baud);
        page.baudCombo->setEditText(baud);
        auto* form = new QFormLayout;
        form->addRow(tr("Port:"), page.portCombo);
        form->addRow(tr("Baud:"), page.baudCombo);
        pageLayout->addLayout(form);
        pageLayout->addStretch(1);
    } else {
        // With a caption the table and the search row share a group box; without one both go
        // straight into the page.
        if (!page.look.listCaption.isEmpty()) {
            auto* group = new QGroupBox(page.look.listCaption, page.page);
            auto* groupLayout = new QVBoxLayout(group);
            pageLayout->addWidget(group, 1);
            listLayout = groupLayout;
        }
        // Starts with no rows or columns; showDevice sets both from the devices found. Selecting
        // single whole rows lets selectedEndpoint work from the current row alone.
        page.deviceTable = new QTableWidget(0, 0, page.page);
        page.deviceTable->setSelectionBehavior(QAbstractItemView::SelectRows);
        page.deviceTable->setSelectionMode(QAbstractItemView::SingleSelection);
        page.deviceTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
        page.deviceTable->verticalHeader()->setVisible(false);
        page.deviceTable->setMinimumHeight(90);
        listLayout->addWidget(page.deviceTable, 1);
    }

    return listLayout;
}

// The search button, the filter's "show every device" and the settings' Change….
void ConnectionDialog::buildSearchRow(TransportPage& page, QBoxLayout* listLayout) {
    const std::string& t = page.name;
    page.searchButton = new QPushButton(page.look.lookText.isEmpty() ? tr("Refresh") : page.look.lookText, page.page);
    if (page.slow) page.searchButton->setToolTip(tr("This one takes a few seconds — a bare `discover` skips it."));
    page.searchButton->setEnabled(page.available);
    if (page.hasFilter && !page.look.portForm) {
        page.showAllCheck = new QCheckBox(tr("Show every device on the bus"), page.page);
        page.showAllCheck->setToolTip(
            tr("Unticked, only the devices some registered protocol recognises (/protocols/bin/filter-%1).")
                .arg(toQString(t)));
    }
    // The button starts disabled; settingRow enables it once the selected device proves to have a
    // "ctrl" directory.
    if (!page.look.portForm && page.hasControls) {
        page.changeButton = new QPushButton(tr("Change…"), page.page);
        page.changeButton->setEnabled(false);
    }
    auto* searchRow = new QHBoxLayout;
    // The stretch goes before the buttons to push them right, or after the search controls to keep
    // those left and move Change to the far edge.
    if (page.look.lookRight) searchRow->addStretch(1);
    searchRow->addWidget(page.searchButton);
    if (page.showAllCheck) searchRow->addWidget(page.showAllCheck);
    if (!page.look.lookRight) searchRow->addStretch(1);
    if (page.changeButton) searchRow->addWidget(page.changeButton);
    listLayout->addLayout(searchRow);
}

void ConnectionDialog::connectTransportPage(int index) {
    TransportPage& page = *d_->page(index);
    const std::string& t = page.name;
    connect(page.searchButton, &QPushButton::clicked, this, [this, index] { startDiscovery(index); });
    if (page.showAllCheck) connect(page.showAllCheck, &QCheckBox::toggled, this, [this, index] { refreshPage(index); });
    if (page.changeButton)
        connect(page.changeButton, &QPushButton::clicked, this, [this, index] {
            QGroupBox* group = d_->page(index)->settingsGroup;
            // isHidden reports whether the group itself was hidden, independent of whether its
            // parents are on screen, so the toggle follows the user's last choice.
            if (group) group->setVisible(group->isHidden());
        });
    if (page.deviceTable) {
        // The settings are rebuilt first, then the typed fields take the row's values. Both ask
        // selectedEndpoint, so an emptied selection hides the settings and changes no field.
        connect(page.deviceTable, &QTableWidget::itemSelectionChanged, this, [this, index] {
            settingRow(index);
            fillTargetFromRow(index);
        });
        connect(page.deviceTable, &QTableWidget::cellDoubleClicked, this, [this] { connectSelected(); });
    }
    // Changes to either node lead to the same refreshScanState call, so devices appearing and the
    // search's state are handled in one place.
    page.busWatcher = new infra::qt::Watcher(transportPath(t) / "bus", this);
    page.stateWatcher = new infra::qt::Watcher(transportPath(t) / "state", this);
    connect(page.busWatcher, &infra::qt::Watcher::changed, this, [this, index] { refreshScanState(index); });
    connect(page.stateWatcher, &infra::qt::Watcher::changed, this, [this, index] { refreshScanState(index); });
}

bool ConnectionDialog::selectTransport(const std::string& name) {
    for (std::size_t i = 0; i < d_->pages.size(); ++i) {
        if (d_->pages[i].name != name) continue;
        d_->tabs->setCurrentIndex(static_cast<int>(i));
        return true;
    }
    return false;
}

std::vector<std::string> ConnectionDialog::transportNames() const {
    std::vector<std::string> names;
    for (const TransportPage& page : d_->pages) names.push_back(page.name);
    return names;
}

// Answers false when there is no raw check box at all.
bool ConnectionDialog::connectsRaw() const { return d_->rawCheck && d_->rawCheck->isChecked(); }

// Gives the bus entry's name, or an empty string when nothing listed is chosen; callers read empty
// as "no device".
std::string ConnectionDialog::selectedEndpoint(int index) const {
    const TransportPage* page = d_->page(index);
    if (!page) return {};
    if (page->look.portForm) {
        if (!page->portCombo) return {};
        const int current = page->portCombo->currentIndex();
        // An editable combo box can keep its current index while other text is typed over it.
        // Comparing the texts stops a hand-typed port from being taken for the item picked before.
        if (current < 0 || page->portCombo->currentText() != page->portCombo->itemText(current)) return {};
        return page->portCombo->itemData(current).toString().toStdString();
    }
    if (!page->deviceTable) return {};
    const int row = page->deviceTable->currentRow();
    // The row must also have an entry in endpoints, as the two are filled one after the other.
    if (row < 0 || static_cast<std::size_t>(row) >= page->endpoints.size()) return {};
    // Clearing the selection does not by itself reset the current row, so the row has to be
    // selected as well. This is what lets a typed target take over from a row picked earlier.
    if (!page->deviceTable->selectionModel()->isRowSelected(row, QModelIndex())) return {};
    return page->endpoints[static_cast<std::size_t>(row)];
}

void ConnectionDialog::fillAllLists() {
    for (std::size_t i = 0; i < d_->pages.size(); ++i) {
        if (d_->pages[i].look.portForm)
            fillDeviceList(static_cast<int>(i));
        else
            showDevice(static_cast<int>(i));
    }
}

void ConnectionDialog::searchOnce(int index) {
    TransportPage* page = d_->page(index);
    if (!page || page->autoSearched) return;
    // Marked before the checks, so a slow, absent or unsearchable transport counts as dealt with
    // too and is left to the search button.
    page->autoSearched = true;
    if (page->available && !page->slow && canDiscover(*page)) startDiscovery(index);
}

// A transport is searchable through its own discover verb; "net" may instead rely on the
// discover-net command among the protocols.
bool ConnectionDialog::canDiscover(const TransportPage& page) const {
    if (infra::exists(transportVerb(page.name, "discover"))) return true;
    return page.name == "net" && infra::exists(infra::path("/protocols/bin/discover-net"));
}

}  // namespace zaqgui
