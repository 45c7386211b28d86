#include "ui/bldc_foc_params.hpp"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <string_view>

#include "infra/exec/command_line.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "zaqgui/bind/sweep.hpp"
#include "zaqgui/block/struct_form.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/strips.hpp"

namespace ui {

namespace {

struct Page {
    const char* title;
    std::vector<std::string> sections;
};

// Fields of the block whose section is on no page are reached by `edit-ui <device>/params`.
const std::vector<Page>& pages() {
    static const std::vector<Page> all = {
        {QT_TRANSLATE_NOOP("QWidget", "Velocity loop"),
         {"Velocity loop", "Velocity PID", "Velocity limits", "Velocity filter"}},
        {QT_TRANSLATE_NOOP("QWidget", "Current loops"),
         {"Current D PID", "Current Q PID", "Torque current limits", "Voltage limits", "Throttle PID",
          "Throttle limits", "Current D filter", "Current Q filter", "Bus current filter", "Supply current limit",
          "MTPA and feed-forward"}},
        {QT_TRANSLATE_NOOP("QWidget", "Pressure loop"),
         {"Pressure loop", "Pressure PID", "Pressure limits", "Pressure loop velocity limits", "Pressure filter"}},
        {QT_TRANSLATE_NOOP("QWidget", "Gate driver"), {"Gate driver"}},
        {QT_TRANSLATE_NOOP("QWidget", "Motor and sensor"), {"Motor and sensor"}},
        {QT_TRANSLATE_NOOP("QWidget", "Device"), {"Device", "External control", "Sensing", "Faults"}},
    };
    return all;
}

// The drive's descriptor groups its parameters as the firmware keeps them (Motor, Sensor,
// Control, Start, Protection, Pressure), not by loop: each such section, or one field of
// it, is placed on the page of the loop or area it belongs to. An empty field stands for
// the whole section; an empty page for no page (start check, field weakening).
struct Placement {
    std::string_view section;
    std::string_view field;
    std::string_view page;
};

constexpr Placement placements[] = {
    {"Motor", "", "Motor and sensor"},
    {"Motor", "RotDir", "Device"},
    {"Sensor", "", "Motor and sensor"},
    {"Start", "AlignCurrent", "Motor and sensor"},
    {"Start", "AlignTime", "Motor and sensor"},
    {"Control", "", "Device"},
    {"Control", "PwmFrequency", "Gate driver"},
    {"Control", "DeadTime", "Gate driver"},
    {"Control", "VelocityRampUp", "Velocity loop"},
    {"Control", "VelocityRampDown", "Velocity loop"},
    {"Control", "TorqueRamp", "Current loops"},
    {"Control", "ThrottleRamp", "Current loops"},
    {"Control", "MtpaGain", "Current loops"},
    {"Control", "MaxModulation", "Current loops"},
    {"Control", "PressRamp", "Pressure loop"},
    {"Control", "FieldWeakeningStart", ""},
    {"Control", "FieldWeakeningMax", ""},
    {"Protection", "", "Device"},
    {"Protection", "BusCurrentLimit", "Current loops"},
    {"Pressure", "", "Pressure loop"},
};

// The page a field of this section goes on, or empty for none: its own placement, its
// section's, else the page that lists the section.
std::string_view pageOf(std::string_view section, std::string_view field) {
    const Placement* whole = nullptr;
    for (const Placement& placed : placements) {
        if (placed.section != section) continue;
        if (placed.field == field) return placed.page;
        if (placed.field.empty()) whole = &placed;
    }
    if (whole) return whole->page;
    for (const Page& p : pages())
        if (std::find(p.sections.begin(), p.sections.end(), section) != p.sections.end()) return p.title;
    return {};
}

}  // namespace

std::vector<BldcFocParams::Filter> BldcFocParams::pageFilters(const infra::path& params) {
    struct Field {
        std::string name;
        std::string section;
        std::string_view page;
    };
    std::vector<Field> fields;
    // Unchecked: the device's own description, shown to the person at the window.
    for (const std::string& name : infra::unchecked::list_names(params)) {
        std::string section = infra::unchecked::stat(params / name).section;
        const std::string_view page = pageOf(section, name);
        fields.push_back({name, std::move(section), page});
    }
    std::vector<Filter> filters;
    for (const Page& p : pages()) {
        Filter filter{p.title, p.sections, {}};
        for (const Field& field : fields)
            if (field.page == p.title &&
                std::find(filter.sections.begin(), filter.sections.end(), field.section) == filter.sections.end())
                filter.sections.push_back(field.section);
        // A section brought here for some of its fields shows only those.
        const auto added = filter.sections.begin() + static_cast<std::ptrdiff_t>(p.sections.size());
        for (const Field& field : fields)
            if (field.page != p.title &&
                std::find(added, filter.sections.end(), field.section) != filter.sections.end())
                filter.hidden.push_back(field.name);
        filters.push_back(std::move(filter));
    }
    return filters;
}

BldcFocParams::BldcFocParams(const infra::path& device) {
    QVBoxLayout* column = zaqgui::flatColumn(this);
    auto* tabs = tabs_ = new QTabWidget(this);
    tabs->setDocumentMode(true);
    tabs->setObjectName(QStringLiteral("k512-params"));
    QList<zaqgui::StructForm*> forms;
    for (Filter& filter : pageFilters(device / "params")) {
        QWidget* page = nullptr;
        const QString title = tr(filter.page.c_str());
        makePage(device, std::move(filter), forms, page);
        tabs->addTab(page, title);
    }
    column->addWidget(tabs, 1);
    forms_ = forms;

    auto* note = new QLabel(
        tr("Apply on the individual tabs changes RAM only. The button below saves all tabs permanently."), this);
    note->setWordWrap(true);
    column->addWidget(note, 0);
    auto* save = new QPushButton(tr("Apply and save to flash"), this);
    save->setObjectName(QStringLiteral("k512-save-params"));
    column->addWidget(save, 0);
    auto* result = new QLabel(this);
    result->setObjectName(QStringLiteral("k512-save-result"));
    result->setWordWrap(true);
    zaqgui::bind::bindWidget(result, device / "save-params/message");
    column->addWidget(result, 0);
    connect(save, &QPushButton::clicked, this, [forms, device, result] { applyAndSave(forms, device, result); });
}

BldcFocParams::~BldcFocParams() = default;

QSize BldcFocParams::sizeHint() const {
    // The pages scroll, so the layout's own hint is a scroll area's small one: the tallest
    // and widest form stands in for it.
    QSize hint = QWidget::sizeHint();
    QSize form;
    for (const zaqgui::StructForm* page : forms_) form = form.expandedTo(page->sizeHint());
    if (const auto* shown = tabs_->currentWidget() ? tabs_->currentWidget()->findChild<QScrollArea*>() : nullptr) {
        const QSize scroll = shown->sizeHint();
        const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
        hint += QSize(std::max(0, form.width() + bar - scroll.width()), std::max(0, form.height() - scroll.height()));
    }
    // Every page's tab in view, without the bar's scroll arrows.
    constexpr int tab_margin = 16;
    hint.setWidth(std::max(hint.width(), tabs_->tabBar()->sizeHint().width() + tab_margin));
    return zaqgui::withinScreen(hint, this);
}

// The wrapped note would make the window ask for a height for its width, which goes by the
// pages' small scroll areas and not by this hint.
bool BldcFocParams::hasHeightForWidth() const { return false; }

zaqgui::StructForm* BldcFocParams::makePage(const infra::path& device, Filter filter, QList<zaqgui::StructForm*>& forms,
                                            QWidget*& page) {
    zaqgui::StructForm::Options options;
    options.sections = std::move(filter.sections);
    options.hidden = std::move(filter.hidden);
    auto* form = new zaqgui::StructForm(device / "params", options);
    forms.append(form);
    page = new QWidget(this);
    QVBoxLayout* column = zaqgui::flatColumn(page);
    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(form);
    column->addWidget(scroll, 1);
    // The page's Reload and Apply stay in view under its fields, however far they scroll.
    column->addWidget(form->statusLabel()->parentWidget(), 0);
    return form;
}

void BldcFocParams::applyAndSave(const QList<zaqgui::StructForm*>& forms, const infra::path& device, QLabel* result) {
    applyFrom(forms, 0, device, result);
}

void BldcFocParams::applyFrom(QList<zaqgui::StructForm*> forms, qsizetype next, infra::path device,
                              QPointer<QLabel> result) {
    if (!result) return;
    if (next < forms.size()) {
        zaqgui::StructForm* form = forms[next];
        // Each page waits for the instrument's answers off the GUI thread, then the next goes.
        form->apply([forms, next, device, result](infra::Result<void> applied) {
            if (!result) return;
            if (!applied) {
                // The binding shows the message value as rich text: a reason is escaped.
                result->setText(tr("Not saved: %1").arg(zaqgui::toQString(applied.error()).toHtmlEscaped()));
                return;
            }
            applyFrom(forms, next + 1, device, result);
        });
        return;
    }
    const std::string line = infra::quote_word((device / "bin/write-params").str());
    if (auto taken = zaqgui::runLineWaiting(line); !taken)
        result->setText(tr("Saving was not started: %1").arg(zaqgui::toQString(taken.error()).toHtmlEscaped()));
}

namespace {

class ParamsUI : public zaqgui::NodePanel {
public:
    using zaqgui::NodePanel::NodePanel;
};

}  // namespace

infra::Result<std::shared_ptr<void>> makeBldcFocParams(const infra::NodeRef& dir, const infra::path& at,
                                                       infra::Owner& owner, const std::vector<std::string>&) {
    return zaqgui::guardedPanel([&]() -> infra::Result<std::shared_ptr<void>> {
        auto panel = std::make_shared<ParamsUI>(infra::bind(at, dir), &owner);
        const infra::path about = panel->about();
        // Without a drive every page would stand empty.
        if (about.is_root()) return infra::fail("the parameter window is about a drive — name one");
        if (!infra::exists(about / "params"))
            return infra::fail("{} has no parameter block — name a drive", about.str());
        panel->setWidget(new BldcFocParams(about));
        return panel;
    });
}

namespace {

[[maybe_unused]] const bool params_provided = (infra::provide("ui/bldc-foc-params", &makeBldcFocParams), true);

}  // namespace

}  // namespace ui
