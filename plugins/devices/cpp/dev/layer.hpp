#pragma once
// The device layer's installation: /dev with its verbs under /dev/bin and their help under
// /doc, /protocols, the search-path entry of the current device and the watch that lets a
// device go when its link goes.

#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/result.hpp"

namespace dev {

// Named by whoever links the layer, so that its registrations are kept.
int plugin_anchor();

// Safe to call again: with /dev/bin/publish runnable it changes nothing.
infra::Result<void> install_live();

// A verb of /dev/bin with its long help under /doc.
struct LayerVerb {
    std::string name;
    std::string usage;
    infra::VerbRun run;
    std::string help;
};

// A verb of /dev/bin from another part of the library, added at static initialisation;
// the layer publishes it after its own three.
void add_layer_verb(LayerVerb verb);

// The handler and long help of /dev/bin/mkfiles, set at static initialisation by the
// storage mounting.
void set_mkfiles(infra::VerbRun run, std::string_view help);

// The /dev/bin verbs.
infra::Result<int> publish(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> current(infra::ExecContext& context, const std::vector<std::string>& words);
infra::Result<int> mkstruct(infra::ExecContext& context, const std::vector<std::string>& words);

// Long help, as /doc/<name> shows it.
extern const std::string_view publish_help;
extern const std::string_view current_help;
extern const std::string_view mkstruct_help;

}  // namespace dev
