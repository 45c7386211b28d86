#pragma once
// A started tree with the device layer installed, a console-like context that keeps what
// verbs print, and link-shaped directories under /conn/live: a `state` value and a
// bin/close that deletes the link node (or refuses, as told), as a real link does.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/invoke.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/values.hpp"
#include "tests/infra/capture.hpp"

namespace dev::testing {

using Words = std::vector<std::string>;

struct Ran {
    int status = 0;
    std::string out;
    std::string error;
    std::string answer;
};

inline std::string red(std::string_view text) { return "\033[91m" + std::string(text) + "\033[0m\n"; }
inline std::string green(std::string_view text) { return "\033[92m" + std::string(text) + "\033[0m\n"; }

// Polls until the predicate holds or the time is up.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class DeviceTest : public ::testing::Test {
protected:
    DeviceTest() {
        context.out = std::make_shared<infra::Out>(sink);
        context.session = "/tty/test";
        context.run = std::make_shared<infra::InterruptFlag>();
        context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
        infra::run_startups(infra::Startup::boot);
    }

    // Runs the node at words[0] as a console does: checked, then the reported run.
    Ran run(const Words& words) { return run_as(context, words); }
    Ran run_as(infra::ExecContext& on, const Words& words) {
        auto out = std::make_shared<infra::testing::Capture>();
        infra::ExecContext captured(on, std::make_shared<infra::Out>(out));
        infra::InvokeResult result = infra::run_reported(captured, [&](infra::ExecContext& c) {
            return infra::checked::invoke(c, infra::path(words.at(0)), words);
        });
        Ran ran{result.has_status ? result.status : 1, out->take(), result.error, ""};
        if (result.answer) ran.answer = result.answer->str();
        return ran;
    }

    std::string read(std::string_view address) {
        auto text = infra::unchecked::read(infra::path(address));
        return text ? *text : "<" + text.error() + ">";
    }

    // /conn/live/<name>, up; its close deletes it unless `fails` says otherwise.
    void link(const std::string& name) {
        const infra::path at = infra::path("/conn/live") / name;
        ASSERT_TRUE(infra::unchecked::mkdirp(at / "bin", nullptr, true));
        ASSERT_TRUE(infra::unchecked::mkvalue(at / "state", "connected", nullptr));
        auto close = std::make_shared<infra::VerbNode>(
            "— close", [this, at, name](infra::ExecContext&, const Words&) -> infra::Result<int> {
                {
                    std::lock_guard lock(mutex);
                    closes.push_back(name);
                    if (failing.contains(name)) return 1;
                }
                if (on_close) on_close(name);
                INFRA_TRY(infra::unchecked::remove(at));
                return 0;
            });
        ASSERT_TRUE(infra::unchecked::insert(at / "bin/close", close, nullptr));
    }
    void close_fails(const std::string& name, bool fails) {
        std::lock_guard lock(mutex);
        if (fails)
            failing[name] = true;
        else
            failing.erase(name);
    }
    std::vector<std::string> closed() {
        std::lock_guard lock(mutex);
        return closes;
    }

    // Binds with the layer's verb; the device's address, or a test failure.
    std::string bind(const std::string& protocol, const std::string& link_word, const std::string& address = {}) {
        Words words{"/dev/bin/publish", protocol, link_word};
        if (!address.empty()) words.push_back(address);
        Ran ran = run(words);
        EXPECT_EQ(ran.status, 0) << ran.out << ran.error;
        return ran.answer;
    }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::shared_ptr<infra::testing::Capture> sink = std::make_shared<infra::testing::Capture>();
    infra::ExecContext context;
    std::mutex mutex;
    std::vector<std::string> closes;
    std::map<std::string, bool> failing;
    std::function<void(const std::string&)> on_close;
};

}  // namespace dev::testing
