#pragma once
// The writable children of one directory (a device block's fields, a ctrl directory) as
// a form of labelled editors under bold section headers. Reload reads every child into
// its editor; Apply writes the rows the user changed, stopping at the first refusal. A
// live form writes each edit at once and has no buttons. Writes go through the node
// writer, so the console's session checks them.

#include <QWidget>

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
class QVBoxLayout;

namespace infra {
struct Meta;
}

namespace zaqgui {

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
        std::string loaded;  // the text the last reload showed
    };

    StructForm(infra::path node, const Options& options, QWidget* parent = nullptr);
    StructForm(infra::path node, QWidget* parent = nullptr);
    StructForm(infra::path node, std::vector<std::string> sections, int layout, QWidget* parent = nullptr);
    StructForm(infra::path node, std::vector<std::string> sections, QWidget* parent = nullptr);
    ~StructForm() override;

    void reload();
    infra::Result<void> apply();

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
    void writeEachEdit();

    void writeThrough(const std::string& name);
    std::string textOf(const Row& row) const;

    infra::path node_;
    QFormLayout* form_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QLabel* status_ = nullptr;
    std::vector<Row> rows_;
    std::vector<QString> tips_;  // each row's own tooltip, back once a refused write is mended
};

}  // namespace zaqgui
