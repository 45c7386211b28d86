#include "zaqgui/status_colours.hpp"

#include <QApplication>
#include <QStyle>
#include <QWidget>

#include <atomic>

namespace zaqgui {

namespace {

struct StatusColoursPair {
    std::string_view dark;
    std::string_view light;
};

// On a light background the dark theme's pastels lose their contrast: the same hues, deeper.
constexpr StatusColoursPair status_colours_table[] = {
    {"#4caf50", "#2e7d32"},  // ok
    {"#e0a030", "#b26a00"},  // warning
    {"#64b5f6", "#1565c0"},  // info
    {"#9e9e9e", "#6e6e6e"},  // idle
    {"#e57373", "#c62828"},  // fault
};

std::atomic<StatusShade> status_colours_shade{StatusShade::dark};

// The first line of the marks' section: how a sheet that already carries them is known.
constexpr QLatin1StringView status_colours_marks_head("/* zaqgui marks */");

QString status_colours_q(StatusRole role, StatusShade shade) {
    const std::string_view colour = statusColour(role, shade);
    return QString::fromLatin1(colour.data(), static_cast<qsizetype>(colour.size()));
}

const char* status_colours_mark_name(Mark mark) {
    switch (mark) {
    case Mark::changed: return "changed";
    case Mark::fault: return "fault";
    case Mark::refused: return "refused";
    case Mark::none: break;
    }
    return "";
}

}  // namespace

std::string_view statusColour(StatusRole role, StatusShade shade) {
    const StatusColoursPair& colours = status_colours_table[static_cast<int>(role)];
    return shade == StatusShade::light ? colours.light : colours.dark;
}

std::string_view statusColour(StatusRole role) { return statusColour(role, statusShade()); }

QString statusQColour(StatusRole role) { return status_colours_q(role, statusShade()); }

void setStatusShade(StatusShade shade) { status_colours_shade.store(shade, std::memory_order_relaxed); }

StatusShade statusShade() { return status_colours_shade.load(std::memory_order_relaxed); }

QString marksStyleSheet(StatusShade shade) {
    const QString warning = status_colours_q(StatusRole::warning, shade);
    const QString fault = status_colours_q(StatusRole::fault, shade);
    return QString(status_colours_marks_head) + QStringLiteral(
                                                    "\n*[zaqguiMark=\"changed\"] { color: %1; font-weight: bold; }\n"
                                                    "*[zaqguiMark=\"fault\"] { color: %2; font-weight: bold; }\n"
                                                    "*[zaqguiMark=\"refused\"] { border: 1px solid %2; color: %2; }\n")
                                                    .arg(warning, fault);
}

void setApplicationStyleSheet(const QString& sheet) {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application) return;
    QString whole = sheet;
    if (!whole.isEmpty() && !whole.endsWith(QLatin1Char('\n'))) whole += QLatin1Char('\n');
    application->setStyleSheet(whole + marksStyleSheet(statusShade()));
}

void setMark(QWidget* widget, Mark mark) {
    if (!widget || markOf(widget) == mark) return;
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (mark != Mark::none && application && !application->styleSheet().contains(status_colours_marks_head))
        setApplicationStyleSheet(application->styleSheet());
    widget->setProperty(mark_property, mark == Mark::none ? QVariant() : QVariant(status_colours_mark_name(mark)));
    // A property selector is matched as the widget is polished, not as the property changes.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

Mark markOf(const QWidget* widget) {
    const QString value = widget ? widget->property(mark_property).toString() : QString();
    for (Mark mark : {Mark::changed, Mark::fault, Mark::refused})
        if (value == QLatin1StringView(status_colours_mark_name(mark))) return mark;
    return Mark::none;
}

}  // namespace zaqgui
