// The connection window's verb as the program declares it at start; the window itself comes
// with the window's libraries, loaded when it first opens.

#include "infra/exec/exec_context.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/deferred.hpp"

namespace zaqgui {
namespace {

constexpr std::string_view connect_ui_help =
    "connect-ui\n"
    "\n"
    "Opens the tabbed connection window: one tab per transport this build has, with\n"
    "what each of them can see, the fields for a target nobody can discover, and the\n"
    "settings of whichever device is selected.\n"
    "\n"
    "Present only in the Qt binary, because only it has a window. `connect --gui`\n"
    "finds this if it is there and says so if it is not.\n"
    "\n"
    "It is not a fancier `connect`. `connect` asks one question at a time and works\n"
    "over a serial line; this offers everything at once and needs a screen. Both\n"
    "drive the same verbs underneath:\n"
    "\n"
    "    /transports/<transport>/bin/discover look again, where supported\n"
    "    /transports/<transport>/manual/      a target typed by hand\n"
    "    /transports/<t>/bus/<id>/ctrl/       endpoint settings, where supported\n"
    "    /transports/<t>/bin/open             open a target\n"
    "    /conn/bin/open                      open a connection string\n"
    "\n"
    "Which is why the window needs no interface of its own: everything it does is a\n"
    "path you could type.\n";

// The declaration is kept by address, so it lives as long as the program.
const infra::Verb connect_ui_verb{.name = "connect-ui",
                                  .usage = "— the connection window: every transport at once",
                                  .run = infra::deferred_verb<"zaqgui/connect-ui">,
                                  .help = connect_ui_help};

const bool connect_ui_declared = [] {
    infra::declare_verb(connect_ui_verb);
    return true;
}();

}  // namespace
}  // namespace zaqgui
