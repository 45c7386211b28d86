// The settings the node tree core reads and the one verb it declares.

#include <string>
#include <vector>

#include "infra/exec/log.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"

namespace infra {

namespace {

const Setting console_dialog{"console/dialog",
                             "ui",
                             "Does a question get a window",
                             "ui = a dialog where this build has one; cli = on the command line",
                             "ui cli",
                             ""};
const Setting console_ui{"console/ui",
                         "cursor",
                         "How a list is drawn in the console",
                         "cursor = walk it with the arrow keys; plain = the numbered list",
                         "cursor plain",
                         ""};
const Setting control_queue{
    "stages/control-queue-capacity",
    "256",
    "Stage control queue capacity",
    "Waiting control operations per new consumer (1..65536); existing consumers keep their limit",
    "",
    "",
    SettingKind::count,
    1,
    65536};
const Setting console_path{"console/path",
                           "/bin:/scripts/bin",
                           "Where a bare word is looked for",
                           "directories, separated by colons, in order — the first that has the name wins",
                           "",
                           ""};
const Setting region_scratch{"region/scratch",
                             "",
                             "Where big captures are kept",
                             "empty means the system's temporary directory; a region over 64 MB is a FILE there, so "
                             "it never has to fit in memory",
                             "",
                             ""};

infra::Result<int> next_id(ExecContext& context, const std::vector<std::string>& words) {
    if (words.size() > 1) return fail("use next-id without arguments");
    std::string name = next_instance_name();
    if (context.out) context.out->write(name + "\n");
    return 0;
}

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

const bool declared = [] {
    declare_setting(console_dialog);
    declare_setting(console_ui);
    declare_setting(control_queue);
    declare_setting(console_path);
    declare_setting(log_keep_setting);
    declare_setting(log_level_setting);
    declare_setting(privilege_start_setting);
    declare_setting(region_scratch);
    declare_verb(next_id_verb);
    register_startup(
        Startup::boot, [] { publish_kind_roots(); }, StartupRank::kind_roots);
    return true;
}();

}  // namespace

}  // namespace infra
