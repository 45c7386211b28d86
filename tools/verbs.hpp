#pragma once
// The tools' console verbs: `tool` lists and opens the /panels kinds whose record says
// "tool: 1"; `panel-register` adds a kind whose face is a Designer layout read from a node.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {
class ExecContext;
class Owner;
}  // namespace infra

namespace tools {

// Whether a kind's `for` record makes it a tool: its first "tool" key, trimmed, says exactly 1.
bool isToolRecord(std::string_view record);
// The short names of the tool kinds, by bytes.
std::vector<std::string> listTools();
infra::Result<int> toolVerb(infra::ExecContext& context, const std::vector<std::string>& words);

struct RegisteredLayout {
    std::string description;
    std::string info;  // always ends in a line break
    std::string ui;    // absolute address of the node holding the .ui
    std::int32_t priority = 0;
};

// Registrations live in memory only: none survives a restart.
struct RegisteredLayouts {
    std::mutex mutex;
    std::map<std::string, RegisteredLayout> by_name;
};
RegisteredLayouts& registeredLayouts();

infra::Result<int> panelRegisterVerb(infra::ExecContext& context, const std::vector<std::string>& words);
// Describes a registered layout's kind and publishes its `ui`.
void defineUiKind(const infra::path& dir, infra::Owner& owner);

}  // namespace tools
