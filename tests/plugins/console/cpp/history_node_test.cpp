/*
 * Checks that a History offered as a tree value reads as its entries joined by newlines, refuses
 * writes and has no children.
 */
#include "plugins/console/cpp/history_node.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "plugins/console/cpp/text/history.hpp"

namespace {

TEST(HistoryNode, ReadsTheEntriesAndRefusesWrites) {
    console::History history(500);
    auto node = std::make_shared<console::HistoryNode>(&history);
    EXPECT_EQ(node->kind(), infra::NodeKind::value);
    EXPECT_EQ(node->read(), "");
    history.add("ls");
    // One entry with two lines: the read below shows four lines, though the history holds three
    // entries.
    history.add("cd /tty\nls");
    history.add("pwd");
    EXPECT_EQ(node->read(), "ls\ncd /tty\nls\npwd");

    auto written = node->write("x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "not writable");
    EXPECT_EQ(history.entries().size(), 3u);
    EXPECT_FALSE(node->lookup("x").has_value());
}

}  // namespace
