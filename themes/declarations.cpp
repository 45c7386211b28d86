// The themes module as both front ends declare it: its record, /settings/theme and the
// `theme` verb, whose body and the follower of the setting come with the window's libraries.

#include "infra/plugins/declarations.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/plugins/deferred.hpp"
#include "infra/plugins/plugins.hpp"
#include "infra/plugins/startup.hpp"
#include "themes/themes.hpp"

namespace themes {
namespace {

// The default is the same word that on_screen in themes.cpp starts with, so the theme list marks
// `dark` even before anything has been applied. Change the two together.
const infra::Setting theme_declaration{
    .path = "theme",
    .default_value = "dark",
    .title = "Theme",
    .description = "dark or light are palettes; anything else is a stylesheet in /themes",
    .choices = "",
    .section = "",
};

// The run field holds a deferred name instead of runTheme itself, so this file needs nothing of Qt
// to link. themes.cpp provides the body under the same string, "themes/theme"; a different
// spelling on either side would leave the verb without its body.
constexpr infra::Verb theme_verb{
    .name = "theme",
    .usage = "[<name> | list] — what the program looks like",
    .run = infra::deferred_verb<"themes/theme">,
    .help =
        "theme                 what there is, and what is on screen\n"
        "theme list            the same\n"
        "theme <name>          switch to it\n"
        "\n"
        "\"dark\" and \"light\" are palettes (the classic Fusion pair). Everything else\n"
        "is a stylesheet at `/themes/<name>` — shipped ones are there at startup, and a new\n"
        "one is a new node:\n"
        "\n"
        "    cp /mnt/os/home/me/mine.qss /themes/mine\n"
        "    theme mine\n"
        "\n"
        "This command writes `/settings/theme`, which is what applies it and what remembers\n"
        "it for next time — so a script restyles the program by writing that node and needs\n"
        "no verb at all.\n"
        "\n"
        "In a terminal the list is there and the setting is written, but nothing is on a\n"
        "screen to change: a palette is Qt's, and only the window has one.\n",
};

// The constructor of the static object `installed` does the registering while this file's statics
// are initialised. It has to stay below theme_declaration, because statics in one file are built
// from top to bottom.
struct Registrations {
    Registrations() {
        // Under a window only: the palette is Qt's.
        infra::register_startup(infra::Startup::frontend, &infra::Deferred<"themes/follow", void()>::if_present,
                                infra::StartupRank::theme_follower);
        infra::register_plugin(
            {"themes", "1", "what the program looks like: /themes and /settings/theme", "/themes, theme", ""});
        infra::declare_setting(theme_declaration);
        infra::declare_verb(theme_verb);
    }
} installed;

}  // namespace

// The returned number carries nothing. A reference to this function makes the linker take this
// object file out of a static library, and `installed` comes along with it.
int module_anchor() { return 1; }

}  // namespace themes
