#pragma once
// A live tree, a user-level context writing into a recorder, and an engine attached to it.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/create.hpp"
#include "infra/exec_context.hpp"
#include "infra/node.hpp"
#include "infra/root.hpp"
#include "plugins/console/cpp/lua/engine.hpp"

namespace console::lua::testing {

// The session's output: every write kept whole.
class Recorder final : public infra::Node {
public:
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<void> write(std::string_view text) override {
        std::lock_guard lock(mutex);
        writes.emplace_back(text);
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
        if (!infra::ensure_root_dir("t", true)) ADD_FAILURE() << "no scratch directory";
        engine.attach(&context);
    }
    ~LuaTest() override { engine.attach(nullptr); }

    std::expected<int, std::string> run(std::string_view source, std::vector<std::string> args = {"test"}) {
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

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::shared_ptr<Recorder> out = std::make_shared<Recorder>();
    infra::ExecContext context;
    Engine engine;
};

}  // namespace console::lua::testing
