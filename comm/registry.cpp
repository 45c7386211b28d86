/*
 * Opens, looks up, lists and closes links, and keeps the `/conn` verbs installed in the current
 * tree. An open turns an endpoint directory or a raw string into a connection string, makes a
 * catalog instance from it, activates the link and waits for the transport's answer, closing the
 * link again when it fails to start or ends at once. Two function-local singletons hold the shared
 * state, each behind its own mutex: the transport library's runtime, and the verb nodes of the
 * tree whose root id was last seen. The verbs parse words and print, and leave the work to the
 * functions above them.
 */
#include "comm/registry.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "comm/link.hpp"
#include "comm/text.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/instances.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/settings.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/tree.hpp"
#include "infra/tree/value_text.hpp"
#include "infra/tree/values.hpp"

namespace comm {

infra::path link_address(std::string_view id) { return detail::link_path(id); }

infra::Result<void> may_close_link(std::string_view id, const infra::ExecContext& caller) {
    // A node the link layer did not open has no opener to protect.
    auto link = detail::find_link(id);
    return link ? link->may_close(caller) : infra::Result<void>{};
}

namespace detail {

namespace {

// The mutex covers creating and reading the pointer, not use of the object: callers go on using it
// after the lock is gone.
struct Runtime {
    std::mutex mutex;
    std::unique_ptr<libcomm::LibComm> owner;
};

// A function-local static is built on the first call, once even under threads, so nothing depends
// on the order of static initialization between source files.
Runtime& runtime_holder() {
    static Runtime holder;
    return holder;
}

struct Registry {
    std::mutex mutex;
    // Tells which tree the nodes below belong to. reset_registry compares it with the current root
    // id to notice that the tree was replaced.
    std::uint64_t root = 0;
    std::shared_ptr<infra::Owner> verbs_owner;
    std::shared_ptr<infra::Node> open, close, list;
    bool installed = false;

    // The nodes go before the owner they were inserted under.
    ~Registry() {
        open.reset(), close.reset(), list.reset();
        verbs_owner.reset();
    }
};

Registry& registry() {
    static Registry state;
    return state;
}

// Starts from the Meta already there and changes caption, hint and section, so its other fields
// are written back as they were.
void describe_dir(const infra::path& at, std::string caption) {
    infra::Meta meta = infra::unchecked::stat(at);
    meta.caption = std::move(caption);
    meta.hint.clear();
    meta.section = "connections";
    (void)infra::unchecked::set_meta(at, std::move(meta));
}

// The level a catalog's drop verb asks for: letting go of any link is for poweruser.
void guard_drop(std::string_view catalog) {
    infra::path drop = infra::path(catalog) / "bin" / "drop";
    infra::NodeStatus status = infra::status(drop);
    // A catalog that has no drop verb has nothing to guard. Otherwise the present access is copied
    // and only its exec level changes.
    if (status.kind == infra::NodeKind::none) return;
    infra::Access access = status.access;
    access.set(infra::AccessOp::exec, infra::Privilege::poweruser);
    (void)infra::unchecked::set_access(drop, access);
}

infra::Result<std::string> read_conn_of(const infra::path& endpoint, const infra::ExecContext* caller) {
    infra::path at = endpoint / "conn";
    // Unchecked: without a caller it is the system's own open (start-up, a device's attach).
    return caller ? infra::checked::read(*caller, at) : infra::unchecked::read(at);
}

// An endpoint whose Meta says link.probe = "0" is opened without a console notice.
bool probes_quietly(const infra::path& source, const infra::ExecContext* caller) {
    infra::Meta meta;
    if (!caller)
        // Unchecked: without a caller it is the system's own open (start-up, a device's attach).
        meta = infra::unchecked::stat(source);
    else if (auto seen = infra::checked::stat(*caller, source))
        meta = std::move(*seen);
    // A missing key, or any value but exactly "0", means the notice is shown.
    auto probe = meta.extra.find("link.probe");
    return probe != meta.extra.end() && probe->second == "0";
}

}  // namespace

// Looks at the endpoint's direct parent, so /transports/net/bus/a holding a USRT string is
// refused, while /transports/usb/bus/a passes whatever it holds.
infra::Result<void> check_discovered_conn(const infra::path& endpoint, std::string_view conn, std::string_view word) {
    if (endpoint.parent() == infra::path("/transports/net/bus") && !conn.starts_with("NETW/"))
        return infra::fail("{}: a network endpoint opens only a NETW connection string", word);
    return {};
}

// Creation runs under the lock, so two first callers cannot both construct a LibComm. When
// construction throws, the owner stays null and the next call tries again.
libcomm::LibComm& libcomm_runtime() {
    Runtime& holder = runtime_holder();
    std::lock_guard lock(holder.mutex);
    if (!holder.owner) {
        try {
            holder.owner = std::make_unique<libcomm::LibComm>(&on_backend_log);
        } catch (const libcomm::Error&) {
            throw libcomm::Error("libcomm runtime is already owned or could not initialize");
        }
    }
    return *holder.owner;
}

// Takes the same lock, so a call made during a start waits for it instead of reading the pointer
// while another thread writes it.
libcomm::LibComm* libcomm_runtime_if_started() {
    Runtime& holder = runtime_holder();
    std::lock_guard lock(holder.mutex);
    return holder.owner.get();
}

// Runs as a callback of the transport library, so no exception may leave it: a failure while
// formatting or logging drops the message. A module "USB" with the text "gone\r\n" is logged as
// "USB: gone".
int on_backend_log(const char* module, int, const char* text) {
    try {
        std::string_view from = module ? module : "";
        infra::LogLevel level = infra::LogLevel::debug;
        // The module name doubles as the severity. Any other name, and a null one, stays at debug.
        if (from == "ERROR")
            level = infra::LogLevel::error;
        else if (from == "WARN" || from == "WARNING")
            level = infra::LogLevel::warning;
        std::string_view message = text && *text ? std::string_view(text) : std::string_view("backend diagnostic");
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
        infra::log(log_module, from.empty() ? std::string(message) : fmt::format("{}: {}", from, message), level);
    } catch (...) {}
    return 1;
}

// Does nothing while the root id is unchanged. After a change the old pointers move into locals
// declared outside the locked block, so they are released once the mutex is free and their
// destructors cannot meet a held lock. Locals die in reverse order, so the nodes go before their
// owner.
void reset_registry() {
    Registry& r = registry();
    std::shared_ptr<infra::Owner> old_owner;
    std::shared_ptr<infra::Node> old_open, old_close, old_list;
    {
        std::lock_guard lock(r.mutex);
        std::uint64_t root = infra::root_id();
        if (root == r.root) return;
        r.root = root;
        old_owner = std::move(r.verbs_owner);
        old_open = std::move(r.open), old_close = std::move(r.close), old_list = std::move(r.list);
        r.installed = false;
    }
}

void ensure_registry() {
    reset_registry();
    // The tree itself answers whether the verbs are there, which makes repeated calls cheap. The
    // reset comes first so that an install for a new tree does not reuse the former tree's owner.
    if (infra::is_executable("/conn/bin/open")) return;
    {
        std::lock_guard lock(registry().mutex);
        registry().installed = true;
    }
    install_registry_verbs();
}

void install_registry_verbs() {
    Registry& r = registry();
    std::shared_ptr<infra::Owner> owner;
    {
        std::lock_guard lock(r.mutex);
        // Made once per tree and reused by a later install. The local copy keeps the owner alive
        // during the tree calls below, which run without the lock.
        if (!r.verbs_owner) r.verbs_owner = std::make_shared<infra::Owner>("conn/bin");
        owner = r.verbs_owner;
    }
    // The shared directories are made without an owner; /conn/bin and the verbs in it are tied to
    // the one above. A caption is written only when mkdirp reports success.
    if (infra::unchecked::mkdirp("/conn", nullptr, true)) describe_dir("/conn", "The link layer");
    if (infra::unchecked::mkdirp("/conn/live", nullptr, true)) describe_dir("/conn/live", "Links that are open");
    if (infra::unchecked::mkdirp("/conn/services/live", nullptr, true))
        describe_dir("/conn/services/live", "Service sockets");
    if (infra::unchecked::mkdirp("/conn/bin", owner.get(), true)) describe_dir("/conn/bin", "Link verbs");
    auto open = std::make_shared<infra::VerbNode>(
        "<conn-string | endpoint> [--from=endpoint] — open a link and retain discovery provenance", registry_open);
    auto close = std::make_shared<infra::VerbNode>("<connection> — close a link, and everything hanging off it",
                                                   registry_close);
    auto list = std::make_shared<infra::VerbNode>("— the open links, what they are and what shape they have",
                                                  registry_list);
    {
        std::lock_guard lock(r.mutex);
        // These references last until reset_registry sees another root id.
        r.open = open, r.close = close, r.list = list;
    }
    (void)infra::unchecked::insert("/conn/bin/open", open, owner.get());
    (void)infra::unchecked::insert("/conn/bin/close", close, owner.get());
    (void)infra::unchecked::insert("/conn/bin/list", list, owner.get());
    // The drop verbs are not created here, so this only raises the level of those the tree already
    // has.
    guard_drop(links_catalog);
    guard_drop(services_catalog);
}

// The links catalog is asked first and wins when both hold the id. The static cast checks nothing:
// every instance registered under either catalog has to be a Connection.
std::shared_ptr<Connection> find_link(std::string_view id) {
    if (auto object = infra::instance_object(links_catalog, id)) return std::static_pointer_cast<Connection>(object);
    if (auto object = infra::instance_object(services_catalog, id)) return std::static_pointer_cast<Connection>(object);
    return nullptr;
}

// The fallback is put together from text alone, so getting a path back does not prove that the
// link exists.
infra::path link_path(std::string_view id) {
    if (auto link = find_link(id)) return infra::path(link->address().str());
    return infra::live_dir(links_catalog) / id;
}

namespace {

// Ids in the order they were given: numbers by value, anything else after them as text.
void sort_link_ids(std::vector<std::string>& ids) {
    // At most 18 digits are converted, which fit a long long, so std::stoll cannot throw.
    // Everything else shares the maximum and lands after the numbers: "10", "a", "9", "2" become
    // 2, 9, 10, a.
    auto number = [](const std::string& id) {
        return !id.empty() && id.size() < 19 && id.find_first_not_of("0123456789") == std::string::npos
                   ? std::stoll(id)
                   : std::numeric_limits<long long>::max();
    };
    std::ranges::stable_sort(ids, [&](const std::string& a, const std::string& b) {
        auto na = number(a), nb = number(b);
        // Equal values are ordered as text, which puts "01" before "1" and also sorts the
        // non-numeric ids among themselves.
        return na != nb ? na < nb : a < b;
    });
}

}  // namespace

// Each catalog is sorted by itself and services follow links: links 10 and 2 with service 1 give
// 2, 10, 1. The result is a snapshot, so a link may be gone when its id is used.
std::vector<std::string> list_link_ids() {
    auto ids = infra::list_instances(links_catalog);
    sort_link_ids(ids);
    auto services = infra::list_instances(services_catalog);
    sort_link_ids(services);
    for (auto& id : services) ids.push_back(std::move(id));
    return ids;
}

std::int64_t setting_in_range(const infra::path& address, std::int64_t fallback, std::int64_t lowest,
                              std::int64_t highest) {
    // The clamp comes last and so applies to the fallback as well. With bounds 1 and 3600, "0"
    // gives 1, "5000" gives 3600 and "abc" gives the fallback, if that is within them.
    std::string text = infra::unchecked::text_line_or(address, std::to_string(fallback));
    std::int64_t value = infra::as_integer(text, fallback);
    if (value < lowest) value = lowest;
    if (value > highest) value = highest;
    return value;
}

// The declared default is text. One that is no number counts as 0 and is then clamped like any
// other value.
std::int64_t setting_in_range(const infra::Setting& setting, std::int64_t lowest, std::int64_t highest) {
    return setting_in_range(infra::setting_address(setting), infra::as_integer(setting.default_value, 0), lowest,
                            highest);
}

// A constexpr variable has internal linkage by default; the extern declaration in the header, seen
// first, makes this a definition other files can link to. The bounds here are also the ones
// open_link clamps with.
constexpr infra::Setting connect_timeout{
    .path = "connect/timeout",
    .default_value = "10",
    .title = "How long to wait for a link",
    .description = "seconds — after this the wizard says it could not connect, and the link is left trying",
    .kind = infra::SettingKind::seconds,
    .lowest = 1,
    .highest = 3600,
};

// ---- opening ------------------------------------------------------------------------

infra::Result<std::string> open_link(std::string_view catalog, std::string_view target,
                                     std::optional<infra::path> source, const infra::ExecContext* caller,
                                     LinkScope scope) {
    if (target.empty()) return infra::fail("a connection string or an endpoint address is needed");
    std::string conn;
    if (target.front() == '/') {
        infra::path endpoint(target);
        auto read = read_conn_of(endpoint, caller);
        if (!read) return infra::fail("{}: not an endpoint — no `conn` inside it ({})", endpoint.str(), read.error());
        conn = std::move(*read);
        while (!conn.empty() && (conn.back() == '\n' || conn.back() == '\r')) conn.pop_back();
        INFRA_TRY(check_discovered_conn(endpoint, conn, target));
        // The endpoint the string was read from replaces any source the caller passed.
        source = endpoint;
    } else {
        conn = std::string(target);
    }
    conn = mask_pin(conn);
    // Comes before the instance is made, since the tree may have been replaced after the last
    // open.
    ensure_registry();

    std::string id;
    std::vector<std::string> words = {"connection", "--conn", conn};
    if (source && !source->str().empty()) words.insert(words.end(), {"--from", source->str()});
    INFRA_TRY(infra::make_instance(catalog, "connection", id, infra::path("/"), words));
    // The instance is already in the catalog here, so another thread can drop it before this
    // lookup. Once found, the shared pointer keeps the object alive to the end of this function.
    auto link = find_link(id);
    if (!link) return infra::fail("the connection was removed before activation");
    // Set before activation, so the link does not start under another scope.
    link->set_scope(scope);

    // The caller's session comes first, then the current one. With neither, no console is recorded
    // and nothing is printed.
    std::string session = caller ? std::string(caller->session) : std::string(infra::current_session());
    if (!session.empty()) {
        infra::path out = infra::path(session) / "out";
        if (auto found = infra::resolve(out)) {
            // Recorded even when the notice below is held back.
            link->record_console(out, found->node->id());
            std::string word = transport_of(conn);
            bool quiet = source && probes_quietly(*source, caller);
            // Services, endpoints that probe quietly, and transports that listen or address a
            // group do not announce a connection.
            if (catalog == links_catalog && word != "listen" && word != "multicast" && word != "broadcast" && !quiet)
                (void)found->node->write(fmt::format("{}Connecting to {}{} as {}...{}\n", infra::sgr::cyan,
                                                     describe_target(conn),
                                                     source ? fmt::format(" ({})", source->str()) : std::string(),
                                                     link->address().str(), infra::sgr::reset));
        }
    }

    auto activated = link->activate(caller);
    if (!activated) {
        // The caller gets no id for a failed open and could not close the link itself. If closing
        // fails too, the message carries both reasons and the address where the remains can be
        // found.
        auto closed = link->close();
        if (closed) return infra::fail("{}: {}", conn, activated.error());
        return infra::fail("{}: {}; cleanup incomplete at {}: {}", conn, activated.error(), link->address().str(),
                           closed.error());
    }
    // The transport answers on its worker; an open that failed says why instead of
    // handing back a link that is already dead. One still trying at the bound is left so.
    auto bound = std::chrono::seconds(
        setting_in_range(connect_timeout, connect_timeout.lowest, connect_timeout.highest));
    const infra::InterruptFlag* interrupt = caller ? caller->run.get() : nullptr;
    // Only an ended link counts as a failure. One still connecting when the bound passes, 10
    // seconds by default, returns its id like a link that is up.
    if (link->wait_answer(std::chrono::steady_clock::now() + bound, interrupt) != LinkPhase::ended) return id;
    // Read before close(), which may change what the link reports.
    std::string why = link->error_text();
    if (why.empty()) why = "the transport ended the connection at once";
    auto closed = link->close();
    if (closed) return infra::fail("{}", why);
    return infra::fail("{}; cleanup incomplete at {}: {}", why, link->address().str(), closed.error());
}

infra::Result<std::string> open_connection(std::string_view target, const infra::ExecContext* caller) {
    return open_link(links_catalog, target, std::nullopt, caller);
}

// The source matters for a raw connection string; for an endpoint target open_link puts the
// endpoint in its place.
infra::Result<std::string> open_connection_from(std::string_view target, std::optional<infra::path> source,
                                                const infra::ExecContext* caller) {
    return open_link(links_catalog, target, std::move(source), caller);
}

infra::Result<std::string> open_service(std::string_view target, const infra::ExecContext* caller, LinkScope scope) {
    return open_link(services_catalog, target, std::nullopt, caller, scope);
}

infra::Result<void> close_link(std::string_view id, const infra::ExecContext* caller) {
    // A link is named by its id or by its address, as `ls` and the verbs print it.
    std::string key(id);
    // An address counts only directly inside one of the two live directories: /conn/live/3 becomes
    // the id 3. Any other path leaves the key empty and ends in "no such link".
    if (id.starts_with('/')) {
        infra::path at(id);
        std::string parent = at.parent().str();
        bool live = parent == infra::live_dir(links_catalog).str() || parent == infra::live_dir(services_catalog).str();
        key = live ? std::string(at.name()) : std::string();
    }
    auto link = key.empty() ? nullptr : find_link(key);
    if (!link) return infra::fail("{}: no such link — /conn/bin/list shows what is open", id);
    // Without a caller the permission question is skipped.
    if (caller) INFRA_TRY(link->may_close(*caller));
    return link->close();
}

// Closing one link can take others with it, so each id from the snapshot is looked up again.
// Errors are dropped so that one failing link does not keep the rest open.
void close_all_links() {
    for (const auto& id : list_link_ids())
        if (auto link = find_link(id)) (void)link->close();
}

// ---- the registry verbs -------------------------------------------------------------

infra::Result<int> registry_open(infra::ExecContext& context, const std::vector<std::string>& words) {
    auto args = infra::parse_args(words, {"--from="});
    if (!args) return context.error(args.error());
    if (args->words.size() != 1) {
        if (context.out) {
            context.out->error(
                fmt::format("usage: {}/{}/open <conn-string | endpoint> [--from=endpoint]", "/conn", "bin"));
            context.out->line(
                "an endpoint is a directory under /transports/<transport>/bus or /transports/<transport>/manual with "
                "a `conn` inside it");
        }
        return 1;
    }
    std::optional<infra::path> from;
    // A relative --from is resolved against the caller's directory, or "/" when there is none. An
    // empty value counts as not given.
    if (const std::string* given = args->find("--from"); given && !given->empty())
        from = infra::path(infra::resolve_path_text(context.cwd ? *context.cwd : "/", *given));
    // The target goes on as typed and is not resolved against the current directory.
    auto opened = open_connection_from(args->words[0], from, &context);
    if (!opened) return context.error(opened.error());
    return context.answer(link_path(*opened));
}

infra::Result<int> registry_close(infra::ExecContext& context, const std::vector<std::string>& words) {
    // The first word is the verb itself, so the link is words[1]. Without it the user gets the
    // open ids to choose from.
    if (words.size() < 2) {
        auto ids = list_link_ids();
        // With no output the exit code alone answers: 0 when nothing is open, 1 when a link should
        // have been named.
        if (!context.out) return ids.empty() ? 0 : 1;
        if (ids.empty()) {
            context.out->write(fmt::format("{}no link is open{}\n", infra::sgr::yellow, infra::sgr::reset));
            return 0;
        }
        context.out->error(fmt::format("usage: {}/{}/close <connection>", "/conn", "bin"));
        std::string open;
        for (const auto& id : ids) open += (open.empty() ? "" : " ") + id;
        context.out->line(fmt::format("open: {}", open));
        return 1;
    }
    auto closed = close_link(words[1], &context);
    if (closed) return 0;
    if (context.out) context.out->write(fmt::format("{}{}{}\n", infra::sgr::red, closed.error(), infra::sgr::reset));
    return 1;
}

infra::Result<int> registry_list(infra::ExecContext& context, const std::vector<std::string>&) {
    auto ids = list_link_ids();
    if (!context.out) return 0;
    if (ids.empty()) {
        context.out->line("no link is open");
        return 0;
    }
    for (const auto& id : ids) {
        infra::path dir = link_path(id);
        // Columns are read with the caller's context. A value that cannot be read, as when the
        // link closed after the ids were collected, shows its placeholder and the row is still
        // printed.
        auto text = [&](std::string_view name, std::string_view missing) {
            auto read = infra::checked::read(context, dir / name);
            return read ? *read : std::string(missing);
        };
        context.out->write(
            fmt::format("{:<4} {:<14} {:<12} {}\n", id, text("state", "?"), text("pipes", "-"), text("conn", "?")));
    }
    return 0;
}

}  // namespace detail
}  // namespace comm
