#pragma once
// The face in which a person writes a firmware container into an instrument: what the
// instrument holds, what the chosen file says, and the write between them. It only watches
// the device's firmware/ and progress/ nodes; the inspection and the write are the device's
// verbs, handed to the console so they run in its session.

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

class QCheckBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace infra {
class NodeRef;
class Owner;
}  // namespace infra

namespace zaqgui {
class Exclusive;
}

namespace ui {

// Qt's own file dialog with its size, kind and date columns as wide as what they hold,
// and itself wide enough for them beside the name.
void fitFileColumns(QFileDialog& dialog);

class FirmwareFace : public QWidget {
    Q_OBJECT

public:
    // `about` may be "/": the face shows nothing chosen and offers no write.
    FirmwareFace(infra::path about, const infra::path& panel, infra::Owner* owner);
    // Lifts the exclusive mode a running write holds.
    ~FirmwareFace() override;

    // Browse…: a host file mapped into the tree, named in firmware/file, then inspected.
    void chooseFile();
    // Every widget again from the nodes.
    void refresh();
    // The file the person picked, as chooseFile takes it (for a dialog that is not Qt's).
    void takeFile(const QString& hostFile);

    QLabel* deviceLabel() const;
    QLabel* firmwareLabel() const;
    QLabel* serialLabel() const;
    QLineEdit* fileEdit() const;
    QPushButton* browseButton() const;
    QLabel* stateLabel() const;
    QLabel* warningLabel() const;
    QCheckBox* forceBox() const;
    QProgressBar* transferBar() const;
    QLabel* stepLabel() const;
    QPushButton* upgradeButton() const;
    QPushButton* closeButton() const;
    bool holdsExclusive() const;

private:
    // The constructor's steps, in the order the widgets are made.
    void buildInstrument(QVBoxLayout* layout);
    void buildFileRow(QVBoxLayout* layout);
    void buildStatus(QVBoxLayout* layout);
    void buildButtons(QVBoxLayout* layout);
    void connectWidgets();
    // Publishes the panel's slots for the widgets the face draws, linked to the device's nodes.
    void publishSlots(const infra::path& panel, infra::Owner& owner);

    void force(bool checked);
    void upgrade();
    // The outcome of a write or a line; a refusal shows where the state is shown.
    void report(const infra::Result<void>& outcome);

    struct State;
    std::unique_ptr<State> state_;
};

infra::Result<std::shared_ptr<void>> makeFirmwareFace(const infra::NodeRef& dir, const infra::path& at,
                                                      infra::Owner& owner, const std::vector<std::string>& options);

}  // namespace ui
