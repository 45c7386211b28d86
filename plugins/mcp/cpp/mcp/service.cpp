/*
 * Offers agents a loopback HTTP server as a kind of service in the tree. While the library loads,
 * the static initialiser declares the settings, a boot step and the kind, so the tree knows them
 * before an instance is created. Creating an instance runs make_service, which hands the create
 * words to start_service; that settles the privilege, reads the token, starts the endpoint and
 * publishes read-only values beside it. The automatic start and its watcher share one atomic flag,
 * opened at boot and used up by the first create with --from-settings or closed by the start's
 * outcome. Refusals travel as exceptions until make_service turns them into a failed result.
 */
#include "plugins/mcp/cpp/mcp/service.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/session.hpp"
#include "infra/exec/system_session.hpp"
#include "infra/exec/verb_options.hpp"
#include "infra/plugins/declarations.hpp"
#include "infra/plugins/kinds.hpp"
#include "infra/plugins/startup.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/setting.hpp"
#include "infra/tree/values.hpp"
#include "infra/watch/watch_at.hpp"
#include "plugins/mcp/cpp/mcp/access.hpp"
#include "plugins/mcp/cpp/mcp/platform.hpp"

namespace mcp {

namespace {

// Counts the file's bytes before line ends are trimmed, so a 256-byte token followed by a newline
// makes 257 and is refused.
constexpr std::size_t max_token_bytes = 256;
// Used when the runtime node cannot be read or holds an empty text, so that the server has a
// version to report either way.
constexpr std::string_view fallback_platform_version = "0.118.1";

constexpr const char* info_text =
    "MCP in this running ZAQ process. Start with bin/create --port=8765 --token-file=<OS path>. Add --control for "
    "trusted local control (default role root); --privilege=user|poweruser|root selects its role. Control still "
    "requires explicit acquire. Read endpoint and privilege; bin/drop closes sessions. Configure /settings/mcp for "
    "automatic startup on the next launch; /startup/mcp reports its outcome.";

// make_service catches this and returns the text as its failure; startup_status and define_service
// let it pass to whoever called them.
[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

infra::Meta service_read_only(std::string caption = {}) {
    infra::Meta meta;
    meta.caption = std::move(caption);
    meta.readonly = true;
    return meta;
}

// Whoever creates a service gives agents no more than their own level; work of the
// system itself runs in no session.
infra::Privilege creator_level() {
    std::string_view session = infra::current_session();
    if (session.empty()) return infra::Privilege::root;
    // A session whose privilege cannot be found counts as user, the lowest level, so a failed
    // lookup cannot raise what a new service may give.
    return infra::session_privilege(session).value_or(infra::Privilege::user);
}

std::string read_token(const std::string& file) {
    // One byte more than the limit is asked for, so that a file which is too long shows up as 257
    // bytes instead of passing as a cut-off token.
    auto text = read_private_file(file, max_token_bytes + 1);
    if (!text) {
        if (text.error() == PrivateFileError::not_private)
            refuse("MCP token file must be private to this user \u2014 chmod 600 it");
        refuse("could not open MCP token file");
    }
    // Checked before the trimming below: once line ends were removed, an overlong read could
    // shrink to an allowed size and be taken as a whole token.
    if (text->size() > max_token_bytes) refuse("MCP token file exceeds 256 bytes");
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    return std::move(*text);
}

// What serverInfo names: the product's version, as the build set it.
std::string platform_version() {
    // Unchecked: the build's own description, the same for every agent.
    auto text = infra::unchecked::read(infra::path("/runtime/product-version"));
    return text && !text->empty() ? *text : std::string(fallback_platform_version);
}

// The start from the settings is the program's own, once: a person at root chose the level
// in /settings/mcp/privilege (below root it cannot be written), so the level of the session
// the start-up runs in does not cap it. Opened when the tree is built; taken by the first
// create that asks for it, and closed once the start-up has an outcome.
std::atomic<bool> settings_start_open{false};

// The automatic start's outcome closes the start from the settings. It runs beside the
// console, which would show nothing of its failure: the reason goes to what the console
// shows of work without a session, from its start on.
void follow_start_state(const infra::Event& event) {
    // Other kinds of event on the node say nothing about the start's outcome and must not close
    // the flag.
    if (event.kind != infra::event_kind::written) return;
    // These three are the final states. "pending" is not among them, so the first value leaves the
    // start open.
    if (event.data == "disabled" || event.data == "running" || event.data == "failed") settings_start_open.store(false);
    if (event.data != "failed") return;
    infra::SystemSession* system = infra::system_session();
    // Without a system session or its output the failure is not printed; the flag has already been
    // closed above.
    if (!system || !system->out) return;
    // Unchecked: the server's own start-up status, told to the console.
    const std::string why = infra::unchecked::read(infra::path("/startup/mcp/error")).value_or("");
    (void)system->out->write(
        fmt::format("{}MCP did not start: {} (kept in /startup/mcp/error; the "
                    "program tries again at its next start){}\n",
                    infra::sgr::red, why.empty() ? std::string("see /log/mcp") : why, infra::sgr::reset));
}

// Opens the one start from the settings, then lays out the status nodes with "pending" and two
// empty texts. The watch comes last because it needs the state node to exist. A node that cannot
// be made throws and leaves the flag open.
void startup_status() {
    settings_start_open.store(true);
    auto made = infra::unchecked::mkdirp(infra::path("/startup/mcp"), nullptr, true);
    if (!made) refuse(made.error());
    for (auto [name, text] : {std::pair{"state", "pending"}, std::pair{"error", ""}, std::pair{"endpoint", ""}}) {
        auto value = infra::unchecked::mkvalue(infra::path("/startup/mcp") / name, text, nullptr);
        if (!value) refuse(value.error());
    }
    // Kept for the process: the watch goes with the node when the tree does.
    static infra::Watch* const told = new infra::Watch();
    *told = infra::add_watch(infra::path("/startup/mcp/state"), follow_start_state);
}

// The array size must equal the number of entries: with fewer entries the rest would be blank
// settings that the loop at registration would still declare, and with more it does not compile.
// The defaults agree with those of the create words: port 8765, no control and level user.
constexpr std::array<infra::Setting, 8> settings{{
    {.path = "mcp/enabled",
     .default_value = "0",
     .title = "Start MCP automatically",
     .description = "Applied at next application start.",
     .choices = "0 1",
     .section = ""},
    {.path = "mcp/port",
     .default_value = "8765",
     .title = "MCP loopback port",
     .description = "0 selects a free port; use a distinct stable port for each application. Applied at next start.",
     .choices = "",
     .section = "",
     .kind = infra::SettingKind::count,
     .lowest = 0,
     .highest = 65535},
    {.path = "mcp/token-file",
     .default_value = "",
     .title = "MCP token file",
     .description = "Absolute OS path to a private bearer-token file, not the token itself. Applied at next start.",
     .choices = "",
     .section = ""},
    {.path = "mcp/control",
     .default_value = "0",
     .title = "Allow MCP control",
     .description = "Clients must still acquire control. Applied at next start.",
     .choices = "0 1",
     .section = ""},
    {.path = "mcp/transcript/show",
     .default_value = "1",
     .title = "Show MCP transcripts",
     .description = "Print (CLI) or open as a tab (Qt) what each connected MCP client asks and is answered.",
     .choices = "0 1",
     .section = ""},
    {.path = "mcp/transcript/detail",
     .default_value = "summary",
     .title = "MCP transcript detail",
     .description = "summary names what came back; full adds the reply itself, bounded.",
     .choices = "summary full",
     .section = ""},
    {.path = "mcp/privilege",
     .default_value = "user",
     .title = "MCP application privilege",
     .description = "Elevated roles require control=1. Applied at next start.",
     .choices = "user poweruser root",
     .section = ""},
    {.path = "mcp/host-folders",
     .default_value = default_host_folder,
     .title = "Host folders of agents",
     .description = "The only host folders agents reach under /mnt/os, separated by ';': a path, read-only to them, "
                    "or path:rw, which a controlling agent may change. $XDG_DATA_HOME or $HOME may start an entry; "
                    "the default folder is made when first used. Applies at once.",
     .choices = "",
     .section = ""},
}};

// The search result is dereferenced unchecked, so an entry with exactly this path must stay in the
// table. start_service reads the setting through this reference.
const infra::Setting& privilege_setting = *std::ranges::find(settings, std::string_view("mcp/privilege"),
                                                             &infra::Setting::path);

// Runs as a static initialiser and so must come after the table it walks, which is constant and
// therefore ready. plugin_anchor reads the result, which ties a caller of that function to these
// registrations.
const bool registered = [] {
    for (const infra::Setting& setting : settings) infra::declare_setting(setting);
    infra::register_startup(infra::Startup::boot, startup_status, infra::StartupRank::mcp_status);
    infra::register_kind({"/services", "mcp", &define_service, &make_service});
    return true;
}();

}  // namespace

// The sign is split off only to check that the rest is digits; the number itself is parsed from
// the whole text. "-0" gives 0, "-5" parses and then fails the range, while "-", "+80", " 80" and
// "80x" fail the digit check.
std::optional<int> parse_port(std::string_view text) {
    const bool negative = text.starts_with('-');
    std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    long long value = 0;
    // Digits too many for a long long come back as an error here, so they are refused and do not
    // wrap into the port range.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < 0 || value > 65535) return std::nullopt;
    return static_cast<int>(value);
}

void define_service(const infra::path& registration, infra::Owner& owner) {
    auto published = infra::publish(registration / "info", info_text, &owner, service_read_only("MCP HTTP service"));
    if (!published) refuse(published.error());
}

// Publishes one read-only value under the instance's directory on behalf of its owner. A failure
// throws, which makes the whole creation fail even though the server may already be running.
void publish_service_value(const infra::path& at, infra::Owner& owner, std::string_view name, std::string_view text) {
    auto published = infra::publish(at / name, text, &owner, service_read_only());
    if (!published) refuse(published.error());
}

// The words, the level, the token file and the port are all settled before the server slot is
// touched, so a refusal in any of them starts nothing.
void start_service(Service& service, const infra::path& at, infra::Owner& owner,
                   const std::vector<std::string>& words) {
    auto args = infra::parse_args(words, {"--port=", "--token-file=", "--control", "--privilege=", "--from-settings"});
    if (!args) refuse(args.error());
    const bool control = args->find("--control") != nullptr;
    const bool from_settings = args->find("--from-settings") != nullptr;
    // The exchange tests and closes the flag in one step, so of two creates at the same moment
    // only one gets through. The chance is spent even if a later check refuses this start.
    if (from_settings && !settings_start_open.exchange(false))
        refuse(
            "--from-settings is the program's own start from /settings/mcp, once at start-up; give --privilege "
            "instead");

    const std::string* privilege_option = args->find("--privilege");
    // Without --privilege the level follows control: root with --control, user without it.
    auto privilege = infra::parse_privilege(privilege_option ? *privilege_option : control ? "root" : "user");
    if (!privilege) refuse("MCP --privilege must be user, poweruser or root");
    if (*privilege != infra::Privilege::user && !control) refuse("MCP elevated privilege requires --control");
    const infra::Privilege creator = creator_level();
    if (from_settings) {
        // This path skips the cap by the creator's level, so the level must be the one stored in
        // the settings; otherwise the words could ask for any level.
        if (infra::parse_privilege(infra::setting_line(privilege_setting)) != privilege)
            refuse("--from-settings takes the level of /settings/mcp/privilege; give that one");
    } else if (*privilege < creator) {
        // A higher privilege compares as smaller. A level asked for by name is refused when it
        // exceeds the creator's, but the default is lowered quietly: --control alone from a
        // poweruser session starts at root and ends up as poweruser.
        if (privilege_option)
            refuse(fmt::format("an MCP service cannot give agents more than your own level ({})",
                               infra::privilege_name(creator)));
        privilege = creator;
    }

    const std::string* token_file = args->find("--token-file");
    if (!token_file || token_file->empty()) refuse("MCP needs --token-file=<OS file containing a random bearer token>");
    {
        // Read in the creator's stead: another service's token file stays root's.
        infra::ExecContext as_creator;
        as_creator.privilege = std::make_shared<std::atomic<infra::Privilege>>(creator);
        if (auto allowed = infra::check_host_path(as_creator, *token_file, infra::AccessOp::read); !allowed)
            refuse(allowed.error());
    }
    std::string token = read_token(*token_file);

    const std::string* port_option = args->find("--port");
    auto port = parse_port(port_option ? *port_option : "8765");
    if (!port) refuse("MCP --port must be an integer in 0..65535 (0 chooses a free port)");

    std::unique_ptr<Endpoint>& slot = service.server;
    // The slot is emptied first, so a server already in it has stopped and let go of its port
    // before the next one starts. If that start throws, the slot stays empty.
    slot.reset();
    slot = start_endpoint({.token = std::move(token),
                           .version = platform_version(),
                           .port = *port,
                           .control_allowed = control,
                           .service = at.str(),
                           .privilege = *privilege});
    // Whoever reads it holds the service's token: below root nobody does.
    service.token_file = infra::ProgramFileMark(*token_file);

    // Published only now because port 0 lets the system choose: the number must come from the
    // running endpoint, not from the words.
    publish_service_value(at, owner, "endpoint", fmt::format("http://127.0.0.1:{}/mcp", slot->port()));
    publish_service_value(at, owner, "access", control ? "observer; control available" : "observer");
    publish_service_value(at, owner, "privilege", infra::privilege_name(*privilege));
    publish_service_value(at, owner, "protocols", "2025-03-26 2025-06-18 2025-11-25");
}

infra::Result<std::shared_ptr<void>> make_service(const infra::NodeRef& dir, const infra::path& at, infra::Owner& owner,
                                                  const std::vector<std::string>& words) {
    auto service = std::make_shared<Service>();
    try {
        const infra::path bound = infra::bind(at, dir);
        start_service(*service, bound, owner, words);
    } catch (const std::exception& error) {
        // A start can fail after the server is up, for instance while publishing. Letting go of
        // the service here ends that server before the failure is reported.
        service.reset();
        return infra::fail(error.what());
    }
    // The caller holds the service without knowing its type; the shared pointer still destroys it
    // as a Service, server first and token mark last.
    return std::shared_ptr<void>(std::move(service));
}

int plugin_anchor() { return registered ? 1 : 0; }

}  // namespace mcp
