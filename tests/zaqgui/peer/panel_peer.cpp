// A small GUI program for the window tests: a real tree, a main window and one panel kind
// (test/probe), driven by lines on standard input and answering one line each on
// standard output. It runs on whatever display the test gives it.
//
//   open <how>           -> "opened <address> <frame window id>"
//   shot <address> <file> -> "shot <width> <height>" or "error <message>"
//   main                 -> "main <window id> <button x> <button y>"
//   button <address>     -> "button <x> <y>" (the probe button's centre on the screen)
//   presses <address>    -> "presses <n>";  clicks -> "clicks <n>" (the main window's button)
//   close <address>      -> "closed"; quit -> ends

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "infra/plugins/kinds.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "zaqgui/front.hpp"
#include "zaqgui/panels/node_panel.hpp"
#include "zaqgui/panels/panel_create.hpp"

namespace {

// The panel's content: a label and a button that counts its clicks. Its background is a solid 250
// grey against the main window's 255, so the two can be told apart in a picture.
class PeerProbe : public QWidget {
public:
    PeerProbe() {
        setAutoFillBackground(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Window, QColor(250, 250, 250));
        setPalette(colours);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel("probe"));
        button = new QPushButton("Press");
        layout->addWidget(button);
        // The button is a child of the probe and is destroyed with it, so the captured this stays
        // valid for as long as clicks can arrive.
        QObject::connect(button, &QPushButton::clicked, [this] { ++presses; });
        setMinimumSize(300, 200);
    }
    QPushButton* button;
    int presses = 0;
};

infra::Result<std::shared_ptr<void>> peer_probe(const infra::NodeRef&, const infra::path& at, infra::Owner& owner,
                                                const std::vector<std::string>&) {
    auto panel = std::make_shared<zaqgui::NodePanelOf<PeerProbe>>(at, &owner);
    panel->setWidget(new PeerProbe);
    return panel;
}

// Gives null when no panel lives at the address or when its widget is not a PeerProbe.
PeerProbe* peer_probe_at(const std::string& address) {
    zaqgui::NodePanel* panel = zaqgui::findPanel(infra::path(address));
    return panel ? dynamic_cast<PeerProbe*>(panel->widget()) : nullptr;
}

// Any other word, dialog included, gives a tab.
zaqgui::How peer_how(const std::string& word) {
    if (word == "window") return zaqgui::How::window;
    if (word == "modal") return zaqgui::How::modal;
    if (word == "exclusive") return zaqgui::How::exclusive;
    return zaqgui::How::tab;
}

// std::endl flushes, so a driver that waits on a pipe gets its answer before the next command is
// read.
void peer_say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // Declared after the application and before the main window, so at the end of main the window
    // goes first, then the tree, then the application.
    auto root = std::make_unique<infra::Root>();
    infra::register_kind({"/panels", "test/probe", nullptr, &peer_probe});

    QWidget main;
    main.setWindowTitle("peer main");
    main.setAutoFillBackground(true);
    QPalette colours = main.palette();
    colours.setColor(QPalette::Window, QColor(255, 255, 255));
    main.setPalette(colours);
    main.resize(500, 400);
    auto* mainButton = new QPushButton("Main", &main);
    // A fixed place without a layout: the button's centre is at (79, 39) inside the main window,
    // and the main command reports that point in screen coordinates.
    mainButton->setGeometry(20, 20, 120, 40);
    int clicks = 0;
    QObject::connect(mainButton, &QPushButton::clicked, [&] { ++clicks; });
    main.show();
    const std::uint64_t token = zaqgui::setMainWindow(&main);
    zaqgui::setHostWindow(&main);

    // Holds input that does not yet end in a newline. If a read brings main, a newline and qu, the
    // first line is answered and qu waits for the rest.
    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[512];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // End of input or a read error ends the program, so it does not outlive a driver that
        // closed the pipe.
        if (got <= 0) {
            QApplication::quit();
            return;
        }
        pending.append(chunk, static_cast<std::size_t>(got));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::istringstream words(pending.substr(0, end));
            pending.erase(0, end + 1);
            // Words missing from the line stay empty. The split is at white space, so an address
            // or a file name cannot contain a space.
            std::string verb, a, b;
            words >> verb >> a >> b;
            if (verb == "open") {
                auto opened = zaqgui::createPanel("test/probe", "", "/", peer_how(a), {});
                if (!opened) {
                    peer_say("error " + opened.error());
                    continue;
                }
                PeerProbe* probe = peer_probe_at(opened->str());
                // No window manager places them: keep the frames apart from the main window.
                probe->window()->resize(360, 260);
                // The main window is 500 by 400, so x = 520 clears it when it sits at the origin.
                // A 260 high frame at y = 0 ends above y = 420, which keeps an exclusive frame off
                // the others as well.
                probe->window()->move(a == "exclusive" ? QPoint(520, 420) : QPoint(520, 0));
                peer_say("opened " + opened->str() + " " + std::to_string(probe->window()->winId()));
            } else if (verb == "shot") {
                auto bytes = infra::unchecked::read(infra::path(a) / "shot");
                if (!bytes) {
                    peer_say("error " + bytes.error());
                    continue;
                }
                // The stream is a temporary that closes at the end of the statement, so the file
                // is complete before the answer is sent.
                std::ofstream(b, std::ios::binary) << *bytes;
                PeerProbe* probe = peer_probe_at(a);
                peer_say("shot " + std::to_string(probe->width()) + " " + std::to_string(probe->height()));
            } else if (verb == "main") {
                const QPoint centre = mainButton->mapToGlobal(mainButton->rect().center());
                peer_say("main " + std::to_string(main.winId()) + " " + std::to_string(centre.x()) + " " +
                         std::to_string(centre.y()));
            } else if (verb == "button") {
                PeerProbe* probe = peer_probe_at(a);
                const QPoint centre = probe->button->mapToGlobal(probe->button->rect().center());
                peer_say("button " + std::to_string(centre.x()) + " " + std::to_string(centre.y()));
            } else if (verb == "presses") {
                PeerProbe* probe = peer_probe_at(a);
                // -1 says that there is no probe at the address, which 0 would hide.
                peer_say("presses " + std::to_string(probe ? probe->presses : -1));
            } else if (verb == "clicks") {
                peer_say("clicks " + std::to_string(clicks));
            } else if (verb == "close") {
                if (PeerProbe* probe = peer_probe_at(a)) delete probe->window();
                peer_say("closed");
            } else if (verb == "quit") {
                QApplication::quit();
            } else {
                peer_say("error unknown " + verb);
            }
        }
    });
    const int status = QApplication::exec();
    // Frames still open are deleted while the tree and the application exist. The main window is
    // on the stack and must not be deleted.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window != &main && window->property("zaqgui.panelFrame").toBool()) delete window;
    zaqgui::clearMainWindow(token);
    return status;
}
