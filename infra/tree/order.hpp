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

}  // namespace infra
