#include "zaqgui/status_colours.hpp"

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

}  // namespace

std::string_view statusColour(StatusRole role, StatusShade shade) {
    const StatusColoursPair& colours = status_colours_table[static_cast<int>(role)];
    return shade == StatusShade::light ? colours.light : colours.dark;
}

std::string_view statusColour(StatusRole role) { return statusColour(role, statusShade()); }

QString statusQColour(StatusRole role) {
    const std::string_view colour = statusColour(role);
    return QString::fromLatin1(colour.data(), static_cast<qsizetype>(colour.size()));
}

QString statusMark(StatusRole role) {
    return QStringLiteral("color:%1; font-weight:bold;").arg(statusQColour(role).toUpper());
}

QString refusedMark() {
    const QString fault = statusQColour(StatusRole::fault).toUpper();
    return QStringLiteral("border:1px solid %1; color:%1;").arg(fault);
}

void setStatusShade(StatusShade shade) { status_colours_shade.store(shade, std::memory_order_relaxed); }

StatusShade statusShade() { return status_colours_shade.load(std::memory_order_relaxed); }

}  // namespace zaqgui
