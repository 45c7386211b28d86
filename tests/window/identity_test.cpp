// The identity template of the status line: segments, references, and what disappears.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/commands/shell.hpp"
#include "window/status_line.hpp"

namespace {

using commands::testing::Shell;
using window::StatusLine;

class Identity : public Shell {
protected:
    void SetUp() override {
        dir("/mnt/mem/d");
        dir("/mnt/mem/d/link");
        value("/mnt/mem/d/link/conn", "NETW:127.0.0.1:47215");
        value("/mnt/mem/d/info", "name: Virela\nserial: 0042\n");
    }
};

TEST_F(Identity, SegmentsWhoseReferencesAreAllEmptyDisappear) {
    struct Case {
        const char* identity;
        const char* expected;
    };
    const std::vector<Case> cases{
        // The default: the device first; no firmware line and no jqq/uuid node, so two segments go.
        {"{info#name}|S/N {info#serial}|FW {info#firmware}|{link/conn}|UUID {jqq/uuid}",
         "Virela | S/N 0042 | NETW:127.0.0.1:47215"},
        {"{missing}|plain|{info#nothing}", "plain"},
        {"{missing}|{info#nothing}", ""},
        {"a {unclosed|b", "a {unclosed | b"},
        // A later "}" closes the first "{": the name is "unclosed {info#serial", which reads nothing.
        {"x {info#name} {unclosed {info#serial}", "x Virela "},
        {"x {info#name} {unclosed", "x Virela {unclosed"},
        {"{info#name}{info#serial}", "Virela0042"},
        {"{missing} and {info#name}", " and Virela"},
        {"trailing|", "trailing"},
        {"||", ""},
        {"", ""},
        {"{}|{#}", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusLine::formatIdentity(c.identity, " | ", infra::path("/mnt/mem/d")), c.expected) << c.identity;
}

TEST_F(Identity, NoDeviceMeansNoText) {
    EXPECT_EQ(StatusLine::formatIdentity("plain", "|", infra::path("/")), "");
    EXPECT_EQ(StatusLine::progressNode(infra::path("/")).str(), "/dev/live/.none/progress");
    EXPECT_EQ(StatusLine::progressNode(infra::path("/mnt/mem/d")).str(), "/mnt/mem/d/progress");
}

}  // namespace
