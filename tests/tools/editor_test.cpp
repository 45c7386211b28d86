// The script editor: Save writes the node, Revert reads it again, Run hands the console
// `run <node>` only while the text is what the node holds.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <string>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "tools/editor.hpp"
#include "zaqgui/callbacks.hpp"

namespace {

// Fixture for the editor: one script in a directory with a blank in its name, a dispatcher that
// records lines, and a writer that can be told to refuse.
class EditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/my scripts", nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkvalue("/mnt/mem/my scripts/hello", "print('hi')\n", nullptr));
        dispatcher = zaqgui::detail::commandDispatcher().set(
            [this](const std::string& line, infra::Result<void>& outcome) {
                lines.push_back(line);
                outcome = {};
            });
        // The console's writer, which checks the session's rights; here it refuses what `refusal` says.
        writer = zaqgui::detail::nodeWriter().set(
            [this](const infra::path& address, const std::string& text, infra::Result<void>& outcome) {
                // With no refusal set the write really reaches the tree, so the tree's own errors
                // come back as they are. With one set, the tree is not touched and the text
                // becomes the error.
                outcome = refusal.empty() ? infra::unchecked::write(address, text) : infra::fail(refusal);
            });
    }
    // Both callbacks hold `this` and must be gone before the fixture is. A test may already have
    // cleared the writer, in which case the same id is cleared again here.
    void TearDown() override {
        zaqgui::detail::commandDispatcher().clear(dispatcher);
        zaqgui::detail::nodeWriter().clear(writer);
    }
    // The order is Save, Revert, Run; the expected vectors in the tests rely on it.
    static std::vector<bool> buttons(const tools::Editor& editor) {
        return {editor.saveButton()->isEnabled(), editor.revertButton()->isEnabled(), editor.runButton()->isEnabled()};
    }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::uint64_t dispatcher = 0;
    std::uint64_t writer = 0;
    std::string refusal;
    std::vector<std::string> lines;
};

TEST_F(EditorTest, WhatIsNotAValueOpensReadOnlyWithEveryButtonOff) {
    struct Case {
        const char* address;
        QString label;
    };
    // Three ways of having no value: the root, which stands for nothing chosen, a directory, and
    // an address where no node exists. The last two share one message.
    const Case cases[] = {
        {"/", "Nothing to edit — `tool edit <node>`, or Edit… in the namespace browser"},
        {"/mnt/mem/my scripts", "/mnt/mem/my scripts — not a value node; there is nothing to type in it"},
        {"/mnt/mem/none", "/mnt/mem/none — not a value node; there is nothing to type in it"},
    };
    for (const Case& c : cases) {
        tools::Editor editor(c.address);
        EXPECT_EQ(editor.addressLabel()->text(), c.label) << c.address;
        EXPECT_TRUE(editor.textArea()->isReadOnly()) << c.address;
        EXPECT_EQ(editor.text(), "") << c.address;
        EXPECT_EQ(editor.hintLabel()->text(), "") << c.address;
        EXPECT_EQ(buttons(editor), (std::vector<bool>{false, false, false})) << c.address;
        // Called directly, past the disabled buttons: the methods must hold back by themselves.
        // The check after the loop shows that no case handed the console a line.
        EXPECT_FALSE(editor.save()) << c.address;
        editor.run();
    }
    EXPECT_TRUE(lines.empty());
}

TEST_F(EditorTest, TypingSavingRevertingAndRunning) {
    tools::Editor editor("/mnt/mem/my scripts/hello");
    EXPECT_EQ(editor.text(), "print('hi')\n");
    // An unchanged text offers just Run; a changed one turns all three around. Run would execute
    // what the node holds, not what is typed.
    EXPECT_EQ(buttons(editor), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(editor.hintLabel()->text(),
              "As the node holds it. `run /mnt/mem/my scripts/hello` is what the Run button types.")
        << "nothing was saved yet";

    editor.setText("print('hi')\nx");
    EXPECT_TRUE(editor.isChanged());
    EXPECT_EQ(buttons(editor), (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(editor.hintLabel()->text().startsWith("Changed — Save writes the node."));
    editor.run();
    EXPECT_TRUE(lines.empty()) << "Run hands nothing over while the text is changed";
    // Changed means different from the text last loaded or saved, not merely touched.
    editor.setText("print('hi')\n");
    EXPECT_FALSE(editor.isChanged()) << "typing back to the same text is no change";

    editor.setText("print('bye')\n");
    ASSERT_TRUE(editor.save());
    EXPECT_EQ(infra::unchecked::read("/mnt/mem/my scripts/hello").value_or("?"), "print('bye')\n");
    EXPECT_EQ(buttons(editor), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(editor.hintLabel()->text(), "Saved. `run /mnt/mem/my scripts/hello` is what the Run button types.");
    // The handed line quotes the address because of its blank, while the hint shows it without
    // quotes.
    editor.runButton()->click();
    EXPECT_EQ(lines, (std::vector<std::string>{"run \"/mnt/mem/my scripts/hello\""}));

    // A change made elsewhere shows only at Revert; a node gone reverts to nothing.
    ASSERT_TRUE(infra::unchecked::write("/mnt/mem/my scripts/hello", "elsewhere"));
    // The editor does not follow the node by itself, so the text stays as saved until revert()
    // reads again.
    EXPECT_EQ(editor.text(), "print('bye')\n");
    editor.revert();
    EXPECT_EQ(editor.text(), "elsewhere");
    EXPECT_TRUE(editor.hintLabel()->text().startsWith("As the node holds it.")) << "a revert saved nothing";
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/my scripts/hello"));
    // With the node gone, revert leaves an empty text that counts as unchanged, so the buttons
    // stand as they do after a save.
    editor.revert();
    EXPECT_EQ(editor.text(), "");
    EXPECT_EQ(buttons(editor), (std::vector<bool>{false, false, true}));
}

TEST_F(EditorTest, ARefusedSaveStaysChanged) {
    tools::Editor editor("/mnt/mem/my scripts/hello");
    // The editor opened on a value, so it is editable; the node is swapped for a directory behind
    // its back. `refusal` is empty here, so the failure comes from the tree's own write.
    ASSERT_TRUE(infra::unchecked::rm("/mnt/mem/my scripts/hello"));
    ASSERT_TRUE(infra::unchecked::mkdirp("/mnt/mem/my scripts/hello", nullptr, true)) << "a directory now stands there";
    editor.setText("lost?");
    EXPECT_FALSE(editor.save());
    EXPECT_TRUE(editor.isChanged());
    // After the failure the typed text is still there to save again or to revert, and Run stays
    // off.
    EXPECT_EQ(buttons(editor), (std::vector<bool>{true, true, false}));
}

TEST_F(EditorTest, ASaveIsTheConsolesWriteAndSaysWhyItWasRefused) {
    struct Case {
        const char* what;
        bool console;
        std::string refusal;
        QString said;
    };
    const Case cases[] = {
        {"refused by the session's rights", true, "you may not write this — it needs root",
         "Not saved — you may not write this — it needs root"},
        {"no console to write with", false, "", "Not saved — no UI session is available for writing"},
    };
    // Clearing the writer is not undone inside the loop, so the case without a console has to come
    // last. Each case opens a new editor on the original text, which holds because neither save
    // reaches the node.
    for (const Case& c : cases) {
        refusal = c.refusal;
        if (!c.console) zaqgui::detail::nodeWriter().clear(writer);
        tools::Editor editor("/mnt/mem/my scripts/hello");
        editor.setText("os.exit()\n");
        EXPECT_FALSE(editor.save()) << c.what;
        // The hint is "Not saved — " followed by the reason: the writer's own error text in the
        // first case, a fixed sentence when no writer is set.
        EXPECT_EQ(editor.hintLabel()->text(), c.said) << c.what;
        EXPECT_TRUE(editor.isChanged()) << c.what;
        EXPECT_EQ(infra::unchecked::read("/mnt/mem/my scripts/hello").value_or("?"), "print('hi')\n") << c.what;
    }
}

}  // namespace
