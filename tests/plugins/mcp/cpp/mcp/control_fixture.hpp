#pragma once
// A namespace with an MCP service instance and an agent session, and local control hosts
// a test steers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "infra/exec/session.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/result.hpp"
#include "plugins/console/cpp/control.hpp"
#include "plugins/mcp/cpp/mcp/access.hpp"
#include "tests/infra/tree_fixture.hpp"

namespace mcp::testing {

// Grants through the headless host unless told to refuse; keeps the take-back callback
// and runs a hook when control comes back.
class FakeHost final : public console::LocalControlHost {
public:
    infra::Result<console::ControlGuard> acquire(console::ControlRequest request) override {
        {
            std::lock_guard lock(mutex);
            take_back = request.take_back;
            holder = request.holder;
            reason = request.reason;
        }
        if (!refusal.empty()) return infra::fail(refusal);
        auto granted = console::make_headless_control_host()->acquire(std::move(request));
        if (!granted) return granted;
        auto inner = std::make_shared<console::ControlGuard>(std::move(*granted));
        return console::ControlGuard([inner, hook = on_release] {
            if (hook) hook();
            inner->release();
        });
    }
    console::ControlGuard transcript(const console::ControlRequest&) override { return {}; }

    void call_take_back() {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex);
            callback = take_back;
        }
        if (callback) callback();
    }

    std::string refusal;               // set before acquiring
    std::function<void()> on_release;  // set before acquiring
    std::mutex mutex;
    std::function<void()> take_back;
    std::string holder;
    std::string reason;
};

// True when `done` held before the wall-clock deadline.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds within = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the work on a thread of its own; false when it did not end in time (the thread is
// then left running, so the test fails instead of hanging).
inline bool ends_in_time(std::function<void()> work, std::chrono::seconds within = std::chrono::seconds(20)) {
    auto finished = std::make_shared<std::promise<void>>();
    auto ended = finished->get_future();
    std::thread worker([work = std::move(work), finished] {
        work();
        finished->set_value();
    });
    if (ended.wait_for(within) != std::future_status::ready) {
        worker.detach();
        return false;
    }
    worker.join();
    return true;
}

class ServiceTree : public infra::testing::TreeTest {
protected:
    static constexpr const char* service = "/services/live/1";

    void SetUp() override {
        for (const char* top : {"services", "other"}) ASSERT_TRUE(infra::unchecked::ensure_root_dir(top, true)) << top;
        for (const char* dir :
             {"/services/live/1", "/services/bin", "/services/registered/mcp/bin", "/settings/mcp/transcript"})
            ASSERT_TRUE(infra::unchecked::mkdirp(infra::path(dir), nullptr, true)) << dir;
        // The settings may be declared already; what is missing stands in as plain values.
        for (const char* value : {"/services/live/1/kind", "/services/bin/drop", "/services/registered/mcp/bin/create",
                                  "/settings/mcp/control", "/settings/mcp/transcript/detail", "/other/value"}) {
            if (infra::exists(infra::path(value))) continue;
            auto made = infra::unchecked::mkvalue(infra::path(value), "x", nullptr);
            ASSERT_TRUE(made) << value << ": " << infra::testing::error_of(made);
        }
        session = std::make_unique<infra::Session>(infra::Session::Config{"agent-1", 16, "zaq-mcp", "1"});
        session->context().access = access;
        host_token = console::install_local_control_host(host);
    }

    void TearDown() override {
        console::remove_local_control_host(host_token);
        session.reset();
    }

    std::uint64_t id_of(const char* address) { return infra::resolve(infra::path(address))->node->id(); }

    std::shared_ptr<Access> access = std::make_shared<Access>();
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::unique_ptr<infra::Session> session;
    std::uint64_t host_token = 0;
};

}  // namespace mcp::testing
