// The namespace browser on a shipped simulator's storage card, with the real console taking
// its lines: a file goes up, comes back byte for byte, is deleted, and a large upload is
// stopped half way by Abort.
// The ring names a member `slots`, which Qt's keywords would swallow: it comes first.
#include "infra/stream/stream.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "infra/host/os_dir.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "tests/zaqgui/support/console_sim.hpp"
#include "tests/zaqgui/support/settings.hpp"
#include "tests/zaqgui/support/xvfb.hpp"
#include "tools/browser.hpp"

namespace {

using namespace std::chrono_literals;

// A fixed seed gives the same bytes on each run, so a failure can be repeated. The values cover 0
// to 255, zero bytes included, so a transfer that treats the content as text would show.
std::string sim_bytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

// A file that cannot be opened comes back as an empty string, which lets a polling step ask for a
// file before it exists.
std::string sim_host_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The digest is the first 64 characters, 256 bits at 4 bits per hex digit. On failure the text
// names the file, so two failures on different files do not compare equal.
std::string sim_sha256(const std::string& file) {
    const auto run = tavrin_test::run_tool({"sha256sum", file}, ":0");
    return run.status == 0 ? run.output.substr(0, 64) : "sha256sum failed on " + file;
}

// Adds the host's file system at /mnt/os and a temporary host directory to the console simulator.
// The directory and what was put or downloaded there go away with the fixture.
class BrowserSimulator : public console_sim::ConsoleSimulator {
protected:
    BrowserSimulator() : ConsoleSimulator("browse") {}
    void SetUp() override {
        // The host's files, as the program mounts them.
        ASSERT_TRUE(infra::unchecked::insert(
            "/mnt/os", std::make_shared<infra::OsDir>("/", infra::HostMode::read_write), nullptr));
        ConsoleSimulator::SetUp();
        ASSERT_TRUE(host.isValid());
    }
    std::string hostPath(const char* file) const { return host.path().toStdString() + "/" + file; }
    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before the browser is asked to upload it.
    void putHost(const char* file, const std::string& bytes) const {
        std::ofstream(hostPath(file), std::ios::binary) << bytes;
    }

    QTemporaryDir host;
};

// Written as a step machine, because the simulator and the console work while the event loop runs.
// A step that returns without raising stage is tried again on a later call; a definite failure
// sets failure and quits the loop. The space in "up load.bin" checks that names are quoted in the
// lines handed to the console.
TEST_F(BrowserSimulator, FilesGoUpComeBackAreDeletedAndAnUploadStops) {
    const std::string small = sim_bytes(20000, 7);
    // 6 << 20 is 6,291,456 bytes, against 20,000 for the small file, so that the upload is still
    // running when step 5 stops it.
    const std::string large = sim_bytes(6 << 20, 11);
    putHost("up load.bin", small);
    putHost("large.bin", large);
    const std::string card = "/mnt/mem/sim/" + name + "/card/0/";

    std::unique_ptr<tools::Browser> browser;
    infra::path volume;
    int stage = 0;
    std::string failure;
    std::string stopped_line;
    // Names the transfer under way. An absent node also reads as empty, so idle() asks for a ready
    // console as well.
    const auto what = [&] { return infra::unchecked::read_or_empty(device / "progress" / "what"); };
    const auto idle = [&] { return ready() && what().empty(); };
    const int status = runSteps(90s, [&] {
        switch (stage) {
        case 0:
            if (!bringUp("bldc-foc")) return;
            type(QString::fromStdString("/dev/bin/mkfiles " + (device / "fs").str() + " mfs"));
            ++stage;
            return;
        case 1:  // the card's volume, chosen in the browser; the file goes up through Upload…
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
        case 2:  // on the card, byte for byte; back through Download… to another host file
            // The card is read past the browser. A file that is only partly written differs from
            // small, so this waits instead of failing.
            if (!idle() || infra::unchecked::read_or_empty(card + "up load.bin") != small) return;
            // The upload put a new name into the volume, so the view is refreshed before that name
            // is chosen.
            browser->refresh();
            if (!browser->reveal(volume / "up load.bin") || !browser->downloadToHost(hostPath("back.bin"))) return;
            ++stage;
            return;
        case 3:
            // The download may still be growing, so the digests are compared only once the size is
            // right. A difference after that is a real failure.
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
        case 4:  // gone from the card; a large upload starts
            if (!idle() || infra::exists(card + "up load.bin")) return;
            browser->refresh();
            if (!browser->reveal(volume) || !browser->uploadFromHost(hostPath("large.bin"))) return;
            ++stage;
            return;
        case 5:  // stopped while it runs: only the console that took the line is interrupted
            // Waits until the upload shows as running; stopping earlier would leave nothing to
            // abort.
            if (what().empty()) return;
            // Taken while the transfer is running, to show at the end that the line stopped was
            // the one for large.bin.
            stopped_line = browser->transferLine();
            if (!browser->stopTransfer()) {
                failure = "Abort did not stop the running upload";
                QCoreApplication::quit();
                return;
            }
            ++stage;
            return;
        case 6:
            if (!idle() || !stopSimulator()) return;
            ++stage;
            return;
        case 7:
            if (!quitOnceStopped()) return;
            ++stage;
            return;
        default: return;
        }
    });
    browser.reset();
    const std::string transcript = finish();
    // Written before the expectations, so the transcript is kept for passing and failing runs
    // alike when the variable names a file.
    if (const char* keep = std::getenv("BROWSER_SIM_TRANSCRIPT"))
        std::ofstream(keep) << "stage " << stage << "\n" << failure << "\n" << transcript;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(failure, "");
    // Steps 0 to 7 each raise stage once, so 8 means that all of them finished. A smaller number
    // is the step that was waiting or failed.
    EXPECT_EQ(stage, 8) << "stopped at step " << stage << "; the console said:\n" << transcript;
    EXPECT_NE(infra::unchecked::read_or_empty(card + "large.bin"), large) << "the stopped upload did not complete";
    EXPECT_NE(stopped_line.find("large.bin"), std::string::npos) << stopped_line;
}

// Where Save… last saved into is kept for the next run in the front end's settings file.
TEST(BrowserSettings, TheSaveFolderIsKeptInTheSettingsFile) {
    const tavrin_test::OwnSettings settings;
    // Given a file's path, it keeps the folder: "/home/me/logs/run 3.csv" is stored as
    // "/home/me/logs".
    tools::Browser::rememberFolder("browser/saveInto", "/home/me/logs/run 3.csv");
    EXPECT_EQ(tools::Browser::settingsText("browser/saveInto").toStdString(), "/home/me/logs");
    // QSettings may hold changes in memory. Without the sync, the separate process below could
    // read the file before the value is in it.
    QSettings().sync();
    const std::string file = settings.file().toStdString();
    // The file is read by a parser other than Qt's: the key "browser/saveInto" has to appear as
    // saveInto in a section named browser.
    const std::string check =
        "import configparser,sys; c=configparser.ConfigParser(); c.read(sys.argv[1]); "
        "sys.exit(0 if c['browser']['saveInto']=='/home/me/logs' else 1)";
    const auto read_back = tavrin_test::run_tool({tavrin_test::system_python3(), "-c", check, file}, ":0");
    EXPECT_EQ(read_back.status, 0) << sim_host_file(file);
}

}  // namespace
