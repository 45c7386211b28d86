#include "themes/themes.hpp"

#include <QApplication>
#include <QPalette>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/log.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/status_colours.hpp"

namespace themes {
namespace {

const infra::path theme_setting("/settings/theme");
const infra::path theme_dir("/themes");

// Read by the verb on any thread, written on the GUI thread.
std::mutex& on_screen_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::string& on_screen() {
    static std::string name = "dark";
    return name;
}
void set_on_screen(std::string name) {
    std::lock_guard lock(on_screen_mutex());
    on_screen() = std::move(name);
}

// GUI thread only.
std::string& last_applied() {
    static std::string value;
    return value;
}

bool hex_digit(char c, int& value) {
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    else
        return false;
    return true;
}

// "#rrggbb" or "rgb(r, g, b)" at the start of the window; nothing for anything else.
std::optional<std::array<long long, 3>> read_colour(std::string_view window) {
    std::size_t at = 0;
    while (at < window.size() && (window[at] == ' ' || window[at] == '\t')) ++at;
    window.remove_prefix(at);
    if (!window.empty() && window.front() == '#') {
        if (window.size() <= 6) return std::nullopt;
        std::array<long long, 3> rgb{};
        for (int i = 0; i < 3; ++i) {
            int high = 0, low = 0;
            if (!hex_digit(window[1 + 2 * i], high) || !hex_digit(window[2 + 2 * i], low)) return std::nullopt;
            rgb[i] = high * 16 + low;
        }
        return rgb;
    }
    if (window.substr(0, 4) != "rgb(") return std::nullopt;
    window.remove_prefix(4);
    std::array<long long, 3> rgb{};
    for (int i = 0; i < 3; ++i) {
        while (!window.empty() && (window.front() == ' ' || window.front() == ',')) window.remove_prefix(1);
        std::int32_t value = 0;
        auto [end, fault] = std::from_chars(window.data(), window.data() + window.size(), value);
        if (fault != std::errc()) return std::nullopt;
        rgb[i] = value;
        window.remove_prefix(static_cast<std::size_t>(end - window.data()));
    }
    return rgb;
}

void follow_setting() {
    // Unchecked: the window's own setting, applied for the person at it.
    auto value = infra::unchecked::read(theme_setting);
    if (!value || value->empty() || *value == last_applied()) return;
    if (applyTheme(*value)) last_applied() = *value;
}

void install_follower() {
    if (!QApplication::instance() || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    follow_setting();
    // The setting's own entry below /settings, so that a replaced node is followed too.
    infra::WatchFilter only_theme;
    only_theme.names = {std::string(theme_setting.name())};
    auto* watcher = new infra::qt::Watcher(theme_setting.parent(), QCoreApplication::instance(), only_theme);
    QObject::connect(watcher, &infra::qt::Watcher::changed, watcher, [] { follow_setting(); });
}

// The verb and the setting are declared with the program; these come with the window's
// libraries.
[[maybe_unused]] const bool themes_provided = [] {
    infra::provide("themes/follow", &install_follower);
    infra::provide("themes/theme", &runTheme);
    return true;
}();

// Fusion draws a checked button a shade darker than its face, which on the dark grey is
// nothing a person can see: Scroll and Auto Y looked the same on and off. A checked button
// takes the highlight's colour instead.
class CheckedShows : public QProxyStyle {
public:
    explicit CheckedShows(QStyle* base) : QProxyStyle(base) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        // A tool button's panel is drawn as a command button's, through here.
        if (element != PE_PanelButtonCommand || !(option->state & State_On) || !(option->state & State_Enabled)) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        // The copy keeps the option's own type: QStyleOption's destructor is not virtual, so a
        // button's option must not be held and ended through a base pointer.
        auto draw = [&](auto checked) {
            const QColor face = option->palette.color(QPalette::Highlight).darker(140);
            checked.palette.setColor(QPalette::Button, face);
            checked.palette.setColor(QPalette::Window, face);
            checked.state &= ~State_On;
            QProxyStyle::drawPrimitive(element, &checked, painter, widget);
        };
        if (const auto* push = qstyleoption_cast<const QStyleOptionButton*>(option))
            draw(QStyleOptionButton(*push));
        else if (const auto* tool = qstyleoption_cast<const QStyleOptionToolButton*>(option))
            draw(QStyleOptionToolButton(*tool));
        else
            draw(QStyleOption(*option));
    }
};

// The palette beneath the sheet that comes next. The sheet on screen stays until then: a sheet
// taken away leaves the colours it gave a widget on it, a mark's among them, for good.
void themes_dark_palette(QApplication* application) {
    application->setStyle(new CheckedShows(QStyleFactory::create("Fusion")));
    QPalette palette;
    const QColor grey(0x35, 0x35, 0x35);
    palette.setColor(QPalette::Window, grey);
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, QColor(0x19, 0x19, 0x19));
    palette.setColor(QPalette::AlternateBase, grey);
    palette.setColor(QPalette::ToolTipBase, grey);
    palette.setColor(QPalette::ToolTipText, Qt::white);
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Button, grey);
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::BrightText, QColor(0xff, 0, 0));
    palette.setColor(QPalette::Link, QColor(0x2a, 0x82, 0xda));
    palette.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
    palette.setColor(QPalette::HighlightedText, Qt::black);
    // The default placeholder grey all but vanished on the near-black fields.
    palette.setColor(QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa0));
    const QColor disabled(0x7f, 0x7f, 0x7f);
    for (QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
        palette.setColor(QPalette::Disabled, role, disabled);
    QApplication::setPalette(palette);
    zaqgui::setStatusShade(zaqgui::StatusShade::dark);
}

void themes_light_palette(QApplication* application) {
    QStyle* fusion = QStyleFactory::create("Fusion");
    application->setStyle(fusion);
    QApplication::setPalette(fusion->standardPalette());
    zaqgui::setStatusShade(zaqgui::StatusShade::light);
}

}  // namespace

// A palette's sheet is the marks alone, in its shade.
void applyDarkPalette(QApplication* application) {
    themes_dark_palette(application);
    zaqgui::setApplicationStyleSheet(QString());
}

void applyLightPalette(QApplication* application) {
    themes_light_palette(application);
    zaqgui::setApplicationStyleSheet(QString());
}

bool darkBackground(std::string_view stylesheet) {
    if (stylesheet.size() < 16) return false;
    const std::size_t key = stylesheet.find("background-color");
    if (key == std::string_view::npos) return false;
    const std::size_t colon = stylesheet.find(':', key);
    if (colon == std::string_view::npos) return false;
    const auto colour = read_colour(stylesheet.substr(colon + 1, 40));
    if (!colour) return false;
    return 299 * (*colour)[0] + 587 * (*colour)[1] + 114 * (*colour)[2] <= 127999;
}

bool applyTheme(std::string_view name) {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application) return false;
    if (name == "dark") {
        applyDarkPalette(application);
        set_on_screen("dark");
        return true;
    }
    if (name == "light") {
        applyLightPalette(application);
        set_on_screen("light");
        return true;
    }
    // Unchecked: the installed stylesheets, read for the window itself.
    auto sheet = infra::unchecked::read(theme_dir / name);
    if (!sheet || sheet->empty()) return false;
    if (darkBackground(*sheet))
        themes_dark_palette(application);
    else
        themes_light_palette(application);
    // The marks follow the sheet in the shade beneath it, so they outrank its broader rules.
    zaqgui::setApplicationStyleSheet(zaqgui::toQString(*sheet));
    set_on_screen(std::string(name));
    return true;
}

std::vector<std::string> themeNames() {
    std::vector<std::string> names{"dark", "light"};
    // Unchecked: the installed stylesheets, listed for the window itself.
    for (std::string& name : infra::unchecked::list_names(theme_dir)) names.push_back(std::move(name));
    return names;
}

std::string onScreenTheme() {
    std::lock_guard lock(on_screen_mutex());
    return on_screen();
}

void printThemeList(infra::ExecContext& context) {
    const std::string shown = onScreenTheme();
    for (const std::string& name : themeNames())
        context.out->write(fmt::format("{}{}\n", name, name == shown ? "   \u2190 on screen" : ""));
}

infra::Result<int> runTheme(infra::ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2 || words[1] == "list") {
        printThemeList(context);
        return 0;
    }
    const std::string& name = words[1];
    const std::vector<std::string> names = themeNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        context.out->error(name + ": no such theme");
        printThemeList(context);
        return 1;
    }
    if (name != "dark" && name != "light") {
        // Listed but not a stylesheet anyone can apply: say so rather than write a setting
        // that silently changes nothing.
        // Unchecked: the installed stylesheets, read for the window itself.
        auto sheet = infra::unchecked::read(theme_dir / name);
        if (!sheet || sheet->empty()) {
            context.out->error(fmt::format("{}: that theme is empty — write a stylesheet into /themes/{}", name, name));
            printThemeList(context);
            return 1;
        }
    }
    INFRA_TRY(infra::checked::write(context, theme_setting, name));
    infra::log_info("themes", "theme: " + name);
    return 0;
}

}  // namespace themes
