#pragma once
// How the window shows a question put to the console session: a dialog over the console,
// or the console's own input line, where the next entered line is the answer.

#include <memory>

#include <QPointer>
#include <QWidget>

namespace infra {
class Question;
}

namespace console {

class ConsoleWidget;

// What is on screen for one question, so that it can be taken down once it finished.
struct QuestionView {
    QPointer<QWidget> dialog;
    bool inline_view = false;
};

// GUI thread. Shows nothing for a question that has finished already.
void show_question(ConsoleWidget* widget, const std::shared_ptr<infra::Question>& question,
                   const std::shared_ptr<QuestionView>& view);
// GUI thread. Deletes the dialog if it is still there, or ends the input line.
void remove_question_view(ConsoleWidget* widget, QuestionView& view);

}  // namespace console
