// zaq_document and zaq_bootstrap: one whole text, and the session's bearings.

#include <stdexcept>
#include <string>

#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tree/node.hpp"
#include "plugins/mcp/cpp/mcp/protocol.hpp"
#include "plugins/mcp/cpp/mcp/tool_call.hpp"
#include "plugins/mcp/cpp/mcp/tool_handlers.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp::handlers {

namespace {

// In bytes, 128 KiB. It is held against the reported size and again against the text actually
// read.
constexpr std::size_t document_most = 131072;

// Sent with each bootstrap answer. It names tools, addresses and the autoConnect keys built below,
// so renaming one of those means changing this text too.
constexpr const char* instructions =
    "Use zaq_list and zaq_describe to discover live addresses. /doc contains verb help. Read zaq_document mcp for "
    "the workflow. Acquire control, then use zaq_console execute/read/answer/cancel for a continuous console with "
    "output and full questions. Do not open a second CLI process: it has a different tree. Auto-connect is "
    "application-owned and may open a device without an agent command. If autoConnect.inProgress, wait and "
    "re-read zaq_bootstrap before attempting a connection. Then inspect autoConnect.linkState and /dev/live; an "
    "open link alone does not mean device setup is complete. List /dev/live; read each device's "
    "documentation.path with zaq_document path before operating it. Stream opening and scripts are not passive "
    "reads and are unavailable to observers.";

// The name is appended to /doc/mcp/, so leaving out '/' and '.' keeps the address exactly one
// segment below it: "mcp" passes, "../settings" is refused at its first dot.
bool manual_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// "/conn/live/" and one non-empty segment.
bool live_link(std::string_view link) {
    constexpr std::string_view prefix = "/conn/live/";
    if (!link.starts_with(prefix)) return false;
    const std::string_view segment = link.substr(prefix.size());
    return !segment.empty() && segment.find('/') == std::string_view::npos;
}

}  // namespace

json document(const Call& call) {
    const bool has_name = call.arguments.is_object() && call.arguments.contains("name");
    const bool has_path = call.arguments.is_object() && call.arguments.contains("path");
    // Equality catches both wrong cases at once, neither argument given and both given.
    if (has_name == has_path) invalid_params("supply exactly one of name or path");

    std::string name;
    // A path request is resolved with its arguments as they came; a name request replaces them
    // with the manual's address, so the rest of the function handles one form.
    json target = call.arguments;
    if (has_name) {
        name = required_string(call.arguments, "name");
        if (!manual_name(name)) invalid_params("document name must be a single lowercase name from /doc/mcp");
        target = json{{"path", "/doc/mcp/" + name}};
    }
    // The last argument is false even for a session in control: a document is not looked up
    // through a wire provider.
    const infra::NodeRef found = resolve_checked(target, call.context, infra::AccessOp::read, false);
    const std::string address = target.at("path").get<std::string>();
    // A manual hidden from the session is not there for it, as resources/list leaves it out.
    if (has_name && !infra::checked::allow(call.context, *found.node, infra::AccessOp::show))
        throw ToolError("resolve_failed", "no manual called '" + valid_utf8(name) + "' in /doc/mcp", "discover_path");
    if (found.node->kind() != infra::NodeKind::value) throw std::runtime_error("document must be a text value");
    const auto size = found.node->size();
    // An unknown size is refused like one that is too large, before anything is read. A text of
    // exactly 131072 bytes still passes.
    if (!size || *size > document_most)
        throw std::runtime_error("document is too large or has unknown size; use zaq_read windows");
    const std::string text = infra::must(found.node->read());
    // The value can change between size() and read(), so the limit is tested again on what
    // arrived.
    if (text.size() > document_most) throw std::runtime_error("document grew; use zaq_read windows");

    const std::string path_text = valid_utf8(address);
    return json{{"name", name},
                {"path", path_text},
                {"runtimeVersion", valid_utf8(call.tools.seat().version)},
                {"text", valid_utf8(text)},
                {"uri", "zaq://document" + path_text}};
}

json bootstrap(const Call& call) {
    const infra::ExecContext& context = call.context;
    // With a fallback for each address, a value that is missing or forbidden leaves one field at
    // its default instead of failing the whole answer.
    auto read = [&](std::string_view address, std::string_view fallback) {
        return valid_utf8(read_text_or_default(context, address, fallback));
    };

    const std::string state = read("/startup/connect/state", "unavailable");
    const std::string link = read("/startup/connect/link", "");
    // `enabled` needs the text "1" exactly, so an unreadable setting counts as off. An unreadable
    // state becomes "unavailable", which is none of the four progress words, and so inProgress is
    // false.
    json auto_connect{{"enabled", read("/settings/connect/auto-last", "") == "1"},
                      {"error", read("/startup/connect/error", "")},
                      {"inProgress", state == "pending" || state == "starting" || state == "waiting-frontend" ||
                                         state == "connecting"},
                      {"link", link},
                      {"state", state},
                      {"statusPath", "/startup/connect"}};
    // The key is present only when the link names a live connection. If that connection's state
    // cannot be read by now, it is told as "gone".
    if (live_link(link)) auto_connect["linkState"] = read(link + "/state", "gone");

    json runtime{{"build", read("/runtime/build", "")},
                 {"frontend", read("/runtime/frontend", "")},
                 {"id", read("/runtime/id", "")},
                 {"product", read("/runtime/product", "")},
                 {"productVersion", read("/runtime/product-version", "")},
                 {"startedUnixMs", read("/runtime/started-unix-ms", "")}};

    // Plain numbers, not taken from the code that enforces the limits, so a limit changed there
    // has to be changed here as well.
    json limits{{"sessions", 8},
                {"jobs", 32},
                {"streams", 16},
                {"snapshots", 8},
                {"subscriptions", 32},
                {"events", 256},
                {"snapshotValueBytes", 1048576},
                {"readManyPaths", 32},
                {"readManyBytes", 2048},
                {"readBytes", 65536},
                {"waitMs", 1000}};

    // The context's session address comes first, and the seat's session fills in when it is empty.
    // The same cleaned text serves `session` and the end of consoleResource, so the two agree.
    const std::string session = valid_utf8(
        context.session.empty() ? std::string_view(call.tools.seat().session.address()) : context.session);
    // `access` tells what the session holds at this moment, while `controlEnabled` tells whether
    // it may ask for control at all. The privilege is likewise loaded at the time of the call.
    return json{{"access", call.tools.control_state()},
                {"autoConnect", std::move(auto_connect)},
                {"consoleResource", "zaq://console" + session},
                {"controlEnabled", call.tools.seat().control_allowed},
                {"devices", "/dev/live"},
                {"help", "/doc"},
                {"instructions", instructions},
                {"limits", std::move(limits)},
                {"manuals", "/doc/mcp"},
                {"privilege", std::string(infra::privilege_name(context.privilege->load()))},
                {"profiles", "/protocols/registered"},
                {"runtime", std::move(runtime)},
                {"runtimeVersion", valid_utf8(call.tools.seat().version)},
                {"session", session}};
}

}  // namespace mcp::handlers
