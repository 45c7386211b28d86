/*
 * Draws the firmware upgrade of one device and turns the person's clicks into node writes and
 * command lines on that device. What is shown comes from the nodes: refresh() rereads info,
 * firmware and progress and sets the labels, boxes and buttons from them. It runs at construction,
 * on each change a watcher reports, and after an inspection or a change of the override.
 * chooseFile() passes its pick to takeFile(), which writes the file node and has it inspected;
 * upgrade() starts the transfer. While progress says "running", the face keeps an Exclusive on its
 * window.
 */
#include "ui/firmware_face.hpp"

#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "infra/exec/command_line.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/qt/watcher.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tasks/progress.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/values.hpp"
#include "infra/tree/watch.hpp"
#include "zaqgui/callbacks.hpp"
#include "zaqgui/gui_utils.hpp"
#include "zaqgui/host_files.hpp"
#include "zaqgui/panels/exclusive.hpp"
#include "zaqgui/panels/faces.hpp"
#include "zaqgui/panels/frames.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/status_colours.hpp"

// Unchecked reads (infra::unchecked::*_or): the flasher's own state and progress, shown to the person at the window;
// acting is a console line.

namespace ui {

namespace {

// Where the dialog starts for a file already named by its node: the host path that node
// stands for, when it is one of the host mounts.
QString face_host_start(const std::string& address) {
    constexpr std::string_view os = "/mnt/os/";
    constexpr std::string_view volumes = "/mnt/host-volumes/";
    // The cut starts at the prefix's last slash, so the result stays absolute: /mnt/os/home/a.tfw
    // becomes /home/a.tfw.
    if (address.starts_with(os)) return zaqgui::toQString(std::string_view(address).substr(os.size() - 1));
    // Empty means no host path is known. refresh() then shows the node's address instead, and
    // chooseFile() gives the dialog no starting place.
    if (!address.starts_with(volumes)) return {};
    const std::string_view rest = std::string_view(address).substr(volumes.size());
    const std::size_t slash = rest.find('/');
    const std::string_view id = rest.substr(0, slash);
    std::string root;
    // The volume's directory name is its host root written as pairs of lowercase hex digits:
    // 433a2f gives 0x43, 0x3a, 0x2f, which is "C:/". The loop condition drops an odd digit at the
    // end rather than reading past it.
    for (std::size_t at = 0; at + 1 < id.size(); at += 2) {
        const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        root += static_cast<char>(digit(id[at]) * 16 + digit(id[at + 1]));
    }
    if (slash == std::string_view::npos) return zaqgui::toQString(root);
    // The slash after the id is skipped, so the separator has to come from the decoded root:
    // 433a2f/fw/a.tfw gives C:/fw/a.tfw.
    return zaqgui::toQString(root) + zaqgui::toQString(rest.substr(slash + 1));
}

class FirmwareUI : public zaqgui::NodePanel {
public:
    using zaqgui::NodePanel::NodePanel;
};

}  // namespace

// The widget pointers do not own anything: the widgets are Qt children below the face and go with
// it. They are null only until the build methods have run. The exclusive hold is the one thing
// here that has to be released.
struct FirmwareFace::State {
    infra::path about;
    QLabel* deviceLabel = nullptr;
    QLabel* firmwareLabel = nullptr;
    QLabel* serialLabel = nullptr;
    QLineEdit* fileEdit = nullptr;
    QPushButton* browseButton = nullptr;
    QLabel* stateLabel = nullptr;
    QLabel* warningLabel = nullptr;
    QCheckBox* forceBox = nullptr;
    QProgressBar* transferBar = nullptr;
    QLabel* stepLabel = nullptr;
    QPushButton* upgradeButton = nullptr;
    QPushButton* closeButton = nullptr;
    // Held while a write runs; its end lifts the veils.
    std::unique_ptr<zaqgui::Exclusive> exclusive;
};

// The order matters: the build methods fill the pointers in State, connectWidgets() uses them, and
// refresh() dereferences nearly all of them, so it comes last. Slots are published only when there
// is an owner to hold them and a panel address other than the root.
FirmwareFace::FirmwareFace(infra::path about, const infra::path& panel, infra::Owner* owner)
    : state_(std::make_unique<State>()) {
    state_->about = std::move(about);
    auto* layout = new QVBoxLayout(this);
    buildInstrument(layout);
    buildFileRow(layout);
    buildStatus(layout);
    buildButtons(layout);
    connectWidgets();
    if (owner && !panel.is_root()) publishSlots(panel, *owner);
    refresh();
}

// What the instrument says it is: device, firmware, serial.
void FirmwareFace::buildInstrument(QVBoxLayout* layout) {
    State& s = *state_;
    auto* instrument = new QGroupBox(QWidget::tr("This instrument"), this);
    auto* form = new QFormLayout(instrument);
    // Plain text keeps markup in a string the device reports from being rendered; it shows as
    // typed. Selectable, so a serial number can be copied.
    auto valueLabel = [&] {
        auto* label = new QLabel(instrument);
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return label;
    };
    s.deviceLabel = valueLabel();
    s.firmwareLabel = valueLabel();
    s.serialLabel = valueLabel();
    form->addRow(QWidget::tr("Device"), s.deviceLabel);
    form->addRow(QWidget::tr("Firmware"), s.firmwareLabel);
    form->addRow(QWidget::tr("Serial"), s.serialLabel);
    layout->addWidget(instrument);
}

void FirmwareFace::buildFileRow(QVBoxLayout* layout) {
    State& s = *state_;
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(new QLabel(QWidget::tr("File:"), this));
    s.fileEdit = new QLineEdit(this);
    // The field only displays the file node. A new file comes in through the Browse button and
    // takeFile(), never by typing.
    s.fileEdit->setReadOnly(true);
    s.fileEdit->setPlaceholderText(QWidget::tr("Choose a .tfw firmware file…"));
    fileRow->addWidget(s.fileEdit, 1);
    s.browseButton = new QPushButton(QWidget::tr("Browse…"), this);
    fileRow->addWidget(s.browseButton);
    layout->addLayout(fileRow);
}

// The verdict on the file, the mismatch with its override, and the transfer.
void FirmwareFace::buildStatus(QVBoxLayout* layout) {
    State& s = *state_;
    s.stateLabel = new QLabel(this);
    s.stateLabel->setTextFormat(Qt::PlainText);
    s.stateLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    s.stateLabel->setWordWrap(true);
    layout->addWidget(s.stateLabel);

    s.warningLabel = new QLabel(this);
    s.warningLabel->setTextFormat(Qt::PlainText);
    s.warningLabel->setWordWrap(true);
    zaqgui::setMark(s.warningLabel, zaqgui::Mark::fault);
    // Hidden, like the override below, until refresh() finds a mismatch to show.
    s.warningLabel->hide();
    layout->addWidget(s.warningLabel);

    s.forceBox = new QCheckBox(QWidget::tr("Write it anyway — the image is for another instrument"), this);
    s.forceBox->hide();
    layout->addWidget(s.forceBox);

    s.transferBar = new QProgressBar(this);
    s.transferBar->setRange(0, 100);
    s.transferBar->setValue(0);
    layout->addWidget(s.transferBar);

    s.stepLabel = new QLabel(this);
    s.stepLabel->setTextFormat(Qt::PlainText);
    s.stepLabel->setWordWrap(true);
    layout->addWidget(s.stepLabel);
}

void FirmwareFace::buildButtons(QVBoxLayout* layout) {
    State& s = *state_;
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    s.upgradeButton = new QPushButton(QWidget::tr("Upgrade"), this);
    // Stays disabled until refresh() has seen a valid image that fits or is forced.
    s.upgradeButton->setEnabled(false);
    buttons->addWidget(s.upgradeButton);
    s.closeButton = new QPushButton(QWidget::tr("Close"), this);
    buttons->addWidget(s.closeButton);
    layout->addLayout(buttons);
}

void FirmwareFace::connectWidgets() {
    State& s = *state_;
    connect(s.browseButton, &QPushButton::clicked, this, [this] { chooseFile(); });
    // Only a person's click should arrive here; refresh() blocks the box's signals while it sets
    // the box from the node.
    connect(s.forceBox, &QCheckBox::toggled, this, [this](bool checked) { force(checked); });
    connect(s.upgradeButton, &QPushButton::clicked, this, [this] { upgrade(); });
    connect(s.closeButton, &QPushButton::clicked, this, [this] { zaqgui::closePanelFrame(this); });

    // Drawn, not bound: the face follows the writes below both directories itself.
    for (const char* watched : {"firmware", "progress"}) {
        // Parented to the face, so the watchers end with it. upgrade() does not redraw anything
        // itself, so the progress of a transfer reaches the window through these.
        auto* watcher = new infra::qt::Watcher(s.about / watched, this, infra::WatchFilter{});
        connect(watcher, &infra::qt::Watcher::changed, this, [this] { refresh(); });
    }
}

// The face draws the file, the verdict and the transfer itself; their slots stand in the
// panel, linked to the nodes they are drawn from, so a script sees what the face shows.
void FirmwareFace::publishSlots(const infra::path& panel, infra::Owner& owner) {
    State& s = *state_;
    // Each row is a slot name, its stage kind and the node below the device that it mirrors. The
    // first gives <panel>/field-file/src/0, a link to <device>/firmware/file. Results are dropped
    // on purpose: the face draws from the device's nodes, not from these slots, and works without
    // them.
    for (auto [slot, kind, target] :
         {std::tuple{"field-file", "text", "firmware/file"}, std::tuple{"state-image", "state", "firmware/said"},
          std::tuple{"progress-transfer", "progress", "progress"}}) {
        (void)infra::StageControl::create(&owner, panel / slot, kind);
        // Unchecked: the face wires its own slots to the device it is about.
        (void)infra::unchecked::symlink(s.about / target, panel / slot / "src" / "0", &owner);
    }
}

// The hold is released first, while the widget is still whole, instead of during the teardown of
// its members.
FirmwareFace::~FirmwareFace() { state_->exclusive.reset(); }

// Safe to call at any time and as often as wanted: it takes everything from the nodes and keeps
// nothing between calls but the exclusive hold. It also overwrites stateLabel, so an error meant
// to stay visible must be set after it.
void FirmwareFace::refresh() {
    State& s = *state_;
    // Unchecked: the device's own description, shown to the person at the window.
    const std::string info = infra::unchecked::read_or_empty(s.about / "info");
    s.deviceLabel->setText(zaqgui::toQString(infra::line_field(info, "name")));
    s.firmwareLabel->setText(zaqgui::toQString(infra::line_field(info, "firmware")));
    s.serialLabel->setText(zaqgui::toQString(infra::line_field(info, "serial")));

    const infra::path firmware = s.about / "firmware";
    // An empty file means that nothing has been chosen. The image can be valid and still have a
    // mismatch, which is a sound file for another instrument; the verdict below keeps these cases
    // apart.
    const std::string file = infra::unchecked::text_or(firmware / "file", "");
    const bool valid = infra::unchecked::flag_or(firmware / "valid", false);
    const std::string mismatch = infra::unchecked::text_or(firmware / "mismatch", "");
    // The file as the person picked it; a node of no host mount as its address.
    const QString host = face_host_start(file);
    s.fileEdit->setText(host.isEmpty() ? zaqgui::toQString(file) : host);
    s.fileEdit->setToolTip(zaqgui::toQString(file));
    const QString said = zaqgui::toQString(infra::unchecked::text_or(firmware / "said", ""));
    // The verdict stands in the face as the console prints it.
    if (valid && mismatch.empty())
        s.stateLabel->setText(QWidget::tr("%1 — fits this instrument").arg(said));
    else if (valid)
        s.stateLabel->setText(QWidget::tr("%1 — does not fit this instrument").arg(said));
    else if (!file.empty())
        s.stateLabel->setText(QStringLiteral("⚠ %1").arg(said));
    else
        s.stateLabel->setText(QWidget::tr("Nothing chosen yet."));

    s.warningLabel->setVisible(!mismatch.empty());
    s.warningLabel->setText(QStringLiteral("⚠ %1").arg(zaqgui::toQString(mismatch)));
    s.forceBox->setVisible(!mismatch.empty());
    {
        // Without the blocker, setting the box would emit toggled, and force() would write the
        // value just read back to the node and refresh again from inside this refresh.
        const QSignalBlocker quiet(s.forceBox);
        s.forceBox->setChecked(infra::unchecked::flag_or(firmware / "force", false));
    }

    const infra::path progress = s.about / "progress";
    const bool running = infra::unchecked::text_or(progress / "state", "") == "running";
    const double percent = infra::unchecked::number_or(progress / "percent", 0);
    // The fraction is cut off, so 42.9 shows as 42 and 100 appears only once it is reached. The
    // clamp keeps the cast within int, and a value that is not finite shows as 0. QProgressBar
    // ignores a value outside its 0 to 100 and keeps the one it had.
    s.transferBar->setValue(std::isfinite(percent) ? static_cast<int>(std::clamp(std::trunc(percent), -1e9, 1e9)) : 0);
    // The step in the transfer's own units ("Writing 20.0 kB of 39.1 kB").
    // A write refused or failed says why here as well as at the console that ran it.
    const std::string state = infra::unchecked::text_or(progress / "state", "");
    // The reason for a refusal or failure goes first, then the formatted step, then the bare
    // "what" text. A failed state without an error text falls through to the other two.
    const std::string error = infra::unchecked::text_or(progress / "error", "");
    if ((state == "refused" || state == "failed") && !error.empty())
        s.stepLabel->setText(QStringLiteral("⚠ %1").arg(zaqgui::toQString(error)));
    else if (auto step = infra::read_progress(progress))
        s.stepLabel->setText(zaqgui::toQString(step->text));
    else
        s.stepLabel->setText(zaqgui::toQString(infra::unchecked::text_or(progress / "what", "")));

    // Has to come after the force box was set from its node above, since it reads the box. A valid
    // image with a mismatch enables the button only while the box is checked; an invalid one never
    // does, checked or not.
    s.upgradeButton->setEnabled(!running && valid && (mismatch.empty() || s.forceBox->isChecked()));
    s.browseButton->setEnabled(!running);
    s.forceBox->setEnabled(!running);
    s.closeButton->setEnabled(!running);

    // Refreshes keep coming during a transfer, so the hold is taken only at the first that sees
    // "running" and dropped at the first that does not. It follows the node, so a transfer started
    // from the console locks the window too.
    if (running && !s.exclusive)
        s.exclusive = std::make_unique<zaqgui::Exclusive>(window());
    else if (!running && s.exclusive)
        s.exclusive.reset();
}

void fitFileColumns(QFileDialog& dialog) {
    auto* details = dialog.findChild<QTreeView*>();
    if (!details) return;  // a dialog of the desktop's own lays itself out
    QHeaderView* header = details->header();
    header->setStretchLastSection(false);
    // The first column, the name, takes whatever width is left; the rest are as wide as their
    // contents. The last section must not stretch, or it would compete with the name for that
    // space.
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < header->count(); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    // Room for the name beside whole sizes, kinds and dates.
    constexpr int wide_enough = 860;
    // Only ever widens: a dialog 640 wide becomes 860, one already 1000 wide stays so. The height
    // is kept.
    dialog.resize(std::max(dialog.width(), wide_enough), dialog.height());
}

void FirmwareFace::chooseFile() {
    const QString start = face_host_start(infra::unchecked::text_or(state_->about / "firmware" / "file", ""));
    QFileDialog dialog(this, QWidget::tr("Select firmware"), start,
                       QWidget::tr("TORVELIN firmware (*.tfw);;All files (*)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    fitFileColumns(dialog);
    // Cancelling leaves the file node, and with it the previous choice and verdict, untouched.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    takeFile(dialog.selectedFiles().front());
}

// Turns the host path into a node address, stores it, then runs the inspection on it. A path
// without an address or a refused write shows its error and returns, so the inspection never runs
// on the file chosen before.
void FirmwareFace::takeFile(const QString& hostFile) {
    State& s = *state_;
    auto address = zaqgui::hostFileAddress(hostFile);
    if (!address) {
        s.stateLabel->setText(zaqgui::toQString(address.error()));
        return;
    }
    // Through the console's session: the person's privilege decides, not the face's.
    if (auto written = zaqgui::writeNodeWaiting(s.about / "firmware" / "file", address->str()); !written) {
        s.stateLabel->setText(zaqgui::toQString(written.error()));
        return;
    }
    // The address is quoted so that it stays one word of the command line. refresh() comes before
    // report(), because it rewrites the label in which report() puts the error.
    auto inspected = zaqgui::runLineWaiting(infra::quote_word((s.about / "bin" / "fw-inspect").str()));
    refresh();
    report(inspected);
}

// The refresh after the write puts the box back to what the node holds, so a refused write does
// not leave it showing an override that is not in force. The error is reported last, for refresh()
// would erase it.
void FirmwareFace::force(bool checked) {
    auto written = zaqgui::writeNodeWaiting(state_->about / "firmware" / "force", checked ? "1" : "0");
    refresh();
    report(written);
}

void FirmwareFace::upgrade() {
    // Only an error of the command line is shown from here. The state, the percentage and the
    // locked buttons follow from the progress node.
    report(zaqgui::runLineWaiting(infra::quote_word((state_->about / "bin" / "upgrade").str()) + " cli"));
}

// Success leaves the label as it is, so the verdict drawn by refresh() stands. An error stays only
// until the next refresh draws over it.
void FirmwareFace::report(const infra::Result<void>& outcome) {
    if (!outcome) state_->stateLabel->setText(zaqgui::toQString(outcome.error()));
}

// These hand out the face's own widgets. The face keeps ownership, so a caller must neither delete
// one nor keep it beyond the face's life.
QLabel* FirmwareFace::deviceLabel() const { return state_->deviceLabel; }
QLabel* FirmwareFace::firmwareLabel() const { return state_->firmwareLabel; }
QLabel* FirmwareFace::serialLabel() const { return state_->serialLabel; }
QLineEdit* FirmwareFace::fileEdit() const { return state_->fileEdit; }
QPushButton* FirmwareFace::browseButton() const { return state_->browseButton; }
QLabel* FirmwareFace::stateLabel() const { return state_->stateLabel; }
QLabel* FirmwareFace::warningLabel() const { return state_->warningLabel; }
QCheckBox* FirmwareFace::forceBox() const { return state_->forceBox; }
QProgressBar* FirmwareFace::transferBar() const { return state_->transferBar; }
QLabel* FirmwareFace::stepLabel() const { return state_->stepLabel; }
QPushButton* FirmwareFace::upgradeButton() const { return state_->upgradeButton; }
QPushButton* FirmwareFace::closeButton() const { return state_->closeButton; }
// True from the refresh that first saw a running transfer until the one that saw it ended, so it
// can trail the progress node by one refresh.
bool FirmwareFace::holdsExclusive() const { return state_->exclusive != nullptr; }

infra::Result<std::shared_ptr<void>> makeFirmwareFace(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                      const std::vector<std::string>&) {
    return zaqgui::guardedPanel([&] {
        // The panel is made first because the face takes its device, its address and its owner
        // from it.
        auto panel = std::make_shared<FirmwareUI>(at, &owner);
        panel->setWidget(new FirmwareFace(panel->about(), panel->address(), panel->owner()));
        return panel;
    });
}

namespace {

// Registers the factory during static initialisation; the constant exists only to run that call.
[[maybe_unused]] const bool firmware_provided = (infra::provide("ui/firmware", &makeFirmwareFace), true);

}  // namespace

}  // namespace ui
