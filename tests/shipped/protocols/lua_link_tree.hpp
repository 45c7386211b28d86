#pragma once
// Fake link trees whose context runs the shipped scripts on the real Lua engine, so a
// script half and a compiled half run side by side over the same fixtures.

#include <gtest/gtest.h>

#include "infra/exec/session.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "shipped/shipped.hpp"
#include "submodules/libjqq/cpp/jqqproto/pump.hpp"
#include "tests/plugins/protocols/cpp/link_tree.hpp"

namespace jqq::testing {

class LuaLinkTreeTest : public protocol::testing::LinkTreeTest {
protected:
    LuaLinkTreeTest() {
        EXPECT_GT(shipped::file_count(), 0U);
        context.script = &engine;
        engine.attach(&context);
    }
    ~LuaLinkTreeTest() override {
        for (const auto& key : jqqproto::pump_list()) jqqproto::pump_stop(key);
        engine.attach(nullptr);
    }
    // Commands run for that session, at its level: scripts that ask the session see it.
    void run_in(infra::Session& session) {
        context.session = session.address();
        context.privilege = session.state()->cells.privilege;
    }

    console::lua::Engine engine;
};

}  // namespace jqq::testing
