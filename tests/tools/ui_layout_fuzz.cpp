// Any bytes as a layout face's ctrl/ui — a Designer document, an address, neither — give a
// page or a message in the face, never a crash; text that names no node and is no document
// says there is no layout. The face is then sized and shown offscreen, as the window shows
// it, and whatever its widgets ask for, it stays within the screen.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include "infra/tree/create.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tests/fuzz/fuzz_input.hpp"
#include "tools/ui_face.hpp"
#include "zaqgui/panels/node_panel.hpp"

namespace {

QApplication& ui_layout_app() {
    static int argc = 1;
    static char name[] = "ui_layout_fuzz";
    static char* argv[] = {name, nullptr};
    static const bool offscreen = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The loader reports every broken document; the face shows that itself.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        return true;
    }();
    (void)offscreen;
    // Ended with the process's statics, so the font database it opened is let go.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Showing a window registers Qt's input devices in a list of its own statics, made then:
// the application goes before that list does, or its devices unregister from a list gone.
void ui_layout_end_app_before_its_devices() {
    static const bool registered = [] {
        std::atexit([] { delete &ui_layout_app(); });
        return true;
    }();
    (void)registered;
}

QString ui_layout_said(const QWidget* face) {
    for (const QLabel* label : face->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) return label->text();
    return {};
}

}  // namespace

// Each input loads a layout: a few hundred keep the replay short.
extern "C" int fuzz_replay_mutations() { return 300; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)ui_layout_app();
    static auto* root = new infra::Root;  // kept to the end of the process
    (void)root;
    std::string text(fuzz::input(data, size < 65536 ? size : 65536));
    const infra::path at("/mnt/mem/face");
    {
        infra::Owner owner("ui layout fuzz");
        fuzz::require(infra::unchecked::mkdirp(at / "ctrl", nullptr, true).has_value());
        fuzz::require(infra::put(at / "ctrl" / "ui", text, nullptr).has_value());
        auto made = tools::makeUiFace(infra::NodeRef{}, at, owner, {});
        fuzz::require(made.has_value());
        auto* panel = static_cast<zaqgui::NodePanel*>(made->get());
        fuzz::require(panel->widget() != nullptr);
        const QString said = ui_layout_said(panel->widget());
        std::string stripped = text;
        while (!stripped.empty() && (stripped.back() == '\n' || stripped.back() == '\r')) stripped.pop_back();
        const bool document = !stripped.empty() && stripped.front() == '<';
        if (!document && (stripped.empty() || stripped.front() != '/')) fuzz::require(said.startsWith("No layout."));
        QWidget* face = panel->widget();
        face->resize(640, 480);
        face->show();
        QCoreApplication::processEvents();
        ui_layout_end_app_before_its_devices();
        const QSize screen = QGuiApplication::primaryScreen()->virtualSize();
        fuzz::require(face->width() <= screen.width() && face->height() <= screen.height());
        face->hide();
        made->reset();
    }
    // A closed panel's widgets go at the next turn of the event loop: this is that turn.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
