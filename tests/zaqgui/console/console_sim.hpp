#pragma once
// The real console driving a shipped simulator, for widget tests that act as a person does:
// the console's widget and REPL install the node writer and the dispatcher, and the first
// steps every such test takes (start the model, su root, connect, probe) are one call.
// The console holds the process's output while it lives, so what went wrong is best said
// after it is gone: `finish` deletes it and gives back its transcript.

#include <QApplication>
#include <QInputDialog>
#include <QTest>
#include <QTextDocument>

#include <string>

#include "comm/registry.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tasks/init_scripts.hpp"
#include "infra/tree/ops.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "plugins/console/cpp/qt/console_widget.hpp"
#include "plugins/console/cpp/qt/repl_qt.hpp"
#include "shipped/shipped.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/comm/comm_fixture.hpp"
#include "tests/comm/peers.hpp"
#include "zaqgui/front.hpp"

namespace console_sim {

class ConsoleSimulator : public comm::testing::CommTest {
protected:
    // `prefix` names the simulator instance, with the port after it.
    explicit ConsoleSimulator(std::string prefix) : prefix_(std::move(prefix)) {
        context.script = &engine;
        engine.attach(&context);
    }
    ~ConsoleSimulator() override {
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
        comm::detail::close_all_links();
        engine.attach(nullptr);
    }
    void SetUp() override {
        ASSERT_GT(shipped::file_count(), 0U);
        // The start-up hooks the program runs, and the shipped scripts' registrations.
        infra::run_startups(infra::Startup::boot);
        auto registered = infra::run_script_registrations();
        ASSERT_TRUE(registered) << registered.error();
        port = comm::testing::free_port();
        name = prefix_ + std::to_string(port);
        zaqgui::PromptOffer (*volatile maker)(const zaqgui::PromptWanted&) = &console::make_console_prompt;
        ASSERT_NE(maker, nullptr);
        offer = zaqgui::wantPrompt({"tavrin-console", "1.1.7", ""});
        ASSERT_TRUE(offer.console);
        widget = static_cast<console::ConsoleWidget*>(offer.console);
    }
    void TearDown() override { delete widget; }

    void type(const QString& line) {
        QTest::keyClicks(widget, line);
        QTest::keyClick(widget, Qt::Key_Return);
    }
    QString text() const { return widget->transcript()->toPlainText(); }
    bool said(const QString& words) const { return text().contains(words); }
    bool ready() const { return widget->inputActive() && widget->prompt() == "> "; }

    // One step a timer tick of the road to a bound device: `sim start <model>` on the
    // fixture's port and name, su root with the default PIN, connect net, probe. True once
    // the probe has bound a device (then `device` names it).
    bool bringUp(const char* model) {
        const QString ported = QString::number(port);
        switch (road_) {
        case 0:
            if (!ready()) return false;
            type(QString("sim start %1 --name=%2 %3").arg(model, QString::fromStdString(name), ported));
            ++road_;
            return false;
        case 1:
            if (!ready() || !said("on port " + ported)) return false;
            type("su root");
            ++road_;
            return false;
        case 2: {
            auto* pin = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (!pin) return false;
            pin->setTextValue("0000");
            pin->accept();
            ++road_;
            return false;
        }
        case 3:
            if (!ready() || !said("privilege: root")) return false;
            type("connect net 127.0.0.1 " + ported);
            ++road_;
            return false;
        case 4: {
            // An in-process connect does not probe (the program's watcher does): probe here.
            if (!ready() || !said("connected to TCP")) return false;
            const QString out = text();
            const qsizetype at = out.lastIndexOf("/conn/live/");
            type("/protocols/bin/probe " + out.mid(at, out.indexOf('\n', at) - at));
            ++road_;
            return false;
        }
        default:
            for (const std::string& id : infra::unchecked::list_names("/dev/live"))
                device = infra::path("/dev/live") / id;
            return ready() && !device.is_root() && infra::exists(device);
        }
    }

    // Ends the console and gives back what it showed.
    std::string finish() {
        const std::string transcript = widget ? text().toStdString() : std::string();
        delete widget;
        widget = nullptr;
        return transcript;
    }

    console::lua::Engine engine;
    zaqgui::PromptOffer offer;
    console::ConsoleWidget* widget = nullptr;
    int port = 0;
    std::string name;
    infra::path device{"/"};

private:
    std::string prefix_;
    int road_ = 0;
};

}  // namespace console_sim
