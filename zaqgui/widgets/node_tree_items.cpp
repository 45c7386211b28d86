#include "zaqgui/widgets/node_tree_items.hpp"

#include <QBrush>
#include <QColor>
#include <QSet>
#include <QTreeWidgetItem>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "zaqgui/console_access.hpp"
#include "zaqgui/node_text.hpp"

namespace zaqgui {

namespace {

struct NodeTreeMark {
    QString suffix;
    QColor colour;
};

const NodeTreeMark& node_tree_mark(int which) {
    static const NodeTreeMark marks[] = {
        {QStringLiteral("/"), QColor(QStringLiteral("#3b8eea"))},
        {QStringLiteral("|"), QColor(QStringLiteral("#29b8db"))},
        {QStringLiteral("#"), QColor(QStringLiteral("#e5e510"))},
        {QStringLiteral(" \u2192"), QColor(QStringLiteral("#d670d6"))},
        {QStringLiteral("*"), QColor(QStringLiteral("#23d18b"))},
        {QStringLiteral("$"), QColor(QStringLiteral("#1a9c68"))},
        {QString(), QColor()},
    };
    return marks[which];
}

QString node_tree_name(const QTreeWidgetItem* item) { return item->data(0, treeNameRole).toString(); }

}  // namespace

void colourPalette(QTreeWidgetItem* parent, const infra::path& directory) {
    const ConsoleAccess console;
    // Unchecked: the tree shows the person at the window the nodes the console's level lets them see.
    for (const std::string& name : infra::unchecked::list_names(directory)) {
        const infra::path child = directory / name;
        auto node = infra::resolve(child);
        if (node && !console.shows(**node)) continue;
        int mark = 6;
        switch (infra::symlink_status(child).kind) {
        case infra::NodeKind::directory: mark = 0; break;
        case infra::NodeKind::stream: mark = 1; break;
        case infra::NodeKind::region: mark = 2; break;
        case infra::NodeKind::link: mark = 3; break;
        default:
            if (node) {
                const auto exec = (*node)->exec_kind();
                if (exec == infra::ExecKind::verb) mark = 4;
                if (exec == infra::ExecKind::script) mark = 5;
            }
        }
        auto* row = new QTreeWidgetItem(parent);
        const NodeTreeMark& look = node_tree_mark(mark);
        const QString shown = QString::fromStdString(name);
        row->setText(0, shown + look.suffix);
        row->setData(0, treeAddressRole, QString::fromStdString(child.str()));
        row->setData(0, treeNameRole, shown);
        if (look.colour.isValid()) row->setForeground(0, QBrush(look.colour));
        if (mark == 0) row->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
}

infra::path treeItemPath(const QTreeWidgetItem* item) {
    return infra::path(item->data(0, treeAddressRole).toString().toStdString());
}

void syncTreeItem(QTreeWidgetItem* item, const infra::path& address) {
    // Unchecked: the tree shows the person at the window the nodes the console's level lets them see.
    const std::vector<std::string> names = infra::unchecked::list_names(address);
    std::vector<QString> wanted;
    wanted.reserve(names.size());
    for (const auto& name : names) wanted.push_back(QString::fromStdString(name));
    const QSet<QString> listed(wanted.begin(), wanted.end());
    for (int i = item->childCount() - 1; i >= 0; --i)
        if (!listed.contains(node_tree_name(item->child(i)))) delete item->takeChild(i);

    std::unique_ptr<QTreeWidgetItem> fresh;  // rows of the whole listing, built once when one is missing
    int at = 0;                              // a child the console may not see has no row, so rows count on their own
    for (const QString& name : wanted) {
        // Rows keep the listing's order, so the row due here is nearly always the one at `at`,
        // and the rows before it are placed: searching on from there keeps a reload linear.
        int found = at < item->childCount() && node_tree_name(item->child(at)) == name ? at : -1;
        for (int i = at + 1; found < 0 && i < item->childCount(); ++i)
            if (node_tree_name(item->child(i)) == name) found = i;
        if (found >= 0) {
            if (found != at) item->insertChild(at, item->takeChild(found));
            ++at;
            continue;
        }
        if (!fresh) {
            fresh = std::make_unique<QTreeWidgetItem>();
            colourPalette(fresh.get(), address);
        }
        for (int i = 0; i < fresh->childCount(); ++i)
            if (node_tree_name(fresh->child(i)) == name) {
                item->insertChild(at++, fresh->takeChild(i));
                break;
            }
    }
    for (int i = 0; i < item->childCount(); ++i) {
        QTreeWidgetItem* child = item->child(i);
        if (child->isExpanded()) syncTreeItem(child, treeItemPath(child));
    }
}

}  // namespace zaqgui
