/*
 * Converts text, picks status colours, keeps splitter layouts and fits windows to the screen for
 * widgets that share these needs. The node helpers read the tree afresh on each call and cache
 * nothing, while splitter layouts go to QSettings and so outlast the process. A missing value,
 * schema or widget leads to a fallback result, not an error.
 */
#include "zaqgui/gui_utils.hpp"

#include <fmt/format.h>

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QWidget>

#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"
#include "zaqgui/node_text.hpp"
#include "zaqgui/schema_meta.hpp"
#include "zaqgui/status_colours.hpp"

namespace zaqgui {
namespace {

std::string gui_utils_level_colour(std::string_view level) {
    StatusRole role = StatusRole::fault;
    if (level == "ok") role = StatusRole::ok;
    if (level == "warn") role = StatusRole::warning;
    if (level == "info") role = StatusRole::info;
    if (level == "idle") role = StatusRole::idle;
    return std::string(statusColour(role));
}

}  // namespace

QString toQString(std::string_view text) {
    // Tested first because a null view is also empty and would otherwise come out as a non-null
    // QString.
    if (text.data() == nullptr) return QString();
    if (text.empty()) return QString(QLatin1String(""));
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool nodeFlag(const infra::path& node) {
    // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
    auto text = infra::unchecked::read(node);
    if (!text) return false;
    // Asks whether the value parses as a number, not whether it is non-zero: "0" gives true.
    return infra::as_number(*text).has_value();
}

// Goes from label to value to level to colour: with values "0=Off 1=On" and styles "0=idle 1=ok",
// the text "On" gives key 1, level ok and the ok colour. A text or key without a match gets the
// idle colour. If two values share a label, the last one decides.
std::string valueStyle(const infra::path& field, std::string_view text) {
    // Unchecked: a panel shows the person at the window what it is bound to; a change goes through the console.
    const infra::Meta meta = infra::unchecked::stat(field);
    auto values = schemaLabels(field, meta, SchemaKey::values);
    if (!values) return std::string(statusColour(StatusRole::idle));
    std::string key;
    for (const ValueLabel& pair : *values)
        if (pair.label == text) key = fmt::format("{}", pair.value);
    const std::string* styles = schemaText(meta, SchemaKey::styles);
    if (key.empty() || !styles) return std::string(statusColour(StatusRole::idle));
    std::string_view rest = *styles;
    while (!rest.empty()) {
        const std::size_t blank = rest.find(' ');
        const std::string_view piece = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        // Compared as text with the plain decimal form, so a style written for 01 or +1 does not
        // match key 1.
        if (piece.substr(0, equals) == key) return gui_utils_level_colour(piece.substr(equals + 1));
    }
    return std::string(statusColour(StatusRole::idle));
}

void rememberSplitter(QSplitter* splitter, const QString& key) {
    if (!splitter) return;
    const QByteArray stored = QSettings().value(key).toByteArray();
    if (!stored.isEmpty()) (void)splitter->restoreState(stored);
    // The splitter is also the context object, so the connection ends with it and the captured
    // pointer is not used afterwards.
    QObject::connect(splitter, &QSplitter::splitterMoved, splitter,
                     [splitter, key](int, int) { QSettings().setValue(key, splitter->saveState()); });
}

QSplitter* splitPair(QWidget* parent, QWidget* first, QWidget* second, const QString& key, int width) {
    auto* splitter = new QSplitter(Qt::Horizontal, parent);
    splitter->addWidget(first);
    splitter->addWidget(second);
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({width, 900});
    // Comes last, because restoring needs both widgets in place and a stored layout must override
    // the initial sizes.
    rememberSplitter(splitter, key);
    return splitter;
}

QSize withinScreen(QSize size, const QWidget* widget) {
    const QScreen* screen = widget ? widget->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return size;
    // A window manager's frame and title bar lie outside the size a window is given.
    constexpr int frame_room = 48;
    // With 1920 by 1040 available the room is 1896 by 992, so a size of 2000 by 1200 shrinks to
    // that and 800 by 600 stays as it is.
    const QSize room = screen->availableGeometry().size() - QSize(frame_room / 2, frame_room);
    return size.boundedTo(room.expandedTo(QSize(1, 1)));
}

void fitToScreen(QWidget* window) {
    if (!window) return;
    // Polishing applies the style and font first, since the size hint depends on them.
    window->ensurePolished();
    window->resize(withinScreen(window->sizeHint().expandedTo(window->minimumSizeHint()), window));
}

}  // namespace zaqgui
