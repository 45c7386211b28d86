// The namespace browser on a shipped simulator's storage card, with the real console taking
// its lines: a file goes up, comes back byte for byte, is deleted, and a large upload is
// stopped half way by Abort.
// The ring names a member `slots`, which Qt's keywords would swallow: it comes first.
#include "infra/stream/stream.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QInputDialog>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "comm/registry.hpp"
#include "infra/host/os_dir.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tasks/init_scripts.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "plugins/console/cpp/qt/console_widget.hpp"
#include "plugins/console/cpp/qt/repl_qt.hpp"
#include "shipped/shipped.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/comm/comm_fixture.hpp"
#include "tests/comm/peers.hpp"
#include "tests/zaqgui/xvfb.hpp"
#include "tools/browser.hpp"
#include "zaqgui/front.hpp"

namespace {

std::string sim_bytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

std::string sim_host_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string sim_sha256(const std::string& file) {
    const auto run = tavrin_test::run_tool({"sha256sum", file}, ":0");
    return run.status == 0 ? run.output.substr(0, 64) : "sha256sum failed on " + file;
}

class BrowserSimulator : public comm::testing::CommTest {
protected:
    BrowserSimulator() {
        context.script = &engine;
        engine.attach(&context);
    }
    ~BrowserSimulator() override {
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
        comm::detail::close_all_links();
        engine.attach(nullptr);
    }
    void SetUp() override {
        ASSERT_GT(shipped::file_count(), 0U);
        // The host's files, as the program mounts them.
        ASSERT_TRUE(
            infra::insert("/mnt/os", std::make_shared<infra::OsDir>("/", infra::HostMode::read_write), nullptr));
        infra::run_startups(infra::Startup::boot);
        auto registered = infra::run_script_registrations();
        ASSERT_TRUE(registered) << registered.error();
        port = comm::testing::free_port();
        name = "browse" + std::to_string(port);
        zaqgui::PromptOffer (*volatile maker)(zaqgui::PromptWanted const&) = &console::make_console_prompt;
        ASSERT_NE(maker, nullptr);
        offer = zaqgui::wantPrompt({"tavrin-console", "1.1.7", ""});
        ASSERT_TRUE(offer.console);
        widget = static_cast<console::ConsoleWidget*>(offer.console);
        ASSERT_TRUE(host.isValid());
    }
    void TearDown() override { delete widget; }
    void type(const QString& line) {
        QTest::keyClicks(widget, line);
        QTest::keyClick(widget, Qt::Key_Return);
    }
    QString text() const { return widget->transcript()->toPlainText(); }
    bool said(const QString& words) const { return text().contains(words); }
    bool ready() const { return widget->inputActive() && widget->prompt() == "> "; }
    std::string hostPath(const char* file) const { return host.path().toStdString() + "/" + file; }
    void putHost(const char* file, const std::string& bytes) const {
        std::ofstream(hostPath(file), std::ios::binary) << bytes;
    }

    console::lua::Engine engine;
    zaqgui::PromptOffer offer;
    console::ConsoleWidget* widget = nullptr;
    QTemporaryDir host;
    int port = 0;
    std::string name;
};

TEST_F(BrowserSimulator, FilesGoUpComeBackAreDeletedAndAnUploadStops) {
    const std::string small = sim_bytes(20000, 7);
    const std::string large = sim_bytes(6 << 20, 11);
    putHost("up load.bin", small);
    putHost("large.bin", large);
    const std::string card = "/mnt/mem/sim/" + name + "/card/0/";
    const QString ported = QString::number(port);

    std::unique_ptr<tools::Browser> browser;
    infra::path device;
    infra::path volume;
    int stage = 0;
    std::string failure;
    std::string stopped_line;
    const auto what = [&] { return infra::read_or_empty(device / "progress" / "what"); };
    const auto idle = [&] { return ready() && what().empty(); };
    QTimer step;
    QObject::connect(&step, &QTimer::timeout, [&] {
        switch (stage) {
        case 0:
            if (!ready()) return;
            type(QString("sim start bldc-foc --name=%1 %2").arg(QString::fromStdString(name), ported));
            ++stage;
            return;
        case 1:
            if (!ready() || !said("on port " + ported)) return;
            type("su root");
            ++stage;
            return;
        case 2: {
            auto* pin = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (!pin) return;
            pin->setTextValue("0000");
            pin->accept();
            ++stage;
            return;
        }
        case 3:
            if (!ready() || !said("privilege: root")) return;
            type("connect net 127.0.0.1 " + ported);
            ++stage;
            return;
        case 4: {
            if (!ready() || !said("connected to TCP")) return;
            const QString out = text();
            const qsizetype at = out.lastIndexOf("/conn/live/");
            type("/protocols/bin/probe " + out.mid(at, out.indexOf('\n', at) - at));
            ++stage;
            return;
        }
        case 5:
            for (const std::string& id : infra::list_names("/dev/live")) device = infra::path("/dev/live") / id;
            if (!ready() || !infra::exists(device / "status")) return;
            type(QString::fromStdString("/dev/bin/mkfiles " + (device / "fs").str() + " mfs"));
            ++stage;
            return;
        case 6:  // the card's volume, chosen in the browser; the file goes up through Upload…
            volume = device / "fs" / "0:";
            if (!ready() || !infra::exists(volume)) return;
            browser = std::make_unique<tools::Browser>(infra::path("/"));
            if (!browser->reveal(volume)) {
                failure = "the browser could not choose " + volume.str();
                QCoreApplication::quit();
                return;
            }
            if (!browser->uploadFromHost(hostPath("up load.bin"))) {
                failure = "Upload… did not hand its line on";
                QCoreApplication::quit();
                return;
            }
            ++stage;
            return;
        case 7:  // on the card, byte for byte; back through Download… to another host file
            if (!idle() || infra::read_or_empty(card + "up load.bin") != small) return;
            browser->refresh();
            if (!browser->reveal(volume / "up load.bin") || !browser->downloadToHost(hostPath("back.bin"))) return;
            ++stage;
            return;
        case 8:
            if (!idle() || sim_host_file(hostPath("back.bin")).size() != small.size()) return;
            if (sim_sha256(hostPath("back.bin")) != sim_sha256(hostPath("up load.bin"))) {
                failure = "the downloaded file differs from the one uploaded";
                QCoreApplication::quit();
                return;
            }
            if (!browser->removeNode(true)) {
                failure = "Delete did not hand its line on";
                QCoreApplication::quit();
                return;
            }
            ++stage;
            return;
        case 9:  // gone from the card; a large upload starts
            if (!idle() || infra::exists(card + "up load.bin")) return;
            browser->refresh();
            if (!browser->reveal(volume) || !browser->uploadFromHost(hostPath("large.bin"))) return;
            ++stage;
            return;
        case 10:  // stopped while it runs: only the console that took the line is interrupted
            if (what().empty()) return;
            stopped_line = browser->transferLine();
            if (!browser->stopTransfer()) {
                failure = "Abort did not stop the running upload";
                QCoreApplication::quit();
                return;
            }
            ++stage;
            return;
        case 11:
            if (!idle()) return;
            type(QString::fromStdString("sim stop " + name));
            ++stage;
            return;
        case 12:
            if (!ready() || !said("stopped")) return;
            QCoreApplication::quit();
            ++stage;
            return;
        default: return;
        }
    });
    step.start(20);
    QTimer::singleShot(90000, [] { QCoreApplication::quit(); });  // a bound for a broken run
    const int status = offer.run(0, nullptr);
    const std::string transcript = text().toStdString();
    if (const char* keep = std::getenv("BROWSER_SIM_TRANSCRIPT"))
        std::ofstream(keep) << "stage " << stage << "\n" << failure << "\n" << transcript;
    // The console holds the process's output while it lives: what went wrong is said after it.
    browser.reset();
    delete widget;
    widget = nullptr;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(stage, 13) << "stopped at step " << stage << "; the console said:\n" << transcript;
    EXPECT_NE(infra::read_or_empty(card + "large.bin"), large) << "the stopped upload did not complete";
    EXPECT_NE(stopped_line.find("large.bin"), std::string::npos) << stopped_line;
}

// Where Save… last saved into is kept for the next run in the front end's settings file.
TEST(BrowserSettings, TheSaveFolderIsKeptInTheSettingsFile) {
    QTemporaryDir dir;
    const QString organisation = QCoreApplication::organizationName();
    const QString application = QCoreApplication::applicationName();
    QCoreApplication::setOrganizationName("TORVELIN");
    QCoreApplication::setApplicationName("tavrin-console");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    tools::Browser::rememberFolder("browser/saveInto", "/home/me/logs/run 3.csv");
    EXPECT_EQ(tools::Browser::settingsText("browser/saveInto").toStdString(), "/home/me/logs");
    QSettings().sync();
    const std::string file = dir.path().toStdString() + "/TORVELIN/tavrin-console.conf";
    const std::string check =
        "import configparser,sys; c=configparser.ConfigParser(); c.read(sys.argv[1]); "
        "sys.exit(0 if c['browser']['saveInto']=='/home/me/logs' else 1)";
    const auto read_back = tavrin_test::run_tool({tavrin_test::system_python3(), "-c", check, file}, ":0");
    EXPECT_EQ(read_back.status, 0) << sim_host_file(file);
    QCoreApplication::setOrganizationName(organisation);
    QCoreApplication::setApplicationName(application);
}

}  // namespace
