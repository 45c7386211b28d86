/*
 * Shows one device block as rows of captions and values and keeps them current. A watcher's change
 * reaches onChanged, which starts a one-shot timer; its timeout runs reload, which finds the block
 * again and either renews the changed value cells through refreshValues or rebuilds the rows
 * through fillFromBlock. row_names_ runs parallel to the table's rows, with an empty name for a
 * section row. The shown_ members are a snapshot of the block that refreshValues compares against;
 * emptyRows drops them together with the rows, so fillFromBlock must take the snapshot after it
 * has called fill.
 */
#include "zaqgui/block/struct_table.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <exception>

#include "infra/exec/command_line.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value_text.hpp"
#include "plugins/devices/cpp/schema/display.hpp"
#include "zaqgui/presentation.hpp"
// Qt's `slots` keyword macro would eat a member of the ring the block holds.
#pragma push_macro("slots")
#undef slots
#include "plugins/devices/cpp/dev/struct_node.hpp"
#pragma pop_macro("slots")
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/schema_meta.hpp"
#include "zaqgui/status_colours.hpp"

namespace zaqgui {

namespace {

// A style without a colour gives an invalid QColor. Callers test isValid and then leave the cell
// in the table's ordinary text colour.
QColor struct_table_style_colour(schema::Style style) {
    switch (style) {
    case schema::Style::ok: return QColor(statusQColour(StatusRole::ok));
    case schema::Style::warn: return QColor(statusQColour(StatusRole::warning));
    case schema::Style::error: return QColor(statusQColour(StatusRole::fault));
    case schema::Style::info: return QColor(statusQColour(StatusRole::info));
    case schema::Style::idle: return QColor(statusQColour(StatusRole::idle));
    default: return {};
    }
}

// The style hint makes Qt look for another fixed-width family where none is called "monospace".
QFont struct_table_value_font() {
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    return font;
}

// Compares only what follows the last slash of a kind's name, so "view/spectrum" and plain
// "spectrum" both match; kinds of other catalogs are passed over.
bool struct_table_spectrum_registered() {
    for (const auto& kind : infra::registered_kinds()) {
        if (kind.catalog != "/panels") continue;
        const auto slash = kind.name.rfind('/');
        if (kind.name.substr(slash == std::string::npos ? 0 : slash + 1) == "spectrum") return true;
    }
    return false;
}

}  // namespace

// build comes first: setBlock writes into the heading and the table and connects its watcher to
// onChanged, which needs the timer.
StructTable::StructTable(infra::path block, QWidget* parent) : QWidget(parent) {
    build();
    setBlock(block);
}

// Tries to create the stage at the node and then follows it. When creation fails and the node has
// no src directory either, the table stays empty and watches nothing.
StructTable::StructTable(infra::path node, infra::Owner* owner, QWidget* parent) : QWidget(parent) {
    build();
    if (infra::StageControl::create(owner, node, "status")) {
        setSource(node);
        return;
    }
    // A stage left by an earlier table at the node is followed as it stands.
    if (infra::is_dir(node / "src")) setSource(node);
}

StructTable::~StructTable() = default;

// Every widget and the timer get this as parent, directly or through the constructor, so Qt
// deletes them with the table.
void StructTable::build() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    heading_ = new QLabel(this);
    heading_->setTextFormat(Qt::PlainText);
    QFont bold = heading_->font();
    bold.setWeight(QFont::Bold);
    heading_->setFont(bold);
    heading_->setContentsMargins(6, 2, 6, 0);
    heading_->hide();
    layout->addWidget(heading_, 0);
    table_ = new QTableWidget(0, 2, this);
    table_->setHorizontalHeaderLabels({tr("Field"), tr("Value")});
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setFocusPolicy(Qt::NoFocus);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Exceptions are caught here, as in the timer's handler below, because one that leaves a slot
    // would pass through Qt's event loop.
    connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        try {
            contextMenu(position);
        } catch (const std::exception& failure) {
            table_->setToolTip(richTooltip(failure.what()));
        }
    });
    layout->addWidget(table_, 1);
    tick_ = new QTimer(this);
    // One shot per start: a burst of changes ends in a single reload.
    tick_->setSingleShot(true);
    tick_->setInterval(display_tick);
    connect(tick_, &QTimer::timeout, this, [this] {
        try {
            reload();
        } catch (const std::exception& failure) {
            heading_->setText(QString::fromStdString(failure.what()));
            heading_->show();
        }
    });
}

// A running timer is not restarted. The first change sets the moment of the reload and later ones
// join it, so a steady stream of changes cannot put the reload off for good.
void StructTable::onChanged() {
    if (!tick_->isActive()) tick_->start();
}

// Leaves source_ as it is, and reload looks at source_ first when a stage is set.
void StructTable::setBlock(const infra::path& block) {
    block_ = block;
    followBlock();
    fillFromBlock();
}

// The old stage's watcher goes before the new one is made, so its changes no longer reach this
// table. The first fill happens here at once, without waiting for the timer.
void StructTable::setSource(const infra::path& stage) {
    source_ = stage;
    delete source_watcher_;
    source_watcher_ = new infra::qt::Watcher(stage / "src", this);
    connect(source_watcher_, &infra::qt::Watcher::changed, this, &StructTable::onChanged);
    followSource();
}

// Shows the block that the stage's first input names. Without an input the rows go but block_
// keeps its address; when the same link comes back, refreshValues finds no shown fields and
// returns false, so the rows are built anew.
void StructTable::followSource() {
    const auto inputs = infra::stage_inputs(source_, 1);
    if (inputs.empty() || inputs.front().str() == "/") {
        emptyRows();
        return;
    }
    // For an unchanged address the cheap path is tried first; when it declines, the block is
    // followed and described again as if it were new.
    if (inputs.front().str() == block_.str() && refreshValues()) return;
    block_ = inputs.front();
    followBlock();
    fillFromBlock();
}

// Picks the node whose changes matter: the stage's second input if there is one, else the child
// that the block's schema names as raw, else the block itself. A block /a/b whose raw text is
// "rec" is watched at /a/b/rec.
void StructTable::followBlock() {
    if (block_.str() == "/") return;
    infra::path watched = block_;
    std::vector<infra::path> inputs;
    if (source_.str() != "/") inputs = infra::stage_inputs(source_, 2);
    if (inputs.size() > 1) {
        watched = inputs[1];
    } else {
        // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
        const infra::Meta meta = infra::unchecked::stat(block_);
        if (const std::string* raw = schemaText(meta, SchemaKey::raw); raw && !raw->empty()) watched = block_ / *raw;
    }
    // An existing watcher is pointed at the new path, which keeps its connection to onChanged; a
    // second one would start the timer for the old path too.
    if (block_watcher_) {
        block_watcher_->retarget(watched);
        return;
    }
    block_watcher_ = new infra::qt::Watcher(watched, this);
    connect(block_watcher_, &infra::qt::Watcher::changed, this, &StructTable::onChanged);
}

// A stage takes precedence over a block set directly. The block is followed again before the
// values are read, since its schema may now name another raw child. With neither set, nothing
// happens.
void StructTable::reload() {
    if (source_.str() != "/") {
        followSource();
    } else if (block_.str() != "/") {
        followBlock();
        if (!refreshValues()) fillFromBlock();
    }
}

// Takes the full path even when no byte has changed, so new captions, sections or descriptions
// show, which refreshValues would not notice.
void StructTable::refill() {
    if (block_.str() != "/") fillFromBlock();
}

// Fills the rows, then records which row shows which field node, together with a copy of the
// block's bytes. The record counts only once shown_block_ is set at the end; each earlier return
// leaves it empty, and then refreshValues declines and every change rebuilds the rows.
void StructTable::fillFromBlock() {
    if (block_.str() == "/") {  // no block: nothing to describe
        fill(schema::RichDoc{});
        return;
    }
    const schema::RichDoc doc = describeBlock(block_);
    fill(doc);
    auto resolved = infra::resolve(block_);
    auto block = resolved ? std::dynamic_pointer_cast<dev::StructNode>(resolved->node) : nullptr;
    if (!block) return;
    // Both lists are in document order, so the row index only moves forward. With row names "",
    // "a", "b" (one section row), field a gets row 1 and field b row 2.
    std::size_t row = 0;
    for (const auto& field : doc.fields) {
        while (row < row_names_.size() && row_names_[row] != field.name) ++row;
        if (row == row_names_.size()) return;
        std::shared_ptr<dev::FieldNode> node;
        for (const auto& candidate : block->fields())
            if (candidate->descriptor().name == field.name) node = candidate;
        // A field whose bytes are not its own (a tail) is not followed byte by byte.
        if (!node || node->tail()) {
            shown_fields_.clear();
            return;
        }
        shown_fields_.push_back({static_cast<int>(row), std::move(node)});
        ++row;
    }
    // Held weakly: once the block is gone, the lock in refreshValues fails and the rows are built
    // again.
    shown_block_ = block;
    shown_bytes_ = block->bytes();
}

// Compares each field's stretch of bytes with the snapshot and reads only the fields that differ:
// for offset 4 and size 2, bytes 4 and 5 of both copies. It may return false after some cells were
// renewed; that does no lasting harm, as callers then rebuild every row.
bool StructTable::refreshValues() {
    auto block = shown_block_.lock();
    if (!block || shown_fields_.empty()) return false;
    auto resolved = infra::resolve(block_);
    // The address may lead to a new node by now, while the old block is still alive elsewhere; its
    // field nodes and offsets would not describe the new one.
    if (!resolved || resolved->node != block) return false;
    std::vector<std::byte> bytes = block->bytes();
    // Equal sizes let the one bounds check below cover both copies.
    if (bytes.size() != shown_bytes_.size()) return false;
    for (const ShownField& shown : shown_fields_) {
        const auto& descriptor = shown.node->descriptor();
        if (descriptor.offset + descriptor.size > bytes.size()) return false;
        if (std::memcmp(bytes.data() + descriptor.offset, shown_bytes_.data() + descriptor.offset, descriptor.size) ==
            0)
            continue;
        showValue(shown.row, readPresentation(block_ / descriptor.name));
    }
    // Replaced only after all fields were compared, so a field's change is not lost when the loop
    // leaves early.
    shown_bytes_ = std::move(bytes);
    return true;
}

// A section row has no item in the value column and is left alone.
void StructTable::showValue(int row, const schema::RichField& field) {
    QTableWidgetItem* value = table_->item(row, 1);
    if (!value) return;
    value->setText(QString::fromStdString(schema::display_value(field)));
    const QColor colour = struct_table_style_colour(field.value_style());
    // Without a style colour the foreground is removed, so a value that was coloured before
    // returns to the ordinary text colour.
    if (colour.isValid())
        value->setForeground(QBrush(colour));
    else
        value->setData(Qt::ForegroundRole, QVariant());
}

// clearContents takes the items but not the spans of section rows, so those are cleared
// separately.
void StructTable::emptyRows() {
    shown_block_.reset();
    shown_fields_.clear();
    shown_bytes_.clear();
    row_names_.clear();
    table_->clearContents();
    table_->clearSpans();
    table_->setRowCount(0);
    rows_ = 0;
}

void StructTable::clear() { emptyRows(); }

// Rebuilds heading and rows from the document. The heading falls back from caption to name and is
// hidden when both are empty. The snapshot is dropped on the way, so after a direct call the next
// change rebuilds the rows.
void StructTable::fill(const schema::RichDoc& doc) {
    const std::string& title = doc.caption.empty() ? doc.name : doc.caption;
    heading_->setText(QString::fromStdString(title));
    heading_->setVisible(!title.empty());
    table_->setUpdatesEnabled(false);
    // Sized once at the end, not after every item.
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Interactive);
    emptyRows();
    // A section row wherever the section changes to a non-empty one, and before the first
    // field when it has one.
    int total = 0;
    {
        // This pass must count by the same rule as the filling loop below. Four fields with
        // sections "", "A", "A", "B" need 4 + 2 = 6 rows; a section that returns later, as in A,
        // B, A, gets a second header.
        bool placed = false;
        const std::string* section = nullptr;
        for (const auto& field : doc.fields) {
            // placed is tested first, because section is still null at the first field.
            if ((!placed || field.section != *section) && !field.section.empty()) ++total;
            if (!placed || field.section != *section) section = &field.section;
            placed = true;
            ++total;
        }
    }
    table_->setRowCount(total);
    row_names_.reserve(static_cast<std::size_t>(total));
    int row = 0;
    bool placed = false;
    std::string section;
    const QFont value_font = struct_table_value_font();
    QFont bold = table_->font();
    bold.setWeight(QFont::Bold);
    for (const auto& field : doc.fields) {
        if (!placed || field.section != section) {
            section = field.section;
            if (!section.empty()) {
                auto* item = new QTableWidgetItem(QString::fromStdString(section));
                item->setFont(bold);
                item->setFlags(Qt::ItemIsEnabled);
                table_->setItem(row, 0, item);
                table_->setSpan(row, 0, 1, 2);
                // The empty name keeps row_names_ in step with the table's rows and marks this row
                // as a header for fieldNames and rowMenu.
                row_names_.emplace_back();
                ++row;
            }
        }
        placed = true;
        auto* caption = new QTableWidgetItem(
            QString::fromStdString(field.caption.empty() ? field.name : field.caption));
        auto* value = new QTableWidgetItem(QString::fromStdString(schema::display_value(field)));
        value->setFont(value_font);
        if (QColor colour = struct_table_style_colour(field.value_style()); colour.isValid())
            value->setForeground(QBrush(colour));
        if (!field.description.empty()) {
            // Outside text: escaped and marked rich, so markup in it shows as written.
            const QString tip = richTooltip(field.description);
            caption->setToolTip(tip);
            value->setToolTip(tip);
        }
        table_->setItem(row, 0, caption);
        table_->setItem(row, 1, value);
        row_names_.push_back(field.name);
        ++rows_;
        ++row;
    }
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    table_->setUpdatesEnabled(true);
}

// Leaves block_ and the watchers alone, so the next change of a followed block puts its own rows
// back. A text that does not parse leaves an empty table with the error as its heading.
void StructTable::showDocument(std::string_view rich_yaml) {
    auto doc = schema::parse_rich_doc(rich_yaml);
    if (doc) {
        fill(*doc);
        return;
    }
    emptyRows();
    heading_->setText(QString::fromStdString(doc.error()));
    heading_->show();
}

// Counts section rows too, so it can be larger than the number of names from fieldNames.
int StructTable::rowCount() const { return table_->rowCount(); }

std::vector<std::string> StructTable::fieldNames() const {
    std::vector<std::string> out;
    for (const auto& name : row_names_)
        if (!name.empty()) out.push_back(name);
    return out;
}

// Empty for a section row and for a row outside the table, as neither has a value item.
std::string StructTable::valueText(int row) const {
    const QTableWidgetItem* item = table_->item(row, 1);
    return item ? item->text().toStdString() : std::string();
}

QString StructTable::headingText() const { return heading_->text(); }
// Asks isHidden, not isVisible, which would be false as long as the window itself is not shown.
bool StructTable::headingShown() const { return !heading_->isHidden(); }

// Offers a spectrum for a series when that panel is registered, else a trend when the field's text
// reads as a number; the address can be copied in either case. The menu has this as parent, but
// the unique_ptr deletes it first, and a deleted QObject leaves its parent's list.
std::unique_ptr<QMenu> StructTable::rowMenu(const QPoint& position) {
    const int row = table_->rowAt(position.y());
    // rowAt gives -1 below the last row; an empty name is a section header.
    if (row < 0 || static_cast<std::size_t>(row) >= row_names_.size() || row_names_[row].empty()) return nullptr;
    const infra::path field = block_ / row_names_[row];
    // Unchecked: looks at the field to offer a picture of it; the picture is a console line.
    const infra::Meta meta = infra::unchecked::stat(field);
    const QString name = QString::fromStdString(std::string(field.name()));
    auto menu = std::make_unique<QMenu>(this);
    // A text's or a byte string's count is its length, not a series to draw.
    const std::string* kind = schemaText(meta, SchemaKey::kind);
    const bool series = hasSchema(meta, SchemaKey::count) && (!kind || (*kind != "text" && *kind != "bytes"));
    if (series && struct_table_spectrum_registered()) {
        const std::string line = "panel view/spectrum --window --src " + infra::quote_word(field.str());
        // The line is captured by value, since the menu outlives this call.
        connect(menu->addAction(tr("Spectrum of %1").arg(name)), &QAction::triggered, this,
                [this, line] { openView(line); });
    } else if (auto text = infra::unchecked::read(field); text && infra::as_number(*text)) {
        const std::string line = "panel view/trend --window --src " + infra::quote_word(field.str());
        connect(menu->addAction(tr("Trend of %1").arg(name)), &QAction::triggered, this,
                [this, line] { openView(line); });
    }
    const QString address = QString::fromStdString(field.str());
    connect(menu->addAction(tr("Copy address")), &QAction::triggered, this,
            [address] { QGuiApplication::clipboard()->setText(address, QClipboard::Clipboard); });
    return menu;
}

// exec returns only when the menu has closed, so the menu lives through the chosen action. The
// position is in viewport coordinates, hence the mapping through the viewport.
void StructTable::contextMenu(const QPoint& position) {
    auto menu = rowMenu(position);
    if (!menu) return;
    menu->exec(table_->viewport()->mapToGlobal(position));
}

// Runs the line and waits for its outcome. A failure becomes the table's tool tip, and the next
// success clears it with an empty one.
void StructTable::openView(const std::string& line) {
    try {
        auto ran = runLineWaiting(line);
        table_->setToolTip(ran ? QString() : richTooltip(ran.error()));
    } catch (const std::exception& failure) {
        table_->setToolTip(richTooltip(failure.what()));
    }
}

}  // namespace zaqgui
