#pragma once
// One tree with the shipped scripts and one Lua engine at user level, made once for a fuzz
// program: its targets drive the shipped wire readers through the engine itself, as the
// pumps, the simulators and the protocol verbs run them.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "shipped/shipped.hpp"

namespace shipped_fuzz {

// What the scripts print, kept whole.
class Printed final : public infra::Node {
public:
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<void> write(std::string_view text) override {
        std::lock_guard lock(mutex_);
        text_ += text;
        return {};
    }
    std::string take() {
        std::lock_guard lock(mutex_);
        std::string out = std::move(text_);
        text_.clear();
        return out;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

class LuaBench {
public:
    // prelude runs once: the modules a target uses and the checks it defines in Lua.
    explicit LuaBench(std::string_view prelude) {
        if (shipped::file_count() == 0) fail("no shipped files are declared");
        context_.out = std::make_shared<infra::Out>(printed_);
        context_.run = std::make_shared<infra::InterruptFlag>();
        context_.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
        context_.presentation.dialog = std::make_shared<std::atomic<infra::Dialog>>(infra::Dialog::ui);
        context_.presentation.draw = std::make_shared<std::atomic<infra::Draw>>(infra::Draw::cursor);
        context_.script = &engine_;
        engine_.attach(&context_);
        if (auto ran = engine_.run(prelude, {"fuzz"}, 0); !ran) fail("the prelude failed: " + ran.error());
    }
    ~LuaBench() { engine_.attach(nullptr); }

    // Runs source with words as arg[1..] and gives what it printed, its results included;
    // an error raised in the script ends the run, since every check raises one.
    std::string print(std::string_view source, std::vector<std::string> words) {
        words.insert(words.begin(), "fuzz");
        auto ran = engine_.run(source, words, 1);
        std::string text = printed_->take();
        if (!ran) fail(ran.error());
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // The same, giving the script's error as its text instead of ending the run.
    infra::Result<std::string> try_print(std::string_view source, std::vector<std::string> words) {
        words.insert(words.begin(), "fuzz");
        auto ran = engine_.run(source, words, 1);
        std::string text = printed_->take();
        if (!ran) return infra::fail(ran.error());
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    // Frees what the input left behind. libFuzzer scans the whole heap for leaks after any
    // input that freed less than it took, and the collector frees late: without this every
    // input was scanned, at a few dozen inputs a second.
    void collect() { lua_gc(engine_.state(), LUA_GCCOLLECT, 0); }

    [[noreturn]] static void fail(const std::string& why) {
        std::fprintf(stderr, "fuzz: %s\n", why.c_str());
        std::abort();
    }

private:
    std::unique_ptr<infra::Root> root_ = std::make_unique<infra::Root>();
    std::shared_ptr<Printed> printed_ = std::make_shared<Printed>();
    infra::ExecContext context_;
    console::lua::Engine engine_;
};

}  // namespace shipped_fuzz
