#pragma once
// One device block as a read-only Field / Value table under bold section rows, values
// coloured by the status style of their enum value. Given a block, or a stage of kind
// "status" whose src/0 links to one; it watches the block (or its raw record) and
// rebuilds the rows on every change, on the next display tick.

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "plugins/devices/cpp/schema/rich_doc.hpp"

class QLabel;
class QMenu;
class QTableWidget;
class QTimer;

namespace dev {
class FieldNode;
class StructNode;
}  // namespace dev

namespace infra {
class Owner;
namespace qt {
class Watcher;
}
}  // namespace infra

namespace zaqgui {

class StructTable : public QWidget {
    Q_OBJECT

public:
    StructTable(infra::path block, QWidget* parent = nullptr);
    StructTable(infra::path node, infra::Owner* owner, QWidget* parent = nullptr);
    ~StructTable() override;

    void setBlock(const infra::path& block);
    void setSource(const infra::path& stage);
    // What a watcher's change does: follow the stage or the block, describe it, fill.
    void reload();
    // Describes the current block again without changing what is watched.
    void refill();
    void showDocument(std::string_view rich_yaml);
    void clear();
    void fill(const schema::RichDoc& doc);

    int rowCount() const;
    infra::path address() const { return block_; }
    infra::path source() const { return source_; }
    std::vector<std::string> fieldNames() const;
    std::string valueText(int row) const;
    QString headingText() const;
    bool headingShown() const;
    QTableWidget* tableWidget() const { return table_; }
    // The row menu for the row under a point of the table's viewport; null for no field row.
    std::unique_ptr<QMenu> rowMenu(const QPoint& position);

private:
    void build();
    void followSource();
    void followBlock();
    void emptyRows();
    void contextMenu(const QPoint& position);
    void openView(const std::string& line);
    void onChanged();
    // Describes the block and fills the rows, remembering what a later write needs.
    void fillFromBlock();
    // A write to a device block shown whole: only the value cells of fields whose bytes
    // changed get new texts. False when the rows must be built again.
    bool refreshValues();
    void showValue(int row, const schema::RichField& field);

    struct ShownField {
        int row = 0;
        std::shared_ptr<dev::FieldNode> node;
    };

    QLabel* heading_ = nullptr;
    QTableWidget* table_ = nullptr;
    int rows_ = 0;
    infra::path block_;
    infra::path source_;
    infra::qt::Watcher* block_watcher_ = nullptr;
    infra::qt::Watcher* source_watcher_ = nullptr;
    QTimer* tick_ = nullptr;
    std::vector<std::string> row_names_;
    std::weak_ptr<dev::StructNode> shown_block_;
    std::vector<std::byte> shown_bytes_;
    std::vector<ShownField> shown_fields_;
};

// The panel widget of the standalone table view.
class StructPanel : public QWidget {
public:
    using QWidget::QWidget;
};

}  // namespace zaqgui
