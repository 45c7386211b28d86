#include "infra/system_session.hpp"

#include "infra/dir.hpp"
#include "infra/stream.hpp"

namespace infra {

SystemSession::SystemSession()
    : owner("tty/system"),
      dir(std::make_shared<MemDir>()),
      out(std::make_shared<StreamNode>(2000)),
      run(std::make_shared<InterruptFlag>()),
      privilege(std::make_shared<std::atomic<Privilege>>(Privilege::root)),
      dialog(std::make_shared<std::atomic<Dialog>>(static_cast<Dialog>(1))),
      draw(std::make_shared<std::atomic<Draw>>(static_cast<Draw>(1))),
      sink(std::make_shared<Out>(out)) {
    context.out = sink;
    context.run = run;
    context.privilege = privilege;
    context.dialog = dialog;
    context.draw = draw;
    context.cwd = cwd;
    context.front_label = "infra";
    context.front_id = "0";
}

SystemSession::~SystemSession() {
    // The watch set goes first, while every member it may report to still exists.
    context.watches.clear();
}

}  // namespace infra
