// Qt's own compiler of Designer files, uic, takes every layout the tools' tests give a face
// and every page the shipped `ui` library writes, and reads back the texts the library
// escaped; the cut-off documents a face must refuse, it refuses too.
#include "tests/plugins/console/cpp/lua/lua_fixture.hpp"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>

#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "infra/plugins/plugins.hpp"
#include "infra/tree/ops.hpp"
#include "shipped/shipped.hpp"
#include "tests/tools/ui_documents.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "tests/zaqgui/support/tabs.hpp"
#include "tests/zaqgui/support/xvfb.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace {

// Both tests ask for execute permission on this path before anything else and fail, rather than
// skip, when it is not there, so a machine without the program cannot pass by testing nothing.
constexpr const char* uic_program = "/usr/lib/qt6/libexec/uic";
constexpr const char* uic_missing = "Qt's uic is needed at /usr/lib/qt6/libexec/uic (scripts/setup installs it)";

// The status stays -1 until the program has really run, so a failure to prepare the files counts
// as a refusal by status alone. A case that expects a refusal therefore also looks at the words in
// `said`.
struct UicRun {
    int status = -1;
    std::string said;  // its error output
    std::string code;  // the C++ it wrote
};

// uic on the document in a file of its own.
UicRun uic_on(const std::string& document) {
    UicRun run;
    // The folder goes away with this object when the function returns, so the written header has
    // to be read into the result before that.
    QTemporaryDir dir;
    if (!dir.isValid()) {
        run.said = "no temporary folder";
        return run;
    }
    const QString in = dir.filePath("form.ui");
    const QString out = dir.filePath("ui_form.h");
    QFile file(in);
    // A short write is treated like a failed open: uic would otherwise see a cut document and
    // refuse a page that is in fact good.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(document.data(), static_cast<qint64>(document.size())) != static_cast<qint64>(document.size())) {
        run.said = "could not write " + in.toStdString();
        return run;
    }
    // Closing flushes the buffered bytes, without which the other process could read an incomplete
    // document.
    file.close();
    // The three paths travel as $0, $1 and $2 of the shell script, so they need no escaping inside
    // the command text. The 2>&1 joins the error output to the captured one, which is where `said`
    // gets the refusal.
    const tavrin_test::ToolRun ran = tavrin_test::run_tool(
        {"/bin/sh", "-c", "\"$0\" -o \"$1\" \"$2\" 2>&1", uic_program, out.toStdString(), in.toStdString()}, ":0",
        std::chrono::seconds(20));
    run.status = ran.status;
    run.said = ran.output;
    // When uic refused and wrote no header the open fails and `code` stays empty; that is not an
    // error here, the caller judges by status.
    QFile code(out);
    if (code.open(QIODevice::ReadOnly)) run.code = code.readAll().toStdString();
    return run;
}

// A file that cannot be opened and an empty one both give an empty string; the caller asserts that
// the text is not empty, which covers the two.
std::string uic_file_text(const QString& name) {
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

TEST(Uic, TakesEveryLayoutTheFacesAreGivenAndRefusesTheCutOnes) {
    if (::access(uic_program, X_OK) != 0) FAIL() << uic_missing;
    struct Case {
        std::string what;
        std::string document;
        bool taken;
        std::vector<std::string> in_code;
    };
    std::vector<Case> cases = {
        {"the splitter page",
         tools_test::page_ui,
         true,
         {"new QSplitter(", "split->setObjectName(\"split\")", "\"Left pane\"", "new QPushButton("}},
        {"the bare layout", tools_test::bare_ui, true, {"Bare->setObjectName(\"Bare\")"}},
        // uic writes code for any class; only Qt's builder at run time finds it missing.
        {"an unknown layout class", tools_test::unknown_layout_ui, true, {"new QNoSuchLayout("}},
        {"a cut document", tools_test::cut_ui, false, {}},
    };
    // The fuzzer's seeds: a .ui there is a real page unless it is the cut one.
    const std::set<QString> cut_seeds = {"cut.ui"};
    const QDir seeds(TOOLS_TEST_UI_SEEDS);
    const QStringList seed_files = seeds.entryList({"*.ui"}, QDir::Files, QDir::Name);
    // With an empty or wrong folder the loop below would run no case and the test would pass; two
    // is the cut seed and at least one page.
    ASSERT_GE(seed_files.size(), 2) << "the seeds are not in " << TOOLS_TEST_UI_SEEDS;
    for (const QString& name : seed_files) {
        const std::string text = uic_file_text(seeds.filePath(name));
        ASSERT_FALSE(text.empty()) << name.toStdString();
        // A new seed is expected to be taken unless its name is in the set above, so a seed that
        // is broken on purpose has to be added there.
        const bool taken = !cut_seeds.contains(name);
        cases.push_back({"the seed " + name.toStdString(), text, taken,
                         taken ? std::vector<std::string>{"setupUi("} : std::vector<std::string>{}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own run and folder, and the checks are EXPECTs, so one bad document
        // does not hide the result of the next.
        const UicRun run = uic_on(c.document);
        if (c.taken) {
            EXPECT_EQ(run.status, 0) << run.said;
            for (const std::string& piece : c.in_code)
                EXPECT_NE(run.code.find(piece), std::string::npos) << piece << " is not in:\n" << run.code;
        } else {
            EXPECT_NE(run.status, 0) << "uic took it";
            // The nonzero status could also come from a file that was not written or a program
            // that did not start; these words show that uic read the document and rejected it.
            EXPECT_NE(run.said.find("is not valid"), std::string::npos) << run.said;
        }
    }
}

// The base fixture supplies `run` and `quiet` for the scripts. A page goes from a script
// expression to a node, from the node to uic, and the generated C++ is searched for the texts the
// script gave.
class UicOnScriptPages : public console::lua::testing::LuaTest {
protected:
    void SetUp() override {
        // The scripts load the library from /scripts/lib/ui, so with no shipped files each
        // expression would fail for a reason unrelated to uic.
        ASSERT_GT(shipped::file_count(), 0u);
        infra::publish_kind_roots();
    }
    // The document the page expression gives, by way of a node.
    std::string page(const std::string& expression) {
        // One test calls this for several expressions against the same node: the first call makes
        // /t/page.ui, the later ones take the write branch.
        auto ran = run("local ui = use('/scripts/lib/ui'); local d = " + expression +
                       "; if exists('/t/page.ui') then write('/t/page.ui', d) else mkvalue('/t/page.ui', d) end");
        // A failed script is recorded but does not stop the helper, which then returns what the
        // node holds, or an empty string if it cannot be read.
        EXPECT_TRUE(ran) << ran.error();
        return infra::unchecked::read("/t/page.ui").value_or("");
    }
    tavrin_test::KeptTabs shown;
};

TEST_F(UicOnScriptPages, TakesEveryPageTheUiLibraryWrites) {
    if (::access(uic_program, X_OK) != 0) FAIL() << uic_missing;
    struct Case {
        const char* expression;
        std::vector<std::string> in_code;
    };
    // The pieces are C++ as uic writes it, so a quote inside a text carries a backslash. The title
    // Script & "face" is escaped for XML by the library, read back by uic, and appears in the code
    // as "Script & \"face\"".
    const Case cases[] = {
        {"ui.page{}", {"page->setObjectName(\"page\")", "new QVBoxLayout(", "\"Panel\""}},
        // What the library escapes, uic reads back as the text the script gave.
        {"ui.page{ ui.label{ name = 'hello', text = 'Hello <from> a script' }, ui.button{ name = 'press', text = "
         "'Press' }, title = 'Script & \"face\"' }",
         {"new QLabel(", "\"Hello <from> a script\"", "press = new QPushButton(", "\"Press\"",
          "\"Script & \\\"face\\\"\""}},
        {"ui.page{ ui.graph{ name = 'spectrum', caption = 'Counts', node = 'spec', kind = 'view/spectrum' }, "
         "ui.trend{ name = 'trend', node = 'temp' }, ui.table{ name = 'rows', caption = 'Rows' }, across = true }",
         {"new QHBoxLayout(", "new SpectrumPanel(", "new TimeGraphView(", "new QTableWidget(", "\"spec\"",
          "\"view/spectrum\"", "\"Counts\""}},
        {"ui.page{ ui.label{ text = 'no name' }, ui.button{ caption = 'From the caption' } }",
         {"\"no name\"", "\"From the caption\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        const std::string document = page(c.expression);
        // This stops the test on an empty or non-XML answer, before uic's complaint could be taken
        // for a fault in the layout's content.
        ASSERT_TRUE(document.starts_with("<?xml")) << document;
        const UicRun run = uic_on(document);
        EXPECT_EQ(run.status, 0) << run.said << "\n" << document;
        for (const std::string& piece : c.in_code)
            EXPECT_NE(run.code.find(piece), std::string::npos) << piece << " is not in:\n" << run.code;
    }

    // What ui.open writes into the panel's layout is the same document.
    const std::string opened = quiet(
        "use('/scripts/lib/ui').open('uic', use('/scripts/lib/ui').page{"
        " use('/scripts/lib/ui').label{ name = 'seen', text = 'Seen' } }, '--tab')");
    ASSERT_EQ(opened, "/panels/live/uic");
    // The panel, its widget and the label are asked for in that order, so an earlier null ends the
    // expression before it is followed. The face may appear after the script has returned, hence
    // the wait of up to ten seconds.
    ASSERT_SOON(zaqgui::findPanel("/panels/live/uic") && zaqgui::findPanel("/panels/live/uic")->widget() &&
                    zaqgui::findPanel("/panels/live/uic")->widget()->findChild<QLabel*>("seen"),
                10000);
    auto layout = infra::unchecked::read("/panels/live/uic/ctrl/ui");
    ASSERT_TRUE(layout) << layout.error();
    const UicRun run = uic_on(*layout);
    EXPECT_EQ(run.status, 0) << run.said;
    // The label's name in the script becomes the variable's name in the generated code, which
    // shows that the name survived the way through the panel's node.
    EXPECT_NE(run.code.find("seen = new QLabel("), std::string::npos) << run.code;
}

}  // namespace
