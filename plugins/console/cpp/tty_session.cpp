/*
 * Sets up one console's session: it creates the nodes, puts them in the tree under its own owner,
 * and fills the execution context. Commands write through sink_, which wraps the same stream that
 * is published as `out`.
 */
#include "plugins/console/cpp/tty_session.hpp"

#include "infra/busy.hpp"
#include "infra/create.hpp"
#include "infra/dir.hpp"
#include "infra/node.hpp"
#include "infra/stream.hpp"

namespace console {

TtySession::TtySession(TtySessionConfig config)
    : config_(std::move(config)),
      address_("/tty/" + config_.name),
      owner_("tty/" + config_.name),
      dir_(std::make_shared<infra::MemDir>()),
      out_(std::make_shared<infra::StreamNode>(2000)),
      busy_(infra::make_busy_node()),
      sink_(std::make_shared<infra::Out>(out_)) {
    (void)infra::insert(address_, dir_, &owner_);
    (void)infra::insert(address_ + "/out", out_, &owner_);
    (void)infra::insert(address_ + "/busy", busy_, &owner_);
    infra::Meta note;
    note.caption = "What this console said";
    (void)infra::set_meta(address_ + "/out", std::move(note));

    context_.out = sink_;
    context_.session = address_;
    // Made here because run() dereferences it unchecked.
    context_.run = std::make_shared<infra::InterruptFlag>();
    context_.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
    context_.presentation.dialog = std::make_shared<std::atomic<infra::Dialog>>(infra::Dialog::ui);
    context_.presentation.draw = std::make_shared<std::atomic<infra::Draw>>(infra::Draw::cursor);
    context_.front_label = "console";
    context_.front_id = config_.name;
    context_.interactive = true;
}

TtySession::~TtySession() {
    context_.watches.clear();
    // set_script keeps a plain pointer, so a script still set must be alive when the session ends.
    if (context_.script) context_.script->attach(nullptr);
}

}  // namespace console
