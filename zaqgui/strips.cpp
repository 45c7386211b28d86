#include "zaqgui/strips.hpp"
#include "infra/tree/setting_meta.hpp"
#include "zaqgui/trim.hpp"

#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <array>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/values.hpp"

// Unchecked reads (infra::unchecked::*_or): the strip follows its own tab title under ctrl.

namespace zaqgui {
namespace {

QString strips_title(const QTabWidget* tabs, int index) { return tabs->tabText(index).remove(QLatin1Char('&')); }

void strips_select(QTabWidget* tabs, const QString& title) {
    for (int i = 0; i < tabs->count(); ++i) {
        if (strips_title(tabs, i) == title) {
            tabs->setCurrentIndex(i);
            return;
        }
    }
}

}  // namespace

QVBoxLayout* flatColumn(QWidget* widget) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    return layout;
}

bool WheelAlong::eventFilter(QObject*, QEvent* event) {
    if (event->type() != QEvent::Wheel) return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    int delta = wheel->angleDelta().y();
    if (delta == 0) delta = wheel->angleDelta().x();
    if (delta == 0) return false;
    QScrollBar* bar = strip_->horizontalScrollBar();
    bar->setValue(bar->value() - delta);
    return true;
}

bool HeightOfRow::eventFilter(QObject*, QEvent* event) {
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
    case QEvent::LayoutRequest:
        if (strip_) strip_->setFixedHeight(row_->sizeHint().height() + margin_);
        break;
    default: break;
    }
    return false;
}

QScrollArea* scrollingStrip(QWidget* row) {
    auto* strip = new QScrollArea;
    strip->setWidget(row);
    strip->setWidgetResizable(true);
    strip->setFrameShape(QFrame::NoFrame);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    strip->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    strip->horizontalScrollBar()->setFixedHeight(8);
    strip->setMinimumWidth(0);
    strip->setFixedHeight(row->sizeHint().height() + 8);
    row->installEventFilter(new HeightOfRow(strip, row, strip));
    strip->viewport()->installEventFilter(new WheelAlong(strip, strip));
    return strip;
}

QColor laneColour(std::size_t index, const QPalette& palette) {
    static constexpr std::array<QRgb, 6> base{0x2e8b57, 0x4169e1, 0xb8860b, 0x8b3a62, 0x008b8b, 0xa0522d};
    QColor colour = QColor::fromRgb(base[index % base.size()]);
    if (index > 5) colour = colour.lighter(index > 23 ? 175 : static_cast<int>(100 + 25 * (index / 6)));
    if (palette.color(QPalette::Base).lightness() < 128) colour = colour.lighter(150);
    return colour;
}

QColor paletteGrey(const QPalette& palette) {
    const int level = palette.color(QPalette::Base).lightness() < 128 ? 90 : 190;
    return QColor(level, level, level);
}

QColor paletteTextColour(const QPalette& palette) { return palette.color(QPalette::WindowText); }

void rememberTabs(QTabWidget* tabs, const infra::path& node, infra::Owner& owner, const QString& key) {
    const QString saved = QSettings().value(key).toString();
    if (!saved.isEmpty()) strips_select(tabs, saved);
    QStringList titles;
    for (int i = 0; i < tabs->count(); ++i) titles << strips_title(tabs, i);
    const std::string names = titles.join(QLatin1Char(' ')).toStdString();
    const infra::path tab = node / "ctrl" / "tab";
    infra::Meta meta;
    meta.caption = "Open tab";
    meta.hint = "the page in front; writing one of: " + names;
    infra::set_setting_meta(meta, infra::SettingMeta::choices, names);
    const std::string current = tabs->currentIndex() >= 0 ? strips_title(tabs, tabs->currentIndex()).toStdString() : "";
    (void)infra::publish(tab, current, &owner, std::move(meta));

    QObject::connect(tabs, &QTabWidget::currentChanged, tabs, [tabs, key, tab](int index) {
        if (index < 0) return;
        const QString title = strips_title(tabs, index);
        QSettings().setValue(key, title);
        // Only while the node is there: a panel being withdrawn must not grow it back.
        // Unchecked: the strip keeps its own tab node in step with what the person clicked.
        if (infra::exists(tab)) (void)infra::unchecked::write(tab, title.toStdString());
    });
    auto* timer = new QTimer(tabs);
    timer->setInterval(200);
    QObject::connect(timer, &QTimer::timeout, tabs, [tabs, tab] {
        const QString wanted = toQString(trim_end(infra::unchecked::text_or(tab, "")));
        if (wanted.isEmpty() || (tabs->currentIndex() >= 0 && wanted == strips_title(tabs, tabs->currentIndex())))
            return;
        strips_select(tabs, wanted);
    });
    timer->start();
}

void declareTrendControl(const infra::path& base, std::string_view name, std::string_view fallback, infra::Meta meta) {
    const infra::path control = base / "ctrl" / name;
    // Unchecked: a trend publishes its own controls; a person changes them through the console.
    if (!infra::exists(control)) (void)infra::unchecked::mkvalue(control, fallback, nullptr);
    meta.section = "Trend";
    (void)infra::unchecked::set_meta(control, std::move(meta));
}

}  // namespace zaqgui
