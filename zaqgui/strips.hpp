#pragma once
// Small shared pieces of panels: a flat column, a sideways-scrolling strip, lane and grey
// colours from a palette, the memory of a tab widget's page with its ctrl/tab value, the
// declaration of a trend control and the trimming of shown values.

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QScrollArea>
#include <QString>

#include <cstddef>
#include <string>
#include <string_view>

#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "zaqgui/trim.hpp"

class QScrollArea;
class QTabWidget;
class QVBoxLayout;
class QWidget;

namespace infra {
class Owner;
}

namespace zaqgui {

QVBoxLayout* flatColumn(QWidget* widget);
QScrollArea* scrollingStrip(QWidget* row);
QColor laneColour(std::size_t index, const QPalette& palette);
QColor paletteGrey(const QPalette& palette);
QColor paletteTextColour(const QPalette& palette);
// Restores the page kept under the key, publishes <node>/ctrl/tab and follows writes to it.
void rememberTabs(QTabWidget* tabs, const infra::path& node, infra::Owner& owner, const QString& key);
// Makes <base>/ctrl/<name> when missing and gives it the metadata in the section "Trend".
void declareTrendControl(const infra::path& base, std::string_view name, std::string_view fallback, infra::Meta meta);

// Turns wheel turns over the strip into sideways scrolling.
class WheelAlong : public QObject {
public:
    WheelAlong(QScrollArea* strip, QObject* parent) : QObject(parent), strip_(strip) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QScrollArea* strip_;
};

// Keeps the strip as tall as its row.
class HeightOfRow : public QObject {
public:
    HeightOfRow(QScrollArea* strip, QWidget* row, QObject* parent) : QObject(parent), strip_(strip), row_(row) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QScrollArea> strip_;
    QWidget* row_;
    int margin_ = 8;
};

}  // namespace zaqgui
