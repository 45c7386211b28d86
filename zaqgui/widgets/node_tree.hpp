#pragma once
// A tree view of the namespace below a root: directories are read when first opened, rows
// are marked by kind, and only what the console's privilege may see is shown. `chosen`
// tells the owner which node is current.

#include <QString>
#include <QTreeWidget>

#include "infra/tree/path.hpp"

namespace zaqgui {

class NodeTree : public QTreeWidget {
    Q_OBJECT

public:
    explicit NodeTree(QWidget* parent = nullptr);

    // Shows the namespace below the address; the same root again changes nothing.
    void setRoot(const infra::path& root);
    const infra::path& root() const noexcept { return root_; }
    // Opens the tree down to the address and makes its row current; false when it is not
    // below the root, not there, or not shown at the console's privilege.
    bool select(const infra::path& address);
    // Brings the open part of the tree in line with the namespace; closed directories wait.
    void reload();
    // The current row's address, or the root when no row is current.
    infra::path selectedPath() const;
    static infra::path itemPath(const QTreeWidgetItem* item);

Q_SIGNALS:
    void chosen(QString at);

private:
    infra::path root_;
};

}  // namespace zaqgui
