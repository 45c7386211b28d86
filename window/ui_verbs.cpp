/*
 * Carries out the window's console verbs: it shows messages, asks questions whose answers are
 * written to a node, opens panels and puts pictures on single nodes. The questions keep one order:
 * check the words, check that the caller may write the target, check that Qt runs, ask, then write
 * through the checked layer, so that nobody is asked for an answer that was refused a place
 * beforehand. Dialogs are built inside runInGui, whose results the verb uses right after; what
 * need not be waited for goes through postQueued. Status 0 means done and 1 means cancelled or
 * refused with a printed reason or none, while fail carries an error text. The initializer near
 * the end ties the bodies to the keys of their declared records.
 */
#include "window/ui_verbs.hpp"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>

#include "infra/exec/checked.hpp"
#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/value_text.hpp"
#include "window/panel_tabs.hpp"
#include "window/settings.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/gui_thread.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/panels/face_info.hpp"
#include "zaqgui/panels/frames.hpp"
#include "zaqgui/panels/panel_args.hpp"
#include "zaqgui/panels/panel_create.hpp"
#include "zaqgui/panels/views.hpp"
#include "zaqgui/schema_meta.hpp"

namespace infra {
namespace {

// The error text of panel and view. The message and question verbs return a bare 1 in the same
// situation.
constexpr const char* no_application = "there is no window to open — this build has no Qt application running";

// instance() is null before the application object is built and after it is gone. It is also the
// receiver given to postQueued, so this test has to come before such a call.
bool have_application() { return QCoreApplication::instance() != nullptr; }

// Joins from index `from` to the end with one space between words: {notify-ui, error, not, found}
// from 2 gives `not found`. A start past the end gives empty text.
std::string joined(const std::vector<std::string>& words, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (i > from) text += ' ';
        text += words[i];
    }
    return text;
}

// The answer may go where the caller said only if the caller could have written it there.
Result<void> check_answer_target(const ExecContext& context, const path& into) {
    // An existing node is asked for write access, a missing one for the right to create it under
    // its parent: for /mnt/mem/answer not there yet, /mnt/mem decides. INFRA_TRY leaves with the
    // refusal. The tree may change while a dialog is open, so this early check does not replace
    // the checked write after it.
    if (exists(into)) {
        INFRA_TRY(checked::resolve(context, into, AccessOp::write));
        return {};
    }
    INFRA_TRY(checked::parent_for_create(context, into));
    return {};
}

// A QLabel left at its default guesses whether its text is markup, so a prompt such as `<b>60</b>`
// would lose its brackets. This reaches the labels that exist at the time of the call; it has to
// follow whatever creates them.
void plain_labels(QWidget* dialog) {
    for (QLabel* label : dialog->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

// Returns the picked position counted from 1, or 0 for a cancel. It has to run in the GUI thread,
// and `at` has to lie within 1 and the number of options, which choose_ui sees to.
int choose_dialog(const std::string& title, const std::vector<std::string>& options, std::int64_t at) {
    // The dialog lives on the stack and owns the widgets made with new below, so they go with it
    // on return; whatever is needed from the tree is read before that.
    QDialog dialog(zaqgui::hostWindow());
    dialog.setWindowTitle(zaqgui::toQString(title));
    auto* layout = new QVBoxLayout(&dialog);
    auto* tree = new QTreeWidget(&dialog);
    tree->setObjectName("choices");
    tree->setRootIsDecorated(false);
    tree->setUniformRowHeights(true);
    tree->setAllColumnsShowFocus(true);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    // One option with a tab is enough to give the list a second column; options without one leave
    // theirs empty.
    const bool two = std::any_of(options.begin(), options.end(),
                                 [](const std::string& option) { return option.find('\t') != std::string::npos; });
    tree->setColumnCount(two ? 2 : 1);
    tree->header()->hide();
    const QBrush grey = tree->palette().brush(QPalette::Disabled, QPalette::Text);
    for (const std::string& option : options) {
        auto* item = new QTreeWidgetItem(tree);
        // The first tab splits: `USB\tfast\tnew` becomes `USB` and `fast\tnew`. Without a tab find
        // gives npos, and substr(0, npos) is the whole option.
        const std::size_t tab = option.find('\t');
        item->setText(0, zaqgui::toQString(option.substr(0, tab)));
        if (two && tab != std::string::npos) {
            item->setText(1, zaqgui::toQString(option.substr(tab + 1)));
            // A palette may hold no brush for disabled text. An invalid QVariant then leaves the
            // cell its ordinary colour.
            item->setData(1, Qt::ForegroundRole, grey.style() == Qt::NoBrush ? QVariant() : QVariant(grey));
        }
    }
    tree->header()->setStretchLastSection(true);
    // Has to come after the rows are in, because the width is measured from them. The 24 extra
    // pixels keep the columns apart, and the result also feeds choiceSize below.
    tree->resizeColumnToContents(0);
    tree->setColumnWidth(0, tree->columnWidth(0) + 24);
    // `at` counts from 1, the tree from 0. With a current row set, OK straight away picks the row
    // the list opened on.
    tree->setCurrentItem(tree->topLevelItem(static_cast<int>(at - 1)));
    layout->addWidget(tree);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Activating a row, by double click or Enter as the desktop has it, counts as OK.
    QObject::connect(tree, &QTreeWidget::itemActivated, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    const window::ChoiceSize size = window::choiceSize(
        tree->columnWidth(0), two ? tree->header()->sectionSizeHint(1) : 0, two, static_cast<int>(options.size()));
    dialog.resize(size.width, size.height);
    if (dialog.exec() != QDialog::Accepted || !tree->currentItem()) return 0;
    return tree->indexOfTopLevelItem(tree->currentItem()) + 1;
}

// Pads names to the longest one so that the descriptions line up: beside a name of 9 letters, one
// of 4 gets 5 blanks and then the 2 of the format. A kind with no readable or an empty info is
// printed bare.
void list_kinds(ExecContext& context, const std::vector<std::string>& names) {
    if (names.empty()) {
        context.out->warn("this build has no panel modules — nothing registered into /panels/registered");
        return;
    }
    std::size_t width = 0;
    for (const std::string& name : names) width = std::max(width, name.size());
    for (const std::string& name : names) {
        // Unchecked: the kinds' own registrations, read to describe them.
        auto info = unchecked::read(zaqgui::findPanelKind(name) / "info");
        if (info && !info->empty())
            context.out->write(fmt::format("{:<{}}  {}\n", name, width, *info));
        else
            context.out->write(fmt::format("{}\n", name));
    }
}

// Gives `lw47` while that is free, then `lw47-2`, `lw47-3` and so on. The count starts at 2
// because the plain name stands for the first, and a number is used again once its panel has left
// /panels/live.
std::string free_panel_id(const std::string& kind) {
    const path live("/panels/live");
    if (!exists(live / kind)) return kind;
    for (int n = 2;; ++n) {
        std::string id = fmt::format("{}-{}", kind, n);
        if (!exists(live / id)) return id;
    }
}

constexpr const char* current_device = "/dev/current";
// The layout loader is about a layout, which a script writes in later; not about an instrument.
constexpr std::string_view layout_kind = "device/ui";

// Where a kind, named short or in full, is registered; "/" for none.
path registration_of(const std::string& name) {
    // A name with a slash is appended to the catalog's address without a look at whether it
    // exists: `device/lw47` gives /panels/registered/device/lw47. The root test of the callers
    // therefore catches unknown short names, and panel_verb checks full names before it comes
    // here.
    return name.find('/') != std::string::npos ? path("/panels/registered/" + name) : zaqgui::findPanelKind(name);
}

// A device face: a kind of the device catalog, which shows one instrument.
bool is_face_kind(const std::string& name) {
    const path registration = registration_of(name);
    if (registration.is_root() || registration.parent().str() != "/panels/registered/device") return false;
    return "device/" + std::string(registration.name()) != layout_kind;
}

// A face, or a tool that says it is about an instrument: with no device named it is about
// the current one.
bool about_an_instrument(const std::string& name) {
    // A device face needs no subject node to count; for other kinds the registration has to say
    // so.
    if (is_face_kind(name)) return true;
    const path registration = registration_of(name);
    // Unchecked: the kind's own registration, read to know what it is about.
    return !registration.is_root() &&
           trim(unchecked::read_or_empty(registration / "subject")) == zaqgui::subject_instrument;
}

// A face or tool is one per subject and placement: a second one would be the same tab (or
// frame) beside the first. Pictures (view/*) and the layout loader may be opened many times.
bool one_per_subject(const std::string& name) {
    const path registration = registration_of(name);
    if (registration.is_root()) return false;
    const std::string catalog = registration.parent().str();
    // A tool counts whatever its subject is, unlike in about_an_instrument.
    if (catalog == "/panels/registered/tool") return true;
    return catalog == "/panels/registered/device" && "device/" + std::string(registration.name()) != layout_kind;
}

// The open panel of this kind about the same subject, placed as asked; "/" when there is none.
path open_like(const std::string& kind, const zaqgui::PanelArgs& args) {
    const zaqgui::Wiring& wiring = args.wiring;
    // Extra sources, an answer node or an owning panel belong to this one call, and a panel
    // already open was not made with them, so such a call gets a panel of its own. Without a
    // device there is no subject to compare.
    if (args.device.is_root() || !wiring.sources.empty() || !wiring.into.is_root() || !wiring.under.empty())
        return path("/");
    // A dialog has an answer to wait for and the blocking placements are bound to the work that
    // opened them, so tabs and windows alone are looked for.
    if ((args.how != zaqgui::How::tab && args.how != zaqgui::How::window) || !one_per_subject(kind)) return path("/");
    const path registration = registration_of(kind);
    // Both sides are resolved before they are compared, so a panel opened on /dev/current matches
    // one asked for by the device's own address.
    const path subject = window::resolveAddress(args.device);
    // The how node is read below without trimming and ends in a newline, so the wanted text is
    // `tab\n`; without it the comparison would fail for a panel that fits.
    const std::string how = std::string(zaqgui::howWord(args.how)) + "\n";
    const path live("/panels/live");
    // Unchecked: the live panels' own records, to find the one the person already has.
    for (const std::string& name : unchecked::list_names(live)) {
        const path at = live / name;
        // The definition link is compared by its full target, so kinds of one short name in two
        // catalogs stay apart. An entry without the link is passed over.
        const auto definition = link_target(at / "definition");
        if (!definition || *definition != registration) continue;
        if (unchecked::read(at / "how").value_or(std::string()) != how) continue;
        const std::string about(trim(unchecked::read_or_empty(at / "about")));
        if (!about.empty() && window::resolveAddress(path(about)) == subject) return at;
    }
    return path("/");
}

// Tells whether a full name such as `view/lines` is a registered panel kind; panel_verb tries it
// for names with a slash that are not among the short ones.
bool find_exact_panel_kind(const std::string& name) {
    for (const KindInfo& kind : registered_kinds())
        if (kind.catalog == "/panels" && kind.name == name) return true;
    return false;
}

// `none` is picture_of's answer for a node nothing can be drawn of. An unknown word is an empty
// optional from picture_word instead, so the two refusals can have their own messages.
enum class Picture { none, trace, lines, array, spectrum, table, trend, task };

std::optional<Picture> picture_word(std::string_view word) {
    if (word == "trace") return Picture::trace;
    if (word == "lines" || word == "log") return Picture::lines;
    if (word == "array") return Picture::array;
    if (word == "spectrum") return Picture::spectrum;
    if (word == "table" || word == "block") return Picture::table;
    if (word == "trend") return Picture::trend;
    if (word == "task") return Picture::task;
    return std::nullopt;
}

// The tests run from the most specific down: a task slot wins over the node's kind, then a stream
// is lines or a trace by its format. With no count in the schema, a role means a table and a plain
// value may be a trend. With a count, a directory still needs a role to be a table, and what is
// left is an array.
Picture picture_of(const path& address, NodeKind kind) {
    // Unchecked: the named node's description, to choose its picture; the picture shows it at the window.
    const Meta meta = unchecked::stat(address);
    const auto has = [&](const char* key) { return meta.extra.contains(key); };
    if (has("task.slot")) return Picture::task;
    if (kind == NodeKind::stream) return meta.format == "lines" ? Picture::lines : Picture::trace;
    if (!zaqgui::hasSchema(meta, zaqgui::SchemaKey::count)) {
        if (zaqgui::hasSchema(meta, zaqgui::SchemaKey::role)) return Picture::table;
        if (kind == NodeKind::value && zaqgui::nodeFlag(address)) return Picture::trend;
        return Picture::none;
    }
    if (kind == NodeKind::directory)
        return zaqgui::hasSchema(meta, zaqgui::SchemaKey::role) ? Picture::table : Picture::none;
    // An array is shown as a spectrum where that kind is registered. The guess can therefore not
    // meet view_verb's `no such picture here` failure for a spectrum; the word given by hand can.
    return exists(path("/panels/registered/view/spectrum")) ? Picture::spectrum : Picture::array;
}

}  // namespace

// The verb's own name is words[0], hence the minimum of three and the join from 2. The level is
// checked before the application, so a misspelt one is reported in a terminal too.
Result<int> notify_ui(ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 3) return fail("usage: notify-ui <info|warning|error> <text>");
    const std::string& level = words[1];
    if (level != "info" && level != "warning" && level != "error") {
        context.out->error("no such level: " + level);
        context.out->line("info, warning or error — the same three the console's own output uses");
        return 1;
    }
    if (!have_application()) return 1;
    const QString text = zaqgui::toQString(joined(words, 2));
    const QString title = level == "error"     ? QStringLiteral("Error")
                          : level == "warning" ? QStringLiteral("Warning")
                                               : QStringLiteral("Note");
    const QMessageBox::Icon icon = level == "error"     ? QMessageBox::Critical
                                   : level == "warning" ? QMessageBox::Warning
                                                        : QMessageBox::Information;
    // Not waited for: a script reporting a failure, perhaps from inside a watch, goes on.
    zaqgui::postQueued(QCoreApplication::instance(), [icon, title, text] {
        // Built after the verb may have returned, which is why the lambda holds copies. The box
        // has no parent to delete it; WA_DeleteOnClose does that.
        auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, nullptr);
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // A message box is modal by default, and modality has to be set before show.
        box->setModal(false);
        box->show();
    });
    return 0;
}

Result<int> ask_ui(ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 3) {
        context.out->error("usage: ask-ui <into> <prompt> [preset]");
        context.out->line("the answer is written to <into>; exit 1 means cancelled and nothing was written");
        return 1;
    }
    const path into(words[1]);
    INFRA_TRY(check_answer_target(context, into));
    if (!have_application()) return 1;
    const QString prompt = zaqgui::toQString(words[2]);
    const QString preset = words.size() > 3 ? zaqgui::toQString(words[3]) : QString();
    QString answer;
    bool accepted = false;
    // The lambda writes to locals by reference, so runInGui has to be finished with it before it
    // returns. It gives false when the question could not be put.
    const bool ran = zaqgui::runInGui([&] {
        QInputDialog dialog(zaqgui::hostWindow());
        dialog.setWindowTitle(QObject::tr("tavrin-console"));
        dialog.setInputMode(QInputDialog::TextInput);
        dialog.setLabelText(prompt);
        dialog.setTextEchoMode(QLineEdit::Normal);
        dialog.setTextValue(preset);
        // After setLabelText, so that the prompt's label is there to be switched to plain text.
        plain_labels(&dialog);
        accepted = dialog.exec() == QDialog::Accepted;
        answer = dialog.textValue();
    });
    // Tests the button and not the text, so an empty answer confirmed with OK is still written.
    if (!ran || !accepted) return 1;
    INFRA_TRY(checked::write_creating(context, into, answer.toStdString()));
    return 0;
}

Result<int> file_ui(ExecContext& context, const std::vector<std::string>& words) {
    constexpr const char* usage = "usage: file-ui <into> open|save|directory <title> [preset] [filter]";
    if (words.size() < 4 || words.size() > 6) return fail(usage);
    const std::string& operation = words[2];
    if (operation != "open" && operation != "save" && operation != "directory") return fail(usage);
    const path into(words[1]);
    INFRA_TRY(check_answer_target(context, into));
    if (!have_application()) return 1;
    // A preset may be the host path or its node under /mnt/os.
    std::string preset = words.size() > 4 ? words[4] : std::string();
    // Seven is the length of `/mnt/os`: `/mnt/os/home/a.txt` becomes `/home/a.txt`, and `/mnt/os`
    // alone becomes empty, which counts as no preset. The slash in the test leaves `/mnt/osx` as
    // it is.
    if (preset == "/mnt/os" || preset.starts_with("/mnt/os/")) preset.erase(0, 7);
    const QString all_files = QObject::tr("All files (*)");
    // `Text (*.txt)` becomes `Text (*.txt);;All files (*)`: Qt splits at the double semicolon and
    // starts with the first, so the caller's filter applies and a person can still widen it.
    const QString filter = words.size() > 5 && !words[5].empty()
                               ? zaqgui::toQString(words[5]) + QStringLiteral(";;") + all_files
                               : all_files;
    QString chosen;
    const bool ran = zaqgui::runInGui([&] {
        QFileDialog dialog(zaqgui::hostWindow(), zaqgui::toQString(words[3]));
        // Qt's own dialog in every desktop, so it answers the same way wherever it runs.
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setNameFilter(filter);
        if (operation == "open") {
            dialog.setFileMode(QFileDialog::ExistingFile);
        } else if (operation == "save") {
            // AnyFile lets a name be typed that does not exist yet, which a save needs and
            // ExistingFile would refuse.
            dialog.setFileMode(QFileDialog::AnyFile);
            dialog.setAcceptMode(QFileDialog::AcceptSave);
        } else {
            dialog.setFileMode(QFileDialog::Directory);
            dialog.setOption(QFileDialog::ShowDirsOnly, true);
        }
        if (!preset.empty()) {
            // A folder is opened itself. For anything else, existing or not, its folder is opened
            // and the name filled in: `/home/a.txt` opens /home with `a.txt`.
            const QFileInfo at(zaqgui::toQString(preset));
            if (at.isDir()) {
                dialog.setDirectory(at.absoluteFilePath());
            } else {
                dialog.setDirectory(at.absolutePath());
                dialog.selectFile(at.fileName());
            }
        }
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = QFileInfo(dialog.selectedFiles().front()).absoluteFilePath();
    });
    // `chosen` stays empty on a cancel, so one test covers both ways out.
    if (!ran || chosen.isEmpty()) return 1;
    // The answer is an address in the tree: `/home/a.txt` is stored as `/mnt/os/home/a.txt`, a
    // form the preset accepts again.
    INFRA_TRY(checked::write_creating(context, into, "/mnt/os" + chosen.toStdString()));
    return 0;
}

Result<int> choose_ui(ExecContext& context, const std::vector<std::string>& words) {
    // The parsed words leave out the verb's name and the option, so <into> is at 0 here and not at
    // 1.
    auto args = parse_args(words, {"--at="});
    if (!args) {
        context.out->error(args.error());
        return 1;
    }
    if (args->words.size() < 3) {
        context.out->error("usage: choose-ui <into> <title> <option> [<option>…] [--at=N]");
        context.out->line("the index (from 1) is written to <into>; exit 1 means cancelled");
        return 1;
    }
    const path into(args->words[0]);
    const std::string title = args->words[1];
    const std::vector<std::string> options(args->words.begin() + 2, args->words.end());
    auto at = args->number("--at", 1);
    if (!at) {
        context.out->error(at.error());
        return 1;
    }
    std::int64_t start = *at;
    // The dialog turns this into a row index, so a start outside the list falls back to 1.
    if (start < 1 || start > static_cast<std::int64_t>(options.size())) start = 1;
    INFRA_TRY(check_answer_target(context, into));
    if (!have_application()) return 1;
    int chosen = 0;
    const bool ran = zaqgui::runInGui([&] { chosen = choose_dialog(title, options, start); });
    if (!ran || chosen < 1) return 1;
    INFRA_TRY(checked::write_creating(context, into, fmt::format("{}", chosen)));
    return 0;
}

namespace {

// The device's profile links the slots of its face, as the face policy does once it has
// opened one: a face made by name about the device shows the device too (face/link leaves
// panels of other kinds alone). A slot it could not link leaves its control unavailable.
void link_face_slots(ExecContext& context, const path& device, const path& panel) {
    // A device whose profile has no face/link is left alone. Otherwise the node is run as a
    // console line in the caller's context, both addresses quoted so that a blank does not split
    // them. The panel exists by now, so a failure is logged and does not change the verb's answer.
    const path link = device / "face" / "link";
    if (!exists(link)) return;
    const auto ran = run_line(context, quote_word(link.str()) + " " + quote_word(panel.str()));
    if (!ran || *ran != 0)
        log("panels",
            fmt::format("{}: its slots were not all linked — {}", panel.str(), ran ? "see its output" : ran.error()),
            LogLevel::warning);
}

}  // namespace

Result<int> panel_verb(ExecContext& context, const std::vector<std::string>& words) {
    const std::vector<std::string> names = zaqgui::panelKindNames();
    if (words.size() < 2) {
        context.out->error(
            "usage: panel <kind> [device] [--tab|--window|--dialog|--modal|--exclusive]\n"
            "                     [--src <node>]… [--into <node>] [--under <panel-id>]");
        list_kinds(context, names);
        context.out->line("`view <address>` is the other thing: one picture on one node");
        return 1;
    }
    zaqgui::PanelArgs args = INFRA_TRY(zaqgui::parsePanelArgs(words, *context.cwd));
    // The parser leaves the kind in `id`; the id of the instance is chosen further down by
    // free_panel_id.
    const std::string& kind = args.id;
    if (kind == "list") {
        list_kinds(context, names);
        return 0;
    }
    // A short name, or a kind's full registered name ("view/lines") as the kind itself says it.
    const bool known = std::find(names.begin(), names.end(), kind) != names.end() ||
                       (kind.find('/') != std::string::npos && find_exact_panel_kind(kind));
    if (!known) {
        const std::string address_text = fmt::format(
            "{} is an address, not a panel module — `view {}` puts a picture on it", kind, kind);
        // A slash, or a node of that name in the current directory, suggests that `view` was
        // meant, so the list of kinds is spared.
        if (kind.find('/') != std::string::npos || exists(path(*context.cwd) / kind)) {
            context.out->error(address_text);
            return 1;
        }
        context.out->error(kind + ": no such panel module");
        list_kinds(context, names);
        return 1;
    }
    // Placed after the listing and the unknown-kind answers, which work without a window.
    if (!have_application()) return fail(no_application);
    // A source given with --src already says what the panel is about, so the current device is not
    // put in its place.
    if (args.device.is_root() && args.wiring.sources.empty() && about_an_instrument(kind)) {
        // A face without a device shows nothing of one: the current device is meant.
        const path current = window::resolveAddress(path(current_device));
        if (current.is_root() || !exists(current))
            return fail("{} is about an instrument — name one, or connect one and it takes /dev/current",
                        path(kind).name());
        // The resolved device is kept and not /dev/current, so open_like, the new panel and its
        // slots are all given the same address.
        args.device = current;
    }
    if (const path open = open_like(kind, args); !open.is_root()) {
        bool shown = false;
        zaqgui::runInGui([&] {
            // The table of open widgets is looked at inside the GUI call, together with the widget
            // it leads to, so that neither changes between the two steps.
            const auto found = zaqgui::openWidgets().find(open.str());
            if (found != zaqgui::openWidgets().end()) shown = zaqgui::bringPanelToFront(found->second);
        });
        // A panel whose widget is already gone is closing: a new one is made below.
        if (shown) {
            // The address too: two instruments of one model have faces of one title.
            context.out->line(fmt::format("{} ({}) is open already \u2014 its {} is brought to the front",
                                          window::PanelTabs::titleOf(open), window::resolveAddress(args.device).str(),
                                          zaqgui::howWord(args.how)));
            return context.answer(open);
        }
    }
    // The last part of the name serves as the base: `view/lines` gives `lines`, or `lines-2` if
    // that is taken.
    const std::string id = free_panel_id(std::string(path(kind).name()));
    if (args.how == zaqgui::How::dialog) {
        // Returns when the person has answered, so the status can be the answer. The panel is over
        // by then, and no slots are linked after it.
        const int code = INFRA_TRY(zaqgui::askPanelOf(kind, id, args.device, args.wiring));
        if (code == 0) {
            log_info("panels", "ok");
            return 0;
        }
        log("panels", "panel cancelled", LogLevel::debug);
        return 1;
    }
    const path made = INFRA_TRY(zaqgui::createPanel(kind, id, args.device, args.how, args.wiring));
    if (!args.device.is_root()) link_face_slots(context, args.device, made);
    return context.answer(made);
}

Result<int> view_verb(ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() < 2) {
        context.out->error("usage: view <address> [trace|lines|array|table|trend|task]");
        context.out->line("one node, one picture — `panel <kind>` is the other thing: an instrument's own face");
        return 1;
    }
    if (!have_application()) return fail(no_application);
    const path address = path(*context.cwd) / words[1];
    const NodeKind kind = status(address).kind;
    if (kind == NodeKind::none) {
        context.out->error(address.str() + ": no such address");
        // The word may be a panel kind given to the wrong verb. The catalogs are searched for the
        // word as typed, not for the joined address.
        for (const char* catalog : {"/panels/registered/device", "/panels/registered/tool"}) {
            // Unchecked: the panel modules' own registrations, to say `panel` is meant.
            const std::vector<std::string> modules = unchecked::list_names(path(catalog));
            if (std::find(modules.begin(), modules.end(), words[1]) != modules.end()) {
                context.out->line(fmt::format("{} is a panel module — `panel {}` makes one", words[1], words[1]));
                break;
            }
        }
        return 1;
    }
    // Worked out even when a word follows, because a node without a picture is refused before that
    // word is looked at.
    Picture picture = picture_of(address, kind);
    if (picture == Picture::none) {
        context.out->error(address.str() + " is not something a picture can be made of");
        context.out->line(
            "a stream, an array field (schema.count), a block (schema.role), a task (task.slot) or a "
            "value that is a number");
        return 1;
    }
    if (words.size() > 2) {
        auto chosen = picture_word(words[2]);
        if (!chosen) {
            context.out->error(words[2] + ": no such picture — trace, lines, array, table, trend or task");
            return 1;
        }
        picture = *chosen;
    }
    // These two are panels of registered kinds and go through createPanel; the others are opened
    // by their own functions below. Testing the registration first lets the error name pictures to
    // try instead.
    if (picture == Picture::trace || picture == Picture::spectrum) {
        const std::string panel_kind = picture == Picture::trace ? "view/trace" : "view/spectrum";
        if (!exists(path("/panels/registered/" + panel_kind)))
            return fail(
                "no `{}` picture in this application — it comes with a domain package; try `view {} lines` or "
                "`view {} array`",
                panel_kind, address.str(), address.str());
        INFRA_TRY(zaqgui::createPanel(panel_kind, "", address, zaqgui::How::window, zaqgui::Wiring{}));
        return 0;
    }
    // A QPointer becomes null when its widget is destroyed, which may happen before the queued
    // show runs; the lambda tests its own copy at that moment.
    QPointer<QWidget> opened;
    const bool ran = zaqgui::runInGui([&] {
        const std::string& title = address.str();
        // `none`, trace and spectrum have returned by now, so the default is there for the
        // compiler.
        switch (picture) {
        case Picture::lines: opened = zaqgui::openLinesView(address, title); break;
        case Picture::array: opened = zaqgui::openArrayView(address, title); break;
        case Picture::table: opened = zaqgui::openTableView(address, title); break;
        case Picture::trend: opened = zaqgui::openTrendView(address, title); break;
        case Picture::task: opened = zaqgui::openTaskView(address, title); break;
        default: break;
        }
    });
    if (!ran || !opened) return fail("could not open a window on {}", address.str());
    zaqgui::postQueued(QCoreApplication::instance(), [opened] {
        if (opened) opened->show();
    });
    return 0;
}

}  // namespace infra

namespace window {
namespace {

// Runs once on load and hands over the bodies. The keys must match those in
// window/ui_declarations.cpp letter for letter, as the compiler does not compare the two.
[[maybe_unused]] const bool ui_verbs_provided = [] {
    infra::provide("window/notify-ui", &infra::notify_ui);
    infra::provide("window/ask-ui", &infra::ask_ui);
    infra::provide("window/choose-ui", &infra::choose_ui);
    infra::provide("window/file-ui", &infra::file_ui);
    infra::provide("window/panel", &infra::panel_verb);
    infra::provide("window/view", &infra::view_verb);
    infra::provide("window/settings-ui", &settings_verb);
    infra::provide("window/edit-ui", &edit_ui_verb);
    return true;
}();

}  // namespace

// Works in pixels. A single column of 200 asks for 240 and gets the least width, 360; columns of
// 200 and 150 get 510. Three options give a height of 186; from 24 on (648) it stays at 640 and
// the list scrolls.
ChoiceSize choiceSize(int firstColumn, int secondColumn, bool twoColumns, int options) {
    const int width = twoColumns ? firstColumn + secondColumn + 160 : firstColumn + 40;
    return ChoiceSize{std::clamp(width, 360, 900), std::min(22 * options + 120, 640)};
}

}  // namespace window
