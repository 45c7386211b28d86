/*
 * Exercises how a kind declares its ports and how a stage's inputs are checked against them, on a
 * small tree under /st. declare_ports leaves one frozen record for each port below the kind, and
 * check_ports holds a proposal of names and addresses against those records without changing
 * anything. bind_ports puts a new src directory of read-only links in place of the stage's old
 * one, and validate_ports applies the checks to what src holds at the time. The stage finds the
 * declaration through its definition link, so tests declare on /st/kind and then act on /st/stage.
 * The identity of src shows whether a call has replaced it, and a caller has to present it when
 * binding.
 */
#include "infra/exec/ports.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "../tree_fixture.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace {

using infra::AccessOp;
using infra::PortBindings;
using infra::PortSpec;

using infra::testing::error_of;

// A value that says it can be executed, which is what a port with the exec operation asks for. The
// plain value at /st/value is refused there.
class RunnableValue : public infra::MemValue {
public:
    bool executable() const override { return true; }
};

// A stage at /st/stage whose definition is a link to the kind's definition
// directory, with a few sources beside it.
struct Ports : ::testing::Test {
    // A new tree for every test. The functions under test are given addresses only and find this
    // tree by themselves.
    infra::Root root;
    // Says with which privilege the checks are made. As it stands it may not use what needs root,
    // and one test raises it.
    infra::ExecContext context;

    void SetUp() override {
        ASSERT_TRUE(infra::unchecked::ensure_root_dir("st", true));
        ASSERT_TRUE(infra::unchecked::mkdir("/st/kind", nullptr));
        ASSERT_TRUE(infra::unchecked::mkdir("/st/stage", nullptr));
        ASSERT_TRUE(infra::unchecked::mkdir("/st/stage/src", nullptr));
        // The target comes first and the place of the link second: /st/stage/definition leads to
        // /st/kind, so ports declared on the kind are found from the stage.
        ASSERT_TRUE(infra::unchecked::symlink("/st/kind", "/st/stage/definition", nullptr));
        ASSERT_TRUE(infra::unchecked::mkvalue("/st/value", "42", nullptr));
        ASSERT_TRUE(infra::unchecked::make_stream_at("/st/stream", 16, nullptr));
        ASSERT_TRUE(infra::unchecked::mkdir("/st/dir", nullptr));
        ASSERT_TRUE(infra::unchecked::insert("/st/verb", std::make_shared<RunnableValue>(), nullptr));
    }

    // The assertion inside leaves only this helper. The calling test goes on after a refused
    // declaration, with the failure already reported.
    void declare(std::vector<PortSpec> ports) {
        auto declared = infra::declare_ports("/st/kind", ports, nullptr);
        ASSERT_TRUE(declared) << declared.error();
    }

    // The number bind_ports wants to see as proof that its caller knows the current inputs. It
    // changes when src is replaced.
    std::uint64_t src_id() { return infra::unchecked::stat("/st/stage/src").id; }
};

TEST_F(Ports, DeclarationRefusesBadPortsAndCreatesNothing) {
    struct Case {
        PortSpec port;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"a/b", "", AccessOp::read, true, ""}, "a port name must be one namespace segment"},
        {{"", "", AccessOp::read, true, ""}, "a port name must be one namespace segment"},
        {{".", "", AccessOp::read, true, ""}, "a port name must be one namespace segment"},
        {{"..", "", AccessOp::read, true, ""}, "a port name must be one namespace segment"},
        {{"in", "", AccessOp::write, true, ""}, "port operation must be read, exec or list"},
    };
    for (const auto& c : cases) {
        // A good port stands in front of the bad one, so a declaration that wrote as it went would
        // leave a ports directory behind. The check after it shows that nothing was made.
        const std::vector<PortSpec> ports = {{"good", "value", AccessOp::read, true, ""}, c.port};
        EXPECT_EQ(error_of(infra::declare_ports("/st/kind", ports, nullptr)), c.message) << c.port.name;
        EXPECT_FALSE(infra::exists("/st/kind/ports"));
    }
    const std::vector<PortSpec> twice = {{"in", "", AccessOp::read, true, ""}, {"in", "", AccessOp::list, true, ""}};
    // Two ports of one name are refused even though their operations differ. error_of gives
    // "<success>" when there was no error, so this asks for a refusal without fixing its wording.
    EXPECT_NE(error_of(infra::declare_ports("/st/kind", twice, nullptr)), "<success>");
    EXPECT_FALSE(infra::exists("/st/kind/ports"));
}

TEST_F(Ports, DeclarationIsFrozenAndRepeatsOnlyIdentically) {
    const std::vector<PortSpec> ports = {{"in", "stream value", AccessOp::read, true, "frames"},
                                         {"run", "", AccessOp::exec, false, ""}};
    declare(ports);
    auto meta = infra::unchecked::stat("/st/kind/ports/in");
    EXPECT_TRUE(meta.readonly);
    EXPECT_EQ(meta.extra["port.kinds"], "stream value");
    // A record keeps its fields as text in the metadata of its node, with "1" and "0" for required
    // and optional.
    EXPECT_EQ(meta.extra["port.operation"], "read");
    EXPECT_EQ(meta.extra["port.required"], "1");
    EXPECT_EQ(meta.extra["port.contract"], "frames");
    EXPECT_EQ(infra::unchecked::stat("/st/kind/ports/run").extra["port.required"], "0");
    EXPECT_EQ(infra::unchecked::stat("/st/kind/ports/run").extra["port.operation"], "exec");
    // The set is closed after the declaration: no port can be slipped in beside the declared ones.
    EXPECT_FALSE(infra::unchecked::mkvalue("/st/kind/ports/more", "", nullptr));
    // Compared again at the end, to show that neither the repeated declaration nor the refused
    // ones made the directory anew.
    const std::uint64_t first = infra::unchecked::stat("/st/kind/ports").id;

    EXPECT_TRUE(infra::declare_ports("/st/kind", ports, nullptr));
    auto more = ports;
    more.push_back({"extra", "", AccessOp::list, true, ""});
    // A different number of ports is reported as a different set. With the same number, any
    // difference in the ports themselves is reported as different requirements.
    EXPECT_EQ(error_of(infra::declare_ports("/st/kind", more, nullptr)),
              "this kind already declares a different port set");
    auto changed = ports;
    changed[0].kinds = "stream";
    EXPECT_EQ(error_of(infra::declare_ports("/st/kind", changed, nullptr)),
              "this kind already declares different port requirements");
    // A new name leaves the count at two, so it is answered with the message about requirements,
    // not the one about the set.
    auto renamed = ports;
    renamed[1].name = "go";
    EXPECT_EQ(error_of(infra::declare_ports("/st/kind", renamed, nullptr)),
              "this kind already declares different port requirements");
    EXPECT_EQ(infra::unchecked::stat("/st/kind/ports").id, first);
}

TEST_F(Ports, CheckAnswersCanonicalAddressesAndChangesNothing) {
    declare({{"in", "stream value", AccessOp::read, true, ""}, {"opt", "", AccessOp::read, false, ""}});
    ASSERT_TRUE(infra::unchecked::symlink("/st/value", "/st/alias", nullptr));
    const auto before = src_id();
    auto checked = infra::check_ports(context, "/st/stage", {{"in", "/st/alias"}});
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_EQ(checked->size(), 1u);
    // The answer is the address the alias leads to, not the one that was proposed.
    EXPECT_EQ(checked->at("in").str(), "/st/value");
    EXPECT_TRUE(checked->at("in").binding());
    // Checking is only a question: src is still the same directory and still empty.
    EXPECT_EQ(src_id(), before);
    EXPECT_TRUE(infra::unchecked::list_names("/st/stage/src").empty());

    // The kinds are a list of words and one match is enough, so a stream will do as well as a
    // value. An empty list, as opt has it, takes a directory too.
    auto stream = infra::check_ports(context, "/st/stage", {{"in", "/st/stream"}, {"opt", "/st/dir"}});
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->size(), 2u);
}

TEST_F(Ports, CheckRefusalsNameThePort) {
    declare({{"in", "stream value", AccessOp::read, true, ""},
             {"run", "", AccessOp::exec, false, ""},
             {"data", "", AccessOp::read, false, "frames"}});
    ASSERT_TRUE(infra::unchecked::mkvalue("/st/guarded", "", nullptr));
    infra::Access guarded;
    // Reading this value needs root, while the rest of it is left open.
    guarded.set(AccessOp::read, infra::Privilege::root);
    ASSERT_TRUE(infra::unchecked::set_access("/st/guarded", guarded));

    struct Case {
        PortBindings proposal;
        std::string message;
    };
    // Each message begins with the port it is about. The proposals for run and data fill the
    // required input properly, so that the optional port is the one refused. The definition link
    // is followed, so it is reported as the directory it leads to. An address that leads nowhere
    // gets the resolver's own text after the port name.
    const std::vector<Case> cases = {
        {{}, "in: connect this required input before activating the stage"},
        {{{"zzz", "/st/value"}}, "zzz: this stage declares no such input port"},
        {{{"in", "/st/dir"}}, "in: expected stream value, got directory"},
        {{{"in", "/st/stage/definition"}, {"run", "/st/value"}}, "in: expected stream value, got directory"},
        {{{"in", "/st/value"}, {"run", "/st/value"}}, "run: connect an executable verb"},
        {{{"in", "/st/guarded"}}, "in: you may not read this — it needs root"},
        {{{"in", "/st/value"}, {"data", "/st/stream"}}, "data: expected data contract frames"},
        {{{"in", "/st/nothing"}}, "in: " + error_of(infra::resolve("/st/nothing"))},
    };
    for (const auto& c : cases) {
        std::string names;
        // Spells the proposal out for the failure message, since the cases have no names of their
        // own.
        for (const auto& [name, address] : c.proposal) names += name + "=" + address.str() + " ";
        EXPECT_EQ(error_of(infra::check_ports(context, "/st/stage", c.proposal)), c.message) << names;
    }

    infra::Meta stated;
    // The contract is read from the metadata of the connected node. The stream that was refused
    // above is accepted as soon as it states the same word.
    stated.extra["data.contract"] = "frames";
    ASSERT_TRUE(infra::unchecked::set_meta("/st/stream", stated));
    EXPECT_TRUE(infra::check_ports(context, "/st/stage", {{"in", "/st/value"}, {"data", "/st/stream"}}));
    EXPECT_TRUE(infra::check_ports(context, "/st/stage", {{"in", "/st/value"}, {"run", "/st/verb"}}));
    // The same proposal that was refused above passes once the context holds root, so the right to
    // read is judged by the context and not by the stage.
    context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::root);
    EXPECT_TRUE(infra::check_ports(context, "/st/stage", {{"in", "/st/guarded"}}));
}

TEST_F(Ports, UndeclaredPortIsReportedBeforeMissingRequiredOnes) {
    // Both required ports are missing from the proposal as well, so this fixes which of the three
    // complaints comes first.
    declare({{"a", "", AccessOp::read, true, ""}, {"b", "", AccessOp::read, true, ""}});
    EXPECT_EQ(error_of(infra::check_ports(context, "/st/stage", {{"c", "/st/value"}})),
              "c: this stage declares no such input port");
}

TEST_F(Ports, PortRecordsWrittenByHandAreReadStrictly) {
    // Only "0" makes a port optional; any other word, or none, leaves it required.
    auto dir = std::make_shared<infra::MemDir>();
    // Makes a record directly from the given fields, so that a test can leave fields out or use
    // words that declare_ports does not write.
    auto add = [&](const std::string& name, std::map<std::string, std::string> extra) {
        auto value = std::make_shared<infra::MemValue>();
        infra::Meta meta;
        meta.extra = std::move(extra);
        value->set_meta(std::move(meta));
        ASSERT_TRUE(dir->insert(name, value));
    };
    add("a", {{"port.operation", "read"}, {"port.required", "false"}});
    add("b", {{"port.operation", "read"}});
    add("c", {{"port.operation", "list"}, {"port.required", "0"}});
    // The tree holds this very directory object, so records added through dir later on appear
    // below /st/kind/ports at once.
    ASSERT_TRUE(infra::unchecked::insert("/st/kind/ports", dir, nullptr));
    // Port a says "false", which is not "0", so it counts as required.
    EXPECT_EQ(error_of(infra::check_ports(context, "/st/stage", {{"b", "/st/value"}})),
              "a: connect this required input before activating the stage");
    // Port b has no such field at all and is required too. Port c, with "0", is never asked for.
    EXPECT_EQ(error_of(infra::check_ports(context, "/st/stage", {{"a", "/st/value"}})),
              "b: connect this required input before activating the stage");
    EXPECT_TRUE(infra::check_ports(context, "/st/stage", {{"a", "/st/value"}, {"b", "/st/value"}}));

    // Every record is read before any binding is looked at.
    add("d", {{"port.operation", "write"}});
    // The proposal is empty, so a and b are missing too, and the unreadable record is still what
    // gets reported.
    EXPECT_EQ(error_of(infra::check_ports(context, "/st/stage", {})), "d: port.operation must be read, exec or list");
    EXPECT_EQ(error_of(infra::check_ports(context, "/st/stage", {{"a", "/st/value"}, {"b", "/st/value"}})),
              "d: port.operation must be read, exec or list");
    // A record without an operation is as bad as one with a wrong word. The name "0" sorts before
    // "a" and "d", so it is now the one that is named.
    add("0", {});
    EXPECT_EQ(error_of(infra::check_ports(context, "/st/stage", {})), "0: port.operation must be read, exec or list");
}

TEST_F(Ports, CheckNeedsADeclaration) {
    EXPECT_EQ(error_of(infra::check_ports(context, "/st/dir", {})),
              "this stage must declare definition/ports before binding inputs");
    // The identity 0 is not what gets refused here: the missing declaration is reported first.
    EXPECT_EQ(error_of(infra::bind_ports(context, "/st/dir", {}, 0)),
              "this stage must declare definition/ports before binding inputs");
}

TEST_F(Ports, BindingReplacesSrcWithReadOnlyBoundLinks) {
    declare({{"in", "value", AccessOp::read, true, ""}, {"opt", "", AccessOp::list, false, ""}});
    ASSERT_TRUE(infra::unchecked::symlink("/st/value", "/st/alias", nullptr));
    const auto first_src = src_id();
    auto bound = infra::bind_ports(context, "/st/stage", {{"in", "/st/alias"}, {"opt", "/st/dir"}}, first_src);
    ASSERT_TRUE(bound) << bound.error();
    // src is not edited in place. It is a new directory with a new identity, and that identity is
    // the answer.
    EXPECT_NE(*bound, first_src);
    EXPECT_EQ(src_id(), *bound);

    EXPECT_EQ(infra::unchecked::list_names("/st/stage/src"), (std::vector<std::string>{"in", "opt"}));
    EXPECT_TRUE(infra::is_link("/st/stage/src/in"));
    EXPECT_EQ(*infra::unchecked::read("/st/stage/src/in"), "42");
    auto target = infra::link_target("/st/stage/src/in");
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->str(), "/st/value");
    // The false asks about the link itself. Following it would describe the value it leads to.
    auto meta = infra::unchecked::stat("/st/stage/src/in", false);
    EXPECT_TRUE(meta.readonly);
    // The link remembers which node it was bound to, beside the address it leads to.
    EXPECT_EQ(meta.extra["link.target-id"], std::to_string(infra::unchecked::stat("/st/value").id));
    // A bound set is closed: nothing can be added to it and no link can be taken out. It is
    // changed only by binding again.
    EXPECT_FALSE(infra::unchecked::mkvalue("/st/stage/src/more", "", nullptr));
    EXPECT_FALSE(infra::unchecked::rm("/st/stage/src/in"));

    auto valid = infra::validate_ports(context, "/st/stage");
    ASSERT_TRUE(valid) << valid.error();
    ASSERT_EQ(valid->size(), 2u);
    EXPECT_EQ(valid->at("in").str(), "/st/value");
    EXPECT_EQ(valid->at("opt").str(), "/st/dir");

    // Rebinding with the identity just answered works; the one before is stale.
    auto again = infra::bind_ports(context, "/st/stage", {{"in", "/st/value"}}, *bound);
    ASSERT_TRUE(again) << again.error();
    // The second binding has replaced src, so the identity given here is one step behind. Without
    // this refusal, a caller working from old knowledge would overwrite what someone else has
    // bound since.
    EXPECT_EQ(error_of(infra::bind_ports(context, "/st/stage", {{"in", "/st/value"}, {"opt", "/st/dir"}}, *bound)),
              "the stage input set changed; read it before binding again");
    EXPECT_EQ(src_id(), *again);
    // A binding replaces the whole set. The second one did not name opt, so opt is gone and was
    // not carried over from the first.
    EXPECT_EQ(infra::unchecked::list_names("/st/stage/src"), (std::vector<std::string>{"in"}));
}

TEST_F(Ports, FailedBindingLeavesSrcAlone) {
    declare({{"in", "value", AccessOp::read, true, ""}});
    // A mark to recognise the untouched directory by: it must still be there after all three
    // refusals.
    ASSERT_TRUE(infra::unchecked::mkvalue("/st/stage/src/old", "", nullptr));
    const auto before = src_id();
    EXPECT_EQ(error_of(infra::bind_ports(context, "/st/stage", {{"in", "/st/dir"}}, before)),
              "in: expected value, got directory");

    infra::Access guarded;
    guarded.set(AccessOp::create, infra::Privilege::root);
    // Binding puts a new src into the stage, so it needs the right to create there.
    ASSERT_TRUE(infra::unchecked::set_access("/st/stage", guarded));
    EXPECT_EQ(error_of(infra::bind_ports(context, "/st/stage", {{"in", "/st/value"}}, before)),
              "you may not create this — it needs root");
    // Lifted again, so that the next refusal can only come from the right to remove.
    ASSERT_TRUE(infra::unchecked::set_access("/st/stage", infra::Access{}));
    guarded = infra::Access{};
    guarded.set(AccessOp::remove, infra::Privilege::poweruser);
    // Set on src itself, since replacing it means removing the old directory.
    ASSERT_TRUE(infra::unchecked::set_access("/st/stage/src", guarded));
    EXPECT_EQ(error_of(infra::bind_ports(context, "/st/stage", {{"in", "/st/value"}}, before)),
              "you may not remove this — it needs poweruser");
    EXPECT_EQ(src_id(), before);
    EXPECT_EQ(infra::unchecked::list_names("/st/stage/src"), (std::vector<std::string>{"old"}));
}

TEST_F(Ports, ValidationChecksPlainInputsUnderSrc) {
    declare({{"in", "value", AccessOp::read, true, ""}});
    EXPECT_EQ(error_of(infra::validate_ports(context, "/st/stage")),
              "in: connect this required input before activating the stage");
    // An ordinary link made by hand counts as an input as well. Validation does not ask for the
    // links that bind_ports makes.
    ASSERT_TRUE(infra::unchecked::symlink("/st/value", "/st/stage/src/in", nullptr));
    auto valid = infra::validate_ports(context, "/st/stage");
    ASSERT_TRUE(valid) << valid.error();
    EXPECT_EQ(valid->at("in").str(), "/st/value");

    // Any entry below src counts as an input, so one that no port declares is refused, even with
    // the required input in place.
    ASSERT_TRUE(infra::unchecked::mkdir("/st/stage/src/stray", nullptr));
    EXPECT_EQ(error_of(infra::validate_ports(context, "/st/stage")), "stray: this stage declares no such input port");
    ASSERT_TRUE(infra::unchecked::rm("/st/stage/src/stray"));
    ASSERT_TRUE(infra::unchecked::rm("/st/stage/src/in"));
    // Same name but the wrong kind: the entry itself is checked when it is not a link.
    ASSERT_TRUE(infra::unchecked::mkdir("/st/stage/src/in", nullptr));
    EXPECT_EQ(error_of(infra::validate_ports(context, "/st/stage")), "in: expected value, got directory");
    // The kind has neither src nor definition. The missing src is what is reported, in the
    // resolver's own words and without a port name.
    EXPECT_EQ(error_of(infra::validate_ports(context, "/st/kind")), error_of(infra::resolve("/st/kind/src")));
}

TEST_F(Ports, BoundInputFollowsTheNodeItWasCheckedAgainst) {
    declare({{"in", "value", AccessOp::read, true, ""}});
    ASSERT_TRUE(infra::bind_ports(context, "/st/stage", {{"in", "/st/value"}}, src_id()));
    // The link in src stays behind with nothing to lead to, and validation must refuse it.
    ASSERT_TRUE(infra::unchecked::rm("/st/value"));
    EXPECT_FALSE(infra::validate_ports(context, "/st/stage"));
    ASSERT_TRUE(infra::unchecked::mkvalue("/st/value", "7", nullptr));
    // Reading goes by the address of the link, so the new value put at /st/value is what comes
    // back: 7 and not 42.
    EXPECT_EQ(*infra::unchecked::read("/st/stage/src/in"), "7");
}

}  // namespace
