/*
 * Builds a console session that runs at root privilege from the directory "/", and hands its
 * context the same shared objects it holds itself, so a change made through either is seen by
 * both.
 */
#include "infra/system_session.hpp"

#include "infra/dir.hpp"
#include "infra/stream.hpp"

namespace infra {

// Members initialise in declaration order, so `out` must be declared before `sink`.
SystemSession::SystemSession()
    : owner("tty/system"),
      dir(std::make_shared<MemDir>()),
      out(std::make_shared<StreamNode>(2000)),
      run(std::make_shared<InterruptFlag>()),
      privilege(std::make_shared<std::atomic<Privilege>>(Privilege::root)),
      presentation{std::make_shared<std::atomic<Dialog>>(Dialog::cli), std::make_shared<std::atomic<Draw>>(Draw::plain)},
      cwd(std::make_shared<std::string>("/")),
      sink(std::make_shared<Out>(out)) {
    context.out = sink;
    context.run = run;
    context.privilege = privilege;
    context.presentation = presentation;
    context.cwd = cwd;
    context.front_label = "infra";
    context.front_id = "0";
}

SystemSession::~SystemSession() {
    // The watch set goes first, while every member it may report to still exists.
    context.watches.clear();
}

}  // namespace infra
