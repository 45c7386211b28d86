/*
 * Shows an open question to the person, either as a dialog or as text and a prompt in the console.
 * Dialogs answer or cancel the question themselves through their signals; the inline form only
 * prints and prompts, and leaves the answer to whoever reads the input line. The view records
 * which form was used, so that removal can take down the right one.
 */
#include "plugins/console/cpp/qt/question_view.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <QInputDialog>
#include <QStringList>

#include "infra/exec/question.hpp"
#include "plugins/console/cpp/qt/choose_dialog.hpp"
#include "plugins/console/cpp/qt/console_widget.hpp"
#include "plugins/console/cpp/qt/utf8.hpp"
#include "plugins/console/cpp/repl/menu.hpp"

namespace console {

namespace {

// The whole text as a decimal int; nothing for anything else, out-of-range numbers included.
std::optional<int> decimal(std::string_view text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse must reach the end of the text: "12" gives 12, while "12a" stops at the "a" and "
    // 12" fails at the blank.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

void show_text_dialog(ConsoleWidget* widget, const std::shared_ptr<infra::Question>& question, QuestionView& view) {
    auto* dialog = new QInputDialog(widget);
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->setLabelText(from_utf8(menu::bare(question->text)));
    dialog->setTextValue(from_utf8(question->initial));
    // The lambdas share ownership of the question, so it lives as long as the dialog that may
    // still answer it.
    QObject::connect(dialog, &QDialog::accepted, dialog,
                     [dialog, question] { (void)question->answer(utf8(dialog->textValue())); });
    QObject::connect(dialog, &QDialog::rejected, dialog, [question] { (void)question->cancel("cancelled"); });
    view.dialog = dialog;
    dialog->open();
}

void show_choose_dialog(ConsoleWidget* widget, const std::shared_ptr<infra::Question>& question, QuestionView& view) {
    QStringList items;
    for (const auto& choice : question->choices) items << from_utf8(menu::bare(choice));
    int row = -1;
    // Choices count from 1 and rows from 0: an initial "3" selects row 2. The smallest int is
    // excluded because subtracting 1 would overflow; text that is no number leaves -1.
    if (auto number = decimal(question->initial); number && *number != std::numeric_limits<int>::min())
        row = *number - 1;
    auto* dialog = new ChooseDialog(from_utf8(menu::bare(question->text)), items, row, widget, question->headings);
    // Back to counting from 1: row 2 is answered as "3".
    QObject::connect(dialog, &QDialog::accepted, dialog,
                     [dialog, question] { (void)question->answer(std::to_string(dialog->selectedIndex() + 1)); });
    QObject::connect(dialog, &QDialog::rejected, dialog, [question] { (void)question->cancel("cancelled"); });
    view.dialog = dialog;
    dialog->open();
}

void show_inline(ConsoleWidget* widget, const infra::Question& question, QuestionView& view) {
    std::string prompt = question.text;
    if (!question.choices.empty()) {
        std::size_t selected = 0;
        // Anything below 2, or no number at all, leaves the first choice selected; "3" gives index
        // 2.
        if (auto number = decimal(question.initial); number && *number >= 2)
            selected = static_cast<std::size_t>(*number - 1);
        for (const auto& line : menu::numbered_menu(question.text, question.choices, selected, question.headings))
            widget->appendOutput(from_utf8(line) + QLatin1Char('\n'));
        // The menu has already shown the question text, so the prompt keeps only the initial
        // value, if there is one.
        prompt.clear();
    }
    if (!question.initial.empty()) {
        // "Name" with the initial value "bob" becomes "Name [bob]: ".
        if (!prompt.empty() && prompt.back() != ' ') prompt += ' ';
        prompt += "[" + question.initial + "]: ";
    } else if (const auto end = prompt.find_last_not_of(' '); end != std::string::npos) {
        // The answer must not run into the question ("Host127.0.0.1").
        prompt.resize(end + 1);
        // "Host" becomes "Host: ", while "Continue?  " keeps its own mark and becomes "Continue?
        // ". An empty or blank prompt does not get here.
        if (const char last = prompt.back(); last != ':' && last != '?' && last != '>') prompt += ':';
        prompt += ' ';
    }
    widget->showPrompt(from_utf8(prompt));
    view.inline_view = true;
}

}  // namespace

void show_question(ConsoleWidget* widget, const std::shared_ptr<infra::Question>& question,
                   const std::shared_ptr<QuestionView>& view) {
    // A question may have been settled before its turn to be shown; then no view is made.
    if (!widget || !question || !view || !question->is_open()) return;
    if (question->display == "dialog") {
        if (question->choices.empty())
            show_text_dialog(widget, question, *view);
        else
            show_choose_dialog(widget, question, *view);
        return;
    }
    show_inline(widget, *question, *view);
}

void remove_question_view(ConsoleWidget* widget, QuestionView& view) {
    // The pointer is null when no dialog was shown or it is already gone, for instance together
    // with its parent widget.
    if (QWidget* dialog = view.dialog.data()) delete dialog;
    view.dialog = nullptr;
    if (view.inline_view && widget) widget->endInputLine();
}

}  // namespace console
