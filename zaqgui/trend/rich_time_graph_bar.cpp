// The rich time graph's control bar: its buttons and choices, how it fits the graph's width,
// and its controls kept in step with the view.
#include "zaqgui/trend/rich_time_graph.hpp"
#include "zaqgui/trend/rich_time_graph_private.hpp"

namespace zaqgui {

namespace {

// In the menu fit these buttons are hidden but still do the work, and their icon and tooltip
// become the icon and text of a menu entry. The tip must therefore read well as a menu line too.
QToolButton* tool_button(QWidget* parent, const char* icon, const QString& tip) {
    auto* button = new QToolButton(parent);
    button->setFixedSize(26, 26);
    button->setIconSize(QSize(22, 22));
    button->setIcon(QIcon(QString::fromLatin1(icon)));
    button->setToolTip(tip);
    return button;
}

// Keeps the word and the icon path as properties on the button, because showBarAs blanks the text
// in the icon fits and needs both to switch back and forth.
QPushButton* mode_button(QWidget* parent, const QString& text, const char* name, const char* icon, const QString& tip) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setCheckable(true);
    button->setToolTip(tip);
    button->setProperty("trend.words", text);
    button->setProperty("trend.icon", QString::fromLatin1(icon));
    return button;
}

}  // namespace

// The bar over the plot: the view buttons, the modes, Clear, the window and the depth.
void RichTimeGraph::buildBar() {
    d->bar = new QWidget(this);
    auto* bar = new QHBoxLayout(d->bar);
    bar->setContentsMargins(4, 2, 4, 2);
    bar->setSpacing(2);
    d->autoscale = tool_button(d->bar, ":/zaqgui/icons/autoscale.svg", tr("Back to the live view with Y fitted"));
    d->zoomIn = tool_button(d->bar, ":/zaqgui/icons/scaleup.svg", tr("Zoom Y in"));
    d->zoomOut = tool_button(d->bar, ":/zaqgui/icons/scaledown.svg", tr("Zoom Y out"));
    d->exporter = tool_button(d->bar, ":/zaqgui/icons/export.svg", tr("Export plot as PNG"));
    for (QToolButton* button : {d->autoscale, d->zoomIn, d->zoomOut, d->exporter}) bar->addWidget(button);
    bar->addSpacing(6);
    d->scale = mode_button(d->bar, tr("Scale"), "trend-scale", ":/zaqgui/icons/scale.svg",
                           tr("Scale: X spans everything kept and grows as readings arrive"));
    d->scroll = mode_button(
        d->bar, tr("Scroll"), "trend-scroll", ":/zaqgui/icons/scroll.svg",
        tr("Scroll: a fixed window (Window) ending at the newest reading; the axis never rescales"));
    bar->addWidget(d->scale);
    bar->addWidget(d->scroll);
    bar->addSpacing(6);
    d->autoY = mode_button(d->bar, tr("Auto Y"), "trend-auto-y", ":/zaqgui/icons/auto-y.svg",
                           tr("Auto Y: fit Y to the readings on screen. The mouse wheel zooms Y and turns it off."));
    d->clear = mode_button(d->bar, tr("Clear"), "trend-clear", ":/zaqgui/icons/clear.svg",
                           tr("Clear: forget the readings drawn so far"));
    // mode_button makes every button checkable, but Clear is a single action with no state to hold
    // down.
    d->clear->setCheckable(false);
    bar->addWidget(d->autoY);
    bar->addWidget(d->clear);
    // The stretch takes the spare width, so the buttons stay at the left and the window and depth
    // lists at the right.
    bar->addStretch();
    d->more = tool_button(d->bar, ":/zaqgui/icons/more.svg", tr("More: back to live, zoom Y, export, clear"));
    d->more->setObjectName(QStringLiteral("trend-more"));
    d->more->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(d->more);
    // Each entry clicks the button it stands for, so whatever is connected to that button serves
    // the menu as well. A hidden button still answers click(), a disabled one does not. The
    // buttons must exist before this point, since their icons and tips are copied now.
    menu->addAction(d->autoscale->icon(), d->autoscale->toolTip(), d->autoscale, &QToolButton::click);
    menu->addAction(d->zoomIn->icon(), d->zoomIn->toolTip(), d->zoomIn, &QToolButton::click);
    menu->addAction(d->zoomOut->icon(), d->zoomOut->toolTip(), d->zoomOut, &QToolButton::click);
    menu->addAction(d->exporter->icon(), d->exporter->toolTip(), d->exporter, &QToolButton::click);
    menu->addAction(QIcon(QStringLiteral(":/zaqgui/icons/clear.svg")), tr("Clear"), d->clear, &QPushButton::click);
    d->more->setMenu(menu);
    d->more->hide();
    bar->addWidget(d->more);
    d->spanLabel = new QLabel(tr("Window:"), d->bar);
    bar->addWidget(d->spanLabel);
    d->spanList = new QComboBox(d->bar);
    d->spanList->setObjectName(QStringLiteral("trend-span"));
    d->spanList->setToolTip(tr("Scroll's window width"));
    const std::pair<QString, double> spans[] = {{tr("10 s"), 10},  {tr("1 min"), 60},  {tr("10 min"), 600},
                                                {tr("1 h"), 3600}, {tr("6 h"), 21600}, {tr("24 h"), 86400}};
    // The seconds travel as item data, and syncControls finds an entry by that number, so the
    // labels can be translated freely.
    for (const auto& [label, seconds] : spans) d->spanList->addItem(label, seconds);
    bar->addWidget(d->spanList);
    d->depthLabel = new QLabel(tr("Keep:"), d->bar);
    bar->addWidget(d->depthLabel);
    d->depthList = new QComboBox(d->bar);
    d->depthList->setObjectName(QStringLiteral("trend-depth"));
    d->depthList->setToolTip(tr("Readings kept per line; the oldest go first"));
    const std::pair<QString, int> depths[] = {{tr("600"), 600},   {tr("1k"), 1000},   {tr("3k"), 3000},
                                              {tr("10k"), 10000}, {tr("30k"), 30000}, {tr("100k"), 100000},
                                              {tr("1M"), 1000000}};
    for (const auto& [label, count] : depths) d->depthList->addItem(label, count);
    bar->addWidget(d->depthList);
    // The bar asks for no more than its narrowest fit, so a squeezed graph can still shrink.
    d->bar->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// Words where the graph has room for them, else icons, else icons with the rarer tools in
// the menu, so that a narrow graph shows no button's word cut short.
void RichTimeGraph::fitBar() {
    if (!d->bar || !d->more) return;
    const QList<BarFit> fits{BarFit::words, BarFit::icons, BarFit::menu};
    // A layout's size hint leaves out hidden widgets, so each fit is really put on the bar before
    // it is measured. Widths are stored in the order of `fits`, and emptying the list makes the
    // next call measure again.
    if (d->fitWidths.isEmpty()) {
        for (BarFit fit : fits) {
            showBarAs(fit);
            d->fitWidths << d->bar->layout()->sizeHint().width();
        }
        // The last width is the menu fit's, the floor below which the bar does not shrink.
        d->bar->setMinimumWidth(d->fitWidths.back());
    }
    // Stands when not even the menu fit has room.
    BarFit chosen = BarFit::menu;
    // Runs from the roomiest fit to the tightest and takes the first that fits. With measured
    // widths of 700, 420 and 260, a graph 500 wide gets icons, and one 200 wide keeps the menu.
    for (qsizetype i = 0; i < fits.size(); ++i)
        if (d->fitWidths[i] <= width()) {
            chosen = fits[i];
            break;
        }
    showBarAs(chosen);
}

void RichTimeGraph::showBarAs(BarFit fit) {
    d->fit = fit;
    const bool words = fit == BarFit::words;
    for (QPushButton* button : {d->scale, d->scroll, d->autoY, d->clear}) {
        button->setText(words ? button->property("trend.words").toString() : QString());
        button->setIcon(words ? QIcon() : QIcon(button->property("trend.icon").toString()));
        // As icons they are squares beside the tool buttons.
        if (words) {
            // setFixedSize pins both the minimum and the maximum, so both are released here;
            // otherwise a button back from an icon fit would stay 26 pixels wide and cut its word.
            button->setMinimumSize(0, 0);
            button->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        } else {
            button->setFixedSize(26, 26);
            button->setIconSize(QSize(20, 20));
        }
    }
    d->spanLabel->setVisible(words);
    d->depthLabel->setVisible(words);
    const bool menu = fit == BarFit::menu;
    // Scale, Scroll and Auto Y are not in this list: they show the view's state and stay on the
    // bar in every fit.
    for (QWidget* tool : std::initializer_list<QWidget*>{d->autoscale, d->zoomIn, d->zoomOut, d->exporter, d->clear})
        tool->setVisible(!menu);
    d->more->setVisible(menu);
}

// Writes the view into the controls. The blockers last until the function returns, so neither a
// changed check nor an added or selected entry is signalled as if the person had made it.
void RichTimeGraph::syncControls() {
    const QSignalBlocker scale(d->scale), scroll(d->scroll), autoY(d->autoY), spans(d->spanList), depths(d->depthList);
    const View& view = d->view;
    // With follow off, both modes are unchecked, whatever `scroll` says.
    d->scale->setChecked(view.follow && !view.scroll);
    d->scroll->setChecked(view.follow && view.scroll);
    d->spanList->setEnabled(view.scroll);
    // Lanes show Auto Y as off without touching view.autoY, so the choice returns with a layout
    // that has no lanes.
    d->autoY->setChecked(view.autoY && !d->layout.lanes);

    // A span that is not a number has no entry of its own: it scrolls the default window.
    const double span = std::isfinite(view.span) ? view.span : detail::default_span;
    int index = -1;
    for (int i = 0; i < d->spanList->count() && index < 0; ++i)
        if (d->spanList->itemData(i).toDouble() == span) index = i;
    // A span outside the presets gets an entry of its own, such as "90 s" for 90. Its data holds
    // the full number while the label is rounded to six digits, so the next sync with that span
    // finds the entry instead of adding another.
    if (index < 0) {
        d->spanList->addItem(QString::number(span, 'g', 6) + QStringLiteral(" s"), span);
        index = d->spanList->count() - 1;
    }
    d->spanList->setCurrentIndex(index);

    // The same scheme as for the span: a count such as 5000 is added once and found by its data
    // afterwards.
    index = d->depthList->findData(view.points);
    if (index < 0) {
        d->depthList->addItem(view.points <= 0 ? tr("∞") : QString::number(view.points), view.points);
        index = d->depthList->count() - 1;
    }
    d->depthList->setCurrentIndex(index);
}

}  // namespace zaqgui
