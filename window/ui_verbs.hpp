#pragma once
// The verbs through which commands and scripts reach a person through windows: a message box,
// a question, a choice from a list, a panel of a registered kind, a picture of one node, the
// settings dialog and the block editor. Each checks its words before any window opens.

#include <string>
#include <vector>

#include "infra/tree/result.hpp"
#include "plugins/devices/cpp/schema/rich_doc.hpp"

namespace infra {
class ExecContext;
class path;

infra::Result<int> notify_ui(ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> ask_ui(ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> choose_ui(ExecContext& context, const std::vector<std::string>& words);
// A host file chosen in a file dialog; its node under /mnt/os is written to <into>.
infra::Result<int> file_ui(ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> panel_verb(ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> view_verb(ExecContext& context, const std::vector<std::string>& words);
}  // namespace infra

namespace window {

infra::Result<int> settings_verb(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> edit_ui_verb(infra::ExecContext& context, const std::vector<std::string>& words);

// Every visible value setting under /settings as one parameter document, tabs by first segment.
schema::RichDoc settingsDoc();
void collectSettings(const infra::path& directory, const std::string& tab, const std::string& prefix,
                     schema::RichDoc& doc);

// The choice dialog's size for the options: width from the first column (and the second's
// hint in two-column mode), height from their number.
struct ChoiceSize {
    int width = 0;
    int height = 0;
};
ChoiceSize choiceSize(int firstColumn, int secondColumn, bool twoColumns, int options);

}  // namespace window
