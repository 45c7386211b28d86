/*
 * Turns the arguments of a linked verb into a row of editors, and their entries into one quoted
 * command line. A change under ctrl or at an input, and a click on the button, all lead to
 * rebuild, which reads the link and the presets, remakes the rows if something they were built
 * from differs, and then refreshes values, visibility and locking. The shared state records what
 * the rows came from, so that commandLine can tell whether they still match the verb.
 */
#include "zaqgui/bind/node_form.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "infra/exec/command_line.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/block/number_editor.hpp"
#include "zaqgui/block/value_texts.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/node_text.hpp"
#include "zaqgui/presentation.hpp"
#include "zaqgui/schema_meta.hpp"
#include "zaqgui/strips.hpp"
#include "zaqgui/trim.hpp"

// Unchecked reads (infra::unchecked::*_or): a form reads its own settings and the arguments it starts from; the verb it
// sends goes through the console.

namespace zaqgui {

namespace {

constexpr std::size_t node_form_inputs = 32;

infra::path node_form_arguments(const infra::path& verb) { return verb.parent() / (std::string(verb.name()) + ".in"); }

// With no decimals the value is cast to an integer, so 5.0 goes out as 5. The cast loses nothing,
// as the box has already rounded its value.
std::string node_form_number(const QDoubleSpinBox* box) {
    if (box->decimals() == 0) return fmt::format("{}", static_cast<std::int64_t>(box->value()));
    return fmt::format("{}", box->value());
}

bool node_form_focused(const QWidget* editor) {
    if (editor->hasFocus()) return true;
    const QWidget* focus = QApplication::focusWidget();
    return focus && editor->isAncestorOf(focus);
}

}  // namespace

// arguments, generation, fixed and defaults describe the present rows and are compared with fresh
// readings. error comes from building the rows and lasts until they are built again, while ok is
// worked out anew on each rebuild.
struct NodeForm::State {
    QHBoxLayout* layout = nullptr;
    std::vector<Row> rows;
    QPushButton* button = nullptr;
    std::string arguments;
    std::uint64_t generation = 0;
    bool built = false;
    std::map<std::string, std::string> fixed;
    std::map<std::string, std::string> defaults;
    std::vector<infra::path> watched;
    std::vector<infra::qt::Watcher*> watchers;
    bool ok = false;
    std::string error;
};

NodeForm::NodeForm(infra::path node, infra::Owner* owner, const QString& label, QWidget* parent)
    : NodeControl(std::move(node), owner, "form", parent), d_(std::make_unique<State>()) {
    d_->layout = new QHBoxLayout(this);
    d_->layout->setContentsMargins(0, 0, 0, 0);
    d_->layout->setSpacing(4);
    d_->button = new QPushButton(label.isEmpty() ? tr("Send") : label, this);
    publishNode("label", label.toStdString(), "Label", "what the button says — empty says \u201eSend\u201c");
    publishNode("labels", "1", "Field labels", "0 hides labels, retaining editor tooltips");
    // Unchecked: the form keeps its own settings under ctrl; the verb it sends goes through the console.
    (void)infra::unchecked::mkdir(path() / "ctrl" / "fixed", owner);
    (void)infra::unchecked::mkdir(path() / "ctrl" / "defaults", owner);
    auto* controls = new infra::qt::Watcher(path() / "ctrl", this, infra::WatchFilter{});
    connect(controls, &infra::qt::Watcher::changed, this, &NodeForm::rebuild);
    connect(d_->button, &QPushButton::clicked, this, &NodeForm::send);
    rebuild();
}

NodeForm::~NodeForm() = default;

QPushButton* NodeForm::button() const noexcept { return d_->button; }
const std::vector<NodeForm::Row>& NodeForm::rows() const noexcept { return d_->rows; }

std::map<std::string, std::string> NodeForm::ctrlMap(std::string_view name) const {
    std::map<std::string, std::string> entries;
    const infra::path directory = path() / "ctrl" / name;
    // Unchecked: the form keeps its own settings under ctrl; the verb it sends goes through the console.
    for (const std::string& entry : infra::unchecked::list_names(directory))
        entries[entry] = infra::unchecked::text_or(directory / entry, "");
    return entries;
}

// Without a verb or its argument directory ok goes false, so commandLine gives nothing; the old
// rows stay and are used again if the same verb returns unchanged. Rows are not remade without
// need, because that throws away what was typed.
void NodeForm::rebuild() {
    State& d = *d_;
    const infra::path verb = target(0);
    const infra::path arguments = verb.is_root() ? infra::path() : node_form_arguments(verb);
    if (verb.is_root() || !infra::is_dir(arguments)) {
        d.ok = false;
        setAvailable(false);
        return;
    }
    std::map<std::string, std::string> fixed = ctrlMap("fixed");
    std::map<std::string, std::string> defaults = ctrlMap("defaults");
    watchInputs();
    const std::uint64_t generation = bindingGeneration();
    if (!d.built || d.arguments != arguments.str() || d.fixed != fixed || d.defaults != defaults ||
        d.generation != generation) {
        d.built = true;
        d.arguments = arguments.str();
        d.generation = generation;
        d.fixed = std::move(fixed);
        d.defaults = std::move(defaults);
        buildRows(arguments);
    }
    showRows();
}

void NodeForm::watchInputs() {
    State& d = *d_;
    std::vector<infra::path> inputs = infra::stage_inputs(path(), node_form_inputs);
    if (!inputs.empty()) inputs.erase(inputs.begin());
    if (inputs == d.watched) return;
    // rebuild may be running from a signal of one of these watchers, so deleteLater lets that call
    // return first; disconnect keeps an old watcher from starting another rebuild meanwhile.
    for (infra::qt::Watcher* watcher : d.watchers) {
        watcher->disconnect(this);
        watcher->deleteLater();
    }
    d.watchers.clear();
    d.watched = std::move(inputs);
    for (const infra::path& input : d.watched) {
        auto* watcher = new infra::qt::Watcher(input, this);
        connect(watcher, &infra::qt::Watcher::changed, this, &NodeForm::rebuild);
        d.watchers.push_back(watcher);
    }
    // A new input counts as unseen: without this, a text equal to the last one synced would not be
    // applied over a typed value.
    for (Row& row : d.rows) row.lastSynced.clear();
}

// The rows are replaced, but the button is kept and moved to the end: send calls rebuild from the
// button's own click, so deleting it here would destroy the sender of a running signal.
void NodeForm::buildRows(const infra::path& arguments) {
    State& d = *d_;
    d.error.clear();
    for (const auto* map : {&d.fixed, &d.defaults})
        for (const auto& [name, text] : *map)
            if (!infra::exists(arguments / name))
                d.error = "Unknown form argument: " + name + "; correct ctrl/fixed or ctrl/defaults";
    for (Row& row : d.rows) {
        delete row.label;
        delete row.choice;
        delete row.number;
    }
    d.rows.clear();
    d.layout->removeWidget(d.button);
    // Unchecked: the bound verb's arguments, read to build the form; sending it is a console line.
    for (const std::string& name : infra::unchecked::list_names(arguments)) d.rows.push_back(makeRow(arguments, name));
    // Rows of equal order keep their listing order. If a and b are listed in turn and only b has
    // an index, 1, both get order 1 and a stays first.
    std::stable_sort(d.rows.begin(), d.rows.end(), [](const Row& a, const Row& b) { return a.order < b.order; });
    for (const Row& row : d.rows) {
        d.layout->addWidget(row.label);
        d.layout->addWidget(row.choice ? static_cast<QWidget*>(row.choice) : row.number);
    }
    d.layout->addWidget(d.button);
}

NodeForm::Row NodeForm::makeRow(const infra::path& arguments, const std::string& name) {
    State& d = *d_;
    const infra::path argument = arguments / name;
    // Unchecked: the bound verb's arguments, read to build the form; sending it is a console line.
    const infra::Meta meta = infra::unchecked::stat(argument);
    Row row;
    row.name = name;
    const std::string* index = schemaText(meta, SchemaKey::index);
    row.order = static_cast<int>(index ? infra::as_integer(*index, static_cast<std::int64_t>(d.rows.size()) + 1)
                                       : static_cast<std::int64_t>(d.rows.size()) + 1);
    const QString caption = nodeLabel(argument);
    row.label = new QLabel(caption, this);
    row.label->setTextFormat(Qt::PlainText);
    if (!meta.hint.empty()) row.label->setToolTip(richTooltip(meta.hint));
    auto fixedText = d.fixed.find(name);
    auto defaultText = d.defaults.find(name);
    const bool preset = fixedText != d.fixed.end() || defaultText != d.defaults.end();
    // A fixed text wins over a default, and a default over the argument's own text. Only the first
    // two count as presets, and only a bad preset locks the form.
    std::string start = fixedText != d.fixed.end()        ? fixedText->second
                        : defaultText != d.defaults.end() ? defaultText->second
                                                          : infra::unchecked::text_or(argument, "");
    start = std::string(trim_end(start));
    QWidget* editor = nullptr;
    if (const std::string* values = schemaText(meta, SchemaKey::values); values && !values->empty()) {
        row.choice = new QComboBox(this);
        for (const ValueLabel& entry : widgetProperty(argument, schemaKeyName(SchemaKey::values), *values))
            row.choice->addItem(QString::fromStdString(entry.label), QString::number(entry.value));
        const QString wanted = QString::fromStdString(start);
        // The label is tried before the number behind it. With Off as 0 and On as 1, a start text
        // of 1 matches no label and then selects On by its data.
        int at = row.choice->findText(wanted, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (at < 0) at = row.choice->findData(wanted, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (at >= 0)
            row.choice->setCurrentIndex(at);
        else if (preset)
            d.error = "Invalid choice for " + name + "; use one of the argument's schema.values";
        editor = row.choice;
    } else {
        const NumberSpec spec = numberSpecOf(meta, {.low = 0, .high = 1e9, .decimals = 3});
        row.number = numberEditor(spec, this);
        // A spin box moves a number outside its range to the nearest limit, so a preset's text is
        // checked separately; otherwise a different number could be sent without notice.
        if (const std::optional<double> number = infra::as_number(start)) row.number->setValue(*number);
        if (std::string refused = numberRefusal(spec, start, name); preset && !refused.empty())
            d.error = std::move(refused);
        editor = row.number;
    }
    editor->setToolTip(
        richTooltip((caption + QStringLiteral(" — ") + QString::fromStdString(meta.hint)).toStdString()));
    return row;
}

// A form with a preset error stays available but locked, and its button's tooltip shows that error
// ahead of the reason the control is disabled.
void NodeForm::showRows() {
    State& d = *d_;
    d.ok = d.error.empty();
    setAvailable(true);
    const std::string reason = whyDisabled();
    const bool locked = !d.ok || !reason.empty();
    const bool labels = ctrlText("labels", "1") != "0";
    for (Row& row : d.rows) {
        const bool fixedRow = d.fixed.count(row.name) > 0;
        QWidget* editor = row.choice ? static_cast<QWidget*>(row.choice) : row.number;
        // Order 1 reads watched[0], which is src/1; an order below 1 or past the last input has no
        // source. A focused editor is skipped without touching lastSynced, so a later rebuild can
        // still apply the text.
        if (!fixedRow && row.order > 0 && static_cast<std::size_t>(row.order) <= d.watched.size() &&
            !node_form_focused(editor))
            syncRow(row, readPresentation(d.watched[static_cast<std::size_t>(row.order) - 1]).value);
        row.label->setVisible(!fixedRow && labels);
        editor->setVisible(!fixedRow);
        editor->setEnabled(!locked);
    }
    d.button->setEnabled(!locked);
    const std::string tip = !d.error.empty() ? d.error : reason;
    d.button->setToolTip(tip.empty() ? QString() : richTooltip(tip));
}

// Applies an input's text once. If the input reads 5 and someone types 7, a rebuild with the input
// still at 5 leaves the 7, and a change to 6 replaces it. A text that does not fit is remembered
// but changes nothing.
void NodeForm::syncRow(Row& row, const std::string& text) {
    if (text.empty() || text == row.lastSynced) return;
    const QString wanted = QString::fromStdString(text);
    if (row.choice) {
        int at = row.choice->findData(wanted, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (at < 0) at = row.choice->findText(wanted, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (at >= 0) row.choice->setCurrentIndex(at);
    } else if (auto number = infra::as_number(text)) {
        row.number->setValue(*number);
    }
    row.lastSynced = text;
}

std::string NodeForm::commandLine() const {
    const State& d = *d_;
    const infra::path verb = target(0);
    if (verb.is_root() || !d.ok) return {};
    // The link may have moved to another verb since the rows were made; their values would then go
    // to the wrong verb, so the line stays empty until rebuild has run.
    if (node_form_arguments(verb).str() != d.arguments) return {};
    // Every word is quoted: a label or an address with a blank stays one argument, and
    // nothing entered can start a second command.
    std::string line = infra::quote_word(verb.str());
    // Words follow row order, and fixed rows are included though they are hidden. A choice goes
    // out as its label, not the number behind it.
    for (const Row& row : d.rows) {
        line += ' ';
        line += infra::quote_word(row.choice ? row.choice->currentText().toStdString() : node_form_number(row.number));
    }
    return line;
}

// The rebuild comes first so that the line and the lock check rest on the present link, presets
// and inputs.
void NodeForm::send() {
    rebuild();
    if (!whyDisabled().empty()) return;
    sendLine(commandLine(), d_->button);
}

}  // namespace zaqgui
