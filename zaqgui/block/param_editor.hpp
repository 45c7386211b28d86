#pragma once
// The "Edit parameters" dialog: a parameter form in a guarded dialog that gives back the
// fields the user changed, and parameter files ("# title" then "name: value" lines) that
// Save writes and Load reads. The dialog never writes a node. GUI thread only.

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/tree/result.hpp"
#include "plugins/devices/cpp/schema/rich_doc.hpp"

namespace zaqgui {

class ParamsForm;

// A dialog that asks its guard before it lets itself be rejected; accepting does not ask.
class GuardedDialog : public QDialog {
public:
    using QDialog::QDialog;
    void setCloseGuard(std::function<bool()> guard) { guard_ = std::move(guard); }
    void reject() override;

private:
    std::function<bool()> guard_;
};

// Where file dialogs come from, so tests can answer them: a file name, or empty for none.
enum class FileAsk { save, open };
struct FileQuestion {
    FileAsk ask = FileAsk::open;
    QString caption;
    QString suggested;
    QString filter;
};
using FileChooser = std::function<QString(QWidget* parent, const FileQuestion& question)>;
// Installs the chooser (empty: the standard dialogs); answers the one it replaced.
FileChooser setFileChooser(FileChooser chooser);
QString chooseFile(QWidget* parent, const FileQuestion& question);

using ParamPairs = std::vector<std::pair<std::string, std::string>>;

// The file text: "# title", then "name: value" per pair. A value the reader would not give
// back whole gets one pair of double quotes; a value no quoting saves (a comma outside
// brackets, a line break, an unclosed "[") fails naming its fields, and nothing is made.
infra::Result<std::string> paramsFileText(std::string_view title, const ParamPairs& values);

// The document's caption, else its struct name.
std::string paramsTitle(const schema::RichDoc& doc);

// The dialog's run: nothing when cancelled or gone, else the changed fields as pairs.
std::optional<ParamPairs> runParamsDialog(QWidget* parent, const schema::RichDoc& doc);
// The same as "name: value" items joined by ", ".
std::optional<std::string> editParamsDialog(QWidget* parent, const schema::RichDoc& doc);

// The reactions of "Save…" and "Load…".
void saveParamsFile(QWidget* dialog, ParamsForm* form, const std::string& title);
void loadParamsFile(QWidget* dialog, ParamsForm* form);

}  // namespace zaqgui
