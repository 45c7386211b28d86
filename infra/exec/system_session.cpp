/*
 * Registers one tree phase that gives each tree its system session, so nodes run with no console
 * session still have a context and an output. Before the tree goes live, the phase hangs the
 * control node in the existing tty directory. Once it is live, the phase builds the session,
 * inserts its directory and output under its own owner, moves it into the tree's slot and installs
 * the log. Later lookups read that slot.
 */
#include "infra/exec/system_session.hpp"

#include <stdexcept>

#include "infra/exec/log.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/tree.hpp"

namespace infra {

// Members are built in declaration order, so `out` must precede `cells`, which wraps it. The
// session starts at root privilege, with the cli dialog, plain drawing and "/" as its directory.
SystemSession::SystemSession()
    : owner("tty/system"),
      dir(std::make_shared<MemDir>()),
      out(std::make_shared<StreamNode>(2000)),
      cells{std::make_shared<Out>(out), std::make_shared<InterruptFlag>(),
            std::make_shared<std::atomic<Privilege>>(Privilege::root),
            Presentation{std::make_shared<std::atomic<Dialog>>(Dialog::cli),
                         std::make_shared<std::atomic<Draw>>(Draw::plain)},
            std::make_shared<std::string>("/")} {
    // Copies the shared pointers, not the values behind them: a privilege change made through
    // `cells` is also seen by `context`.
    static_cast<SessionCells&>(context) = cells;
    context.front_label = "infra";
    context.front_id = "0";
}

SystemSession::~SystemSession() {
    // The watch set goes first, while every member it may report to still exists.
    context.watches.clear();
}

SystemSession* system_session() noexcept {
    // Only this layer fills the slot, always with a SystemSession.
    return static_cast<SystemSession*>(tree_session_slot().get());
}

namespace {

// Who holds human input: the holder of the lease in force, or empty.
class TtyControl final : public Node {
public:
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override {
        auto held = lease();
        // A lease can still be attached after its hold's token has expired; it then counts as no
        // holder and reads as empty.
        if (held && !held->alive.expired()) return held->holder;
        return std::string();
    }
    Result<void> write(std::string_view) override {
        return fail("/tty/control follows its lease — take it with infra::hold");
    }
};

void hang_tty_control(Tree& tree) {
    auto tty = std::dynamic_pointer_cast<MemDir>(tree.dir.child("tty"));
    if (!tty) throw std::runtime_error("/tty: missing from the skeleton");
    auto control = std::make_shared<TtyControl>();
    Meta about;
    about.caption = "Who has human input";
    about.hint = "empty means local input is available; otherwise the holder's /tty session";
    control->set_meta(std::move(about));
    tty->adopt("control", std::move(control));
}

void open_system_session(Tree&) {
    auto session = std::make_unique<SystemSession>();
    (void)unchecked::insert("/tty/system", session->dir, &session->owner);
    (void)unchecked::insert("/tty/system/out", session->out, &session->owner);
    Meta note;
    note.caption = "What ran with no session";
    note.format = "lines";
    (void)unchecked::set_meta("/tty/system/out", std::move(note));
    // The move leaves `session` null, so the inserts that use its members and owner have to come
    // first.
    tree_session_slot() = std::move(session);
    install_log();
}

// The comma expression yields true, so initialising this constant is what runs the registration.
const bool phase_registered = (register_tree_phase({.rank = TreeRank::system_session,
                                                    .before_live = hang_tty_control,
                                                    .after_live = open_system_session}),
                               true);

}  // namespace

}  // namespace infra
