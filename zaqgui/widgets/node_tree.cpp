/*
 * Shows the namespace as one top row for the root, with child rows read from a directory when it
 * is first needed. Each row carries its full address as item data, and that address, not the row's
 * text, is what the methods go by. setRoot must have made the top row before select or reload can
 * do anything. A change of the current row, by hand or by code, goes out as chosen.
 */
#include "zaqgui/widgets/node_tree.hpp"

#include <QHeaderView>

#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "zaqgui/widgets/node_tree_items.hpp"

namespace zaqgui {

namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives none.
std::vector<std::string> node_tree_segments(const infra::path& address) {
    std::vector<std::string> segments;
    const std::string& text = address.str();
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t slash = text.find('/', at);
        const std::size_t end = slash == std::string::npos ? text.size() : slash;
        if (end > at) segments.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return segments;
}

// Rows already there are kept even if they are out of date; a directory without rows is read again
// each time.
void node_tree_fill(QTreeWidgetItem* item) {
    if (item->childCount() == 0) colourPalette(item, NodeTree::itemPath(item));
}

}  // namespace

NodeTree::NodeTree(QWidget* parent) : QTreeWidget(parent) {
    setHeaderLabels({tr("Node")});
    setUniformRowHeights(true);
    connect(this, &QTreeWidget::itemExpanded, this, [](QTreeWidgetItem* item) { node_tree_fill(item); });
    connect(this, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item, int) {
        if (!infra::is_dir(itemPath(item))) return;
        // Filled here as well, since a row that is already expanded sends no itemExpanded.
        node_tree_fill(item);
        item->setExpanded(true);
        if (item->childCount() > 0) setCurrentItem(item->child(0));
    });
    connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
        Q_EMIT chosen(QString::fromStdString(current ? itemPath(current).str() : root_.str()));
    });
}

infra::path NodeTree::itemPath(const QTreeWidgetItem* item) { return treeItemPath(item); }

void NodeTree::setRoot(const infra::path& root) {
    // With no rows, the same root is tried again: it may not have existed the last time.
    if (root.str() == root_.str() && topLevelItemCount() > 0) return;
    root_ = root;
    clear();
    if (root.str().empty() || !infra::exists(root)) return;
    auto* top = new QTreeWidgetItem(this);
    const QString name = QString::fromStdString(std::string(root.name()));
    top->setText(0, root.is_root() ? QStringLiteral("/") : name + QLatin1Char('/'));
    top->setData(0, treeAddressRole, QString::fromStdString(root.str()));
    top->setData(0, treeNameRole, name);
    // Filled before it is expanded, so the itemExpanded handler finds the rows and does not read
    // them twice.
    colourPalette(top, root);
    top->setExpanded(true);
    setCurrentItem(top);
}

bool NodeTree::select(const infra::path& address) {
    if (!infra::exists(address) && !infra::is_link(address)) return false;
    if (topLevelItemCount() == 0) return false;
    const std::vector<std::string> wanted = node_tree_segments(address);
    // Compared by whole segments, so "/ab" does not pass as lying below "/a".
    const std::vector<std::string> base = node_tree_segments(root_);
    if (wanted.size() < base.size()) return false;
    for (std::size_t i = 0; i < base.size(); ++i)
        if (wanted[i] != base[i]) return false;
    QTreeWidgetItem* item = topLevelItem(0);
    infra::path at = root_;
    for (std::size_t i = base.size(); i < wanted.size(); ++i) {
        // Built the way colourPalette builds a row's address, as the two are compared as text.
        const QString next = QString::fromStdString((at / wanted[i]).str());
        auto find = [&]() -> QTreeWidgetItem* {
            for (int c = 0; c < item->childCount(); ++c)
                if (item->child(c)->data(0, treeAddressRole).toString() == next) return item->child(c);
            return nullptr;
        };
        node_tree_fill(item);
        QTreeWidgetItem* child = find();
        if (!child) {
            // The listing may be older than the node: read the directory once more.
            qDeleteAll(item->takeChildren());
            // colourPalette only appends, so the old rows had to go first; branches that were open
            // below this item come back closed.
            colourPalette(item, at);
            child = find();
            if (!child) return false;
        }
        // Only the rows above the wanted one are opened: for "/a/b/c" under root "/a", that is
        // "/a" and "/a/b".
        item->setExpanded(true);
        item = child;
        at = at / wanted[i];
    }
    setCurrentItem(item);
    return true;
}

void NodeTree::reload() {
    if (topLevelItemCount() == 0) return;
    syncTreeItem(topLevelItem(0), root_);
}

infra::path NodeTree::selectedPath() const {
    const QTreeWidgetItem* item = currentItem();
    return item ? itemPath(item) : root_;
}

}  // namespace zaqgui
