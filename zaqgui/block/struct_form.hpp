#pragma once
// The writable children of one directory (a device block's fields, a ctrl directory) as
// a form of labelled editors under bold section headers: a number with a range is a spin
// box with its unit, a field with choices a check or choice box, else a line. Reload reads
// every child into its editor; Apply writes the rows the user changed, stopping at the
// first refusal. A live form writes each edit at once and has no buttons. Writes go
// through the node writer, so the console's session checks them, and wait for the
// instrument off the GUI thread; a refusal marks its field and names it in the status.

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace infra {
struct Meta;
}

namespace zaqgui {

class NumberBox;

class StructForm : public QWidget {
public:
    enum class Layout { form = 0, grid = 1 };

    struct Options {
        std::vector<std::string> sections;  // shown, in this order; empty: every one
        std::vector<std::string> order;     // names first within their section
        std::vector<std::string> hidden;    // names left out
        int layout = 0;                     // 1 grid, else form
        bool live = false;                  // write each edit at once
    };

    struct Row {
        std::string name;
        QLineEdit* line = nullptr;
        QComboBox* combo = nullptr;
        QCheckBox* check = nullptr;
        NumberBox* number = nullptr;
        QLabel* label = nullptr;
        QString caption;            // what a message calls the field
        std::string loaded;         // the text the last reload showed
        QString refusal;            // why its last write or typed number was not taken; empty when none
        bool typedRefused = false;  // the refusal is of a number typed in, which Apply did not send
    };
    // The outcome of an Apply, told on the GUI thread once every write has answered.
    using Applied = std::function<void(infra::Result<void>)>;

    StructForm(infra::path node, const Options& options, QWidget* parent = nullptr);
    StructForm(infra::path node, QWidget* parent = nullptr);
    StructForm(infra::path node, std::vector<std::string> sections, int layout, QWidget* parent = nullptr);
    StructForm(infra::path node, std::vector<std::string> sections, QWidget* parent = nullptr);
    ~StructForm() override;
    void reload();
    // Writes the rows edited since the last reload one after another; `done` hears the
    // outcome (the first refusal stops it). An Apply while one runs is refused at once, and
    // so is one while a field holds, or last held, a number it did not take: nothing goes.
    void apply(Applied done = {});
    // What an Apply that met no refusal says: "Applied." only when the instrument took a write.
    static QString appliedStatus(std::size_t taken);
    bool isApplying() const noexcept { return applying_ != nullptr; }
    bool isChanged(std::size_t row) const;

    std::vector<std::string> fieldNames() const;
    const std::vector<Row>& rows() const { return rows_; }
    QString statusText() const;
    QLabel* statusLabel() const { return status_; }

private:
    // The constructor's steps.
    QWidget* makeContainer(const Options& options);
    void addHeader(QWidget* container, const std::string& section, int& cell);
    void addField(QWidget* container, const std::string& name, const infra::Meta& meta, int& cell);
    void addBar(QVBoxLayout* outer, const Options& options);
    void watchEdits();

    struct Applying;

    Row makeRow(const std::string& name, const infra::Meta& meta, QWidget* container);
    void watchRow(std::size_t index);
    void applyNext();
    void showRow(std::size_t index);
    void writeThrough(const std::string& name);
    std::string textOf(const Row& row) const;
    QWidget* editorOf(const Row& row) const;
    void markRow(std::size_t index);
    void refuse(std::size_t index, const std::string& why);
    void refuseTyped(std::size_t index, const QString& why);
    void clearRefusal(std::size_t index);
    void showStatus(const QString& text);

    infra::path node_;
    QFormLayout* form_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QLabel* status_ = nullptr;
    QWidget* bar_ = nullptr;
    QPushButton* applyButton_ = nullptr;
    bool live_ = false;
    std::shared_ptr<Applying> applying_;
    std::vector<Row> rows_;
    std::vector<QString> tips_;  // each row's own tooltip, back once a refused write is mended
};

}  // namespace zaqgui
