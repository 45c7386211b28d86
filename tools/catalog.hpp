#pragma once
// The tool catalog: a tool is a panel about nothing in particular. describeTool publishes
// one as a directory whose writable menu, group and opens nodes keep its link in
// /tools/menu in step, now, not at the next start.

#include <string_view>

#include "infra/tree/path.hpp"

namespace infra {
class Owner;
}

namespace tools {

struct ToolInfo {
    std::string_view title{};        // the entry's caption; the description when empty
    std::string_view description{};  // one line: what the tool is
    std::string_view info{};         // "key: value" lines: what it attaches to
    std::string_view opens{};        // the line the menu entry types; empty is `panel browse <dir>`
    std::string_view group{};        // submenu of the Tools button; empty is straight in it
    bool menu = false;               // offered in the Tools menu
    std::string_view verb_name{};    // a script verb published as <dir>/bin/<name>; empty for none
    std::string_view verb_usage{};
    std::string_view verb_script{};
};

// Failures of single tree operations are dropped: an entry that cannot be linked is
// simply not in the menu.
void describeTool(const infra::path& dir, infra::Owner& owner, const ToolInfo& info);
// Recomputes the entry's menu.command and makes or removes its link in /tools/menu.
void rebuildMenu(const infra::path& dir);

}  // namespace tools
