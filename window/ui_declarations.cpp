// The records of the UI verbs, published under /bin in both front ends: a listing, a
// refusal or a question a terminal cannot draw is still the verb's own answer. Their bodies
// come with the window's libraries, loaded by the first call.

#include "infra/plugins/declarations.hpp"
#include "infra/plugins/deferred.hpp"

namespace window {
namespace {

// The string in angle brackets is the key under which window/ui_verbs.cpp provides the body, so
// the two must stay equal or the call does not reach it. The text may be left unquoted: the body
// joins the words from the third on with one space, so `notify-ui error could not connect` shows
// `could not connect`. Status 0 means the box was queued, not that somebody has seen it; an
// unknown level or a process without a Qt application gives 1.
constexpr infra::Verb notify_ui_record{
    .name = "notify-ui",
    .usage = "<info|warning|error> <text> — say it in a box",
    .run = infra::deferred_verb<"window/notify-ui">,
    .help =
        "notify-ui error \"could not connect\"\n"
        "\n"
        "A message for a PERSON, in the way this front-end has. Scripts do not call this\n"
        "directly — they call `/scripts/lib/tell`, which looks for this verb and prints to\n"
        "the console when there is none. So one call site serves both binaries:\n"
        "\n"
        "    local tell = use(\"/scripts/lib/tell\")\n"
        "    tell.error(\"could not connect to \" .. target, why)\n"
        "\n"
        "NOT MODAL and not waited for. The script that reports a failure has a link to\n"
        "release and a state to write, and a box that held its thread would stop it —\n"
        "sometimes inside a watch, which would stop the tree from being told anything.\n",
};

// Words are taken by position and not joined as in notify-ui: a prompt of several words has to be
// quoted, or its second word becomes the preset. `ask-ui /mnt/mem/answer Wait time` would ask
// `Wait` with `time` filled in. Status 1 also stands for a missing argument or no Qt application,
// so a caller can conclude from it that nothing was written, but not that a person said no. OK on
// an empty field is an answer: the empty text is written and the status is 0.
constexpr infra::Verb ask_ui_record{
    .name = "ask-ui",
    .usage = "<into> <prompt> [preset] — ask in a box; the answer lands in <into>",
    .run = infra::deferred_verb<"window/ask-ui">,
    .help =
        "ask-ui /mnt/mem/answer \"Seconds\" 60\n"
        "\n"
        "A question for a PERSON, in the way this front-end has. Scripts do not call this\n"
        "directly — they call `/scripts/lib/ask`, which looks for this verb and falls back\n"
        "to the console's own prompt when there is none. So one call site serves both\n"
        "binaries:\n"
        "\n"
        "    local asking = use(\"/scripts/lib/ask\")\n"
        "    local secs = asking.value(\"Seconds\", 60)\n"
        "\n"
        "THE ANSWER GOES WHERE THE CALLER SAID, because an exit status cannot carry a\n"
        "number: name a node, and read it after this returns 0. Exit 1 is a cancel, and\n"
        "then nothing was written — which is why the node's old value is still meaningful.\n"
        "\n"
        "IT WAITS, unlike `notify-ui`. A question nobody is waiting for is not a question.\n",
};

// What lands in the node is the position as decimal text, `2` for `Serial` in the help's example,
// so a caller that reorders its options changes the meaning of the answer. A start outside the
// list is no error: `--at=5` with two options opens on the first. A tab inside an option splits it
// into the choice and a grey remark in a second column; it still counts as one option.
constexpr infra::Verb choose_ui_record{
    .name = "choose-ui",
    .usage = "<into> <title> <option>… [--at=N] — pick one, in a box",
    .run = infra::deferred_verb<"window/choose-ui">,
    .help =
        "choose-ui <into> <title> <option> [<option>…] [--at=N]\n"
        "\n"
        "Asks a person to pick one of the options, in a modal list, and writes WHICH —\n"
        "counting from 1 — into <into>. Exit 1 means they cancelled, and nothing is\n"
        "written.\n"
        "\n"
        "    choose-ui /mnt/mem/answer \"Connection type\" USB Serial --at=2\n"
        "\n"
        "  --at=N  which one the list opens on (default 1)\n"
        "\n"
        "It exists in a build with windows and nowhere else, which is how\n"
        "`/scripts/lib/choose` tells: it draws the menu itself where this is missing.\n",
};

// No help of its own: `/scripts/lib/ask`'s `file` is what scripts call.
constexpr infra::Verb file_ui_record{
    .name = "file-ui",
    .usage = "<into> open|save|directory <title> [preset] [filter] — choose a host path in the namespace",
    .run = infra::deferred_verb<"window/file-ui">,
};

// `panel` alone prints its usage as an error ahead of the list and exits 1, so a script that wants
// the kinds calls `panel list`, which exits 0. A face or tool asked for again about the same
// device, as a tab or window and without --src, --into or --under, is brought to the front and its
// existing address is answered; no second one is made. Without --dialog the status tells whether
// there is a panel, not how it ended.
constexpr infra::Verb panel_record{
    .name = "panel",
    .usage = "<kind> [device] [--tab|--window|--dialog|--modal|--exclusive] [--src <n>]… — make a panel",
    .run = infra::deferred_verb<"window/panel">,
    .help =
        "panel                    what modules this build has\n"
        "panel list               the same\n"
        "panel <kind>             make one — `panel lw47` is the LW-47's own face\n"
        "panel <kind> <device>    …about that instrument\n"
        "\n"
        "      --tab              in the tabs beside the console (the default)\n"
        "      --window           a window of its own, with Close\n"
        "      --dialog           …with OK / Cancel, MODAL: this WAITS, and the exit status\n"
        "                         is the answer — 0 for OK, 1 for Cancel. `if cmd(\"panel\n"
        "                         lw47 --dialog\") == 0 then` is a script asking a question.\n"
        "                         (It is also written to /panels/live/<id>/result before the\n"
        "                         window goes, for a watcher armed in advance.)\n"
        "      --modal            MODAL, but this does NOT wait: nobody may touch anything\n"
        "                         else while it is up, and the caller carries on doing the\n"
        "                         work it is showing. The face closes ITSELF when it is over.\n"
        "                         It blocks the CONSOLE too, which is usually the wrong\n"
        "                         trade — see --exclusive.\n"
        "      --exclusive        the same, EXCEPT the console: the faces are veiled and\n"
        "                         stop taking clicks, the prompt keeps working. What a\n"
        "                         calibration or a firmware write wants, because the console\n"
        "                         is where it says how far it has got. Does not wait either.\n"
        "                         (It stops a person clicking, not a script writing — that\n"
        "                         is a LEASE on the instrument's nodes, `help unlock`.)\n"
        "\n"
        "      --src <node>       ONE MORE INPUT, repeatable, in the order given: src/0,\n"
        "                         src/1, … A wizard that works from three particular\n"
        "                         spectra is told which three. With a device named, the\n"
        "                         device is src/0 and these start at src/1.\n"
        "      --into <node>      WHERE ITS ANSWER GOES. A panel's own subtree dies with\n"
        "                         its window — before the caller can read it — so the\n"
        "                         caller says where instead. Lands in ctrl/into.\n"
        "      --under <panel>    WHOSE WINDOW IT BELONGS TO: closing that one closes this,\n"
        "                         and /panels/live/<id>/under says so in the tree. A modal\n"
        "                         panel may only open modal ones — a window that outlives\n"
        "                         the one that opened it is a window with no parent.\n"
        "\n"
        "WITH NO DEVICE an instrument's face (a kind under /panels/registered/device, or a\n"
        "tool whose registration holds subject = instrument) is about /dev/current, and\n"
        "refuses when no device is current; any other panel shows its pictures empty and\n"
        "offers no verbs — a verb belongs to an instrument.\n"
        "\n"
        "A MODULE is a widget written by hand in the program itself: the file that draws it\n"
        "registers it, and says there what it attaches to:\n"
        "\n"
        "    /panels/registered/device/<kind>/info       what it is\n"
        "    /panels/registered/device/<kind>/for        what it claims: family, model, any\n"
        "    /panels/registered/device/<kind>/priority   for a policy that sorts\n"
        "    /panels/registered/device/<kind>/bin/create <id> [device] [--window|--dialog]\n"
        "\n"
        "`bin/create` is this command with the instance NAMED by the caller, which a script\n"
        "needs: it cannot read this command's output, so it must know the address in advance.\n"
        "Tools are the same thing under /panels/registered/tool — see `tool`.\n"
        "\n"
        "AN INSTANCE IS NODES, which is what a script drives it through:\n"
        "\n"
        "    /panels/live/<id>/kind                       which module made it\n"
        "    /panels/live/<id>/src/0 -> <what it shows>   a LINK\n"
        "    /panels/live/<id>/result                     ok | cancel, for --dialog\n"
        "    /panels/live/<id>/how                        tab | window | dialog | modal\n"
        "    /panels/live/<id>/under -> /panels/live/<x>  what opened it, when --under\n"
        "    /panels/live/<id>/ctrl/into                  where it writes its answer\n"
        "    /panels/live/<id>/<picture>/src/0            its pictures, linked by whoever\n"
        "                                                 knows the device\n"
        "\n"
        "Closing the window deletes the entry, which is how closing a device's panel hands\n"
        "the device back (/settings/panels/release-on-close).\n"
        "\n"
        "WHICH FACE A CONNECTED INSTRUMENT GETS is not decided here: a policy script walks the\n"
        "repository, picks by priority or asks, instantiates and wires the pictures to the\n"
        "device's endpoints — /scripts/lib/profile and /scripts/lib/panel. In the window it\n"
        "opens a device's face as a tab once the device is bound, unless one is open already\n"
        "or /settings/window/faces/on-connect is 0.\n"
        "\n"
        "`view <address>` is the other command: one picture on one node.\n",
};

// The picture word replaces the guess but cannot rescue a node that has none: the body first works
// out a picture from the node and refuses one it finds nothing for, whatever word follows. `log`
// and `block` are taken as other words for `lines` and `table`, and `spectrum` is accepted too.
// Trace and spectrum depend on a registered kind, view/trace or view/spectrum; without it the verb
// fails with a hint to try `lines` or `array`.
constexpr infra::Verb view_record{
    .name = "view",
    .usage = "<address> [trace|lines|array|table|trend|task] — one picture on one node",
    .run = infra::deferred_verb<"window/view">,
    .help =
        "view <stream>           a trace: each record's leading number against time, pulled\n"
        "                        through a cursor\n"
        "view /log/all           the program's own record, as lines — and `/log/<module>`\n"
        "                        for one layer, `/tty/<n>/out` for what a console said\n"
        "view <array field>      an indexed array\n"
        "view <block>            the table or form its `schema.role` asks for\n"
        "view <number>           a trend — that value against time, while it is open\n"
        "view /tasks/live/<name>  a long operation: how far, what it is doing, and Cancel\n"
        "\n"
        "The picture comes from WHAT THE NODE IS, and an explicit one is accepted where that\n"
        "guesses wrong: `view /dev/current/status table`.\n"
        "\n"
        "Each window is nodes too, so a script can drive it:\n"
        "\n"
        "    /panels/live/<n>/src/0 -> <what it shows>   a LINK\n"
        "    /panels/live/<n>/ctrl/points                how many samples to keep\n"
        "    /panels/live/<n>/ctrl/paused                1 stops pulling; the ring goes on\n"
        "\n"
        "AN INSTRUMENT'S OWN FACE IS NOT THIS: that is `panel <kind>` — a hand-written widget\n"
        "that knows the device, with its own ribbon, tabs and verbs. The two are separate\n"
        "commands so that each help stays clear.\n",
};

// The key leads to window's settings_verb, provided in window/ui_verbs.cpp beside the bodies of
// panel and view and with no wrapper between, so its signature has to stay the one those bodies
// have. The usage text holds what follows the verb's name; it starts with the dash because there
// are no arguments to show.
constexpr infra::Verb settings_ui_record{
    .name = "settings-ui",
    .usage = "— what a person may change, as a dialog",
    .run = infra::deferred_verb<"window/settings-ui">,
    .help =
        "settings-ui\n"
        "\n"
        "The params form — the same widget a device's parameters are edited in — over\n"
        "`/settings`. It is built out of the tree and describes nothing itself: a setting\n"
        "carries its caption, its hint, the words it accepts (`settings.choices`) and the\n"
        "value it started from (`settings.default`), and all four are readable with `meta`.\n"
        "A plugin that ships a setting appears here without this verb being told.\n"
        "\n"
        "Tabs are the first path segment (console, window, panels, …); a field's name is\n"
        "the rest of its address, so what the dialog shows can be found with `cat`.\n"
        "\n"
        "Applying writes touched fields in the current session, checking its permissions:\n"
        "values are preserved exactly, and /settings is remembered for next time.\n",
};

// The key leads to window's edit_ui_verb. Where settings-ui is fixed on /settings, this verb has
// to be told its block. Sending the touched fields together matters for values that are valid just
// in combination: one write per field would pass through a mixed state.
constexpr infra::Verb edit_ui_record{
    .name = "edit-ui",
    .usage = "<block> — edit a block's fields in one form and send them together",
    .run = infra::deferred_verb<"window/edit-ui">,
    .help =
        "edit-ui <block>\n"
        "\n"
        "The params form over any block: one editor per field (a spin box within the\n"
        "field's range, a combo of an enum's labels), tabs from the fields' sections, and\n"
        "Apply sends every touched field at once. A device block commits through its\n"
        "schema.edit verb as one checked batch; Cancel sends nothing.\n"
        "\n"
        "`edit-struct` opens this by itself when the session asks in dialogs; at a prompt\n"
        "it stays one field at a time.\n",
};

// Initialising this constant is what publishes the records: the lambda runs once, when the program
// or library that holds this code is loaded. The records are constexpr, so they are complete
// before it runs, and they have static storage, so a reference to one stays valid for as long as
// that code is loaded. A new UI verb takes three steps: a record above, its address in the list
// below, and a provide call under the same key in window/ui_verbs.cpp.
const bool declared = [] {
    // The list holds addresses, so declare_verb is given the records themselves and not copies
    // that would die with the loop. A record left out of it still compiles, but its verb is not
    // declared from here.
    for (const infra::Verb* verb : {&notify_ui_record, &ask_ui_record, &choose_ui_record, &file_ui_record,
                                    &panel_record, &view_record, &settings_ui_record, &edit_ui_record})
        infra::declare_verb(*verb);
    // The value tells nothing; the variable needs one to be initialised with, and that makes the
    // lambda run. As no other code names the variable, the object file has to be linked in for its
    // own sake: a linker that takes it from a static library may drop it, and the declarations
    // with it.
    return true;
}();

}  // namespace
}  // namespace window
