/*
 * Builds a widget with a node tree on the left and a heading, a text view and action buttons on
 * the right. The selection drives it: showSelection reads the picked node again, decides which
 * buttons are on and fills the view. Copying, deleting and editing are not done here but turned
 * into command lines for the console. A transfer accepted that way is remembered in transfer_line
 * and transfer_instrument until its progress record empties or it is interrupted. Files on an
 * instrument are read on separate threads, and a timer on the GUI thread collects their text.
 */
#include "tools/browser.hpp"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <deque>
#include <istream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "infra/exec/command_line.hpp"
#include "infra/exec/session.hpp"
#include "infra/host/node_stream.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/stream_types.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/console_access.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/node_text.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/widgets/node_tree.hpp"

namespace tools {
namespace {

// Both limits are in bytes. host_limit also decides whether a value is read whole: one of exactly
// 65536 bytes still is.
constexpr std::uint64_t host_limit = 65536;
constexpr std::uint64_t wire_limit = 4096;
constexpr std::size_t stream_shown = 8;

const char* browser_kind_word(infra::NodeKind kind) {
    switch (kind) {
    case infra::NodeKind::directory: return "directory";
    case infra::NodeKind::value: return "value";
    case infra::NodeKind::stream: return "stream";
    case infra::NodeKind::link: return "link";
    case infra::NodeKind::region: return "region";
    default: return "not there";
    }
}

// What the console session would be told for the operation on the node at the address.
infra::Result<void> browser_allowed(const infra::path& address, infra::AccessOp op) {
    // A path that does not resolve returns its error here, so callers that ask for has_value()
    // treat it like a refusal.
    auto found = INFRA_TRY(infra::resolve(address));
    return zaqgui::ConsoleAccess().allow(*found.node, op);
}

// Plain joining, so the host path has to be absolute: "/home/me/a.txt" becomes
// "/mnt/os/home/me/a.txt", while a bare "a.txt" would lose the slash between the two parts.
infra::path browser_host_node(const std::string& host) { return infra::path("/mnt/os" + host); }

// Appends to the text, or leaves it untouched, without even the heading, when the node has no
// field to show.
void browser_meta_block(std::string& text, const infra::Meta& meta) {
    const bool any = meta.readonly || !meta.locks.empty() || !meta.caption.empty() || !meta.hint.empty() ||
                     !meta.section.empty() || !meta.unit.empty() || !meta.format.empty() || !meta.extra.empty();
    if (!any) return;
    text += "\n── meta ──\n";
    // The pairs point into `meta` instead of copying its strings, so they may not outlive this
    // call.
    const std::pair<const char*, const std::string*> fields[] = {
        {"caption", &meta.caption}, {"hint", &meta.hint},     {"section", &meta.section},
        {"unit", &meta.unit},       {"format", &meta.format},
    };
    // One column for every value, wide enough for the longest extra key.
    std::size_t width = 10;
    // The starting width of 10 fits "readonly", eight letters, and two spaces. An extra key of 14
    // letters widens the column to 16 for all the rows.
    for (const auto& entry : meta.extra) width = std::max(width, entry.first.size() + 2);
    for (const auto& [key, value] : fields)
        if (!value->empty()) text += fmt::format("{:<{}}{}\n", key, width, *value);
    if (meta.readonly) text += fmt::format("{:<{}}1\n", "readonly", width);
    for (const std::string& lock : meta.locks) text += fmt::format("{:<{}}{}\n", "locks", width, lock);
    for (const auto& [key, value] : meta.extra) text += fmt::format("{:<{}}{}\n", key, width, value);
}

// What the view shows of a value. An instrument's file is read over its link, which can stall:
// the face calls this off the GUI thread for those.
std::string browser_value_text(const infra::path& p) {
    std::string text;
    const std::optional<std::uint64_t> size = infra::size(p);
    const bool wire = infra::is_wire(p);
    // A node off the wire that cannot tell its size is read whole as well. What gets past this
    // branch is therefore either a wire node or a value known to be larger than host_limit.
    if (!wire && (!size || *size <= host_limit)) {
        // Unchecked: content shown only after showSelection let it through at the console's read level.
        auto whole = infra::unchecked::read(p);
        // The error becomes the text of the view, so a failed read is shown in place of the
        // content.
        if (!whole) return whole.error() + "\n";
        text += *whole;
        if (!text.empty() && text.back() != '\n') text += '\n';
        return text;
    }
    const std::uint64_t limit = wire ? wire_limit : host_limit;
    std::string bytes(limit, '\0');
    infra::ifstream in(p);
    in.read(bytes.data(), static_cast<std::streamsize>(limit));
    // gcount is signed. Clamping it at zero before the cast keeps a negative count from turning
    // into a huge length for resize.
    const auto n = static_cast<std::uint64_t>(std::max<std::streamsize>(in.gcount(), 0));
    bytes.resize(n);
    // A short read means the end was reached, so the count read is the size to show. With a full
    // buffer the reported size is used if it is plausible: a wire file of 10000 bytes gives "9.8
    // kB — the first 4.0 kB". If the size is missing, or smaller than what was read, the last
    // wording is used.
    if (n < limit)
        text += fmt::format("{}:\n\n", sizeText(n));
    else if (size && *size >= n)
        text += fmt::format("{} — the first {}:\n\n", sizeText(*size), sizeText(n));
    else
        text += fmt::format("the first {} — this node does not say how big it is:\n\n", sizeText(n));
    text += bytes;
    if (!text.empty() && text.back() != '\n') text += '\n';
    if (n == limit)
        text += wire
                    ? "\n…and the rest is on the instrument. Download… copies the whole of it, as a task you can watch "
                      "and stop.\n"
                    : "\n…and the rest is there. Save… copies the whole of it to a file, as a task.\n";
    return text;
}

// The count a stream keeps itself; its newest records through a ring of the few shown.
void browser_stream_body(std::string& text, const infra::path& p) {
    // Unchecked: records shown only after showSelection let them through at the console's read level.
    auto reader = infra::unchecked::open_reader(p, false);
    // A stream that cannot be opened adds nothing, and the view then shows just what the caller
    // put around it.
    if (!reader) return;
    std::deque<std::string> newest;
    std::size_t read = 0;
    for (;;) {
        infra::StreamRead r = reader->read();
        // Any status other than a record ends the loop, so this takes what can be read now and
        // does not follow the stream.
        if (r.status != infra::StreamRead::record) break;
        ++read;
        newest.push_back(std::move(r.bytes));
        // Dropping from the front keeps the newest eight. After 20 records `read` is 20 and the
        // deque holds the 13th to the 20th.
        if (newest.size() > stream_shown) newest.pop_front();
    }
    // The number of records read is the fallback, replaced when the node publishes "io.retained".
    std::size_t retained = read;
    const infra::Meta meta = infra::unchecked::stat(p);
    if (auto kept = meta.extra.find("io.retained"); kept != meta.extra.end()) {
        // stoull throws on text that is no number or is out of range. The assignment is then
        // skipped and the counted value stays.
        try {
            retained = std::stoull(kept->second);
        } catch (const std::exception&) {}
    }
    text += fmt::format("{} record(s) retained; the last {}:\n", retained, newest.size());
    for (const std::string& record : newest) text += record + "\n";
}

}  // namespace

// The steps are powers of 1024: 1000 stays "1000 byte(s)", 1536 becomes "1.5 kB" and 1048576
// becomes "1.0 MB", the largest unit used.
std::string sizeText(std::optional<std::uint64_t> bytes) {
    if (!bytes) return "size unknown — this node cannot say without being read";
    if (*bytes < 1024) return fmt::format("{} byte(s)", *bytes);
    if (*bytes < 1048576) return fmt::format("{:.1f} kB", static_cast<double>(*bytes) / 1024.0);
    return fmt::format("{:.1f} MB", static_cast<double>(*bytes) / 1048576.0);
}

// Belongs to the GUI thread, apart from WireRead, which a reading thread shares. The raw widget
// pointers do not own anything: the widgets belong to their Qt parents.
struct Browser::State {
    infra::path root;
    zaqgui::NodeTree* tree = nullptr;
    QLabel* heading = nullptr;
    QPlainTextEdit* view = nullptr;
    QPushButton* edit = nullptr;
    QPushButton* save = nullptr;
    QPushButton* upload = nullptr;
    QPushButton* download = nullptr;
    QPushButton* remove = nullptr;
    QPushButton* abort = nullptr;
    // Both watchers are children of the browser but are also deleted by hand when replaced.
    // QPointer turns null at that moment, so no stale pointer is left behind.
    QPointer<infra::qt::Watcher> directory_watcher;
    QPointer<infra::qt::Watcher> transfer_watcher;
    // Not empty means that this window started a transfer and has not yet seen it end. It is set
    // and cleared together with transfer_instrument; Abort, the closing of the window and the
    // notice in the view depend on it.
    std::string transfer_line;
    std::optional<infra::path> transfer_instrument;
    // Reads of instrument files, each on a thread of its own; the newest one's text is shown.
    struct WireRead {
        // Guards `done` and `text`. The reading thread sets both under one lock, so whoever sees
        // `done` also sees the finished text.
        std::mutex lock;
        bool done = false;
        std::string text;
    };
    // The address of the newest read. Its text is used just when this is still the selected node.
    infra::path wire_path;
    std::shared_ptr<WireRead> wire_read;
    // A ticket for one redraw: collectWireReads sets it and showSelection uses it up. Without it
    // the redraw that should show the text would start another read, and so on without end.
    bool wire_ready = false;
    // Older reads stay here until they finish, because a std::thread has to be joined or detached
    // before it is destroyed.
    std::vector<std::pair<std::thread, std::shared_ptr<WireRead>>> wire_threads;
    QTimer* wire_timer = nullptr;
};

Browser::Browser(const infra::path& root, QWidget* parent) : QWidget(parent), state_(std::make_unique<State>()) {
    state_->root = root.str() == "/" ? infra::path("/") : root;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    state_->tree = new zaqgui::NodeTree(splitter);
    state_->tree->setRoot(state_->root);
    auto* pane = new QWidget(splitter);
    auto* right = new QVBoxLayout(pane);
    right->setContentsMargins(0, 0, 0, 0);
    state_->heading = new QLabel(pane);
    state_->heading->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // By default a label guesses whether its text is rich text. Plain text keeps a node name that
    // contains markup readable as it is.
    state_->heading->setTextFormat(Qt::PlainText);
    right->addWidget(state_->heading);
    state_->view = new QPlainTextEdit(pane);
    state_->view->setReadOnly(true);
    state_->view->setLineWrapMode(QPlainTextEdit::NoWrap);
    right->addWidget(state_->view, 1);
    QPushButton* refresh_button = buildButtons(pane, right);
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 3);
    layout->addWidget(splitter, 1);

    // Comes after buildButtons, which fills the button pointers used here. showSelection needs
    // them too, so the first call to it stands at the end.
    connectButtons(refresh_button);
    auto follow = [this](const infra::path& directory) {
        // One directory is watched at a time. Deleting through an empty QPointer does nothing,
        // which covers the first call.
        delete state_->directory_watcher.data();
        // Structure: the tree follows the directory's children as they come and go.
        state_->directory_watcher = new infra::qt::Watcher(directory, this);
        connect(state_->directory_watcher.data(), &infra::qt::Watcher::changed, this, [this] {
            state_->tree->reload();
            showSelection();
        });
    };
    // `follow` is captured by value because the local lambda is gone when the constructor returns,
    // while this connection lives on. The copy holds only `this`.
    connect(state_->tree, &zaqgui::NodeTree::chosen, this, [this, follow](const QString&) {
        // The parent is watched, not the node itself, so siblings that appear or vanish show up in
        // the tree.
        follow(state_->tree->selectedPath().parent());
        showSelection();
    });
    // Until something is chosen, the root itself is the watched directory.
    follow(state_->root);
    showSelection();
}

// The two rows of buttons under the view; Refresh, which has no field of its own, is returned.
QPushButton* Browser::buildButtons(QWidget* pane, QVBoxLayout* right) {
    auto make = [pane](const char* label, const char* tip) {
        auto* button = new QPushButton(QWidget::tr(label), pane);
        button->setToolTip(QWidget::tr(tip));
        return button;
    };
    auto* first = new QHBoxLayout;
    first->setContentsMargins(0, 0, 0, 0);
    auto* refresh_button = make("Refresh", "Read the open directories again — what has appeared, and what is gone");
    state_->save = make("Save…",
                        "Copy this node to a file, as a task — the same as typing `cp <node> <file>` — Ctrl-C "
                        "in the console stops it");
    state_->edit = make("Edit…", "Open this script in the editor — the same as typing `tool edit <node>`");
    first->addWidget(refresh_button);
    first->addWidget(state_->save);
    first->addStretch(1);
    first->addWidget(state_->edit);
    right->addLayout(first);
    auto* second = new QHBoxLayout;
    second->setContentsMargins(0, 0, 0, 0);
    state_->upload = make("Upload…",
                          "Copy a file from this computer onto the instrument — the same as typing `cp "
                          "/mnt/os/<file> <node>`, as a task you can watch and stop");
    state_->download = make("Download…",
                            "Copy this file off the instrument to this computer — the same as typing `cp "
                            "<node> /mnt/os/<file>`, as a task you can watch and stop");
    state_->remove = make("Delete",
                          "Remove this file from the instrument — the same as typing `rm <node>`. A "
                          "directory has to be empty; this never takes a subtree.");
    state_->abort = make("Abort",
                         "Stop the transfer this window started — the same as Ctrl-C at the console. Closing "
                         "this window does it too.");
    // Nothing has been started yet; from here on showSelection decides.
    state_->abort->setEnabled(false);
    second->addWidget(state_->upload);
    second->addWidget(state_->download);
    second->addWidget(state_->remove);
    second->addWidget(state_->abort);
    second->addStretch(1);
    right->addLayout(second);
    return refresh_button;
}

// An empty host path makes the save, upload and download methods open a file dialog, and `false`
// makes removeNode ask first. Callers in code can pass a path or `true` and skip those questions.
void Browser::connectButtons(QPushButton* refresh_button) {
    connect(refresh_button, &QPushButton::clicked, this, [this] {
        state_->tree->reload();
        showSelection();
    });
    connect(state_->save, &QPushButton::clicked, this, [this] { saveToHost({}); });
    connect(state_->edit, &QPushButton::clicked, this, [this] { edit(); });
    connect(state_->upload, &QPushButton::clicked, this, [this] { uploadFromHost({}); });
    connect(state_->download, &QPushButton::clicked, this, [this] { downloadToHost({}); });
    connect(state_->remove, &QPushButton::clicked, this, [this] { removeNode(false); });
    connect(state_->abort, &QPushButton::clicked, this, [this] {
        stopTransfer();
        showSelection();
    });
}

// The transfer is stopped first, while state_ still holds the line and the instrument it needs.
Browser::~Browser() {
    stopTransfer();
    // A read still waiting on a stalled link is left to finish on its own; it holds only its result.
    for (auto& [thread, read] : state_->wire_threads) {
        const std::lock_guard hold(read->lock);
        // Destroying a joinable std::thread ends the program, so each one is joined or detached.
        // Waiting under the lock cannot deadlock: a thread that has set `done` needs the lock no
        // more once this code could take it.
        if (read->done)
            thread.join();
        else
            thread.detach();
    }
}

// Makes this the newest read and leaves earlier ones running. Their results are thrown away when
// collectWireReads finds that they are no longer wire_read.
void Browser::startWireRead(const infra::path& p) {
    auto read = std::make_shared<State::WireRead>();
    state_->wire_path = p;
    state_->wire_read = read;
    state_->wire_ready = false;
    // The thread gets copies of the shared result and the path, never `this`, so it may outlast
    // the browser. The text is built before the lock is taken; otherwise a stalled link would
    // block the GUI thread as soon as it checked `done`.
    state_->wire_threads.emplace_back(std::thread([read, p] {
                                          std::string text = browser_value_text(p);
                                          const std::lock_guard hold(read->lock);
                                          read->text = std::move(text);
                                          read->done = true;
                                      }),
                                      read);
    // One timer serves all reads. It is created with the first and started again here after
    // collectWireReads has stopped it.
    if (!state_->wire_timer) {
        state_->wire_timer = new QTimer(this);
        state_->wire_timer->setInterval(20);
        connect(state_->wire_timer, &QTimer::timeout, this, [this] { collectWireReads(); });
    }
    state_->wire_timer->start();
}

void Browser::collectWireReads() {
    auto& threads = state_->wire_threads;
    for (auto it = threads.begin(); it != threads.end();) {
        bool done = false;
        {
            // The lock covers just the copying of the flag. It has to be released before the erase
            // below, which may drop the last reference to the WireRead and its mutex.
            const std::lock_guard hold(it->second->lock);
            done = it->second->done;
        }
        if (!done) {
            ++it;
            continue;
        }
        // The thread has already stored its result, so this wait is short. It must come before the
        // erase, since a joinable thread may not be destroyed.
        it->first.join();
        // Decided before the erase, after which the old iterator is no longer valid.
        const bool newest = it->second == state_->wire_read;
        it = threads.erase(it);
        // The text is dropped if the user has moved on to another node. Otherwise showSelection
        // takes the ready text and starts no new read, which matters here: adding to wire_threads
        // inside this loop could invalidate `it`.
        if (newest && selected() == state_->wire_path) {
            state_->wire_ready = true;
            showSelection();
        }
    }
    if (threads.empty()) state_->wire_timer->stop();
}

infra::path Browser::selected() const { return state_->tree->selectedPath(); }

void Browser::refresh() { state_->tree->reload(); }

// The is_link test lets a link be revealed even when its target is gone. Returns false if the
// address is not there or the tree cannot select it.
bool Browser::reveal(const infra::path& address) {
    if (!infra::exists(address) && !infra::is_link(address)) return false;
    if (!state_->tree->select(address)) return false;
    showSelection();
    return true;
}

// Called after the console has taken a line, whose effect may take a moment to appear. The watcher
// is set at once and the tree is read again after 400 ms. With `this` as context, the delayed call
// is dropped if the browser is destroyed first.
void Browser::refreshSoon(const std::optional<infra::path>& instrument) {
    watchTransfer(instrument);
    QTimer::singleShot(400, this, [this] {
        state_->tree->reload();
        showSelection();
    });
}

void Browser::watchTransfer(const std::optional<infra::path>& instrument) {
    std::optional<infra::path> target;
    // A transfer this window started keeps the watcher until it ends, wherever the selection goes.
    const std::optional<infra::path> aim = !state_->transfer_line.empty() && state_->transfer_instrument
                                               ? state_->transfer_instrument
                                               : instrument;
    // With files at /a/files the instrument is /a, and the record watched is /a/progress/what.
    if (aim) target = *aim / "progress" / "what";
    // showSelection comes through here on each redraw. The address stored in the property lets a
    // watcher that already follows the right record stay instead of being built anew.
    if (state_->transfer_watcher) {
        if (target && state_->transfer_watcher->property("tools.watching").toString().toStdString() == target->str())
            return;
        delete state_->transfer_watcher.data();
    }
    // Without an instrument or a record there is nothing to follow, and transfer_watcher is
    // already null at this point.
    if (!target || !infra::exists(*target)) return;
    // Drawn, not bound: the record turns several buttons off, no one widget shows it.
    auto* watcher = new infra::qt::Watcher(*target, this);
    watcher->setProperty("tools.watching", QString::fromStdString(target->str()));
    state_->transfer_watcher = watcher;
    connect(watcher, &infra::qt::Watcher::changed, this, [this, what = *target] {
        // Unchecked: the instrument's transfer record, followed to turn the buttons off while it runs.
        auto text = infra::unchecked::read(what);
        // A record that cannot be read counts as an empty one: the transfer is over, and this
        // window forgets that it started it.
        if (!text || text->empty()) {
            state_->transfer_line.clear();
            state_->transfer_instrument.reset();
        }
        state_->tree->reload();
        showSelection();
    });
}

// Climbs from the address towards the root and returns the nearest wire node that carries
// "dev.files", the address itself included. For /a/files/x/y it tests that node, then /a/files/x,
// then /a/files. Testing before the is_root check means that the root is looked at too and the
// loop still ends.
std::optional<infra::path> Browser::filesRoot(const infra::path& address) {
    infra::path at = address;
    for (;;) {
        // Unchecked: the browser only describes the node picked; what it does there is a console line.
        if (infra::is_wire(at) && infra::unchecked::stat(at).extra.contains("dev.files")) return at;
        if (at.is_root()) return std::nullopt;
        at = at.parent();
    }
}

// Where an upload would land: the picked directory, or the directory around a picked value.
std::optional<infra::path> Browser::uploadDir(const infra::path& address) {
    const auto root = filesRoot(address);
    if (!root) return std::nullopt;
    const infra::NodeKind kind = infra::status(address).kind;
    std::optional<infra::path> dir;
    if (kind == infra::NodeKind::directory)
        dir = address;
    else if (kind == infra::NodeKind::value)
        dir = address.parent();
    // The files root takes no uploads itself. With root /a/files, picking /a/files/x.txt gives
    // nothing, while picking /a/files/x/y.txt gives /a/files/x.
    if (dir && *dir == *root) return std::nullopt;
    return dir;
}

// Text in the record means a transfer is running, whoever started it. A record that is missing or
// unreadable counts as none.
bool Browser::transferRunning(const std::optional<infra::path>& instrument) {
    if (!instrument) return false;
    // Unchecked: the instrument's transfer record, read to turn the buttons off while it runs.
    auto what = infra::unchecked::read(*instrument / "progress" / "what");
    return what && !what->empty();
}

// The closing slash matters: neither /scripts itself nor a neighbour such as /scripts2/a matches.
bool Browser::isEditableScript(const infra::path& address) {
    return infra::status(address).kind == infra::NodeKind::value && address.str().starts_with("/scripts/");
}

// Redraws the right-hand side from the tree's current selection. It keeps nothing between calls
// except what a wire read needs, so it can be called after any change. GUI thread only, since it
// touches widgets and starts the timer.
void Browser::showSelection() {
    const infra::path p = selected();
    std::string heading = browser_kind_word(infra::symlink_status(p).kind);
    if (infra::is_executable(p)) {
        auto found = infra::resolve(p);
        // A node that no longer resolves gets the plain ", runs" wording.
        heading += found && found->node->exec_kind() == infra::ExecKind::script ? ", a script — `cat` it, edit it"
                                                                                : ", runs";
    }
    state_->heading->setText(zaqgui::toQString(p.str() + "   " + heading));

    const auto root = filesRoot(p);
    const infra::NodeStatus status = infra::status(p);
    // The instrument is the directory above its files root, and its progress record sits beside
    // the files.
    const std::optional<infra::path> instrument = root ? std::optional<infra::path>(root->parent()) : std::nullopt;
    watchTransfer(instrument);
    const bool running = transferRunning(instrument);
    const bool in_files = root.has_value();
    const bool is_value = status.kind == infra::NodeKind::value;
    const bool is_dir = status.kind == infra::NodeKind::directory;
    state_->edit->setEnabled(isEditableScript(p));
    state_->save->setEnabled(is_value && !(running && in_files));
    const auto upload = uploadDir(p);
    // The question is put for the directory that would receive the file, which differs from the
    // selection when a value is picked.
    state_->upload->setEnabled(!running && upload && browser_allowed(*upload, infra::AccessOp::create).has_value());
    state_->download->setEnabled(in_files && !running && is_value &&
                                 browser_allowed(p, infra::AccessOp::read).has_value());
    // in_files has to come first, because the later terms read *root. The root and its direct
    // children cannot be deleted: with /a/files as root, /a/files/x is refused and /a/files/x/y is
    // allowed. removeNode repeats this rule, so change both together.
    state_->remove->setEnabled(in_files && !running && (is_dir || is_value) && p != *root && p.parent() != *root &&
                               browser_allowed(p, infra::AccessOp::remove).has_value());
    // A transfer started elsewhere leaves transfer_line empty, so Abort stays off for it.
    state_->abort->setEnabled(running && !state_->transfer_line.empty());

    std::string text;
    if (running)
        text += state_->transfer_line.empty()
                    ? "A transfer is running on this instrument — its buttons are off until it finishes,\nand the "
                      "console shows how far it has got. It was started elsewhere, so closing this\nwindow leaves it "
                      "running.\n\n"
                    : "A transfer is running on this instrument — its buttons are off until it finishes,\nand the "
                      "console shows how far it has got. CLOSING THIS WINDOW STOPS IT.\n\n";
    if (infra::is_link(p))
        if (auto target = infra::link_target(p)) text += "→ " + target->str() + "\n\n";
    // Unchecked: describes the picked node; its content waits for the console's read level.
    const infra::Result<void> readable = browser_allowed(p, infra::AccessOp::read);
    // A directory's count is shown without asking for the read level. For streams and values the
    // refusal takes the place of the content.
    if (is_dir)
        text += fmt::format("{} child(ren)\n", infra::unchecked::list_names(p).size());
    else if ((status.kind == infra::NodeKind::stream || is_value) && !readable)
        text += readable.error() + "\n";
    else if (status.kind == infra::NodeKind::stream)
        browser_stream_body(text, p);
    else if (is_value && infra::is_wire(p)) {
        // The path is compared as well as the flag, so text read for one node cannot appear under
        // another. Clearing the flag makes the next redraw of this node read it afresh.
        if (state_->wire_ready && state_->wire_path == p && state_->wire_read) {
            const std::lock_guard hold(state_->wire_read->lock);
            text += state_->wire_read->text;
            state_->wire_ready = false;
        } else {
            // Returns at once. collectWireReads calls showSelection again when the text has
            // arrived, and this placeholder is replaced.
            startWireRead(p);
            text += "reading from the instrument…\n";
        }
    } else if (is_value)
        text += browser_value_text(p);
    browser_meta_block(text, infra::unchecked::stat(p));
    state_->view->setPlainText(zaqgui::toQString(text));
}

// True means that the console took the line, not that the command succeeded. After a refusal the
// callers return without a refresh, so the explanation stays in the view.
bool Browser::submitLine(const std::string& line) {
    if (zaqgui::runLineWaiting(line)) return true;
    state_->view->setPlainText(zaqgui::toQString(
        fmt::format("the console did not take this line:\n\n    {}\n\nThere is either no console attached to this "
                    "window, or it is busy with something else.\nTyping the line at a prompt does exactly the same "
                    "thing.",
                    line)));
    return false;
}

bool Browser::startTransfer(const std::string& line, const std::optional<infra::path>& instrument) {
    // The line is remembered only after it was taken. Otherwise Abort could interrupt work that
    // this window never started.
    if (!submitLine(line)) return false;
    state_->transfer_line = line;
    state_->transfer_instrument = instrument;
    return true;
}

// Serves both Save and Download. A host path passed in is used as it stands; an empty one opens
// the dialog, and cancelling that returns false.
bool Browser::saveToHost(const std::string& host) {
    const infra::path p = selected();
    if (infra::status(p).kind != infra::NodeKind::value) return false;
    const auto root = filesRoot(p);
    const std::optional<infra::path> instrument = root ? std::optional<infra::path>(root->parent()) : std::nullopt;
    // Checked again although the button is off during a transfer, since the method can be called
    // without the button.
    if (root && transferRunning(instrument)) return false;
    std::string chosen = host;
    if (chosen.empty()) {
        const QString folder = settingsText("browser/saveInto");
        const QString name = zaqgui::toQString(std::string(p.name()));
        const QString start = folder.isEmpty() ? name : folder + "/" + name;
        chosen = QFileDialog::getSaveFileName(this, QWidget::tr("Save node"), start).toStdString();
        if (chosen.empty()) return false;
        rememberFolder("browser/saveInto", chosen);
    }
    // For /a/files/x/y saved as /home/me/y the line is `cp /a/files/x/y /mnt/os/home/me/y
    // /a/progress`, the last word being there only if the instrument has that node. The paths go
    // through quote_word so that each stays one word.
    const std::string line = fmt::format("cp {} {}{}", infra::quote_word(p.str()),
                                         infra::quote_word(browser_host_node(chosen).str()),
                                         root ? progressArgument(*root) : std::string());
    // A node outside an instrument's files is copied without being recorded as a transfer, so
    // neither Abort nor closing the window stops that copy.
    if (!root) {
        if (!submitLine(line)) return false;
        refreshSoon(std::nullopt);
        return true;
    }
    if (!startTransfer(line, instrument)) return false;
    refreshSoon(instrument);
    return true;
}

// Adds the condition that the node lies in an instrument's files, then takes the same path as
// Save, including its remembered folder.
bool Browser::downloadToHost(const std::string& host) {
    const infra::path p = selected();
    const auto root = filesRoot(p);
    if (!root || infra::status(p).kind != infra::NodeKind::value || transferRunning(root->parent())) return false;
    return saveToHost(host);
}

bool Browser::uploadFromHost(const std::string& host) {
    const infra::path p = selected();
    const auto root = filesRoot(p);
    const auto dir = uploadDir(p);
    if (!root || !dir || transferRunning(root->parent())) return false;
    std::string chosen = host;
    const bool asked = chosen.empty();
    if (asked) {
        chosen = QFileDialog::getOpenFileName(this, QWidget::tr("Upload to the instrument"),
                                              settingsText("browser/uploadFrom"))
                     .toStdString();
        if (chosen.empty()) return false;
        rememberFolder("browser/uploadFrom", chosen);
    }
    // The file keeps its own name: /home/me/b.txt sent to /a/files/x becomes /a/files/x/b.txt.
    const infra::path target = *dir / infra::path(chosen).name();
    // The question comes only when the file was picked in the dialog. A caller that passes a path
    // has to settle beforehand whether replacing is wanted. Any answer but Yes, closing the box
    // included, cancels the upload.
    if (asked && infra::exists(target) &&
        QMessageBox::question(
            this, QWidget::tr("Replace?"),
            QWidget::tr("%1 is already on the instrument. Replace it?").arg(zaqgui::toQString(target.str())),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton) != QMessageBox::Yes)
        return false;
    const std::string line = fmt::format("cp {} {}{}", infra::quote_word(browser_host_node(chosen).str()),
                                         infra::quote_word(target.str()), progressArgument(*root));
    if (!startTransfer(line, root->parent())) return false;
    refreshSoon(root->parent());
    return true;
}

bool Browser::removeNode(bool without_confirmation) {
    const infra::path p = selected();
    const auto root = filesRoot(p);
    // The same limit as for the Delete button, tested before the kind and the transfer record are
    // read.
    if (!root || p == *root || p.parent() == *root) return false;
    const infra::NodeKind kind = infra::status(p).kind;
    if ((kind != infra::NodeKind::directory && kind != infra::NodeKind::value) || transferRunning(root->parent()))
        return false;
    if (!without_confirmation &&
        QMessageBox::question(
            this, QWidget::tr("Delete?"),
            QWidget::tr("Remove %1 from the instrument? This cannot be undone.").arg(zaqgui::toQString(p.str())),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton) != QMessageBox::Yes)
        return false;
    // Goes through submitLine and not startTransfer, so a removal is never taken for a transfer
    // that Abort could stop.
    if (!submitLine("rm " + infra::quote_word(p.str()))) return false;
    refreshSoon(root->parent());
    return true;
}

// Returns true only when the interrupt was written. The Abort button and the destructor both come
// through here.
bool Browser::stopTransfer() {
    if (state_->transfer_line.empty()) return false;
    if (!transferRunning(state_->transfer_instrument)) {
        // It has ended: interrupting now would stop whatever the console runs next.
        state_->transfer_line.clear();
        state_->transfer_instrument.reset();
        return false;
    }
    const auto session = busySession();
    // Here and after a failed write the transfer stays remembered, so Abort can be tried again.
    if (!session) return false;
    if (!zaqgui::writeNodeWaiting(*session / "ctrl" / "interrupt", "1")) return false;
    state_->transfer_line.clear();
    state_->transfer_instrument.reset();
    return true;
}

// Unlike the other actions this ignores the answer, so a line that was not taken leaves the view
// as it was.
void Browser::edit() {
    const infra::path p = selected();
    if (isEditableScript(p)) (void)zaqgui::runLineWaiting("tool edit " + infra::quote_word(p.str()));
}

// The window hands its lines to its own console, so that session took the transfer; any other
// busy session runs someone else's work.
std::optional<infra::path> Browser::busySession() {
    const infra::path console(infra::console_session_address);
    if (!infra::exists(console)) return std::nullopt;
    return console;
}

// The leading space belongs to the result, so callers append it straight to the line. Without a
// progress node nothing is added.
std::string Browser::progressArgument(const infra::path& files_root) {
    const infra::path progress = files_root.parent() / "progress";
    return infra::exists(progress) ? " " + infra::quote_word(progress.str()) : std::string();
}

// A key that was never stored gives an empty string, and the save dialog then starts from the bare
// file name.
QString Browser::settingsText(const QString& key) { return QSettings().value(key).toString(); }

// Stores the folder, not the file: after /home/me/y the next dialog starts in /home/me.
void Browser::rememberFolder(const QString& key, const std::string& chosen) {
    QSettings().setValue(key, zaqgui::toQString(infra::path(chosen).parent().str()));
}

zaqgui::NodeTree* Browser::tree() const { return state_->tree; }
QLabel* Browser::heading() const { return state_->heading; }
QPlainTextEdit* Browser::view() const { return state_->view; }
const std::string& Browser::transferLine() const { return state_->transfer_line; }

// Searches nested children too, as the buttons belong to the pane and not directly to the browser.
// Returns null when no label matches.
QPushButton* Browser::button(const QString& label) const {
    for (QPushButton* button : findChildren<QPushButton*>())
        if (button->text() == label) return button;
    return nullptr;
}

namespace {

class BrowserUI : public zaqgui::NodePanel {
public:
    using zaqgui::NodePanel::NodePanel;
};

}  // namespace

// The node reference and the words go unused; the address and the owner are enough for the panel,
// and the browser takes its root from panel->about().
infra::Result<std::shared_ptr<void>> makeBrowseFace(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                    const std::vector<std::string>&) {
    return zaqgui::guardedPanel([&] {
        auto panel = std::make_shared<BrowserUI>(at, &owner);
        panel->setWidget(new Browser(panel->about()));
        return panel;
    });
}

namespace {

// The comma expression calls provide for its effect and yields true, which gives the static
// something to hold. It runs with this file's static initialisation, after which the face can be
// found as "tools/browse".
[[maybe_unused]] const bool browseface_provided = (infra::provide("tools/browse", &makeBrowseFace), true);

}  // namespace

}  // namespace tools
