/*
 * Builds two fixed Qt panels as plain widget trees whose controls carry slot names, and registers
 * a factory for each under a kind name. A factory goes through make_panel to guardedPanel, which
 * is given the panel class. The constructor then lays out the widgets, hands tables, graphs and
 * log their own path below the panel node, and ends with one sweep over the finished tree. The
 * second panel also keeps a helper object on its status splitter, which turns the splitter when
 * the tables no longer fit side by side.
 */
#include "ui/hvac_panels.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "infra/plugins/deferred.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "zaqgui/bind/sweep.hpp"
#include "zaqgui/bind/vocabulary.hpp"
#include "zaqgui/block/struct_table.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_helpers.hpp"
#include "zaqgui/panels/ribbon.hpp"
#include "zaqgui/strips.hpp"
#include "zaqgui/trend/time_graph_view.hpp"
#include "zaqgui/trend/trend_grid.hpp"
#include "zaqgui/widgets/text_log_view.hpp"

namespace ui {

namespace {

using zaqgui::bind::Role;

QPushButton* slotButton(QWidget* parent, const QString& text, const char* slot) {
    return zaqgui::bind::setNode(new QPushButton(text, parent), slot);
}

// Both panels fetch the row back with a static_cast of the bar's layout to QHBoxLayout, so the
// layout made here has to stay of that type.
QWidget* buttonBar(QWidget* parent) {
    auto* bar = new QWidget(parent);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    return bar;
}

// The status tables side by side while each shows its field names and values whole, else one
// above the other: at the window's own 980 px beside the trends the values were cut to a few
// letters behind a scroll bar.
class WholeColumns : public QObject {
public:
    // The splitter is the QObject parent and so deletes this helper; the caller keeps no pointer.
    // The tables are borrowed, and the list is fixed here, so a table added to the splitter later
    // would not be counted. Nothing is measured yet: the first resize of the splitter or of a
    // header section does that.
    WholeColumns(QSplitter* splitter, std::vector<zaqgui::StructTable*> tables)
        : QObject(splitter), splitter_(splitter), tables_(std::move(tables)) {
        splitter->installEventFilter(this);
        for (zaqgui::StructTable* table : tables_)
            connect(table->tableWidget()->horizontalHeader(), &QHeaderView::sectionResized, this, [this] { follow(); });
    }

protected:
    // Only observes: returning false lets the splitter handle its own resize as usual. The
    // splitter already has its new width when the event arrives, so follow() can read it directly.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == splitter_ && event->type() == QEvent::Resize) follow();
        return false;
    }

private:
    // The width at which the table shows both columns whole, beside a scroll bar it may need.
    static int whole(const zaqgui::StructTable& table) {
        const QTableWidget& rows = *table.tableWidget();
        // An item's text beside the margins a cell draws around it.
        constexpr int cell_margins = 12;
        // Starting from the heading's own hint gives a table without rows, or with empty cells in
        // this column, a sensible width.
        int values = rows.horizontalHeader()->sectionSizeHint(1);
        for (int row = 0; row < rows.rowCount(); ++row)
            if (const QTableWidgetItem* item = rows.item(row, 1))
                values = std::max(values, QFontMetrics(item->font()).horizontalAdvance(item->text()) + cell_margins);
        // The name column counts at its present width, but the value column at what its texts
        // need, because its present width may be the very one that cuts them off.
        const int columns = rows.horizontalHeader()->sectionSize(0) + values;
        const int bar = rows.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &rows);
        // What the StructTable takes beside its inner table. It is held at zero so that an inner
        // table momentarily wider than its holder cannot reduce the sum.
        const int around = std::max(0, table.width() - rows.width());
        // With names 120, values 90, a bar of 16, a frame of 1 and 4 around, the sum is 232; a
        // minimum width of 250 then wins.
        return std::max(table.minimumWidth(), columns + bar + 2 * rows.frameWidth() + around);
    }

    // Two tables needing 300 and 350 with a 5 px handle make 655: a splitter 655 wide sets them
    // side by side, one 654 wide stacks them.
    void follow() {
        // There is one handle fewer than there are tables, so the list must not be empty.
        int side_by_side = static_cast<int>(tables_.size() - 1) * splitter_->handleWidth();
        for (const zaqgui::StructTable* table : tables_) side_by_side += whole(*table);
        const Qt::Orientation fits = splitter_->width() >= side_by_side ? Qt::Horizontal : Qt::Vertical;
        // Turning the splitter resizes the tables and can move their header sections, which leads
        // back here; setting the orientation only on a change lets that settle.
        if (splitter_->orientation() != fits) splitter_->setOrientation(fits);
    }

    QSplitter* splitter_;
    std::vector<zaqgui::StructTable*> tables_;
};

// The tester's outputs, flap motors and blower as forms over the profile's verbs, above
// its status table.
class HvacTesterPanel : public QWidget {
public:
    // The device path goes unused, since the widgets address slots below the panel; the parameter
    // stays because make_panel builds both classes through the same call.
    HvacTesterPanel(const infra::path& /*device*/, const infra::path& panel, infra::Owner& owner) {
        auto* vent = new QWidget(this);
        zaqgui::bind::setNodeProperties(vent, "form-vent", static_cast<int>(Role::form));
        vent->setProperty("ctrl.label", tr("Set"));

        QVBoxLayout* column = zaqgui::flatColumn(this);
        column->addWidget(
            zaqgui::ribbonStrip({make_drive_form(this, "form-io-diode-a", QStringLiteral("diode_a")),
                                 make_drive_form(this, "form-io-diode-c", QStringLiteral("diode_c")),
                                 make_drive_form(this, "form-io-comp-pwr", QStringLiteral("comp_pwr")),
                                 make_drive_form(this, "form-io-therm-ctrl", QStringLiteral("therm_ctrl"))},
                                {}),
            0);
        column->addWidget(zaqgui::ribbonStrip({make_drive_form(this, "form-motor-1", QStringLiteral("mot1")),
                                               make_drive_form(this, "form-motor-2", QStringLiteral("mot2")),
                                               make_drive_form(this, "form-motor-3", QStringLiteral("mot3")),
                                               make_drive_form(this, "form-motor-c", QStringLiteral("motc"))},
                                              {}),
                          0);

        QWidget* bar = buttonBar(this);
        auto* row = static_cast<QHBoxLayout*>(bar->layout());
        row->addWidget(zaqgui::groupRow(tr("Blower (0-10 V)"), {vent}));
        row->addWidget(slotButton(this, tr("Clear faults"), "button-clear-faults"));
        // The stretch pushes the buttons added after it to the right edge.
        row->addStretch(1);
        row->addWidget(slotButton(this, tr("Status"), "button-status"));
        row->addWidget(slotButton(this, tr("Restart"), "button-restart"));
        row->addWidget(slotButton(this, tr("Upgrade…"), "button-firmware"));
        column->addWidget(bar, 0);

        // The only stretch factor above zero in this column, so the table takes the spare height
        // while the forms and buttons keep theirs.
        column->addWidget(new zaqgui::StructTable(panel / "table-status", &owner, this), 1);
        // Comes last because it is handed the whole tree once; the slot names and ctrl properties
        // have to be set by then.
        zaqgui::bind::sweep(this, panel, owner);
    }
};

// The evaporator's buttons above its two status tables, its trends and its CAN frames.
class VirelaEvapPanel : public QWidget {
public:
    VirelaEvapPanel(const infra::path& /*device*/, const infra::path& panel, infra::Owner& owner) {
        QVBoxLayout* column = zaqgui::flatColumn(this);

        QWidget* bar = buttonBar(this);
        auto* row = static_cast<QHBoxLayout*>(bar->layout());
        row->addWidget(slotButton(this, tr("Parameters…"), "button-parameters"));
        row->addWidget(slotButton(this, tr("Status"), "button-status"));
        row->addStretch(1);
        auto* sniff = new QPushButton(tr("CAN sniff"), this);
        zaqgui::bind::setNodeProperties(sniff, "flag-sniff", static_cast<int>(Role::flag));
        // Checkable, so that the button stays down and can show an on or off state.
        sniff->setCheckable(true);
        row->addWidget(sniff);
        row->addWidget(slotButton(this, tr("Restart"), "button-restart"));
        row->addWidget(slotButton(this, tr("Upgrade…"), "button-firmware"));
        column->addWidget(bar, 0);

        // Beside each other where both fit beside the tables, else one tab each.
        auto* graphs = new zaqgui::TrendGrid(Qt::Horizontal, this);
        graphs->splitter()->setObjectName(QStringLiteral("virela-graphs"));
        graphs->addTrend(new zaqgui::TimeGraphView(panel / "graph-trend", owner), tr("Temperature, blower"));
        graphs->addTrend(new zaqgui::TimeGraphView(panel / "graph-state", owner), tr("States"));
        // The key is a fixed text, the same whichever device the panel is about. Each splitter
        // here has a key of its own.
        zaqgui::rememberSplitter(graphs->splitter(), QStringLiteral("k510/graphs"));

        auto* right = new QSplitter(Qt::Vertical, this);
        right->setObjectName(QStringLiteral("virela-right"));
        right->addWidget(graphs);
        right->addWidget(new zaqgui::TextLogView(panel / "log-can", &owner));
        right->setStretchFactor(0, 2);
        right->setStretchFactor(1, 1);
        zaqgui::rememberSplitter(right, QStringLiteral("k510/right"));

        auto* tables = new QSplitter(Qt::Horizontal, this);
        tables->setObjectName(QStringLiteral("virela-status"));
        std::vector<zaqgui::StructTable*> status;
        for (const char* slot : {"table-status", "table-heat-status"}) {
            // Made without a parent; adding it to the splitter gives it one, and with that an
            // owner.
            auto* table = new zaqgui::StructTable(panel / slot, &owner);
            // Also the floor in WholeColumns::whole(), so the two tables stand side by side only
            // from 500 px plus the handle upwards.
            table->setMinimumWidth(250);
            tables->addWidget(table);
            status.push_back(table);
        }
        tables->setStretchFactor(0, 1);
        tables->setStretchFactor(1, 1);
        zaqgui::rememberSplitter(tables, QStringLiteral("k510/status"));
        // Created once both tables are in the splitter and in the list, which is moved away here.
        new WholeColumns(tables, std::move(status));

        auto* body = new QSplitter(Qt::Horizontal, this);
        body->setObjectName(QStringLiteral("virela-body"));
        body->addWidget(tables);
        body->addWidget(right);
        // Extra width goes one part to the tables and three to the trends and the log.
        body->setStretchFactor(0, 1);
        body->setStretchFactor(1, 3);
        // Sizes first: a state remembered under the key wins over them.
        body->setSizes({600, 800});
        zaqgui::rememberSplitter(body, QStringLiteral("k510/body"));
        column->addWidget(body, 1);

        zaqgui::bind::sweep(this, panel, owner);
    }
};

// Panel needs a constructor taking the device path, the panel path and the owner, even where it
// ignores one of them.
template <class Panel>
infra::Result<std::shared_ptr<void>> make_panel(const infra::NodeRef& dir, const infra::path& at, infra::Owner& owner) {
    return zaqgui::guardedPanel<Panel>(infra::bind(at, dir), owner);
}

}  // namespace

// The caller gets the group box, not the form inside it, so further ctrl properties have to be set
// here, before the form is wrapped.
QWidget* make_drive_form(QWidget* parent, const char* slot, const QString& title) {
    auto* form = new QWidget(parent);
    zaqgui::bind::setNodeProperties(form, slot, static_cast<int>(Role::form));
    form->setProperty("ctrl.label", QWidget::tr("Drive"));
    form->setProperty("ctrl.labels", QStringLiteral("0"));
    return zaqgui::groupRow(title, {form});
}

// The options are accepted to match the signature the registration uses, and ignored.
infra::Result<std::shared_ptr<void>> makeHvacTesterPanel(const infra::NodeRef& dir, const infra::path& at,
                                                         infra::Owner& owner, const std::vector<std::string>&) {
    return make_panel<HvacTesterPanel>(dir, at, owner);
}

infra::Result<std::shared_ptr<void>> makeVirelaEvapPanel(const infra::NodeRef& dir, const infra::path& at,
                                                         infra::Owner& owner, const std::vector<std::string>&) {
    return make_panel<VirelaEvapPanel>(dir, at, owner);
}

namespace {

// The initialiser runs for its side effect when the program or library is loaded; the bool merely
// gives it something to initialise, and nothing reads it.
[[maybe_unused]] const bool hvac_provided = [] {
    infra::provide("ui/hvac-tester", &makeHvacTesterPanel);
    infra::provide("ui/virela-evap", &makeVirelaEvapPanel);
    return true;
}();

}  // namespace

}  // namespace ui
