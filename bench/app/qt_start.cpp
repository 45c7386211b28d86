// The baselines beside the console's start to exit: a program that starts Qt's core
// application, reads its one line and exits; built once against Qt Core alone and once
// also linked to Qt Widgets (nothing of it used), which shows what mapping the window's
// libraries costs a process that never opens one.

#include <QCoreApplication>

#include <cstdio>
#include <string>

#ifdef TAVRIN_LINK_WIDGETS
#include <QWidget>
// One symbol named keeps the library loaded.
[[maybe_unused]] const auto widgets_anchor = &QWidget::staticMetaObject;
#endif

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr)
        if (std::string(line) == "exit\n") break;
    return 0;
}
