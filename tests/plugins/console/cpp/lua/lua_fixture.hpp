#pragma once
// A live tree, a user-level context writing into a recorder, and an engine attached to it,
// with the few helpers every group's tests share.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/session.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "plugins/console/cpp/lua/engine.hpp"

namespace console::lua::testing {

// The session's output: every write kept whole, and told its watchers as a session's stream does.
class Recorder final : public infra::Node {
public:
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<void> write(std::string_view text) override {
        {
            std::lock_guard lock(mutex);
            writes.emplace_back(text);
        }
        infra::raise_written(*this, text, std::nullopt);
        return {};
    }
    std::string joined() {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& w : writes) all += w;
        return all;
    }
    void clear() {
        std::lock_guard lock(mutex);
        writes.clear();
    }
    std::mutex mutex;
    std::vector<std::string> writes;
};

class LuaTest : public ::testing::Test {
protected:
    LuaTest() {
        context.out = std::make_shared<infra::Out>(out);
        context.run = std::make_shared<infra::InterruptFlag>();
        context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
        context.presentation.dialog = std::make_shared<std::atomic<infra::Dialog>>(infra::Dialog::ui);
        context.presentation.draw = std::make_shared<std::atomic<infra::Draw>>(infra::Draw::cursor);
        context.script = &engine;
        // A scratch directory every test may fill.
        if (!infra::unchecked::ensure_root_dir("t", true)) ADD_FAILURE() << "no scratch directory";
        engine.attach(&context);
    }
    ~LuaTest() override {
        engine.attach(nullptr);
        context.session = {};
    }

    infra::Result<int> run(std::string_view source, std::vector<std::string> args = {"test"}) {
        return engine.run(source, args, 0);
    }
    // Runs the text in print mode and gives what it printed (results included).
    std::string print(std::string_view source) {
        out->clear();
        auto result = engine.run(source, {}, 1);
        if (!result) return "error: " + result.error();
        std::string text = out->joined();
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // The results of one expression, leaving out what it printed on the way.
    std::string quiet(std::string_view expression) {
        auto stored = engine.run("__results = table.pack(" + std::string(expression) + ")", {}, 0);
        if (!stored) return "error: " + stored.error();
        return eval("table.unpack(__results, 1, __results.n)");
    }
    // The text result of one expression.
    std::string eval(std::string_view expression) { return print("return " + std::string(expression)); }

    struct Result {
        std::string expression;
        std::string printed;
    };
    // Evaluates each expression in turn and compares what it printed.
    void expect_results(std::initializer_list<Result> cases) {
        for (const auto& c : cases) EXPECT_EQ(eval(c.expression), c.printed) << c.expression;
    }

    // Lets only root do the operation at the address.
    static void protect(const std::string& address, infra::AccessOp op) {
        infra::Access rule;
        rule.set(op, infra::Privilege::root);
        ASSERT_TRUE(infra::unchecked::set_access(infra::path(address), rule));
    }

    // Gives the context a real session under /tty, with its interrupt and progress nodes,
    // while keeping the context's own output, interrupt flag and privilege.
    void live_session() {
        static int serial = 0;
        session = std::make_unique<infra::Session>(infra::Session::Config{"lua-test-" + std::to_string(++serial)});
        context.session = session->address();
    }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::unique_ptr<infra::Session> session;
    std::shared_ptr<Recorder> out = std::make_shared<Recorder>();
    infra::ExecContext context;
    Engine engine;
};

}  // namespace console::lua::testing
