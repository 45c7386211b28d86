#include <gtest/gtest.h>

#include <string>

#include "infra/exec/access.hpp"
#include "infra/tree/node.hpp"
#include "plugins/mcp/cpp/mcp/access.hpp"
#include "tests/plugins/mcp/cpp/mcp/control_fixture.hpp"

namespace {

using infra::AccessOp;

constexpr const char* observer_text = "MCP observer cannot mutate the runtime; acquire control first";
constexpr const char* own_text = "MCP cannot change its own service; release control and stop it locally";

class AgentAccess : public mcp::testing::ServiceTree {};

TEST_F(AgentAccess, ObserversOnlyLookAndControllersLeaveTheServiceAlone) {
    access->set_own_nodes({id_of("/services/live/1/kind")});
    auto own = infra::resolve(infra::path("/services/live/1/kind"))->node;
    auto other = infra::resolve(infra::path("/other/value"))->node;
    struct Case {
        AccessOp op;
        bool controlling;
        bool own_node;
        const char* refusal;  // null: passed on to the ordinary checks
    };
    const Case cases[] = {
        {AccessOp::read, false, false, nullptr},         {AccessOp::read, false, true, nullptr},
        {AccessOp::list, false, true, nullptr},          {AccessOp::show, false, true, nullptr},
        {AccessOp::read, true, true, nullptr},           {AccessOp::list, true, true, nullptr},
        {AccessOp::show, true, true, nullptr},           {AccessOp::write, false, false, observer_text},
        {AccessOp::exec, false, false, observer_text},   {AccessOp::remove, false, false, observer_text},
        {AccessOp::create, false, false, observer_text}, {AccessOp::write, false, true, observer_text},
        {AccessOp::write, true, false, nullptr},         {AccessOp::exec, true, false, nullptr},
        {AccessOp::remove, true, false, nullptr},        {AccessOp::create, true, false, nullptr},
        {AccessOp::write, true, true, own_text},         {AccessOp::exec, true, true, own_text},
        {AccessOp::remove, true, true, own_text},        {AccessOp::create, true, true, own_text},
    };
    for (const Case& c : cases) {
        access->controlling.store(c.controlling);
        const infra::Node& node = c.own_node ? *own : *other;
        auto direct = access->check(node, c.op);
        auto through_context = infra::check_access(session->context(), node, c.op);
        const std::string label = std::string(infra::access_op_word(c.op)) +
                                  (c.controlling ? " controller" : " observer") + (c.own_node ? " own" : " other");
        if (c.refusal) {
            EXPECT_EQ(infra::testing::error_of(direct), c.refusal) << label;
            EXPECT_EQ(infra::testing::error_of(through_context), c.refusal) << label;
        } else {
            EXPECT_TRUE(direct) << label;
            EXPECT_TRUE(through_context) << label << ": " << infra::testing::error_of(through_context);
        }
    }
}

TEST_F(AgentAccess, MarkedNodesAreOwnForEverySessionWhileTheMarkLives) {
    access->controlling.store(true);
    auto transcript = infra::resolve(infra::path("/other/value"))->node;
    mcp::Access another;
    another.controlling.store(true);
    {
        mcp::OwnNodeMark mark(transcript->id());
        EXPECT_EQ(infra::testing::error_of(access->check(*transcript, AccessOp::write)), own_text);
        EXPECT_EQ(infra::testing::error_of(another.check(*transcript, AccessOp::remove)), own_text);
        mcp::OwnNodeMark moved = std::move(mark);
        EXPECT_FALSE(access->check(*transcript, AccessOp::write));
    }
    EXPECT_TRUE(access->check(*transcript, AccessOp::write));
}

}  // namespace
