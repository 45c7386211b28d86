// The settings the node tree core reads and the one verb it declares.

#include <string>
#include <vector>

#include "infra/exec/command_line.hpp"
#include "infra/exec/log.hpp"
#include "infra/host/region.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/stream/stream_consumer.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"

namespace infra {

namespace {

// The declaration registry keeps a pointer to the record, not a copy, so the record needs static
// storage. Its path splits into the group "console" and the name "dialog", published as
// /settings/console/dialog.
const Setting console_dialog{
    .path = "console/dialog",
    .default_value = "ui",
    .title = "Does a question get a window",
    .description = "ui = a dialog where this build has one; cli = on the command line",
    .choices = "ui cli",
};
const Setting console_ui{
    .path = "console/ui",
    .default_value = "cursor",
    .title = "How a list is drawn in the console",
    .description = "cursor = walk it with the arrow keys; plain = the numbered list",
    .choices = "cursor plain",
};
infra::Result<int> next_id(ExecContext& context, const std::vector<std::string>& words) {
    // One word is accepted; a second one is refused before any name is used up.
    if (words.size() > 1) return fail("use next-id without arguments");
    std::string name = next_instance_name();
    // The name is already taken at this point, so a call without an output still consumes a number
    // and returns 0.
    if (context.out) context.out->write(name + "\n");
    return 0;
}

// The help text has no final newline, so publication copies it into a page and adds one instead of
// reading it in place.
const Verb next_id_verb{"next-id",
                        "— allocate a unique instance name",
                        nullptr,
                        &next_id,
                        {},
                        {},
                        {},
                        Privilege::user,
                        "Allocates a process-wide decimal name without reserving an address. Use a factory to create "
                        "the instance; names are never reused during this run."};

// Initialising this constant is what makes the declarations; its value carries no information.
// Declaring stores only addresses, so settings defined in other source files need not be
// initialised yet.
const bool declared = [] {
    declare_setting(console_dialog);
    declare_setting(console_ui);
    declare_setting(control_queue_setting);
    declare_setting(console_path_setting);
    declare_setting(log_keep_setting);
    declare_setting(log_level_setting);
    declare_setting(privilege_start_setting);
    declare_setting(region_scratch_setting);
    declare_verb(next_id_verb);
    // Passed on as a callback for the boot phase rather than called during static initialisation.
    register_startup(
        Startup::boot, [] { publish_kind_roots(); }, StartupRank::kind_roots);
    return true;
}();

}  // namespace

}  // namespace infra
