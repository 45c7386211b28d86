#pragma once
// The script editor: one node's text with Save (write it back), Revert (read it again) and
// Run (hand the console `run <node>`). It watches nothing: a change made elsewhere shows at
// the next Revert.

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace infra {
class NodeRef;
class Owner;
}  // namespace infra

namespace tools {

class Editor : public QWidget {
public:
    explicit Editor(const infra::path& address, QWidget* parent = nullptr);
    ~Editor() override;

    bool save();
    void revert();
    void run();
    void updateState();
    void setText(const std::string& text);

    std::string text() const;
    bool isChanged() const;
    const infra::path& address() const;

    QLabel* addressLabel() const;
    QLabel* hintLabel() const;
    QPlainTextEdit* textArea() const;
    QPushButton* saveButton() const;
    QPushButton* revertButton() const;
    QPushButton* runButton() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

infra::Result<std::shared_ptr<void>> makeEditFace(const infra::NodeRef& dir, const infra::path& at, infra::Owner& owner,
                                                  const std::vector<std::string>& options);

}  // namespace tools
