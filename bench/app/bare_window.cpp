// The baseline beside the console's window: a bare Qt Widgets window of the same size with a
// tool bar of a few actions and a text edit, shown until it is closed.

#include <QApplication>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QToolBar>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("bare window"));
    QToolBar* bar = window.addToolBar(QStringLiteral("tools"));
    for (const char* name : {"Connect", "Disconnect", "Panels", "Settings", "Help"})
        bar->addAction(QString::fromLatin1(name));
    auto* text = new QPlainTextEdit(&window);
    text->appendPlainText(QStringLiteral("> "));
    window.setCentralWidget(text);
    window.resize(980, 720);
    window.show();
    return QApplication::exec();
}
