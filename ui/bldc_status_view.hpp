#pragma once
// The motor controller's status table: a curated Field/Value list composed from the
// device's status block and its rotation direction, coloured by fixed rules and rebuilt
// whenever the status record or the direction changes.

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <memory>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"

class QTableWidget;

namespace ui {

class StatusFields;

class StatusView : public QWidget {
    Q_OBJECT

public:
    // The Value column of one line; an invalid colour is the palette's text colour.
    struct Cell {
        QString text;
        QColor color;
        bool bold = false;
        friend bool operator==(const Cell&, const Cell&) = default;
    };
    // One line of the table; a non-empty heading is a section title and shows nothing else.
    struct Row {
        QString heading;
        QString label;
        Cell value;
        QString hint;
        bool dimmed = false;
        friend bool operator==(const Row&, const Row&) = default;
    };

    StatusView(infra::path device, QWidget* parent = nullptr);
    ~StatusView() override;

    // Reads the device again and shows the composed rows.
    void fillTable();
    void showRows(const std::vector<Row>& rows);

    // <device>/status/<name>.
    infra::path fieldPath(std::string_view name) const;
    // The field as a finite number, NaN when missing or not one.
    double number(std::string_view name) const;
    // Fixed notation with the field's unit; an em dash for a value that is not finite.
    QString formatNumber(std::string_view name, double value, int precision) const;
    QString withUnit(std::string_view name, std::string_view text) const;
    // "Ok" in green for zero, else the labels of the set bits in red and bold.
    Cell bitsCell(std::string_view name) const;
    // Labelled with the field's caption (its name when there is none), with its hint.
    Row makeRow(std::string_view name, Cell cell) const;
    // The field's own line: its text as the node gives it, with its unit, plain.
    Row plainRow(std::string_view name) const;

    const infra::path& device() const noexcept { return device_; }
    QTableWidget* table() const noexcept { return table_; }
    double qCurrentAverage() const noexcept { return qCurrentAverage_; }
    // The device's nodes as the last reads found them; a read sees any change.
    StatusFields& fields() const noexcept { return *fields_; }

private:
    // Rewrites the lines of the fields that alone moved since the last whole composition;
    // false when the table must be composed whole.
    bool patchMovedLines();
    void writeRow(int index, const Row& row, const QColor& text);

    infra::path device_;
    QTableWidget* table_ = nullptr;
    double qCurrentAverage_;
    double lastAppliedThrottle_;
    std::unique_ptr<StatusFields> fields_;
    QFont valueFont_;
    // What the table's lines hold now, in the text colour they were written with: a refresh
    // touches only the lines that differ, so only their cells repaint.
    std::vector<Row> written_;
    QColor writtenText_;
    // The last whole composition left the average and the last throttle as it found them,
    // so composing again from the same fields would give the same table.
    bool settled_ = false;
    // Why the status block is not live as the table last showed it; empty while it is.
    QString notLive_;
};

// The view for the device, a child of the parent, for the caller's layout.
QWidget* makeStatusView(const infra::path& device, QWidget* parent);

}  // namespace ui
