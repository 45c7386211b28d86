#pragma once
// The order of what the layers do to every tree, in one list: the phases a tree is
// built and torn down in, and the ranks of the start-up hooks it runs.

namespace infra {

// A tree is built in ascending rank and torn down in descending rank, so what must stop
// first is named last. One phase per rank: a tie would leave the order to whichever
// static initialiser ran first.
enum class TreeRank : int {
    system_session,  // /tty/control before the tree is live; the system session and the log once it is
    declarations,    // kinds, verbs and settings published; what was skipped is logged, so after the log
    plugins,         // /runtime and /plugins, over the published declarations
    settings,        // detached from the settings file once nothing above runs any more
    tasks,           // end after the links close, so that none waits on a link for ever
    links,           // close after the devices that speak over them
    device_layer,    // the link watch, the reconnection retries and the device verbs go before the links
    sink_owner,      // the recording sinks' owner, once its stages have stopped
    stages,          // stop first, while all a stage reads and writes is still there
};

// The start-up hooks each tree runs, by ascending rank within their phase. A plug-in
// loaded at run time ranks its hooks 0 unless it says otherwise: these rank below it,
// but for the three that run after every plug-in's boot hook.
enum class StartupRank : int {
    // Boot, before the plug-ins' hooks.
    kind_roots = -100,      // the kinds' catalogs and entries, before any layer looks for them
    links = -90,            // transports and the link registry
    device_layer = -80,     // /dev/live, over the links
    product_records = -70,  // the product's record layouts, for the device layer
    mcp_status = -60,
    jqq_file_store = -50,  // a device's file store, registered with the device layer
    zip_mounts = -40,
    toolbar_guard = -30,
    frontend_ready = -20,
    // Boot, after the plug-ins' hooks.
    connection_choices = 100,  // hides the manual probe settings from the settings editors
    connection_tool = 110,
    private_pins = 120,  // hides the PIN records and gives them to root

    // Front end, before the plug-ins' hooks.
    theme_follower = -4,
    panels = -3,
    tools_made = -2,
    tools_in_menu = -1,
};

}  // namespace infra
