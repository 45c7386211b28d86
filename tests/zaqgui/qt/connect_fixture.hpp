/*
 * Builds the surroundings a connection dialog test needs and tears them down again: the tree and
 * settings are set up in the fixture's constructor, and a test then publishes its bench transport
 * before it opens a dialog. The transport's callbacks and the test meet in one shared Bench: the
 * test fills in endpoints and controls, the callbacks read them and record what was written. Plain
 * data there is guarded by the mutex, while the flags and the scan counter are atomics, so either
 * side can touch them without the lock.
 */
#pragma once
// A real tree with the landed transports for the connection dialog's tests, a console-like
// context whose output is kept, a private settings store, and a transport of the test's
// own ("bench") whose endpoints and device settings the test decides.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/transport_dir.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/interrupt.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tests/infra/capture.hpp"
#include "zaqgui/connect/connection_dialog.hpp"
#include "zaqgui/connect/dialog_state.hpp"

namespace connect_test {

// What the bench transport's scan reports, shared with the scan's thread.
struct Bench {
    std::mutex mutex;
    std::vector<comm::Endpoint> endpoints;
    std::map<std::string, std::vector<comm::Control>> controls;  // by endpoint name
    std::map<std::string, std::string> written;                  // "endpoint/control" -> text
    std::atomic<int> scans{0};
    std::atomic<bool> hold{false};  // a scan waits until it is cancelled
    // Nothing here sets it back: after one cancel, later scans no longer wait on hold unless the
    // test clears it.
    std::atomic<bool> cancelled{false};

    // A scan copies the list only after its wait, so a set made while hold is on still reaches
    // that scan.
    void set(std::vector<comm::Endpoint> found) {
        std::lock_guard lock(mutex);
        endpoints = std::move(found);
    }
};

class ConnectTest : public ::testing::Test {
protected:
    ConnectTest() {
        context.out = std::make_shared<infra::Out>(sink);
        context.run = std::make_shared<infra::InterruptFlag>();
        context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::root);
        organisation_ = QCoreApplication::organizationName();
        // A QSettings made without arguments takes its organisation from here; the old name is
        // kept so that the destructor can put it back.
        QCoreApplication::setOrganizationName("TORVELIN-connect-test");
        // Affects only QSettings objects created afterwards, so it must come before any dialog is
        // made.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.path());
        infra::run_startups(infra::Startup::boot);
    }
    ~ConnectTest() override {
        QCoreApplication::setOrganizationName(organisation_);
        // Drops the tree while context, sink and bench still exist; left to member order, root
        // would go after them.
        root.reset();
    }

    // Publishes the bench transport with the meta entries (a "dev.transport" is added by
    // the transport layer) and, with `scan`, a discover verb that reports `bench.endpoints`.
    void publish_bench(std::map<std::string, std::string> meta, bool scan = true, bool controls = false,
                       std::string name = "bench") {
        comm::Transport t;
        t.name = name;
        t.caption = "Bench";
        t.meta = std::move(meta);
        // The callbacks hold this pointer and not the fixture, so the Bench lives as long as the
        // last callback that uses it.
        auto shared = bench;
        if (scan)
            t.scan = [shared](const comm::Report& report) {
                // Counted before the wait, so a test can see that a held scan has begun.
                ++shared->scans;
                while (shared->hold && !shared->cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                std::vector<comm::Endpoint> found;
                {
                    // The lock covers only the copy; report runs without it, so whatever it calls
                    // may take the mutex. A cancelled scan also gets here and reports.
                    std::lock_guard lock(shared->mutex);
                    found = shared->endpoints;
                }
                for (auto& endpoint : found) report(endpoint);
            };
        if (scan) t.cancel = [shared] { shared->cancelled = true; };
        if (controls)
            t.controls = [shared](const comm::Endpoint& endpoint) {
                std::lock_guard lock(shared->mutex);
                std::vector<comm::Control> out;
                auto found = shared->controls.find(endpoint.name);
                if (found == shared->controls.end()) return out;
                // Copies each control, so the write callback is attached to the copy and the
                // test's own entry stays as it was.
                for (comm::Control control : found->second) {
                    const std::string key = endpoint.name + "/" + control.name;
                    control.write =
                        [shared, key](const comm::ControlWrite& write) -> infra::Result<std::optional<std::string>> {
                        // Fails before anything is stored: after "5" and then "refuse", written
                        // still holds "5".
                        if (write.value == "refuse") return infra::fail("the bench refuses that");
                        // Runs when the control is written, not while the list is built; the mutex
                        // is not recursive, so calling it under the lock above would deadlock.
                        std::lock_guard lock(shared->mutex);
                        shared->written[key] = std::string(write.value);
                        return std::optional<std::string>(std::string(write.value));
                    };
                    out.push_back(std::move(control));
                }
                return out;
            };
        t.verbs = {{"open", "<endpoint> — open it",
                    [](infra::ExecContext&, const std::vector<std::string>&) -> infra::Result<int> { return 0; }}};
        // A fatal assertion leaves only this function; the calling test carries on with the
        // failure recorded.
        auto made = comm::publish_transport(std::move(t));
        ASSERT_TRUE(made) << made.error();
    }

    // The dialog's page of the transport, or null.
    zaqgui::ConnectionDialog::TransportPage* page_of(zaqgui::ConnectionDialog& dialog, const std::string& name) {
        // The pointer leads into the dialog's own state, so it must not be used after the dialog
        // is gone.
        for (auto& page : dialog.state().pages)
            if (page.name == name) return &page;
        return nullptr;
    }
    int index_of(zaqgui::ConnectionDialog& dialog, const std::string& name) {
        const auto names = dialog.transportNames();
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return static_cast<int>(i);
        return -1;
    }

    QTemporaryDir settings_dir;
    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::shared_ptr<infra::testing::Capture> sink = std::make_shared<infra::testing::Capture>();
    infra::ExecContext context;
    std::shared_ptr<Bench> bench = std::make_shared<Bench>();

private:
    QString organisation_;
};

}  // namespace connect_test
