// The tool and resource methods of a session.

#include "plugins/mcp/cpp/mcp/protocol.hpp"

#include "infra/exec/checked.hpp"
#include "infra/tree/root.hpp"
#include "infra/watch/watch_at.hpp"
#include "plugins/mcp/cpp/mcp/tool_call.hpp"
#include "plugins/mcp/cpp/mcp/tool_state.hpp"
#include "plugins/mcp/cpp/mcp/tools.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp {

namespace {

// Counted per session object in resource_subscribe, once an earlier entry of the same URI has
// gone. The refusal text there spells out 32 by itself, so the two have to change together.
constexpr std::size_t max_subscriptions = 32;
constexpr std::string_view node_scheme = "zaq://node";
constexpr std::string_view document_scheme = "zaq://document";
constexpr std::string_view docs_scheme = "zaq://docs/";

// Updates carry no value: the client re-reads what it wants.
infra::WatchFilter passive_filter(std::vector<std::string> names = {}) {
    return infra::WatchFilter{.names = std::move(names), .kinds = {}, .key = {}, .with_data = false};
}

// Wraps one text as the whole answer of a resource read: a "contents" array with a single item
// that repeats the URI the client asked for.
json text_contents(const std::string& uri, const char* mime, std::string text) {
    return json{{"contents", json::array({json{{"mimeType", mime}, {"text", std::move(text)}, {"uri", uri}}})}};
}

}  // namespace

// Builds the Tools on first use and hands out the same object from then on, so what it remembers
// between calls, such as the console cursor, lasts as long as it does. The seat holds lambdas over
// this and a pointer to cursor_mutex, so the Tools must not outlive the Protocol.
Tools& Protocol::tool_handlers() {
    // The seat is filled once. The choice of argument_errors is therefore fixed by the revision
    // known at the first call, and a later change of revision would not reach it. Revisions are
    // ISO dates, which sort correctly as text.
    if (!tools) {
        tools = std::make_unique<Tools>(ToolSeat{
            .session = session,
            .access = access,
            .control = control,
            .provider_mutex = provider_mutex,
            .control_allowed = control_allowed,
            .version = version,
            .service = service,
            .on_control_release = control_release_sweep(),
            .write_transcript = [this](std::string_view text) { write_transcript(text); },
            .transcript_mirror = [this] { return transcript_mirror(); },
            .cursor_mutex = &cursor_mutex,
            .clock = clock,
            .argument_errors = revision >= "2025-11-25" ? ToolSeat::ArgumentErrors::as_results
                                                        : ToolSeat::ArgumentErrors::as_protocol_errors,
        });
    }
    return *tools;
}

json Protocol::tools_list(const json&, std::unique_lock<std::mutex>&) { return tool_handlers().list(); }

// The lock goes on as a pointer because a tool can also be run without one, as resource_read does
// for the job status.
json Protocol::tools_call(const json& params, std::unique_lock<std::mutex>& lock) {
    return tool_handlers().call(params, &lock);
}

// Read and subscribe compare this string whole, so a client has to send back exactly the URI that
// resources_list gave it.
std::string Protocol::console_uri() const { return "zaq://console" + session.address(); }

// Sends each resource method to its handler. The last return takes whatever was not matched before
// it, so the caller must pass only the resource methods, and a new one needs its own branch above
// that return.
json Protocol::resources(std::string_view method, const json& params, std::unique_lock<std::mutex>& lock) {
    if (method == "resources/list") return resources_list();
    if (method == "resources/templates/list")
        return json{
            {"resourceTemplates",
             json::array({
                 json{{"description", "Read documentation.path from a device or profile in this running namespace."},
                      {"mimeType", "text/markdown"},
                      {"name", "runtime-document"},
                      {"uriTemplate", "zaq://document{+path}"}},
                 json{{"description",
                       "Passive node metadata. Subscribe for invalidation; re-read after "
                       "updates. Data history uses zaq_stream."},
                      {"mimeType", "application/json"},
                      {"name", "namespace-node"},
                      {"uriTemplate", "zaq://node{+path}"}},
             })}};
    // A read or a subscription shows in the transcript as a request, like a tool call.
    if (method == "resources/read" || method == "resources/subscribe")
        write_transcript(transcript_request(method, params));
    if (method == "resources/read") {
        try {
            return resource_read(params, lock);
        } catch (const ToolError& error) {
            // A missing resource is the transport's "resource not found", with its address.
            if (error.code != "resolve_failed") throw;
            // The URI is echoed in the error message, so it is first made valid UTF-8; the JSON
            // library's default dump throws on anything else.
            const std::string uri = valid_utf8(required_string(params, "uri"));
            // This has to leave by an exception. If it returned, control would run on past the
            // catch and reach the unsubscribe at the end.
            resource_not_found("resource not found: " + uri + " (" + error.what() + ")", uri);
        }
    }
    if (method == "resources/subscribe") return resource_subscribe(params);
    return resource_unsubscribe(params);
}

// Lists the console entry first, then one Markdown entry for each child of /doc/mcp that this
// session may see.
json Protocol::resources_list() {
    json resources = json::array({json{
        {"description",
         "Subscribe for output/question/task activity; read zaq_console with its cursor. This "
         "resource does not consume output."},
        {"mimeType", "application/json"},
        {"name", "console-activity"},
        {"uri", console_uri()},
    }});
    const infra::path docs("/doc/mcp");
    const auto found = infra::must(infra::try_resolve(docs));
    // Without a documentation directory the list is just the console entry, not an error.
    if (!found) return json{{"resources", std::move(resources)}};

    for (const infra::ChildEntry& child : infra::must(infra::checked::list(session.context(), docs))) {
        // A child with no node, or one the session may not see, is left out silently, so two
        // sessions can get different lists.
        if (!child.node || !infra::checked::allow(session.context(), *child.node, infra::AccessOp::show)) continue;
        const std::string name = valid_utf8(child.name);
        resources.push_back(
            json{{"mimeType", "text/markdown"}, {"name", name}, {"uri", std::string(docs_scheme) + name}});
    }
    return json{{"resources", std::move(resources)}};
}

// Chooses by the form of the URI and lets the matching tool do the work, so a resource read
// follows the same path as the tool call. The console is compared first and whole; the other forms
// go by prefix.
json Protocol::resource_read(const json& params, std::unique_lock<std::mutex>& lock) {
    const std::string uri = required_string(params, "uri");
    Tools& handlers = tool_handlers();
    if (uri == console_uri()) {
        // Only looks: the cursor stays and no output is consumed.
        ToolState& state = handlers.state();
        // Stays null in the answer when no console run is recorded.
        json job = nullptr;
        if (!state.console_run.empty())
            job = handlers.tool("zaq_job", json{{"action", "status"}, {"id", state.console_run}}, nullptr);
        // Adds one to the reader's own count when console_pending is set: 2 waiting in the reader
        // and one set aside give 3. Without a reader the count is 0.
        const std::size_t pending = state.console_reader
                                        ? state.console_reader->pending() + (state.console_pending ? 1 : 0)
                                        : 0;
        return text_contents(
            uri, "application/json",
            dump_json(json{{"cursor", state.console_sequence}, {"job", std::move(job)}, {"pendingOutput", pending}}));
    }
    if (uri.starts_with(std::string(node_scheme) + "/"))
        return text_contents(
            uri, "application/json",
            dump_json(handlers.tool("zaq_describe", json{{"path", uri.substr(node_scheme.size())}}, &lock)));
    if (uri.starts_with(std::string(document_scheme) + "/"))
        return text_contents(
            uri, "text/markdown",
            handlers.tool("zaq_document", json{{"path", uri.substr(document_scheme.size())}}, &lock).at("text"));
    if (uri.starts_with(docs_scheme))
        return text_contents(
            uri, "text/markdown",
            handlers.tool("zaq_document", json{{"name", uri.substr(docs_scheme.size())}}, &lock).at("text"));
    invalid_params("use a zaq://docs/ or zaq://document/ URI");
}

// Replaces any earlier subscription of the URI, checks the target, then registers the URI with the
// event side and places the watches. What is refused before the registration needs no undoing;
// what fails after it is undone by the catch.
json Protocol::resource_subscribe(const json& params) {
    const std::string uri = required_string(params, "uri");
    // A refused subscribe still ends the earlier one of the same URI.
    subscriptions.erase(uri);
    // Done before the limit is checked, so a client holding all 32 can renew one of them: the
    // count drops to 31 and the check passes.
    events->unsubscribe(uri);
    if (subscriptions.size() >= max_subscriptions) server_refused("32 subscriptions are open; unsubscribe first");
    const infra::ExecContext& context = session.context();
    const bool console = uri == console_uri();
    std::optional<infra::path> address;
    infra::NodeRef node;
    if (!console) {
        if (!uri.starts_with(std::string(node_scheme) + "/")) invalid_params("subscribe to zaq://node/absolute/path");
        address.emplace(uri.substr(node_scheme.size()));
        // Resolved with the show right and outside control, because a notice carries no data. A
        // path that fails here leaves nothing registered.
        node = resolve_checked(json{{"path", address->str()}}, context, infra::AccessOp::show, false);
        if (node->is_wire())
            invalid_params("wire subscriptions are not passive; subscribe to its published local state");
    }
    // The publishers share this one string, which stays alive for as long as one of them holds it,
    // well after this call has returned.
    auto shared = std::make_shared<const std::string>(uri);
    // Comes before the watches are placed, so a change that arrives right after a watch is set
    // finds its URI already known.
    events->subscribe(shared);
    try {
        Subscription record;
        std::uint64_t id = 0;
        if (console) {
            // Console activity has two sources: output and questions under /tty, and the live
            // tasks. Both publish under the same URI, so the client sees one resource.
            auto tty = infra::must(infra::checked::watch(context, infra::path("/tty"),
                                                         make_publisher(events, shared, Publisher::content_free, {}),
                                                         passive_filter({"*/out", "*/question", "*/question/**"})));
            auto tasks = infra::must(infra::checked::watch(context, infra::path("/tasks/live"),
                                                           make_publisher(events, shared, Publisher::content_free, {}),
                                                           passive_filter()));
            record.tty_watch = std::move(tty);
            record.tasks_watch = std::move(tasks);

        } else {
            id = node->id();
            record.node_watch = node->add_watch(make_publisher(events, shared, Publisher::unfiltered, {}), {},
                                                passive_filter());
            // The root has no parent to watch. For "/dev/a" the second watch sits on "/dev" and
            // publishes only for the name "a", which is how the removal of the node itself gets
            // noticed.
            if (!address->is_root()) {
                // A parent out of reach only costs the deletion notice.
                try {
                    infra::NodeRef parent = resolve_checked(json{{"path", address->parent().str()}}, context,
                                                            infra::AccessOp::show, false);
                    record.parent_watch = parent->add_watch(
                        make_publisher(events, shared, Publisher::name_filtered, std::string(address->name())), {},
                        passive_filter());
                } catch (const ToolError&) {}
            }
        }
        // The first update comes with the first change.
        subscriptions.insert_or_assign(uri, std::move(record));
        (void)id;
    } catch (...) {
        // Takes back both halves before passing the error on, so a failed subscribe neither counts
        // toward the limit nor leaves the URI registered. Erasing a key that was never inserted
        // does nothing.
        subscriptions.erase(uri);
        events->unsubscribe(uri);
        throw;
    }
    return json::object();
}

json Protocol::resource_unsubscribe(const json& params) {
    const std::string uri = required_string(params, "uri");
    // Dropping the record lets go of its watches before the event side forgets the URI. A URI that
    // has no record erases nothing and still gets the empty answer.
    subscriptions.erase(uri);
    events->unsubscribe(uri);
    return json::object();
}

}  // namespace mcp
