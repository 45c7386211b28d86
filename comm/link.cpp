/*
 * Presents a libcomm connection as a directory of the tree. The constructor hangs its records,
 * publish() prepares the library object and the verbs, and activate() opens it. After that
 * libcomm's events drive on_event(), which builds the pipes, moves the state and hands arriving
 * bytes to a stream or a bypass sink. Text written to an output node goes through write_output(),
 * past the level check, the frame gate and the claims. A listener makes further Connections for
 * the clients it accepts, and close() stops the parts in a fixed order, because some of them wait
 * for others.
 */
#include "comm/link.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "comm/frame_gate.hpp"
#include "comm/registry.hpp"
#include "comm/text.hpp"
#include "infra/exec/access.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/session.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/make_kind.hpp"
#include "infra/plugins/settings.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/task_groups.hpp"
#include "infra/tasks/tasks.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/dir.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"

namespace comm::detail {

namespace {

// Kept per thread: it tells close() whether the calling thread is itself inside a callback, where
// waiting for the transport to stop would mean waiting for itself.
thread_local bool callback_flag = false;

// Marks the calling thread as inside a transport callback for one scope.
class CallbackScope {
public:
    // The earlier value is saved and put back, so an inner scope that ends doesn't clear the flag
    // while an outer callback is still running on this thread.
    CallbackScope() noexcept : previous_(callback_flag) { callback_flag = true; }
    ~CallbackScope() { callback_flag = previous_; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    bool previous_;
};

// The least an input stream is given to retain, in bytes; ring_budget() raises it when the system
// granted a larger receive buffer.
constexpr std::uint64_t ring_floor = 1048576;
constexpr int write_budget_ms = 5000;
constexpr std::string_view section = "connections";

// activate() picks these by position, 0 for idle, 1 for interval and 2 for count, and repeats the
// ranges given in the descriptions. Reordering the array or changing a range has to be done in
// both places.
constexpr infra::Setting keepalive_settings[] = {
    {.path = "net/keepalive-idle",
     .default_value = "5",
     .title = "TCP keepalive idle",
     .description = "Seconds of silence before the first probe, 0–3600; 0 turns dead-peer detection off"},
    {.path = "net/keepalive-interval",
     .default_value = "2",
     .title = "TCP keepalive interval",
     .description = "Seconds between unanswered probes, 1–600"},
    {.path = "net/keepalive-count",
     .default_value = "3",
     .title = "TCP keepalive probes",
     .description = "Unanswered probes before the link is declared lost, 1–30"},
};

infra::Meta describe_as(std::string caption, std::string hint, bool readonly = true) {
    infra::Meta meta;
    meta.caption = std::move(caption);
    meta.hint = std::move(hint);
    meta.section = std::string(section);
    meta.readonly = readonly;
    return meta;
}

// Hangs a node under the owner already described, so nobody sees it bare.
std::shared_ptr<infra::Node> hang(infra::Owner& owner, const infra::path& at, std::shared_ptr<infra::Node> node,
                                  infra::Meta meta) {
    node->set_meta(std::move(meta));
    infra::must(infra::unchecked::insert(at, node, &owner));
    return node;
}

// The node is returned so that a value which changes later, such as the state, can be written
// directly without resolving its address again.
std::shared_ptr<infra::MemValue> hang_value(infra::Owner& owner, const infra::path& at, std::string text,
                                            infra::Meta meta) {
    auto value = std::make_shared<infra::MemValue>(std::move(text));
    hang(owner, at, value, std::move(meta));
    return value;
}

// A run's own session ends with the run: the session that started it is the person's.
std::string person_of(const Opener& opener) { return opener.starter.empty() ? opener.session : opener.starter; }

std::string code_text(int code) { return libcomm::Error(code).what(); }

// The text is bounded by the event's size and not by a terminator. Null data or a size below 1
// gives an empty string, which own_event() takes as no detail given.
std::string event_text(const libcomm::Event& event) {
    if (!event.data || event.size < 1) return {};
    return std::string(reinterpret_cast<const char*>(event.data), static_cast<std::size_t>(event.size));
}

void log_line(std::string_view text, infra::LogLevel level) { infra::log(log_module, text, level); }

std::mutex& open_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Read and replaced under open_mutex(). activate() copies the function while holding that lock and
// calls the copy after letting go.
LibraryOpen& library_open() {
    static LibraryOpen open = libcomm_open_ex;
    return open;
}

infra::Result<void> opened_above(infra::Privilege level, std::string_view what) {
    auto name = infra::privilege_name(level);
    return infra::fail("this link was opened at {} — {} needs {}; {}", name, what, name, infra::raise_advice(level));
}

// Every socket that can hear from another machine asks for poweruser: a listener bound
// beyond loopback, and broadcast and multicast links, which bind every interface unless
// a multicast link is kept to loopback.
infra::Result<void> stays_on_this_machine(const std::string& conn, bool listener, LinkScope scope) {
    auto fields = split_fields(conn);
    std::string_view tag = fields.empty() ? std::string_view() : std::string_view(fields[0]);
    // A listener whose string has no address field counts as reaching beyond the machine, since
    // only a second field that is a loopback address passes.
    if (listener && !(fields.size() >= 2 && is_loopback(fields[1])))
        return infra::fail("listening beyond this machine needs poweruser — bind 127.0.0.1, or {}",
                           infra::raise_advice(infra::Privilege::poweruser));
    if (tag == "BCST")
        return infra::fail("a broadcast link hears every interface and needs poweruser — {}",
                           infra::raise_advice(infra::Privilege::poweruser));
    if (tag == "MCST" && scope != LinkScope::loopback)
        return infra::fail(
            "a multicast link hears every interface and needs poweruser — join with --loopback to keep to this "
            "machine, or {}",
            infra::raise_advice(infra::Privilege::poweruser));
    return {};
}

}  // namespace

bool in_transport_callback() noexcept { return callback_flag; }

// An empty function puts libcomm_open_ex back. The change reaches links activated afterwards; one
// already opening works with its own copy.
void set_library_open_for_testing(LibraryOpen open) {
    std::lock_guard lock(open_mutex());
    library_open() = open ? std::move(open) : LibraryOpen(libcomm_open_ex);
}

// ---- construction, publication, activation ------------------------------------

Connection::Connection(const infra::path& address, infra::Owner& instance_owner, const std::vector<std::string>& words)
    : name_(address.name()),
      owner_("conn/" + std::string(address.name())),
      instance_owner_(instance_owner.state()),
      address_(address) {
    auto args = infra::must(infra::parse_args(words, {"--conn=", "--from=", "--accepted"}));

    const std::string* given = args.find("--conn");
    if (!given || given->empty())
        throw std::runtime_error("a connection factory needs --conn=<transport connection string>");
    conn_ = mask_pin(*given);
    accepted_ = args.find("--accepted") != nullptr;
    // A client taken in by a listener is made with the listener's own connection string, so
    // transport_of() would say "listen" for it too. The accepted_ test keeps it from being treated
    // as a second listener.
    listener_ = !accepted_ && transport_of(conn_) == "listen";
    // A link made by a session's command is that session's before it is ever activated.
    if (!accepted_) {
        opener_.session = std::string(infra::current_session());
        opener_.starter = infra::tasks::starter_of(opener_.session);
    }
    const std::string* from = args.find("--from");

    infra::Meta dir = describe_as(fmt::format("Link {}", name_), "", false);
    dir.extra["link.slot"] = name_;
    dir.extra["link.kind"] = transport_of(conn_);
    infra::must(infra::unchecked::set_meta(address_, std::move(dir)));

    state_node_ = hang_value(owner_, address_ / "state", "connecting",
                             describe_as("State", "connecting, connected, disconnected or failed — watch it"));
    infra::Meta error;
    error.caption = "Connection error";
    error.readonly = true;
    error_node_ = hang_value(owner_, address_ / "error", "", std::move(error));
    hang_value(owner_, address_ / "conn", conn_, describe_as("Connection string", ""));
    hang_value(owner_, address_ / "target", describe_target(conn_),
               describe_as("Target", "the other end, as a person names it"));
    hang_value(owner_, address_ / "info", fmt::format("conn: {}\nopened: {}\n", conn_, infra::now_text()),
               describe_as("Record", ""));
    opened_by_node_ = hang_value(owner_, address_ / "opened-by", person_of(opener_),
                                 describe_as("Opened by",
                                             "the session of the person who opened it: what happens to "
                                             "the link is told there"));
    if (from && !from->empty()) infra::must(infra::unchecked::symlink(infra::path(*from), address_ / "from", &owner_));
}

namespace {

// live_links counts the Alive objects in existence. memory_returns counts how often the last of
// them went and freed memory was handed back.
std::atomic<std::int64_t> live_links{0};
std::atomic<std::uint64_t> memory_returns{0};

// The protocols' gates of the links that have one; few links, looked up on each write.
struct FrameGates {
    // Entries are keyed by the raw address of the Connection and don't keep it alive, so an entry
    // has to go before the object does.
    std::mutex mutex;
    std::vector<std::pair<const Connection*, FrameGate>> gates;
};

FrameGates& frame_gates() {
    static FrameGates table;
    return table;
}

// Null means the link has no gate. The function pointer is copied out and the lock released before
// the caller runs the gate, so a slow check on one link doesn't hold up writes on others.
FrameGate frame_gate_of(const Connection* link) {
    FrameGates& table = frame_gates();
    std::lock_guard lock(table.mutex);
    for (const auto& [at, gate] : table.gates)
        if (at == link) return gate;
    return nullptr;
}

// Called by the destructor. An entry left behind would be applied to a later Connection that
// happened to be allocated at the same address.
void forget_frame_gate(const Connection* link) {
    FrameGates& table = frame_gates();
    std::lock_guard lock(table.mutex);
    std::erase_if(table.gates, [link](const auto& entry) { return entry.first == link; });
}

// The allocator may keep freed buffers for itself; malloc_trim asks glibc to give them back to the
// system. On other C libraries only the counter moves.
void return_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    memory_returns.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Connection::Alive::Alive() noexcept { live_links.fetch_add(1, std::memory_order_relaxed); }

// fetch_sub gives the value from before the subtraction. With two links, the first to go sees 2
// and does nothing; the second sees 1, knows it was the last and returns the memory.
Connection::Alive::~Alive() {
    if (live_links.fetch_sub(1, std::memory_order_acq_rel) == 1) return_freed_memory();
}

std::uint64_t link_memory_returns() noexcept { return memory_returns.load(std::memory_order_relaxed); }

// The tasks are told to stop first and waited for last. The transport is released in between,
// before the inputs are finished, so readers get their end of stream once the source of the bytes
// is gone.
Connection::~Connection() {
    forget_frame_gate(this);
    if (tasks_) tasks_->request_stop();
    // An event that still comes in during this step finds the weak pointer expired and gets 1
    // back, so the callback doesn't reach into an object being destroyed.
    release_library();
    // An accepted client has no library object, so release_library() did nothing for it and its
    // handle is closed here.
    if (int handle = accepted_handle_; handle > 0) libcomm_close(handle);
    for (auto& client : accepted_links())
        if (client->instance_owner_) client->instance_owner_->close();
    end_inputs();
    if (tasks_) tasks_->shutdown();
}

// Kept apart from the constructor because the callbacks and verbs hold weak_from_this(), which is
// empty until a shared_ptr owns the object. An accepted link skips the library part, since the
// listener already has its handle.
void Connection::publish() {
    tasks_ = infra::must(infra::tasks::publish_group(address_, owner_));
    if (!accepted_) {
        (void)libcomm_runtime();
        int size = receive_size(conn_);
        // The string must have 1 to 127 bytes and no NUL, because activate() passes it on as a C
        // string and a NUL would cut it short. A bad one throws here, before there is anything to
        // open.
        if (conn_.empty() || conn_.size() > 127 || conn_.find('\0') != std::string::npos)
            throw std::runtime_error(conn_fault(conn_));
        std::weak_ptr<Connection> weak = weak_from_this();
        // The callback holds the link weakly: the link owns the library object, which owns this
        // context, so a strong pointer would form a cycle and the destructor would not run. A link
        // that is gone or closing answers 1.
        auto context = libcomm::Connection::Context::create([weak](const libcomm::Event& event) -> int {
            CallbackScope inside;
            auto link = weak.lock();
            if (!link) return 1;
            int result = link->on_event(event);
            return link->closing() ? 1 : result;
        });
        // On a first publish there is nothing to release; otherwise the old handle is closed
        // before emplace() replaces the object that held it.
        release_library();
        library_.emplace(conn_, size, 1000, std::move(context));
    }

    infra::must(infra::unchecked::mkdirp(address_ / "bin", &owner_, true));
    std::weak_ptr<Connection> weak = weak_from_this();
    close_verb_ = std::make_shared<infra::VerbNode>(
        "— close this link",
        [weak](infra::ExecContext& context, const std::vector<std::string>&) -> infra::Result<int> {
            auto link = weak.lock();
            if (!link) return infra::fail("this connection has been removed");
            // Permission comes first, then the close itself. Both put their outcome in `done`, so
            // whichever failed supplies the message, which is printed here and answered with
            // status 1 instead of a failed Result.
            auto done = link->may_close(context);
            if (done) done = link->close();
            if (done) return 0;
            if (context.out)
                context.out->write(fmt::format("{}{}{}\n", infra::sgr::red, done.error(), infra::sgr::reset));
            return 1;
        });
    infra::must(infra::unchecked::insert(address_ / "bin" / "close", close_verb_, &owner_));
    auto activate_verb = std::make_shared<infra::VerbNode>(
        "— activate this configured connection",
        [weak](infra::ExecContext& context, const std::vector<std::string>&) -> infra::Result<int> {
            auto link = weak.lock();
            if (!link) return infra::fail("this connection has been removed");
            // The caller's context goes along because activate() takes the privilege level from
            // it; a null one would count as root.
            INFRA_TRY(link->activate(&context));
            return 0;
        });
    infra::must(infra::unchecked::insert(address_ / "bin" / "activate", activate_verb, &owner_));
}

// The handle is closed and set to 0 before the object is dropped, as the context that stores the
// handle is reached through that object.
void Connection::release_library() {
    if (!library_) return;
    if (auto& context = library_->context()) {
        libcomm_close_owned(context.get());
        context->handle.store(0);
    }
    library_.reset();
}

// 0 stands for no handle, so callers test for a positive value. An accepted link gets 0 here as
// well; its socket is in accepted_handle_.
int Connection::primary_handle() const {
    if (!library_ || !library_->context()) return 0;
    return library_->context()->handle.load();
}

Opener Connection::opener() const {
    std::lock_guard lock(mutex_);
    return opener_;
}

void Connection::set_opener(Opener opener) {
    std::lock_guard lock(mutex_);
    opener_ = std::move(opener);
}

// Has to come before activate(), which reads the scope twice: once for the permission check and
// once for the open call.
void Connection::set_scope(LinkScope scope) {
    std::lock_guard lock(mutex_);
    scope_ = scope;
}

// Success means that libcomm took the request, not that the link is up. That is told by an open or
// open-failed event, which moves the phase wait_answer() watches. A caller who needs the outcome
// has to wait for it.
infra::Result<void> Connection::activate(const infra::ExecContext* caller) {
    // mutex_ is held for the whole call, and close() takes it too. With the flag set, a close()
    // made on this thread during the open only requests the stop and returns before it gets there.
    CallbackScope inside;
    std::lock_guard lock(mutex_);
    if (closing_.load() || !instance_owner_ || instance_owner_->closing() || instance_owner_->withdrawn())
        return infra::fail("this connection is closing; create a new connection");
    if (accepted_) return infra::fail("a listener activates its accepted client");
    // A link opens once; the remembered string opens a new one.
    if (activated_ && phase_.load() == LinkPhase::ended)
        return infra::fail("this link has ended — `connect last` opens it again");
    // Activating again while the link is opening or up succeeds and changes nothing.
    if (activated_) return {};
    // Without a caller, or without a privilege in its context, the level is root. Internal
    // activations therefore pass the check below, and root is also the level then needed to close
    // the link or write into it.
    infra::Privilege level = caller && caller->privilege ? caller->privilege->load() : infra::Privilege::root;
    if (!infra::grants(level, infra::Privilege::poweruser)) INFRA_TRY(stays_on_this_machine(conn_, listener_, scope_));
    // Usually the constructor has filled in the opener already. If the link was made outside any
    // session, the one activating it becomes the opener, and the `opened-by` value is rewritten to
    // agree.
    if (opener_.session.empty()) {
        opener_.session = caller ? std::string(caller->session) : std::string(infra::current_session());
        opener_.starter = infra::tasks::starter_of(opener_.session);
        if (opened_by_node_) (void)opened_by_node_->write(person_of(opener_));
    }
    // The level it is opened at guards it: closing it or writing into it needs as much.
    opener_.level = level;
    // Set before the open is tried, so a refused open uses the link up: the phase becomes ended
    // and the next activation is told so.
    activated_ = true;
    // The options are passed without a handle and read from the settings at each activation, so a
    // changed setting counts from the next link opened.
    libcomm_set_option("TCP_KEEPALIVE_IDLE_S", static_cast<int>(setting_in_range(keepalive_settings[0], 0, 3600)));
    libcomm_set_option("TCP_KEEPALIVE_INTERVAL_S", static_cast<int>(setting_in_range(keepalive_settings[1], 1, 600)));
    libcomm_set_option("TCP_KEEPALIVE_COUNT", static_cast<int>(setting_in_range(keepalive_settings[2], 1, 30)));
    if (!library_) return infra::fail("the link is not open");
    auto& context = library_->context();
    // A handle that is already there and whose state isn't 0 is kept, and there is nothing left to
    // do. With state 0 it is closed and cleared to make room for a new one.
    if (int handle = context->handle.load(); handle != 0) {
        if (libcomm_state(handle) != 0) return {};
        libcomm_close_owned(context.get());
        context->handle.store(0);
    }
    // The buffer starts zeroed and at most LIBCOMM_TEXT_SIZE - 1 bytes are copied, so a terminator
    // remains whatever the length.
    char buffer[LIBCOMM_TEXT_SIZE] = {};
    std::memcpy(buffer, conn_.data(), std::min<std::size_t>(conn_.size(), LIBCOMM_TEXT_SIZE - 1));
    int handle = 0;
    LibraryOpen open;
    {
        std::lock_guard guard(open_mutex());
        open = library_open();
    }
    // The scope is given to libcomm by swapping a setting around the open call rather than as an
    // argument. It must be put back afterwards, or later opens would inherit this link's choice.
    int saved_scope = libcomm_swap_open_scope(scope_ == LinkScope::loopback ? LIBCOMM_SCOPE_LOOPBACK
                                                                            : LIBCOMM_SCOPE_ANY);
    int result = open(&handle, buffer, libcomm::dispatch_event, library_->receive_size(), 1000, context.get(),
                      libcomm::Connection::Context::on_open, libcomm::Connection::Context::on_close);
    libcomm_swap_open_scope(saved_scope);
    // No event can be counted on after a refusal, so the phase is ended here to release anyone in
    // wait_answer(). For LIBCOMM_FAILED conn_fault() is asked for a better explanation first; if
    // it has none, the code's own text is used.
    if (result < 0) {
        context->handle.store(0);
        set_phase(LinkPhase::ended);
        std::string fault = result == LIBCOMM_FAILED ? conn_fault(conn_) : std::string();
        return infra::fail("{}", fault.empty() ? code_text(result) : fault);
    }
    return {};
}

// Returns `opening` if the deadline passed or the interrupt was raised first, so the caller has to
// tell that from up and ended. With 120 ms left and no answer, the waits are about 50, 50 and 20
// ms.
LinkPhase Connection::wait_answer(std::chrono::steady_clock::time_point deadline,
                                  const infra::InterruptFlag* interrupt) {
    std::unique_lock lock(phase_mutex_);
    // Short slices, so a Ctrl+C ends the wait without anyone notifying.
    while (phase_.load() == LinkPhase::opening && std::chrono::steady_clock::now() < deadline &&
           !(interrupt && interrupt->is_raised()))
        phase_changed_.wait_until(lock,
                                  std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    return phase_.load();
}

// The phase is atomic, yet it is stored under the mutex: otherwise it could change between a
// waiter's test and its going to sleep, and the notification would be missed. Notifying after the
// unlock lets the waiter run at once.
void Connection::set_phase(LinkPhase phase) {
    {
        std::lock_guard lock(phase_mutex_);
        phase_.store(phase);
    }
    phase_changed_.notify_all();
}

// An unreadable or absent node gives the same empty string as no error, so this can't be used to
// tell whether the link is healthy.
std::string Connection::error_text() const {
    if (!error_node_) return {};
    auto text = error_node_->read();
    return text ? *text : std::string();
}

// These are notes for others to read. If hanging one throws, that is swallowed and the link goes
// on without it.
void Connection::record_console(const infra::path& output, std::uint64_t output_id) {
    infra::Meta readonly;
    readonly.readonly = true;
    try {
        hang_value(owner_, address_ / "console-output", output.str(), readonly);
        hang_value(owner_, address_ / "console-output-id", std::to_string(output_id), readonly);
    } catch (const std::exception&) {}
}

// The tests run from strict to lenient: first the level, which binds even the opener, then kinship
// with the opener, then a higher level or the terminal's control lease. A context without a
// privilege counts as user.
infra::Result<void> Connection::may_close(const infra::ExecContext& context) const {
    Opener who = opener();
    std::string caller(context.session);
    infra::Privilege level = context.privilege ? context.privilege->load() : infra::Privilege::user;
    // Below the level the link was opened at, no session closes it, its opener included.
    if (!infra::grants(level, who.level)) return opened_above(who.level, "closing it");
    if (who.session.empty() || (!caller.empty() && caller == who.session)) return {};
    if (!caller.empty()) {
        // The opener's own runs, the run that opened it, and runs the same session started.
        const std::string started_caller = infra::tasks::starter_of(caller);
        // Say session s1 started run r1, which opened the link: the opener is then r1 with starter
        // s1. s1 may close it, a run started by r1 may, and so may a later run r2 started by s1.
        if (infra::tasks::starter_of(who.session) == caller || started_caller == who.session ||
            (!who.starter.empty() && (who.starter == caller || started_caller == who.starter)))
            return {};
    }
    // The caller is already known to have at least the opener's level, so a level the opener's
    // doesn't grant is a strictly higher one. Poweruser and above pass even when the levels are
    // equal.
    if (!infra::grants(who.level, level) || infra::grants(level, infra::Privilege::poweruser)) return {};
    if (auto control = infra::lease_at("/tty/control"); control && !caller.empty() && control->holder == caller)
        return {};
    return infra::fail("{}: another session opened this link — closing it needs poweruser", name_);
}

// ---- events ---------------------------------------------------------------------

int Connection::on_event(const libcomm::Event& event) {
    // Once closing has begun only the closed event is let through, so the state can still reach
    // `disconnected`; other events are answered with 1.
    if (closing_.load() && event.kind != LIBCOMM_EVENT_CLOSED) return 1;
    if (listener_) {
        // The first event seen fixes which handle is the listener's own; a different one belongs
        // to a client. If two threads get here together one exchange wins, and the loser finds the
        // winner's handle in `own`. This relies on the listener's own event coming first.
        int own = listener_handle_.load();
        if (own == 0 && listener_handle_.compare_exchange_strong(own, event.handle)) own = event.handle;
        if (event.handle != own) return accepted_event(event);
    }
    int result = own_event(event);
    // Asked again after the event, because handling it may have closed the link, as a failing
    // bypass sink does.
    return closing_.load() ? 1 : result;
}

// Finds the client by its handle and passes the event on. An unknown handle is taken as a new
// client only on an open event; then a link of its own is made, adopted, given its pipes and
// recorded before it sees that event.
int Connection::accepted_event(const libcomm::Event& event) {
    {
        std::unique_lock lock(accepted_mutex_);
        auto entry = std::find_if(accepted_clients_.begin(), accepted_clients_.end(),
                                  [&](const AcceptedClient& c) { return c.handle == event.handle; });
        if (entry != accepted_clients_.end()) {
            auto client = entry->link.lock();
            if (!client) accepted_clients_.erase(entry);
            // The lock is let go before the client handles the event, so a slow client doesn't
            // hold up the listener's list. An entry whose link is gone is erased and its event
            // answered with 1.
            lock.unlock();
            if (!client) return 1;
            return client->on_event(event);
        }
    }
    if (event.kind != LIBCOMM_EVENT_OPEN) return 1;

    std::string live_services = infra::live_dir(services_catalog).str() + "/";
    // The client is made in the same catalog as its listener. The slash at the end of the prefix
    // keeps a sibling whose name merely begins the same way from matching.
    std::string_view catalog = address_.str().starts_with(live_services) ? services_catalog : links_catalog;
    std::string id;
    std::shared_ptr<Connection> client;
    auto made = infra::make_instance(catalog, "connection", id, infra::path("/"),
                                     {"connection", "--conn", conn_, "--accepted"});
    if (made) {
        client = find_link(id);
        // The new instance may already be closing by now. It is then closed for good and the
        // handle is left without a link.
        if (client && !client->adopt_accepted(event.handle)) {
            if (client->instance_owner_) client->instance_owner_->close();
            client.reset();
        }
        if (client) {
            // Unchecked: the accepted link's own record, written by the link that accepted it.
            (void)infra::unchecked::write(client->address_ / "info", fmt::format("conn: {}\naccepted: {}\nby: {}\n",
                                                                                 conn_, infra::now_text(), name_));
            // The client takes over the listener's opener, level included, so the checks for
            // closing and writing treat it just like the listener.
            client->set_opener(opener());
            client->listener_link_ = weak_from_this();
            client->build_accepted_pipes();
        }
    }
    {
        std::lock_guard lock(accepted_mutex_);
        prune_accepted();
        // A failed client is recorded too, with an empty pointer. A following event for that
        // handle finds the entry, drops it and answers 1, unless pruning removed it earlier.
        accepted_clients_.push_back({event.handle, client});
    }
    if (!client) return 1;
    return client->on_event(event);
}

// Entries of clients whose links were closed or are gone; the caller holds accepted_mutex_.
void Connection::prune_accepted() {
    std::erase_if(accepted_clients_, [](const AcceptedClient& c) {
        auto link = c.link.lock();
        return !link || link->closing();
    });
}

// Strong pointers are handed out, so the caller can close the links without holding
// accepted_mutex_ and without one vanishing during the walk.
std::vector<std::shared_ptr<Connection>> Connection::accepted_links() {
    std::lock_guard lock(accepted_mutex_);
    prune_accepted();
    std::vector<std::shared_ptr<Connection>> out;
    for (const auto& entry : accepted_clients_)
        if (auto link = entry.link.lock()) out.push_back(std::move(link));
    return out;
}

// Returns false when the link is already being closed, and the handle is then not taken over.
// Marking it activated stands in for activate(), which refuses accepted links.
bool Connection::adopt_accepted(int handle) {
    std::lock_guard lock(mutex_);
    if (closing_.load() || !instance_owner_ || instance_owner_->closing() || instance_owner_->withdrawn()) return false;
    accepted_handle_ = handle;
    activated_ = true;
    return true;
}

// Moves the link through its states. The error is written before the state and the state before
// the phase, so whoever wait_answer() wakes finds both already in place.
int Connection::own_event(const libcomm::Event& event) {
    switch (event.kind) {
    case LIBCOMM_EVENT_OPEN: {
        // Set first because build_pipes() returns at once on a link that isn't open, and
        // ring_budget() would give only the floor.
        open_.store(true);
        if (!accepted_) {
            try {
                // Only for links with a library object; an accepted client got its pipes before
                // this event was passed to it. A throw here makes the whole link fail, since it
                // could carry nothing.
                build_pipes();
            } catch (const std::exception& e) {
                set_error(e.what());
                log_line(fmt::format("{} failed — {} — {}", address_.str(), conn_, e.what()), infra::LogLevel::error);
                set_state("failed");
                set_phase(LinkPhase::ended);
                return 1;
            }
        }
        if (int handle = primary_handle(); handle > 0) {
            int granted = libcomm_tcp_receive_buffer(handle);
            if (granted > 0) {
                infra::path at = address_ / "rcvbuf";
                // The value node is made the first time and overwritten after that. Failing to
                // make it is ignored, as it only reports and the link works without it.
                if (infra::exists(at)) {
                    // Unchecked: the link's own record of the buffer the system granted.
                    (void)infra::unchecked::write(at, std::to_string(granted));
                } else {
                    infra::Meta meta = describe_as(
                        "Receive buffer",
                        "TCP receive buffer the OS granted at connect (Linux reports twice the usable size); asked "
                        "for by the connection string, NETW/<host>/<port>/<timeout>/<bytes>");
                    meta.unit = "B";
                    try {
                        hang_value(owner_, at, std::to_string(granted), std::move(meta));
                    } catch (const std::exception&) {}
                }
            }
        }
        set_state("connected");
        set_phase(LinkPhase::up);
        log_line(fmt::format("{} connected — {}", address_.str(), conn_), infra::LogLevel::info);
        return 0;
    }
    case LIBCOMM_EVENT_OPEN_FAILED: {
        std::string detail = event_text(event);
        if (detail.empty()) detail = "Transport supplied no failure detail";
        set_error(detail);
        log_line(fmt::format("{} failed — {} — {}", address_.str(), conn_, detail), infra::LogLevel::error);
        set_state("failed");
        set_phase(LinkPhase::ended);
        return 0;
    }
    case LIBCOMM_EVENT_CLOSED: {
        open_.store(false);
        // A closed event with text means the link was lost, and the text is kept as the error.
        // Without text it is an ordinary end and an earlier error stays as it was.
        if (std::string text = event_text(event); !text.empty()) {
            set_error(text);
            log_line(fmt::format("{} lost — {} — {}", address_.str(), conn_, text), infra::LogLevel::warning);
        }
        end_inputs();
        auto state = state_node_ ? state_node_->read() : infra::Result<std::string>(infra::fail("gone"));
        // `failed` is left standing, so the closed event that follows a failure doesn't hide it
        // behind `disconnected`.
        if (!state || *state != "failed") set_state("disconnected");
        set_phase(LinkPhase::ended);
        log_line(fmt::format("{} disconnected", address_.str()), infra::LogLevel::info);
        return 0;
    }
    case LIBCOMM_EVENT_DATA: return deliver(event);
    // Ends the link instead of dropping the datagram, so a reader isn't left with an unnoticed
    // gap. A closed event that comes later keeps the `failed` state set here.
    case LIBCOMM_EVENT_DATAGRAM_TOO_LARGE:
        open_.store(false);
        set_error("UDP datagram exceeded the receive capacity; connection stopped");
        end_inputs();
        set_state("failed");
        set_phase(LinkPhase::ended);
        return 1;
    default: return 0;
    }
}

int Connection::deliver(const libcomm::Event& event) {
    // An event without bytes matters only when it names a source; a negative size is ignored.
    if (event.size < 0 || (event.size == 0 && !event.has_source)) return 0;
    auto size = static_cast<std::size_t>(event.size);
    std::shared_ptr<SinkDelivery> sink;
    std::shared_ptr<infra::StreamNode> stream;
    {
        // Only the choice of receiver is made under the lock. The delivery happens after it, with
        // a shared_ptr keeping the sink or stream alive, so a slow receiver doesn't block claims
        // and releases.
        std::lock_guard lock(claims_mutex_);
        // A negative pipe number becomes a huge unsigned one and fails both range tests, so its
        // bytes go nowhere.
        auto pipe = static_cast<std::size_t>(event.pipe);
        if (pipe < input_claims_.size()) {
            const EndpointClaim& slot = input_claims_[pipe];
            if (slot.holders > 0 && slot.mode == ClaimMode::bypass) sink = slot.sink;
        }
        if (!sink && pipe < inputs_.size()) stream = inputs_[pipe];
    }
    if (sink) {
        // Once release_slot() has closed the gate the bytes are dropped, not sent to the stream.
        // While a delivery is inside, the release waits for it, so the sink isn't called after a
        // release that returned true.
        infra::ScopeGuard inside(sink->gate);
        if (!inside) return 0;
        try {
            if (!sink->sink) throw std::runtime_error("a bypass claim lost its sink");
            sink->sink(
                std::span<const std::byte>(reinterpret_cast<const std::byte*>(event.data), event.data ? size : 0));
        } catch (const std::exception& e) {
            // A sink that throws has lost bytes its owner counted on, so the link is stopped:
            // writers are refused from here on and the 1 goes back to libcomm.
            closing_.store(true);
            infra::mark_scope_closing(writers_);
            set_error(e.what());
            set_state("failed");
            log_line(fmt::format("{}: {}", address_.str(), e.what()), infra::LogLevel::error);
            return 1;
        } catch (...) {
            closing_.store(true);
            infra::mark_scope_closing(writers_);
            set_error("a bypass sink failed");
            set_state("failed");
            log_line(fmt::format("{}: a bypass sink failed", address_.str()), infra::LogLevel::error);
            return 1;
        }
        return 0;
    }
    if (stream) (void)stream->write(std::string_view(reinterpret_cast<const char*>(event.data), event.data ? size : 0));
    return 0;
}

// The list is copied under the lock and the streams are finished outside it. A closed event,
// close() and the destructor all come through here, so one link may run it more than once.
void Connection::end_inputs() {
    std::vector<std::shared_ptr<infra::StreamNode>> streams;
    {
        std::lock_guard lock(claims_mutex_);
        streams = inputs_;
    }
    for (auto& stream : streams)
        if (stream) (void)stream->finish_stream();
}

void Connection::set_state(std::string_view text) {
    if (state_node_) (void)state_node_->write(text);
}

void Connection::set_error(std::string_view text) {
    if (error_node_) {
        (void)error_node_->write(text);
        return;
    }
    (void)infra::put(address_ / "error", text, nullptr);
}

// ---- pipes ------------------------------------------------------------------------

std::uint64_t Connection::ring_budget() const {
    // The larger of the floor and what the system granted: 425984 granted gives 1048576, 4194304
    // granted gives 4194304. Before the open, or for an accepted client, it is the floor.
    int handle = primary_handle();
    if (!open_.load() || handle <= 0) return ring_floor;
    int granted = libcomm_tcp_receive_buffer(handle);
    return std::max<std::uint64_t>(ring_floor, granted > 0 ? static_cast<std::uint64_t>(granted) : 0);
}

std::uint64_t Connection::ring_record_estimate() const { return receive_size(conn_) == 4096 ? 512 : 32768; }

// Asks the transport for its pipes, checks the list and only then hangs the nodes. pipes_ is
// filled at the very end and doubles as the mark that the work is done.
void Connection::build_pipes() {
    {
        std::lock_guard lock(claims_mutex_);
        if (!pipes_.empty()) return;
    }
    if (!open_.load()) return;
    std::vector<libcomm_pipe_record> records;
    if (int handle = primary_handle(); handle > 0) {
        int count = 0;
        // The first call only asks for the count, the second fills the records. The number may
        // change in between, so the smaller one counts: 4 announced and 3 delivered leaves 3, and
        // 5 delivered leaves the 4 there was room for.
        if (libcomm_pipes(handle, nullptr, 0, &count) == 0 && count >= 1) {
            records.resize(static_cast<std::size_t>(count));
            int again = 0;
            if (libcomm_pipes(handle, records.data(), count, &again) == 0)
                records.resize(static_cast<std::size_t>(std::max(0, std::min(count, again))));
            else
                records.clear();
        }
    }
    if (records.empty()) {
        // A listener may have no pipes of its own, since the bytes travel on its clients' links.
        // For any other link this is fatal, and own_event() turns the exception into `failed`.
        if (!listener_) throw std::runtime_error("transport reported no pipes; connection is not usable");
        hang_value(owner_, address_ / "pipes", "unknown",
                   describe_as("Pipes", "libcomm reported none, which is not the same as none being there"));
        return;
    }
    std::int32_t inputs = 0, outputs = 0;
    for (const auto& r : records) {
        if (r.direction == 0) ++inputs;
        if (r.direction == 1) ++outputs;
    }
    std::vector<bool> seen_in(static_cast<std::size_t>(inputs)), seen_out(static_cast<std::size_t>(outputs));
    for (const auto& r : records) {
        bool in = r.direction == 0;
        std::int32_t limit = in ? inputs : outputs;
        auto& seen = in ? seen_in : seen_out;
        // Each direction must number its pipes from 0 without gaps or repeats, because the index
        // is used directly for the vectors below. With two inputs numbered 0 and 2 the limit is 2,
        // so the second is rejected.
        if ((r.direction != 0 && r.direction != 1) || r.index < 0 || r.index >= limit ||
            seen[static_cast<std::size_t>(r.index)])
            throw std::runtime_error("transport returned duplicate or invalid pipe indices");
        seen[static_cast<std::size_t>(r.index)] = true;
    }
    if (inputs > 0) {
        infra::must(infra::unchecked::mkdirp(address_ / "in", &owner_, true));
        infra::must(infra::unchecked::set_meta(address_ / "in",
                                               describe_as("Inputs", "what arrived, oldest still retained", false)));
    }
    if (outputs > 0) {
        infra::must(infra::unchecked::mkdirp(address_ / "out", &owner_, true));
        infra::must(
            infra::unchecked::set_meta(address_ / "out", describe_as("Outputs", "write here and it goes out", false)));
    }
    std::vector<std::shared_ptr<infra::StreamNode>> streams(static_cast<std::size_t>(inputs));
    {
        std::lock_guard lock(claims_mutex_);
        // The claim slots are sized before any endpoint node is inserted, so a claim made the
        // moment a node appears finds its slot.
        input_claims_.resize(static_cast<std::size_t>(inputs));
        output_claims_.resize(static_cast<std::size_t>(outputs));
    }
    std::uint64_t budget = ring_budget(), estimate = ring_record_estimate();
    for (const auto& r : records) {
        std::string k = std::to_string(r.index);
        if (r.direction == 1) {
            auto wire = std::make_shared<WireNode>(weak_from_this(), r.index, r.tag);
            infra::must(infra::unchecked::insert(address_ / "out" / k, wire, &owner_));
            continue;
        }
        if (static_cast<std::size_t>(r.index) >= streams.size())
            throw std::runtime_error("input pipe index is outside the declared inputs");
        auto stream = infra::make_stream_with_limits(budget, estimate);
        infra::Meta meta = describe_as(fmt::format("Input {}", r.index), "every byte that arrived on this pipe", false);
        // claim_endpoint() reads `link.conn`, `link.pipe` and `link.dir` back from this
        // description to find the link and the slot, so they are more than display text.
        meta.extra["link.conn"] = name_;
        meta.extra["link.pipe"] = k;
        meta.extra["link.dir"] = "in";
        if (r.tag != 0) meta.extra["link.address"] = fmt::format("0x{:02x}", r.tag);
        hang(owner_, address_ / "in" / k, stream, std::move(meta));
        streams[static_cast<std::size_t>(r.index)] = std::move(stream);
    }
    hang_value(owner_, address_ / "pipes", fmt::format("{} in, {} out", inputs, outputs),
               describe_as("Pipes",
                           "how many rings this link has each way, as the transport reported them — `unknown` until "
                           "it has. A SENTENCE, for `/conn/bin/list` to print: a script that wants the number counts "
                           "`in/` and `out/`, which cannot disagree with themselves"));
    std::lock_guard lock(claims_mutex_);
    // deliver() finds the streams only from here on, and finds them all at once. A throw further
    // up leaves both members empty.
    inputs_ = std::move(streams);
    pipes_ = std::move(records);
}

// A client's socket is one byte stream each way, so the transport isn't asked. The ring gets the
// floor, as there is no primary handle from which to learn a larger buffer.
void Connection::build_accepted_pipes() {
    {
        std::lock_guard lock(claims_mutex_);
        if (!inputs_.empty()) return;
    }
    infra::must(infra::unchecked::mkdirp(address_ / "in", &owner_, true));
    infra::must(infra::unchecked::mkdirp(address_ / "out", &owner_, true));
    auto stream = infra::make_stream_with_limits(ring_floor, ring_record_estimate());
    infra::Meta meta = describe_as("Input 0", "every byte this client sent", false);
    meta.extra["link.conn"] = name_;
    meta.extra["link.pipe"] = "0";
    meta.extra["link.dir"] = "in";
    hang(owner_, address_ / "in" / "0", stream, std::move(meta));
    infra::must(
        infra::unchecked::insert(address_ / "out" / "0", std::make_shared<WireNode>(weak_from_this(), 0, 0), &owner_));
    hang_value(owner_, address_ / "pipes", "1 in, 1 out", describe_as("Pipes", "a socket is a byte stream each way"));
    std::lock_guard lock(claims_mutex_);
    input_claims_.resize(1);
    output_claims_.resize(1);
    inputs_ = {std::move(stream)};
    pipes_ = {{0, 0, 0}, {0, 1, 0}};
}

// ---- writes -----------------------------------------------------------------------

infra::Result<void> Connection::write_output(std::int32_t index, std::span<const std::byte> bytes) {
    // A live session below the opener's level may not write into the link. The system's
    // own writers pass: the pumps, which carry what was checked where it was asked for,
    // have no session, and the start-up's runs (the link watcher's probes) are its own.
    if (std::string_view writer = infra::current_session(); !writer.empty())
        if (auto level = infra::session_privilege(writer);
            level && static_cast<int>(*level) > static_cast<int>(opener().level) &&
            !infra::tasks::started_by_system(writer))
            return opened_above(opener().level, "writing into it");
    // The gate sees the whole write before any lock is taken or byte sent, so a refusal leaves
    // nothing half done on the wire.
    if (FrameGate gate = frame_gate_of(this)) INFRA_TRY(gate(bytes));
    // Entering the scope is what lets close() wait for writes in progress. closing_ is tested as
    // well, because it is set a moment before the scope is marked.
    infra::ScopeGuard inside(writers_);
    if (!inside || closing_.load()) return infra::fail("the link is closing; no new writes are accepted");
    int accepted = accepted_handle_;
    if (!open_.load() && accepted <= 0) return infra::fail("the link is not open");
    // Held for the whole write, so two writers' bytes don't mix. Claiming an output takes it too,
    // so the claim test below stays true until the bytes have gone.
    std::lock_guard writing(write_mutex_);
    {
        std::lock_guard lock(claims_mutex_);
        auto k = static_cast<std::size_t>(index);
        if (k < output_claims_.size() && output_claims_[k].holders > 0) {
            const std::string& by = output_claims_[k].claimant;
            return infra::fail("output {} is claimed by {}", index, by.empty() ? "another writer" : by);
        }
    }
    int handle = accepted > 0 ? accepted : primary_handle();
    // An accepted socket has a single pipe, so the index is replaced by 0.
    int pipe = accepted > 0 ? 0 : index;
    // Starting from failure covers the cases where libcomm isn't called at all: no handle, a
    // negative pipe, or more bytes than an int can count. They end in the error below with 0 bytes
    // written.
    int written = 0, code = LIBCOMM_FAILED;
    try {
        if (handle > 0 && pipe >= 0 && bytes.size() <= static_cast<std::size_t>(INT_MAX))
            code = libcomm_write(handle, bytes.data(), static_cast<int>(bytes.size()), pipe, &written, write_budget_ms);
    } catch (const std::exception& e) {
        return infra::fail("output {}: {}", index, e.what());
    }
    if (written < 0 || static_cast<std::size_t>(written) > bytes.size()) code = LIBCOMM_FAILED, written = 0;
    // Only a complete write is a success. If 60 of 100 bytes went within the budget, the error
    // says so and the 60 stay sent, so a caller who repeats the whole write sends them twice.
    if (code >= 0 && static_cast<std::size_t>(written) == bytes.size()) return {};
    return infra::fail("output {}: {} of {} byte(s) went: {}", index, written, bytes.size(), code_text(code));
}

// No value means the output is free; "?" means it is held by someone who gave no name.
std::optional<std::string> Connection::output_claimant(std::int32_t index) const {
    std::lock_guard lock(claims_mutex_);
    auto k = static_cast<std::size_t>(index);
    if (k >= output_claims_.size() || output_claims_[k].holders <= 0) return std::nullopt;
    return output_claims_[k].claimant.empty() ? std::string("?") : output_claims_[k].claimant;
}

// ---- close ------------------------------------------------------------------------

infra::Result<void> Connection::close() {
    // The flag goes up first and is not taken back. The failures returned below mean that the stop
    // has been requested but not finished, and a later close() from another place can complete it.
    closing_.store(true);
    phase_changed_.notify_all();
    infra::mark_scope_closing(writers_);
    // Stopping the library waits for its callbacks, so a thread inside one would wait for itself.
    if (in_transport_callback())
        return infra::fail("stop requested from a transport callback; close outside the callback to wait");
    // Before the library is stopped: a write in progress holds the connection's I/O
    // lock, which its worker needs to finish, so joining it from here would never end.
    if (infra::inside_scope(writers_))
        return infra::fail("write stop requested; close outside this write callback to wait");
    if (tasks_) tasks_->request_stop();
    int accepted;
    {
        std::lock_guard lock(mutex_);
        accepted = accepted_handle_;
    }
    if (library_ && library_->context()) {
        // On failure the handle is kept, so that another close() can try again; it is cleared only
        // once the transport has really stopped.
        if (libcomm_close_owned(library_->context().get()) < 0)
            return infra::fail("transport stop is not yet complete");
        library_->context()->handle.store(0);
    }
    if (accepted > 0 && libcomm_close(accepted) < 0) return infra::fail("accepted client stop is not yet complete");
    // Waits for writers still inside, including those that use a claim. The inputs are finished
    // after that, when the transport can deliver nothing more.
    infra::close_scope_and_wait(writers_);
    end_inputs();
    if (tasks_ && !tasks_->shutdown())
        return infra::fail("connection stop requested: close from outside its own task to wait");
    // Reached only when all the waits above succeeded, so the instance isn't given up while a
    // worker, writer or task may still be using it.
    if (instance_owner_) instance_owner_->close();
    return {};
}

// ---- the output node --------------------------------------------------------------

WireNode::WireNode(std::weak_ptr<Connection> link, std::int32_t index, std::int32_t address)
    : link_(std::move(link)), index_(index), address_(address) {
    wire_ = true;
}

WireNode::~WireNode() = default;

infra::Result<std::string> WireNode::read() {
    return infra::fail("an output is written, not read — what ARRIVES is in ../in");
}

infra::Result<void> WireNode::write(std::string_view text) {
    auto link = link_.lock();
    if (!link) return infra::fail("the link has been closed");
    return link->write_output(index_, std::as_bytes(std::span<const char>(text.data(), text.size())));
}

infra::Meta WireNode::meta() const {
    infra::Meta built;
    built.caption = fmt::format("Output {}", index_);
    built.hint = "what you write here goes out on the wire";
    built.section = std::string(section);
    auto link = link_.lock();
    // The node holds its link weakly and can outlive it; "-" then stands in for the name. The
    // description is built anew on each call, so the claimant shown is the current one.
    built.extra["link.conn"] = link ? link->name() : "-";
    built.extra["link.pipe"] = std::to_string(index_);
    built.extra["link.dir"] = "out";
    if (address_ != 0) built.extra["link.address"] = fmt::format("0x{:02x}", address_);
    if (link)
        if (auto by = link->output_claimant(index_)) built.extra["link.claimed-by"] = *by;
    return merged_meta(std::move(built));
}

// ---- claims -----------------------------------------------------------------------

Claim::Claim(Claim&& other) noexcept
    : link_(std::move(other.link_)),
      path_(std::move(other.path_)),
      direction_(other.direction_),
      pipe_(other.pipe_),
      mode_(other.mode_),
      stream_(std::move(other.stream_)),
      held_(std::exchange(other.held_, false)) {}

// The claim held so far is released before the other is taken over. Clearing held_ in the source
// keeps its destructor from releasing the slot a second time.
Claim& Claim::operator=(Claim&& other) noexcept {
    if (this == &other) return *this;
    release();
    link_ = std::move(other.link_);
    path_ = std::move(other.path_);
    direction_ = other.direction_;
    pipe_ = other.pipe_;
    mode_ = other.mode_;
    stream_ = std::move(other.stream_);
    held_ = std::exchange(other.held_, false);
    return *this;
}

Claim::~Claim() { release(); }

// Null for an output or a bypass claim, since only a normal claim on an input carries a stream.
std::unique_ptr<infra::StreamReader> Claim::open_reader(bool at_end) const {
    return stream_ ? stream_->open(at_end) : nullptr;
}

// Gives the handle and pipe for talking to libcomm directly, and nothing unless a bypass claim is
// held on a link that is open and not closing. The pair is a snapshot and doesn't keep the link
// open.
std::optional<std::pair<int, int>> Claim::bypass_target() const {
    if (!held_ || mode_ != ClaimMode::bypass) return std::nullopt;
    auto link = link_.lock();
    if (!link || !link->open() || link->closing()) return std::nullopt;
    return std::pair<int, int>(link->primary_handle(), pipe_);
}

// Two readers take the count from 2 to 1 and then to 0, and only the last step frees the slot.
// False means that a sink call may still be running.
bool Connection::release_slot(Direction direction, std::int32_t pipe) {
    std::shared_ptr<SinkDelivery> sink;
    {
        std::lock_guard lock(claims_mutex_);
        auto& slots = direction == Direction::input ? input_claims_ : output_claims_;
        auto k = static_cast<std::size_t>(pipe);
        if (k < slots.size() && slots[k].holders > 0 && --slots[k].holders == 0) {
            sink = std::move(slots[k].sink);
            slots[k] = EndpointClaim{};
            if (sink) infra::mark_scope_closing(sink->gate);
        }
    }
    // Waiting happens outside claims_mutex_, because deliver() needs that lock. From inside the
    // sink itself there is no waiting at all, as the call would wait for its own return.
    if (!sink) return true;
    if (infra::inside_scope(sink->gate)) return false;
    return infra::close_scope_and_wait(sink->gate);
}

// held_ is cleared first, so a second release, or the destructor after an explicit one, does
// nothing and returns true. A link that is already gone has no slot left to free.
bool Claim::release() {
    if (!held_) return true;
    held_ = false;
    auto link = link_.lock();
    link_.reset();
    stream_.reset();
    return link ? link->release_slot(direction_, pipe_) : true;
}

// An input may have several normal holders at once; an output, or an input taken for bypass, has
// one. The endpoint is recognised by the `link.` entries in its description, so an address whose
// description carries them works as well.
infra::Result<Claim> claim_endpoint(const infra::path& endpoint, ClaimMode mode, Sink sink, std::string_view claimant) {
    // Unchecked: the endpoint's link description; claiming it is the layers' own work, not a session's.
    infra::Meta meta = infra::unchecked::stat(endpoint);
    auto conn = meta.extra.find("link.conn"), pipe = meta.extra.find("link.pipe"), dir = meta.extra.find("link.dir");
    if (conn == meta.extra.end() || pipe == meta.extra.end() || dir == meta.extra.end())
        return infra::fail("{}: not a link endpoint", endpoint.str());
    auto index = comm::number_in_range(pipe->second, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max(), "an endpoint number");
    if (!index || *index < 0) return infra::fail("{}: `{}` is not an endpoint number", endpoint.str(), pipe->second);
    Direction direction = dir->second == "out" ? Direction::output : Direction::input;
    auto link = find_link(conn->second);
    if (!link) return infra::fail("{}: link {} is gone", endpoint.str(), conn->second);
    if (direction == Direction::input && mode == ClaimMode::bypass && !sink)
        return infra::fail("a bypass claim on an input needs a sink — that is where the bytes go");

    std::unique_lock<std::mutex> writing;
    // Takes the write lock before the claims lock, the same order as write_output(); the other way
    // round the two could block each other for good. It also makes the claim wait for a write in
    // progress.
    if (direction == Direction::output) writing = std::unique_lock(link->write_mutex_);
    std::lock_guard lock(link->claims_mutex_);
    if (link->closing()) return infra::fail("the link is closing; no new claims are accepted");
    auto& slots = direction == Direction::input ? link->input_claims_ : link->output_claims_;
    auto k = static_cast<std::size_t>(*index);
    if (k >= slots.size()) return infra::fail("{}: the link has no such endpoint", endpoint.str());
    EndpointClaim& slot = slots[k];
    // With three normal readers on an input, a fourth is let in and a bypass is refused. While a
    // bypass holds it, both are refused.
    if (slot.holders > 0 &&
        (mode == ClaimMode::bypass || direction == Direction::output || slot.mode == ClaimMode::bypass))
        return infra::fail("{} is claimed by {}", endpoint.str(),
                           slot.claimant.empty() ? "another claimant" : slot.claimant);
    // The name is that of the first holder and stays until the slot is freed, even if that holder
    // has left and others remain.
    if (slot.holders == 0) slot.claimant = std::string(claimant);
    slot.mode = mode;
    if (sink) {
        slot.sink = std::make_shared<SinkDelivery>();
        slot.sink->sink = std::move(sink);
    }
    ++slot.holders;

    Claim claim;
    claim.link_ = link;
    claim.path_ = endpoint;
    claim.direction_ = direction;
    claim.pipe_ = *index;
    claim.mode_ = mode;
    if (direction == Direction::input && mode == ClaimMode::normal && k < link->inputs_.size())
        claim.stream_ = link->inputs_[k];
    claim.held_ = true;
    return claim;
}

// The claim itself keeps write_output() off this output, so write_mutex_ isn't taken here. The
// writers_ scope still is, so that close() waits for this write. The outcome may be partial, and
// the caller has to compare the counts.
infra::Result<libcomm::WriteOutcome> write_claimed(const Claim& claim, std::span<const std::byte> bytes,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::stop_token stop) {
    if (claim.empty()) return infra::fail("no claim");
    if (claim.direction() == Direction::input) return infra::fail("an input cannot be written");
    auto link = claim.link_.lock();
    if (!link) return infra::fail("the link has been closed");
    infra::ScopeGuard inside(link->writers_);
    if (!inside || link->closing()) return infra::fail("the link is closing; no new writes are accepted");
    if (int accepted = link->accepted_handle_; accepted > 0)
        return libcomm::write_until(accepted, 0, bytes, deadline, std::move(stop));
    if (link->library_)
        return libcomm::write_until(link->primary_handle(), claim.pipe(), bytes, deadline, std::move(stop));
    return infra::fail("the link is not open");
}

infra::Result<std::size_t> write_within(const Claim& claim, std::span<const std::byte> bytes,
                                        std::uint64_t timeout_ms) {
    // The limit is 2 to the power of 31, so 2147483647 ms is the longest budget accepted.
    if (timeout_ms >= 2147483648ULL) return infra::fail("write timeout must fit a nonnegative millisecond budget");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The empty stop token can't be triggered, so only the deadline or the link itself ends this
    // write early. Anything less than all the bytes is then reported as an error with the count.
    auto outcome = INFRA_TRY(write_claimed(claim, bytes, deadline, {}));
    if (!outcome.stop_requested && outcome.code >= 0 && static_cast<std::size_t>(outcome.written) == bytes.size())
        return bytes.size();
    return infra::fail("{}: {} of {} bytes sent: {}", claim.empty() ? std::string("/") : claim.path().str(),
                       outcome.written, bytes.size(), code_text(outcome.code));
}

infra::Result<void> set_frame_gate(const infra::path& output, FrameGate gate) {
    auto found = infra::resolve(output);
    if (!found) return infra::fail("{}: no such pipe", output.str());
    // A node that isn't a link's output is a success with nothing done; a vanished link, below, is
    // an error.
    if (!dynamic_cast<WireNode*>(found->node.get())) return {};
    const infra::Meta meta = found->node->meta();
    auto name = meta.extra.find("link.conn");
    auto link = name == meta.extra.end() ? nullptr : find_link(name->second);
    if (!link) return infra::fail("{}: the link has been closed", output.str());
    FrameGates& table = frame_gates();
    // `link` keeps the connection alive until the entry is in the table. Its destructor, which
    // removes the entry, can therefore only run afterwards, and no entry is left for a dead link.
    std::lock_guard lock(table.mutex);
    // There is one gate per link, whichever output it was set through: setting it on out/0 covers
    // out/1, and setting another replaces the first.
    for (auto& [at, held] : table.gates)
        if (at == link.get()) {
            held = gate;
            return {};
        }
    table.gates.emplace_back(link.get(), gate);
    return {};
}

}  // namespace comm::detail

namespace comm {

infra::Result<void> gate_frames(const infra::path& output, FrameGate gate) {
    return detail::set_frame_gate(output, gate);
}

infra::Result<std::shared_ptr<void>> make_connection(const infra::NodeRef& node, const infra::path& at,
                                                     infra::Owner& owner, const std::vector<std::string>& words) {
    return infra::make_kind<detail::Connection>(node, at, owner, words);
}

namespace {

// Runs during static initialisation. The kind is registered in both catalogs with the same
// factory, which accepted_event() relies on when it makes a client beside its listener in either
// one.
const bool link_declared = [] {
    for (const auto& setting : detail::keepalive_settings) infra::declare_setting(setting);
    infra::register_kind({std::string(links_catalog), "connection", nullptr, &make_connection});
    infra::register_kind({std::string(services_catalog), "connection", nullptr, &make_connection});
    return true;
}();

}  // namespace
}  // namespace comm
