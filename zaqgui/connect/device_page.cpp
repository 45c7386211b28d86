// The lists of what a transport found, the selected device's own settings, and the fields
// of a target typed by hand.
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <set>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/value_text.hpp"
#include "zaqgui/block/struct_form.hpp"
#include "zaqgui/connect/connection_dialog.hpp"
#include "zaqgui/connect/dialog_state.hpp"
#include "zaqgui/gui_utils.hpp"

namespace zaqgui {
namespace {

// Copies the value so it does not depend on how long info lives. Callers treat an empty result as
// a field the device does not have.
std::string device_page_field(const std::string& info, std::string_view key) {
    return std::string(infra::line_field(info, key));
}

// The keys of the info's "key: value" lines.
void device_page_keys(const std::string& info, std::set<std::string>& keys) {
    // Adds to the set it is given, so calling it once per device gathers the keys of them all,
    // sorted and without duplicates.
    std::string_view rest = info;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // A last line without a newline is still handled: find gives npos, substr takes everything
        // left, and rest becomes empty to end the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Only the first colon splits the line, so a value may hold colons itself: "mac: aa:bb"
        // yields the key "mac".
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        keys.insert(std::string(infra::trim(line.substr(0, colon))));
    }
}

// A run of whitespace is only remembered, and written as one space when another character follows.
// Leading and trailing blanks therefore vanish: "  USB \t Probe " becomes "USB Probe".
std::string device_page_collapse(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// One row of the table before it is drawn: name is the entry under the transport's bus, info its
// "key: value" lines as endpointInfo gives them.
struct DevicePageDevice {
    std::string name;
    std::string info;
};

// The columns the look declares that some device fills, else one per key the devices have.
std::vector<ConnectColumn> device_page_columns(const ConnectLook& look, const std::set<std::string>& keys) {
    std::vector<ConnectColumn> columns;
    if (!look.columns.empty()) {
        // Works on a copy because the merged name blanks the first key, and the look itself must
        // keep its declaration.
        std::vector<ConnectColumn> declared = look.columns;
        // The merged name takes the first column, whatever key it was declared with.
        if (look.mergedName) declared.front().key.clear();
        // An empty key stands for the device's name and is kept whatever the devices report; other
        // columns need at least one device with that key.
        for (const ConnectColumn& column : declared)
            if (column.key.empty() || keys.contains(column.key)) columns.push_back(column);
    } else {
        // The set makes these columns alphabetical, with the key as the heading. "id" and "conn"
        // are left out here and appear in the first cell's tooltip.
        for (const std::string& key : keys)
            if (key != "id" && key != "conn") columns.push_back({key, QString::fromStdString(key)});
    }
    // Guarantees at least one column, so that each device has a cell to show, select and carry the
    // tooltip.
    if (columns.empty()) columns.push_back({"id", ConnectionDialog::tr("Device")});
    return columns;
}

// The endpoints the open links were made from (each link's `from`).
std::set<std::string> device_page_connected() {
    // Holds full endpoint paths as text, the form showDevice compares against. A link whose "from"
    // cannot be read is passed over.
    std::set<std::string> endpoints;
    const infra::path links("/conn/live");
    // Unchecked: the links' own description, read to mark what is connected already.
    for (const std::string& link : infra::unchecked::list_names(links))
        if (auto from = infra::link_target(links / link / "from")) endpoints.insert(from->str());
    return endpoints;
}

// One cell of the device table; the first column's tooltip names the device's identities.
QTableWidgetItem* device_page_cell(const DevicePageDevice& device, const std::string& key, bool merged, bool first,
                                   bool connected = false) {
    std::string text;
    if (!key.empty()) {
        text = device_page_field(device.info, key);
        // A busy device shows it beside its mode: "dfu" becomes "dfu (busy)", and a device with no
        // mode shows just "busy".
        if (key == "mode" && device_page_field(device.info, "busy") == "1")
            text = text.empty() ? "busy" : text + " (busy)";
        if (key == "name" && text.empty()) text = "(unnamed)";
    } else if (merged) {
        // Either part may be missing; collapsing removes the joining space that is then left over,
        // and the entry name steps in when both are empty.
        text = device_page_collapse(device_page_field(device.info, "manufacturer") + " " +
                                    device_page_field(device.info, "product"));
        if (text.empty()) text = device.name;
    } else {
        text = device.name;
    }
    // A device connected already is marked, so a second link to it is not made by mistake.
    if (first && connected) text += "  \u2014 connected";
    auto* item = new QTableWidgetItem(toQString(text));
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    if (first) {
        // Lists only the identities the device reports, one per line, after the note about an open
        // link if there is one.
        QStringList tip;
        if (connected) tip << ConnectionDialog::tr("connected already — a link is open to it");
        for (const char* part : {"id", "uid", "mac", "path", "conn"}) {
            const std::string value = device_page_field(device.info, part);
            if (!value.empty()) tip << QString("%1 %2").arg(part, toQString(value));
        }
        item->setToolTip(tip.join('\n'));
    }
    return item;
}

}  // namespace

// Endpoints come in two shapes: some have an "info" node with the finished text, others a separate
// node per value. The second kind is turned into the same "key: value" lines, so the rest of the
// code parses just one format.
std::string endpointInfo(const infra::path& endpoint) {
    // Unchecked: the transports' published nodes, read to build the dialog; connecting is a console line.
    if (auto info = infra::unchecked::read(endpoint / "info")) return *info;
    std::string lines;
    for (const std::string& key : infra::unchecked::list_names(endpoint)) {
        const infra::path at = endpoint / key;
        // Leaves out children that are not values, such as a directory of settings.
        if (!infra::is_value(at)) continue;
        auto text = infra::unchecked::read(at);
        if (!text) continue;
        std::string_view value = infra::trim(*text);
        // A value of several lines would break the one-line-per-key format and could be read as
        // further keys, so it is dropped.
        if (value.find('\n') != std::string_view::npos) continue;
        lines += key + ": " + std::string(value) + "\n";
    }
    return lines;
}

void ConnectionDialog::fillDeviceList(int index) {
    TransportPage* page = d_->page(index);
    if (!page || !page->portCombo) return;
    // Must be read before the box is cleared, since the answer comes from the box's current item.
    // Text is remembered only when no listed port is chosen, so a half-typed port survives a
    // refresh.
    const std::string chosen = selectedEndpoint(index);
    const QString typed = chosen.empty() ? page->portCombo->currentText() : QString();
    // Keeps the box from signalling while it is emptied and refilled, when its items and endpoints
    // do not yet agree.
    const QSignalBlocker quiet(page->portCombo);
    page->portCombo->clear();
    page->endpoints.clear();
    const infra::path bus = transportPath(page->name) / "bus";
    // Unchecked: the transports' published nodes, read to build the dialog; connecting is a console line.
    for (const std::string& entry : infra::unchecked::list_names(bus)) {
        if (!filterDevices(index, entry)) continue;
        page = d_->page(index);
        const std::string info = endpointInfo(bus / entry);
        const std::string path = device_page_field(info, "path");
        const std::string name = device_page_field(info, "name");
        // A name that adds something is put before the path, as in "USB Serial  —  /dev/ttyUSB0".
        // If it equals the path, or is missing, the path stands alone, and the entry name is used
        // when the label is still empty.
        std::string label = !name.empty() && name != path ? name + "  —  " + path : path;
        if (label.empty()) label = entry;
        // The entry name travels as item data, so selectedEndpoint and findData do not depend on
        // how the label is worded.
        page->portCombo->addItem(toQString(label), QString::fromStdString(entry));
        page->portCombo->setItemData(page->portCombo->count() - 1, toQString(path), Qt::ToolTipRole);
        page->endpoints.push_back(entry);
    }
    // The port chosen before is looked for by entry name, so it is found again even at another
    // position. If it has gone, typed is empty as well and the first port is taken.
    int restored = chosen.empty() ? -1 : page->portCombo->findData(QString::fromStdString(chosen));
    if (restored >= 0) {
        page->portCombo->setCurrentIndex(restored);
    } else if (!typed.isEmpty()) {
        // The index is reset before the text is set, because changing the index also changes the
        // edit text and would wipe what was typed.
        page->portCombo->setCurrentIndex(-1);
        page->portCombo->setEditText(typed);
    } else if (page->portCombo->count() > 0) {
        page->portCombo->setCurrentIndex(0);
    }
}

void ConnectionDialog::showDevice(int index) {
    TransportPage* page = d_->page(index);
    if (!page || !page->deviceTable) return;
    const infra::path bus = transportPath(page->name) / "bus";
    std::vector<DevicePageDevice> devices;
    std::set<std::string> keys;
    // Unchecked: the transports' published nodes, read to build the dialog; connecting is a console line.
    for (const std::string& entry : infra::unchecked::list_names(bus)) {
        // Devices the filter turns down are left out altogether, so their keys do not bring in
        // columns either.
        if (!filterDevices(index, entry)) continue;
        DevicePageDevice device{entry, endpointInfo(bus / entry)};
        device_page_keys(device.info, keys);
        devices.push_back(std::move(device));
    }
    page = d_->page(index);
    const std::vector<ConnectColumn> shown = device_page_columns(page->look, keys);

    // Read while the old rows and the old endpoints still match; after the table is cleared the
    // selection is lost.
    const std::string chosen = selectedEndpoint(index);
    QTableWidget* table = page->deviceTable;
    table->clear();
    table->clearSelection();
    table->setColumnCount(static_cast<int>(shown.size()));
    QStringList titles;
    for (const ConnectColumn& column : shown) titles << column.caption;
    table->setHorizontalHeaderLabels(titles);
    table->setRowCount(static_cast<int>(devices.size()));
    QHeaderView* header = table->horizontalHeader();
    header->setStretchLastSection(page->look.stretchLast);
    // Some column has to take the spare width: the last one if the look asks for it, otherwise the
    // first, which holds the name.
    if (!page->look.stretchLast && !shown.empty()) header->setSectionResizeMode(0, QHeaderView::Stretch);

    // Refilled in the same order as the rows, so that row n is endpoints[n]. selectedEndpoint
    // relies on this, so sorting or skipping rows here must be done to both.
    page->endpoints.clear();
    const std::set<std::string> connected = device_page_connected();
    for (std::size_t row = 0; row < devices.size(); ++row) {
        page->endpoints.push_back(devices[row].name);
        // The full bus path is compared, not the entry name, so an entry of the same name on
        // another transport is not marked.
        const bool open = connected.contains((bus / devices[row].name).str());
        for (std::size_t col = 0; col < shown.size(); ++col)
            table->setItem(static_cast<int>(row), static_cast<int>(col),
                           device_page_cell(devices[row], shown[col].key, page->look.mergedName, col == 0, open));
    }

    int select = -1;
    // A device picked before is selected again by name, and if it has gone nothing replaces it.
    // With no earlier choice the first row is taken only on a page without typed fields, where it
    // cannot overwrite a target being entered.
    if (!chosen.empty()) {
        auto found = std::find(page->endpoints.begin(), page->endpoints.end(), chosen);
        if (found != page->endpoints.end()) select = static_cast<int>(found - page->endpoints.begin());
    } else if (!page->manualForm && !page->endpoints.empty()) {
        select = 0;
    }
    // Selecting a row runs the selection handlers at once, and they look the endpoint up, so
    // endpoints has to be complete by now.
    if (select >= 0)
        table->selectRow(select);
    else
        table->setCurrentCell(-1, -1);

    page = d_->page(index);
    if (page->changeButton && !page->endpoints.empty()) {
        // One device with settings is enough to show the button; settingRow decides if it is
        // enabled for the selected one. An empty list leaves the button as it was, so it does not
        // flicker while a search runs.
        const bool any = std::any_of(page->endpoints.begin(), page->endpoints.end(), [&](const std::string& endpoint) {
            return infra::exists(bus / endpoint / "ctrl");
        });
        page->changeButton->setVisible(any);
    }
    if (page->manualForm) showDraftConnection(index);
    // Called directly because no selection signal comes when no row ends up selected, and stale
    // settings would otherwise stay.
    settingRow(index);
}

void ConnectionDialog::settingRow(int index) {
    TransportPage* page = d_->page(index);
    if (!page || !page->settingsForm) return;
    while (page->settingsForm->rowCount() > 0) page->settingsForm->removeRow(0);
    // Removing the form's rows deleted their widgets, so these pointers must be dropped before
    // anything reads them.
    page->settingRows.clear();
    page->applyButton = nullptr;
    page->applyNote = nullptr;

    const std::string endpoint = selectedEndpoint(index);
    const infra::path settings = transportPath(page->name) / "bus" / endpoint / "ctrl";
    // An empty endpoint is tested first, because the path built from it would not name a device's
    // settings.
    if (endpoint.empty() || !infra::exists(settings)) {
        page->settingsGroup->hide();
        if (page->changeButton) page->changeButton->setEnabled(false);
        return;
    }
    // The group is filled but not shown here; it stays open or closed as the user left it with the
    // Change button.
    if (page->changeButton) page->changeButton->setEnabled(true);

    struct Child {
        std::string name;
        std::int32_t order;
    };
    std::vector<Child> children;
    // Unchecked: the transports' published nodes, read to build the dialog; connecting is a console line.
    for (const std::string& name : infra::unchecked::list_names(settings)) {
        const infra::Meta meta = infra::unchecked::stat(settings / name);
        auto order = meta.extra.find("dev.order");
        // A setting without dev.order counts as 0 and so comes before those with a positive order.
        children.push_back(
            {name, order == meta.extra.end() ? 0 : static_cast<std::int32_t>(infra::as_integer(order->second, 0))});
    }
    // Equal orders fall back to the name: "mask" 0, "gateway" 1 and "host" 0 come out as host,
    // mask, gateway.
    std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
        return a.order != b.order ? a.order < b.order : a.name < b.name;
    });
    for (const Child& child : children) {
        const infra::path at = settings / child.name;
        const infra::Meta meta = infra::unchecked::stat(at);
        auto* editor = new QLineEdit(toQString(infra::unchecked::read(at).value_or("")), page->settingsGroup);
        if (!meta.hint.empty()) editor->setToolTip(toQString(meta.hint));
        // The caption is preferred to the node's name, and a unit follows in brackets, as in "Rate
        // [Hz]".
        QString label = toQString(meta.caption.empty() ? child.name : meta.caption);
        if (!meta.unit.empty()) label += QString(" [%1]").arg(toQString(meta.unit));
        page->settingsForm->addRow(label, editor);
        // Pairs the node's name with its editor so that applySetting knows where each text goes.
        // The pointer is good until the next rebuild.
        page->settingRows.push_back({child.name, editor});
    }
    page->applyNote = new QLabel(page->settingsGroup);
    page->applyNote->setWordWrap(true);
    page->applyNote->setTextFormat(Qt::PlainText);
    page->applyButton = new QPushButton(tr("Apply"), page->settingsGroup);
    // The button and its note are a row of the form too, so the next rebuild deletes them with the
    // rest.
    page->settingsForm->addRow(page->applyButton, page->applyNote);
    connect(page->applyButton, &QPushButton::clicked, this, [this, index](bool) { applySetting(index); });
}

void ConnectionDialog::applySetting(int index) {
    TransportPage* page = d_->page(index);
    if (!page) return;
    const std::string endpoint = selectedEndpoint(index);
    if (endpoint.empty()) return;
    const infra::path settings = transportPath(page->name) / "bus" / endpoint / "ctrl";
    QString note;
    bool written = true;
    std::size_t taken = 0;
    for (const SettingRow& row : page->settingRows) {
        const infra::path target = settings / row.name;
        const std::string text = row.editor->text().toStdString();
        // Unchecked: the person's endpoint settings, written with the program's rights: no checked write here.
        auto current = infra::unchecked::read(target);
        // Unchanged values are not written again or counted. A setting that cannot be read is
        // skipped while its box is empty, but text typed for it is still tried.
        if ((current && *current == text) || (!current && text.empty())) continue;
        // Stops at the first failure. Settings written before it stay written, and the error is
        // shown instead of their count.
        if (auto wrote = infra::unchecked::write(target, text); !wrote) {
            note = toQString(wrote.error());
            written = false;
            break;
        }
        ++taken;
    }
    // Remembered now because the refresh may hide the group; show puts it back as it was.
    const bool open = page->settingsGroup && !page->settingsGroup->isHidden();
    // Looks the page and its note up anew on each call, since the label that existed at the click
    // may have been replaced. If the device has gone there is no note, and nothing is shown.
    auto show = [this, index, open](const QString& text) {
        TransportPage* now = d_->page(index);
        if (!now || !now->applyNote) return;
        now->applyNote->setText(text);
        now->settingsGroup->setVisible(open);
    };
    // Without a successful change there is no need to refresh, so the rows stay as typed and a
    // refused value can be corrected.
    if (!written || taken == 0) {
        show(written ? StructForm::appliedStatus(taken) : note);
        return;
    }
    // The refresh rebuilds the rows, the clicked button among them: it waits for the next turn.
    note = StructForm::appliedStatus(taken) + tr(" The device moves to its new address — look again for it.");
    // Passing this as the context drops the call if the dialog is destroyed first, and closing
    // covers a dialog that is on its way out. The note is set after the refresh so that it lands
    // on the new label.
    QTimer::singleShot(0, this, [this, index, show, note] {
        if (d_->closing) return;
        refreshPage(index);
        show(note);
    });
}

void ConnectionDialog::writeSetting(int index, const std::string& field, const QString& text) {
    TransportPage* page = d_->page(index);
    if (!page) return;
    // Unchecked: the dialog's own draft; connecting is a console line.
    if (auto wrote = infra::unchecked::write(page->draftPath / field, text.toStdString()); !wrote) {
        // The write error stays visible because the return skips showDraftConnection, which would
        // replace it.
        if (page->manualNote) page->manualNote->setText(toQString(wrote.error()));
        return;
    }
    showDraftConnection(index);
}

void ConnectionDialog::fillTargetFromRow(int index) {
    TransportPage* page = d_->page(index);
    // Pages without typed fields, port forms among them, have nothing to fill.
    if (!page || page->manualFields.empty()) return;
    const std::string endpoint = selectedEndpoint(index);
    if (endpoint.empty()) return;
    const std::string info = endpointInfo(transportPath(page->name) / "bus" / endpoint);
    // A discovered network device tells its host as its ip.
    constexpr std::pair<std::string_view, std::string_view> also[] = {{"host", "ip"}};
    for (const auto& [name, editor] : page->manualFields) {
        std::string value = device_page_field(info, name);
        // The other key is tried only when the device has no line under the field's own name, so
        // an explicit "host" beats "ip".
        for (const auto& [field, key] : also)
            if (value.empty() && name == field) value = device_page_field(info, key);
        // Fields the device says nothing about keep what was typed, and equal ones are not written
        // to the draft again.
        if (value.empty() || editor->text().toStdString() == value) continue;
        editor->setText(toQString(value));
        // setText does not emit textEdited, so the draft has to be written here; otherwise the
        // form and the draft would differ.
        writeSetting(index, name, editor->text());
    }
}

void ConnectionDialog::showDraftConnection(int index) {
    TransportPage* page = d_->page(index);
    if (!page || !page->manualNote) return;
    // Unchecked: the dialog's own draft; connecting is a console line.
    auto conn = infra::unchecked::read(page->draftPath / "conn");
    // The value of "conn" itself is not shown. A successful read clears the note, and a failed one
    // puts its reason under the fields.
    page->manualNote->setText(conn ? QString() : toQString(conn.error()));
}

}  // namespace zaqgui
