#pragma once
// The namespace browser: a tree of nodes beside a read-only view of the chosen one (what
// ls, cat and meta print), with buttons that copy nodes to and from this computer, remove
// an instrument's files, stop a transfer and open a script in the editor. It changes
// nothing itself: every action is one console line, run in the console's session.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace infra {
class NodeRef;
class Owner;
}  // namespace infra

namespace zaqgui {
class NodeTree;
}

namespace tools {

// A byte count for people: "812 byte(s)", "64.0 kB", "1.0 MB".
std::string sizeText(std::optional<std::uint64_t> bytes);

class Browser : public QWidget {
public:
    explicit Browser(const infra::path& root, QWidget* parent = nullptr);
    ~Browser() override;

    void showSelection();
    infra::path selected() const;
    void refresh();
    bool reveal(const infra::path& address);
    void refreshSoon(const std::optional<infra::path>& instrument);
    void watchTransfer(const std::optional<infra::path>& instrument);

    // The nearest of the address and its ancestors that is an instrument's storage.
    static std::optional<infra::path> filesRoot(const infra::path& address);
    static std::optional<infra::path> uploadDir(const infra::path& address);
    static bool transferRunning(const std::optional<infra::path>& instrument);
    static bool isEditableScript(const infra::path& address);

    bool submitLine(const std::string& line);
    // `instrument` is where the transfer reports; Abort acts only while it still runs there.
    bool startTransfer(const std::string& line, const std::optional<infra::path>& instrument = std::nullopt);
    bool saveToHost(const std::string& host);
    bool downloadToHost(const std::string& host);
    bool uploadFromHost(const std::string& host);
    bool removeNode(bool without_confirmation);
    bool stopTransfer();
    void edit();
    static std::optional<infra::path> busySession();
    static std::string progressArgument(const infra::path& files_root);
    static QString settingsText(const QString& key);
    static void rememberFolder(const QString& key, const std::string& chosen);

    zaqgui::NodeTree* tree() const;
    QLabel* heading() const;
    QPlainTextEdit* view() const;
    QPushButton* button(const QString& label) const;
    const std::string& transferLine() const;

private:
    // The constructor's steps.
    QPushButton* buildButtons(QWidget* pane, QVBoxLayout* right);
    void connectButtons(QPushButton* refresh_button);
    void startWireRead(const infra::path& p);
    void collectWireReads();
    struct State;
    std::unique_ptr<State> state_;
};

infra::Result<std::shared_ptr<void>> makeBrowseFace(const infra::NodeRef& dir, const infra::path& at,
                                                    infra::Owner& owner, const std::vector<std::string>& options);

}  // namespace tools
