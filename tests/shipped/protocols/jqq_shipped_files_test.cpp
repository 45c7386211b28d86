// The JQQ protocol's shipped files as the tree shows them: the script commands beside
// the compiled verbs, and the command modules generated from the protocol descriptions.
#include <algorithm>
#include <string>
#include <vector>

#include "infra/tree/ops.hpp"
#include "tests/shipped/protocols/lua_link_tree.hpp"

namespace {

class JqqShippedFiles : public jqq::testing::LuaLinkTreeTest {
protected:
    static std::vector<std::string> names(std::string_view at) {
        std::vector<std::string> found;
        auto dir = infra::resolve(infra::path(at));
        if (!dir) return found;
        auto entries = dir->node->list();
        if (!entries) return found;
        for (const auto& entry : *entries) found.push_back(entry.name);
        return found;
    }
};

TEST_F(JqqShippedFiles, ScriptCommandsStandBesideTheCompiledVerbs) {
    const auto bin = names("/protocols/registered/jqq/bin");
    for (const char* name : {"pump", "probe", "log-events", "channel", "disco-answer", "setnet", "discover-net",
                             "filter-usb", "filter-net", "on-bind"})
        EXPECT_NE(std::find(bin.begin(), bin.end(), name), bin.end()) << name;
    const auto lib = names("/protocols/registered/jqq/lib");
    for (const char* name : {"codec", "frame", "pump", "probe", "log-events", "discovery", "data-socket", "command",
                             "fwupgrade", "mfs-sim", "disco", "k17", "mfs", "jqq"})
        EXPECT_NE(std::find(lib.begin(), lib.end(), name), lib.end()) << name;
}

TEST_F(JqqShippedFiles, TheGeneratedModulesSayWhatTheyAreAndLoad) {
    const struct {
        const char* name;
        const char* description;
        int commands;
    } modules[] = {{"disco", "disco.txt", 2}, {"k17", "k17.txt", 0}, {"mfs", "mfs.txt", 11}, {"jqq", "jqq.txt", 6}};
    for (const auto& m : modules) {
        SCOPED_TRACE(m.name);
        const std::string text = read(std::string("/protocols/registered/jqq/lib/") + m.name);
        EXPECT_TRUE(text.starts_with(std::string("-- Generated from the protocol description ") + m.description +
                                     "; do not edit"))
            << text.substr(0, 80);
        auto counted = engine.run(std::string("return #use(\"/protocols/registered/jqq/lib/") + m.name + "\").commands",
                                  {"test"}, 0);
        ASSERT_TRUE(counted) << counted.error();
        EXPECT_EQ(*counted, m.commands);
    }
}

}  // namespace
