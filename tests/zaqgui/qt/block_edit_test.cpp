// The parameter dialog and block edits offscreen: the Lua quoting and both line forms (run
// by Debian's lua5.4 with stub exec and write), the dialog's Apply, Cancel and its question,
// parameter files saved and loaded, the raw snapshot's retries, and the line handed to the
// console's dispatcher.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "tests/zaqgui/support/soon.hpp"
#include "zaqgui/block/block_edit.hpp"
#include "zaqgui/block/param_editor.hpp"
#include "zaqgui/block/params_form.hpp"
#include "zaqgui/callbacks.hpp"

namespace {

// Runs `act` on the first modal window that shows up while `run` runs; `act` answers
// whether it is done, so a handler can wait for a second window (a question box).
class Answering {
public:
    // Build it before the call that opens the dialog. That call blocks in its own event loop, and
    // the timer fires inside that loop every 10 ms, which is how the handler gets to run at all.
    explicit Answering(std::function<bool(QWidget*)> act) : act_(std::move(act)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            // The timer keeps firing while a handler is still running, because a handler may open
            // a nested dialog with its own event loop. busy_ drops those ticks, so act_ is never
            // entered twice. It also means a box opened directly from a handler gets no answer
            // until that handler returns.
            if (!modal || busy_) return;
            busy_ = true;
            // A handler that returns false is called again on a later tick, with whichever modal
            // window is active then. One that returns true is not called again.
            if (act_(modal)) timer_.stop();
            busy_ = false;
        });
        timer_.start();
    }

private:
    std::function<bool(QWidget*)> act_;
    // Declared after act_ and so destroyed before it. The connection ends with its sender, the
    // timer, so no tick can reach a destroyed handler.
    QTimer timer_;
    bool busy_ = false;
};

// The match is exact, so the labels ending in an ellipsis need the single character and not three
// dots. The callers use the result without a null check, so the label they ask for has to exist in
// the dialog.
QPushButton* button_named(QWidget* dialog, const QString& text) {
    for (auto* button : dialog->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

// The tests address these fields by position: entry 0 is gain and is cast to a double spin box,
// entry 1 is label and is cast to a line edit. Adding a field before them or changing their types
// breaks those casts.
schema::RichDoc sample_doc() {
    schema::RichDoc doc;
    doc.name = "Sample";
    doc.caption = "";
    schema::RichField gain;
    gain.name = "gain";
    gain.type = schema::FieldType::f32;
    gain.value = "1.5";
    gain.has_min = gain.has_max = true;
    gain.min = -100;
    gain.max = 100;
    schema::RichField label;
    label.name = "label";
    label.type = schema::FieldType::text;
    label.value = "motor";
    schema::RichField serial;
    serial.name = "serial";
    serial.type = schema::FieldType::text;
    serial.value = "S1";
    // A read-only field shows that saving leaves it out and that a loaded value for it is ignored.
    serial.readonly = true;
    doc.fields = {gain, label, serial};
    return doc;
}

TEST(BlockEditQuote, EveryTextIsOneLuaStringOfItself) {
    // One literal is split in two after its a0 byte because a C++ hex escape takes every hex digit
    // that follows, and the b of "break" would be read as one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\n\r", "\"\\t\\n\\r\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"no\xc2\xa0"
         "break",
         "\"no\\u{a0}break\""},
        {"zero\xe2\x80\x8bwidth", "\"zero\\u{200b}width\""},
        {"\xe2\x80\xa8", "\"\\u{2028}\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"e\xcc\x81", "\"e\xcc\x81\""},
        {"\xcc\x81", "\"\\u{301}\""},
        {"\n\xcc\x81", "\"\\n\\u{301}\""},
        {"\xff", "\"\\xff\""},
        {"\xc0\x80", "\"\\xc0\\x80\""},
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        {"\xe2\x82", "\"\\xe2\\x82\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(zaqgui::luaQuote(text), quoted) << text;
}

// In the verb form the names and values follow the verb's own arguments in turn, and a nonzero
// code becomes a Lua error. Level 0 in error() keeps Lua from putting a source position before the
// message.
TEST(BlockEditLine, TheVerbFormIsOneExecAndTheWriteFormOneWritePerField) {
    zaqgui::BlockEdit checked;
    checked.block = "/dev/live/1/params";
    checked.verb = "/dev/live/1/params/bin/edit";
    checked.verbArgs = {"/dev/live/1/params/bin/edit", "1719", "42"};
    checked.fields = {{"Kp", "0.5"}, {"Label", "say \"hi\""}};
    EXPECT_EQ(zaqgui::blockEditLine(checked),
              "local code, why = exec({\"/dev/live/1/params/bin/edit\", \"1719\", \"42\", \"Kp\", \"0.5\", \"Label\", "
              "\"say \\\"hi\\\"\"}); if code ~= 0 then error(why or 'block edit refused', 0) end");
    zaqgui::BlockEdit plain;
    // Without verb arguments each field gets its own assert(write(...)), with the field name
    // appended to the block's path. The assert ends the chunk at the first failed write, so the
    // fields after it are not written, while those before it already are.
    plain.block = "/mnt/mem/block";
    plain.fields = {{"a", "1"}, {"b", "two words"}};
    EXPECT_EQ(zaqgui::blockEditLine(plain),
              "assert(write(\"/mnt/mem/block/a\", \"1\")); assert(write(\"/mnt/mem/block/b\", \"two words\")); ");
}

// Debian's interpreter runs the chunks with exec and write that print what they got.
TEST(BlockEditLine, Lua54RunsBothFormsAndSeesEveryValueWhole) {
    // A machine without the interpreter fails here instead of skipping, so the check cannot drop
    // out unnoticed.
    if (QStandardPaths::findExecutable("lua5.4").isEmpty()) FAIL() << "lua5.4 is not installed (scripts/setup adds it)";
    // Holds both kinds of quote, a backslash, a line break, a long-bracket end, a comment start, a
    // combining mark and a control byte. If the quoting let the text out of its string, the rest
    // would be run as code: a syntax error or exit code 3, and the exit code is checked below.
    const std::string nasty = "a\"b\\c\nd\te'f]]--\xcc\x81\x01 end) os.exit(3) --";
    zaqgui::BlockEdit checked;
    checked.block = "/b";
    // The verb member stays empty here and the exec form is still expected, so it is the argument
    // list that has to select the form.
    checked.verbArgs = {"/b/bin/edit", "7", "8"};
    checked.fields = {{"x", nasty}};
    zaqgui::BlockEdit plain;
    plain.block = "/b";
    plain.fields = {{"x", nasty}, {"y", ""}};
    // The stubs print their arguments as hex, so line breaks and control bytes in a value cannot
    // blur the comparison. They return 0 and true, the success answers, so neither the error() nor
    // the assert in the lines fires.
    const std::string stubs =
        "local function hex(s) return (s:gsub('.', function(c) return string.format('%02x', c:byte()) end)) end\n"
        "function exec(t) local out = {} for i, w in ipairs(t) do out[i] = hex(w) end print('exec ' .. "
        "table.concat(out, ' ')) return 0 end\n"
        "function write(a, v) print('write ' .. hex(a) .. ' ' .. hex(v)) return true end\n";
    auto hex = [](const std::string& s) {
        std::string out;
        // The loop variable is unsigned so that a byte such as cc gives two digits. As a signed
        // char it would be negative and print with a minus sign, unlike the Lua side.
        for (unsigned char c : s) out += fmt::format("{:02x}", c);
        return out;
    };
    // The empty value of y has no hex digits, so its expected line ends in the blank that the stub
    // puts between path and value.
    const std::vector<std::pair<std::string, std::string>> runs = {
        {zaqgui::blockEditLine(checked),
         "exec " + hex("/b/bin/edit") + " " + hex("7") + " " + hex("8") + " " + hex("x") + " " + hex(nasty) + "\n"},
        {zaqgui::blockEditLine(plain), "write " + hex("/b/x") + " " + hex(nasty) + "\nwrite " + hex("/b/y") + " \n"},
    };
    for (const auto& [line, expected] : runs) {
        QProcess lua;
        // The argument "-" makes lua read its program from standard input, so stubs and line run
        // as one chunk and need no file or shell quoting.
        lua.start("lua5.4", {"-"});
        ASSERT_TRUE(lua.waitForStarted(5000));
        lua.write(QByteArray::fromStdString(stubs + line + "\n"));
        // The interpreter reads up to the end of its input before it runs anything. Without
        // closing the channel it would wait for more and waitForFinished would time out.
        lua.closeWriteChannel();
        ASSERT_TRUE(lua.waitForFinished(10000));
        EXPECT_EQ(lua.exitCode(), 0) << lua.readAllStandardError().toStdString() << "\n" << line;
        EXPECT_EQ(lua.readAllStandardOutput().toStdString(), expected) << line;
    }
}

// Blanks at the ends and the empty value need quotes to survive reading. A value that already has
// quotes gets a second pair around it, so taking one pair off gives back the original. Commas
// inside brackets and a lone closing bracket pass unquoted.
TEST(ParamsFile, ValuesTheReaderWouldChangeAreQuotedAndOnesNoQuoteSavesFail) {
    auto text = zaqgui::paramsFileText(
        "Drive", {{"a", "1"}, {"b", " padded "}, {"c", "\"quoted\""}, {"d", ""}, {"e", "[1, 2]"}, {"f", "x]y"}});
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "# Drive\na: 1\nb: \" padded \"\nc: \"\"quoted\"\"\nd: \"\"\ne: [1, 2]\nf: x]y\n");
    // The error names every field that cannot be kept, not just the first, and one such field
    // refuses the whole text: the good field "ok" is not written either.
    auto refused = zaqgui::paramsFileText("Drive", {{"ok", "1"}, {"comma", "a, b"}, {"line", "a\nb"}, {"open", "[a"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "comma, line, open: a comma outside brackets, a line break or an unclosed \"[\" cannot be kept in a "
              "parameter file; change the value, nothing was written");
}

class ParamsDialogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // The chooser is set through a free function and its lambda holds this fixture's pointer, so
    // an empty one replaces it before the fixture is destroyed.
    void TearDown() override { zaqgui::setFileChooser({}); }

    // Answers every file dialog with the file.
    void choose(const QString& file) {
        // Save and load questions both get the same path and no window opens, so a handler may
        // click those buttons directly. The questions are kept in order for the test to inspect.
        zaqgui::setFileChooser([this, file](QWidget*, const zaqgui::FileQuestion& question) {
            asked.push_back(question);
            return file;
        });
    }

    // The file as it stands before the dialog opens.
    static void write_file(const QString& file, const char* text) {
        // The file is closed and flushed when this object goes out of scope, so the text is on
        // disk when the helper returns.
        QFile made(file);
        ASSERT_TRUE(made.open(QIODevice::WriteOnly));
        made.write(text);
    }

    // Presses `button` in the dialog and, once a message box came (each one's title and text
    // kept in `warnings`), Apply.
    static std::function<bool(QWidget*)> press_then_apply(const char* button, std::vector<std::string>& warnings) {
        // Runs in three steps over several ticks: with no warning yet it posts the click on the
        // button, then it records and accepts the message box, and then, back in the dialog, it
        // presses Apply and ends. The warnings vector is held by reference and doubles as the step
        // marker, so it must start empty and outlive the Answering object.
        return [button, &warnings](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                warnings.push_back(box->windowTitle().toStdString() + ": " + box->text().toStdString());
                box->accept();
                return false;
            }
            if (warnings.empty()) {
                // Posted instead of clicked here, because the click opens a message box that
                // blocks until it is answered. Clicked from inside the handler, busy_ would still
                // be set and nobody would answer the box.
                QTimer::singleShot(0, modal, [modal, button] { button_named(modal, button)->click(); });
                return false;
            }
            button_named(modal, "Apply")->click();
            return true;
        };
    }

    QTemporaryDir dir;
    std::vector<zaqgui::FileQuestion> asked;
};

TEST_F(ParamsDialogTest, ApplyGivesTheChangedFieldsAndCancelGivesNothing) {
    const schema::RichDoc doc = sample_doc();
    {
        Answering answer([](QWidget* modal) {
            EXPECT_EQ(modal->windowTitle(), "Sample");
            button_named(modal, "Apply")->click();
            return true;
        });
        auto text = zaqgui::editParamsDialog(nullptr, doc);
        ASSERT_TRUE(text);
        // Apply without an edit gives an empty text, which callers can tell from Cancel, which
        // gives no value at all.
        EXPECT_EQ(*text, "");
    }
    {
        Answering answer([](QWidget* modal) {
            button_named(modal, "Cancel")->click();
            return true;
        });
        EXPECT_FALSE(zaqgui::editParamsDialog(nullptr, doc));
    }
    {
        Answering answer([](QWidget* modal) {
            auto* form = modal->findChild<zaqgui::ParamsForm*>();
            auto* gain = qobject_cast<QDoubleSpinBox*>(form->entry(0).editor);
            auto* label = qobject_cast<QLineEdit*>(form->entry(1).editor);
            gain->setFocus();
            // Selecting everything makes the typed number replace 1.5. The label is not selected,
            // so its typing goes after "motor" and gives "motor, rear".
            gain->selectAll();
            QTest::keyClicks(gain, "2.25");
            QTest::keyClicks(label, ", rear");
            button_named(modal, "Apply")->click();
            return true;
        });
        auto pairs = zaqgui::runParamsDialog(nullptr, doc);
        ASSERT_TRUE(pairs);
        // As pairs, a value with a comma stays whole and needs no quoting. The read-only serial is
        // absent.
        EXPECT_EQ(*pairs, (zaqgui::ParamPairs{{"gain", "2.25"}, {"label", "motor, rear"}}));
    }
}

TEST_F(ParamsDialogTest, ClosingWithChangesAsksAndCancelKeepsTheEdits) {
    const schema::RichDoc doc = sample_doc();
    int questions = 0;
    bool kept = false;
    // The order is: type "!", press Escape, answer the question with Cancel, check that the edit
    // is still there, press the dialog's Cancel button, and answer the second question with
    // Discard. This covers both ways to close the dialog. The clicks that raise a question are
    // posted so that the handler has returned by the time the box appears.
    Answering answer([&](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            ++questions;
            EXPECT_EQ(box->windowTitle(), "Discard changes?");
            EXPECT_EQ(box->text(), "The parameters have unsaved changes. Discard them?");
            // With Cancel as the default button, pressing Return by reflex keeps the edits.
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
            box->button(questions == 1 ? QMessageBox::Cancel : QMessageBox::Discard)->click();
            return questions == 2;
        }
        auto* form = modal->findChild<zaqgui::ParamsForm*>();
        auto* label = qobject_cast<QLineEdit*>(form->entry(1).editor);
        if (!form->isModified()) {
            QTest::keyClicks(label, "!");
            QTimer::singleShot(0, modal, [modal] { QTest::keyClick(modal, Qt::Key_Escape); });
        } else if (questions == 1 && !kept) {
            // Setting kept also stops later ticks from posting the Cancel click again.
            kept = label->text() == "motor!";
            QTimer::singleShot(0, modal, [modal] { button_named(modal, "Cancel")->click(); });
        }
        return false;
    });
    EXPECT_FALSE(zaqgui::editParamsDialog(nullptr, doc));
    EXPECT_EQ(questions, 2);
    EXPECT_TRUE(kept) << "answering Cancel lost the edit";
}

TEST_F(ParamsDialogTest, SaveWritesEveryValueAndLoadSetsAndMarksThem) {
    const schema::RichDoc doc = sample_doc();
    const QString file = dir.filePath("Sample.yaml");
    choose(file);
    Answering answer([](QWidget* modal) {
        button_named(modal, "Save…")->click();
        // Can be clicked directly: saving changed no field, so closing asks no question that would
        // block the handler.
        button_named(modal, "Cancel")->click();
        return true;
    });
    EXPECT_FALSE(zaqgui::editParamsDialog(nullptr, doc));
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].ask, zaqgui::FileAsk::save);
    EXPECT_EQ(asked[0].suggested, "Sample.yaml");
    EXPECT_EQ(asked[0].filter, "YAML (*.yaml *.yml);;All files (*)");
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // Every writable value is saved, whether edited or not, below a comment line with the
    // document's name. The read-only serial is left out.
    EXPECT_EQ(saved.readAll().toStdString(), "# Sample\ngain: 1.5\nlabel: motor\n");
    saved.close();

    ASSERT_TRUE(saved.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The reader takes both "name: value" and "name=value", and the quotes keep the blanks around
    // "spaced". The unknown name and the read-only serial are passed over without failing the
    // load.
    saved.write("label: \" spaced \"\ngain=7\nunknown: 1\nserial: S9\n");
    saved.close();
    // The first handler has returned true and its timer is stopped, so this one alone answers the
    // second dialog.
    Answering loading([](QWidget* modal) {
        button_named(modal, "Load…")->click();
        button_named(modal, "Apply")->click();
        return true;
    });
    auto pairs = zaqgui::runParamsDialog(nullptr, doc);
    ASSERT_TRUE(pairs);
    // The pairs come in the document's order, gain before label, although the file names label
    // first.
    EXPECT_EQ(*pairs, (zaqgui::ParamPairs{{"gain", "7"}, {"label", " spaced "}}));
}

TEST_F(ParamsDialogTest, AFailedSaveKeepsTheOldFileAndSaysWhy) {
    schema::RichDoc doc = sample_doc();
    // The comma stands outside brackets, so the file format cannot keep this value. It blocks the
    // save although nobody edited it, because a save writes all writable values.
    doc.fields[1].value = "front, rear";
    const QString file = dir.filePath("kept.yaml");
    write_file(file, "# old\n");
    choose(file);
    std::vector<std::string> warnings;
    Answering answer(press_then_apply("Save…", warnings));
    EXPECT_TRUE(zaqgui::editParamsDialog(nullptr, doc));
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0],
              "Save failed: label: a comma outside brackets, a line break or an unclosed \"[\" cannot be kept in a "
              "parameter file; change the value, nothing was written");
    QFile old(file);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    // The values have to be checked before the file is opened for writing. Opening it first would
    // already have emptied the old content.
    EXPECT_EQ(old.readAll().toStdString(), "# old\n");
}

TEST_F(ParamsDialogTest, ALoadThatMatchesNothingSaysSo) {
    const QString file = dir.filePath("other.yaml");
    write_file(file, "# Other\nspeed: 3\n");
    choose(file);
    std::vector<std::string> warnings;
    Answering answer(press_then_apply("Load…", warnings));
    auto text = zaqgui::editParamsDialog(nullptr, sample_doc());
    ASSERT_TRUE(text);
    // The failed load touched no field, so Apply has nothing to report.
    EXPECT_EQ(*text, "");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0], "Load: No matching parameters in " + file.toStdString());
}

// A raw image whose revision moves on every look, like a block the device keeps rewriting.
class RestlessRaw : public infra::Node {
public:
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override { return std::string("raw"); }
    infra::Result<infra::ValueSnapshot> read_snapshot() override {
        ++snapshots;
        // Each snapshot moves the revision on first, so the first one taken after construction
        // carries 11 as long as nobody has called revision() while quiet was false.
        return infra::ValueSnapshot{"raw", id(), ++revision_};
    }
    std::optional<std::uint64_t> revision() const override {
        // When not quiet, the answer is always one above the last revision given out. A snapshot
        // with revision 11 is followed by 12, so comparing the two never finds the block at rest.
        if (quiet) return revision_;
        return ++revision_;
    }
    std::atomic<int> snapshots{0};
    bool quiet = false;

private:
    // Mutable because the const revision() advances it.
    mutable std::uint64_t revision_ = 10;
};

// Builds a block with a float, an array of four bytes and a raw image. It declares no edit verb at
// first, so edits go out as plain writes until a test calls declare_edit_verb().
class BlockEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::mkdir(block, nullptr));
        infra::Meta kind;
        kind.extra["schema.kind"] = "f32";
        ASSERT_TRUE(infra::unchecked::mkvalue(block / "gain", "1.5", nullptr));
        ASSERT_TRUE(infra::unchecked::set_meta(block / "gain", kind));
        infra::Meta list;
        list.extra["schema.kind"] = "u8";
        list.extra["schema.count"] = "4";
        ASSERT_TRUE(infra::unchecked::mkvalue(block / "ip", "[10, 0, 0, 1]", nullptr));
        ASSERT_TRUE(infra::unchecked::set_meta(block / "ip", list));
        ASSERT_TRUE(infra::unchecked::insert(block / "raw", raw, nullptr));
        token = zaqgui::setCommandDispatcher([this](const std::string& line) -> infra::Result<void> {
            // The line is recorded before the refusal, so a refused line still shows up in lines.
            lines.push_back(line);
            if (refuse) return infra::fail("no command dispatcher is available");
            return {};
        });
    }
    void TearDown() override { zaqgui::detail::commandDispatcher().clear(token); }

    void declare_edit_verb() {
        // Starts from the metadata already on the block, since set_meta is given a whole record.
        // Both names are relative to the block: the sent line carries /mnt/mem/block/bin/edit.
        infra::Meta meta = infra::unchecked::stat(block);
        meta.extra["schema.edit"] = "bin/edit";
        meta.extra["schema.raw"] = "raw";
        ASSERT_TRUE(infra::unchecked::set_meta(block, meta));
    }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    const infra::path block{"/mnt/mem/block"};
    std::shared_ptr<RestlessRaw> raw = std::make_shared<RestlessRaw>();
    std::vector<std::string> lines;
    bool refuse = false;
    std::uint64_t token = 0;
};

TEST_F(BlockEditTest, ABlockThatKeepsChangingIsRefusedAfterThreeLooks) {
    declare_edit_verb();
    // No handler is set up because the refusal has to come before any dialog opens. A dialog here
    // would block the test.
    auto edit = zaqgui::editBlockDialog(nullptr, block);
    ASSERT_FALSE(edit);
    EXPECT_EQ(edit.error(), "the block is changing; reopen the editor after it settles");
    EXPECT_EQ(raw->snapshots.load(), 3);

    infra::Meta meta = infra::unchecked::stat(block);
    // An edit verb needs the raw image for the id and revision it sends along, so a block with
    // only the verb is refused as wrongly described and is not edited by plain writes instead.
    meta.extra.erase("schema.raw");
    ASSERT_TRUE(infra::unchecked::set_meta(block, meta));
    EXPECT_EQ(zaqgui::editBlockDialog(nullptr, block).error(),
              "the block declares schema.edit without schema.raw; correct its descriptor");
}

TEST_F(BlockEditTest, TheEditCarriesTheSnapshotAndArraysGoAsBlankSeparatedNumbers) {
    declare_edit_verb();
    // The revision now holds still between looks, so the snapshot is accepted and the dialog
    // opens.
    raw->quiet = true;
    infra::Meta triple;
    triple.extra["schema.kind"] = "i16";
    triple.extra["schema.count"] = "3";
    ASSERT_TRUE(infra::unchecked::mkvalue(block / "pair", "1 2 3", nullptr));
    ASSERT_TRUE(infra::unchecked::set_meta(block / "pair", triple));
    Answering answer([](QWidget* modal) {
        auto* form = modal->findChild<zaqgui::ParamsForm*>();
        for (int i = 0; i < form->fieldCount(); ++i) {
            const auto& entry = form->entry(i);
            // A u8 array is typed as text, a dotted address among its forms.
            if (entry.field->name == "ip") {
                auto* line = qobject_cast<QLineEdit*>(entry.editor);
                line->selectAll();
                QTest::keyClicks(line, "10.0.0.9");
            }
            // Part 2 is the third element's spin box, so "1 2 3" becomes "1 2 -4". The whole array
            // is sent even though one element changed.
            if (entry.field->name == "pair") qobject_cast<QSpinBox*>(entry.parts.at(2))->setValue(-4);
        }
        button_named(modal, "Apply")->click();
        return true;
    });
    auto sent = zaqgui::editParameters(nullptr, block);
    ASSERT_TRUE(sent);
    // Counts fields and not elements: ip and pair make 2, and both travel in one line. The
    // untouched gain is not sent.
    EXPECT_EQ(*sent, 2U);
    ASSERT_EQ(lines.size(), 1U);
    // The id and revision of the snapshot follow the verb's path. The 11 is the starting 10 plus
    // one snapshot. Doubled braces are fmt's way to write a single one.
    EXPECT_EQ(lines[0], fmt::format("local code, why = exec({{\"/mnt/mem/block/bin/edit\", \"{}\", \"11\", \"ip\", "
                                    "\"10 0 0 9\", \"pair\", \"1 2 -4\"}}); if code ~= 0 then error(why or 'block "
                                    "edit refused', 0) end",
                                    raw->id()));
}

TEST_F(BlockEditTest, NothingChangedSendsNothingAndARefusedLineIsShown) {
    {
        Answering answer([](QWidget* modal) {
            button_named(modal, "Apply")->click();
            return true;
        });
        // Zero means applied with nothing to send, while an empty optional means cancelled or
        // refused. In neither of these two cases does the dispatcher get a line.
        EXPECT_EQ(zaqgui::editParameters(nullptr, block), std::optional<std::uint32_t>(0));
    }
    {
        Answering answer([](QWidget* modal) {
            button_named(modal, "Cancel")->click();
            return true;
        });
        EXPECT_EQ(zaqgui::editParameters(nullptr, block), std::nullopt);
    }
    EXPECT_TRUE(lines.empty());
    refuse = true;
    std::string warned;
    // Meets two windows: first the dialog, where gain is set to 3 and Apply is posted, and then
    // the message box with the refusal, which ends the polling.
    Answering answer([&](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            warned = box->windowTitle().toStdString() + ": " + box->text().toStdString();
            box->accept();
            return true;
        }
        auto* form = modal->findChild<zaqgui::ParamsForm*>();
        qobject_cast<QDoubleSpinBox*>(form->entry(0).editor)->setValue(3);
        QTimer::singleShot(0, modal, [modal] { button_named(modal, "Apply")->click(); });
        return false;
    });
    EXPECT_EQ(zaqgui::editParameters(nullptr, block), std::nullopt);
    EXPECT_EQ(warned, "Edit parameters: no command dispatcher is available");
    ASSERT_EQ(lines.size(), 1U);
    // The block declares no edit verb here, so the plain write form is used, and the number is
    // written as 3 without trailing zeros.
    EXPECT_EQ(lines[0], "assert(write(\"/mnt/mem/block/gain\", \"3\")); ");
}

TEST_F(BlockEditTest, OnlyParameterBlocksGetAButton) {
    ASSERT_TRUE(infra::unchecked::mkdir("/mnt/mem/device", nullptr));
    // The three cases are a caption whose line break must not reach the button, a block with
    // another role, which gets no button, and an empty caption, for which the node's name is
    // shown.
    for (auto [name, role, caption] : {std::tuple{"params", "params", "Drive parameters\n"},
                                       std::tuple{"status", "status", "Status"}, std::tuple{"more", "params", ""}}) {
        const infra::path at = infra::path("/mnt/mem/device") / name;
        ASSERT_TRUE(infra::unchecked::mkdir(at, nullptr));
        infra::Meta meta;
        meta.caption = caption;
        meta.extra["schema.role"] = role;
        ASSERT_TRUE(infra::unchecked::set_meta(at, meta));
    }
    QWidget parent;
    auto buttons = zaqgui::paramsEditButtons("/mnt/mem/device", &parent);
    std::map<std::string, std::string> shown;
    for (auto* button : buttons) shown[button->text().toStdString()] = button->toolTip().toStdString();
    EXPECT_EQ(shown, (std::map<std::string, std::string>{
                         {"Drive parameters…", "edit Drive parameters and send the changed fields"},
                         {"more…", "edit more and send the changed fields"}}));
    // The parameter blocks lie several levels below the root, so asking there finds none: the
    // search does not go down the whole tree.
    EXPECT_TRUE(zaqgui::paramsEditButtons("/", &parent).isEmpty());
}

}  // namespace
