#pragma once
// Rows of a node tree: one per child a directory shows the console's privilege, marked by
// kind as a terminal listing marks them (a suffix and a colour), and the refresh that keeps
// a row's children in step with the namespace without rebuilding open branches.

#include "infra/tree/path.hpp"

class QTreeWidgetItem;

namespace zaqgui {

// Roles of column 0: the row's full address and its name.
inline constexpr int treeAddressRole = 257;
inline constexpr int treeNameRole = 258;

// Appends a row under the parent for each child of the directory the console may see.
void colourPalette(QTreeWidgetItem* parent, const infra::path& directory);
// The address a row stands for.
infra::path treeItemPath(const QTreeWidgetItem* item);
// Drops rows of vanished children, moves rows to the listing's order, adds new ones, and
// refreshes the expanded rows below in the same way; collapsed ones wait.
void syncTreeItem(QTreeWidgetItem* item, const infra::path& address);

}  // namespace zaqgui
