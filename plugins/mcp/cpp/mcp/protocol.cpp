/*
 * Answers an agent's JSON-RPC messages and keeps the state of its session. A message enters
 * through handle, which takes the session mutex, checks and parses the text and passes a request
 * to call; call enforces the handshake and picks the method, and what it throws becomes an error
 * answer. Methods other than initialize and ping need initialize first and then
 * notifications/initialized. Views and cursors sit in shared tables with their own mutexes,
 * because the idle sweep and the control release callback trim them without waiting for a request.
 * Closing happens once and takes its locks in a fixed order.
 */
#include "plugins/mcp/cpp/mcp/protocol.hpp"

#include <algorithm>
#include <chrono>
#include <list>
#include <utility>
#include <vector>

#include "infra/stream/stream.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "plugins/console/cpp/control.hpp"
#include "plugins/mcp/cpp/mcp/tools.hpp"
#include "plugins/mcp/cpp/mcp/transcript/transcript.hpp"

namespace mcp {

namespace {

// 60 s in nanoseconds. Both users compare with a strict greater-than, so a view pinned exactly 60
// s ago still stays.
constexpr std::int64_t view_pin_ns = 60'000'000'000;

constexpr const char* instructions =
    "Start with zaq_bootstrap and zaq_document mcp. Addresses refer to this running ZAQ runtime, shared with its "
    "GUI. Acquire control before mutations. Prefer zaq_console: execute, then read until finished and "
    "pendingOutput is zero; answer returned questions by ID. Keep the returned cursor for the next read. Read "
    "documentation.path from discovered devices/profiles with zaq_document path; it is shipped with this build. "
    "Do not search for OS stdin or start another CLI. Discover live device addresses, never assume /dev/live/0.";

// Only the top-level content items count: an image nested deeper does not raise the limit.
bool carries_image(const json& result) {
    // Each type is tested before it is relied on, so a result of an unexpected shape counts as
    // having no image instead of throwing. One item of type "image" among several of type "text"
    // is enough for true.
    if (!result.is_object()) return false;
    auto content = result.find("content");
    if (content == result.end() || !content->is_array()) return false;
    return std::any_of(content->begin(), content->end(), [](const json& item) {
        if (!item.is_object()) return false;
        auto type = item.find("type");
        return type != item.end() && type->is_string() && type->get_ref<const std::string&>() == "image";
    });
}

// Null, booleans and fractions are refused: 7 and "7" pass, 7.0 does not, as the library parses it
// as a float.
bool is_request_id(const json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

// The steady clock does not follow changes of the wall clock, so ages computed from two readings
// cannot jump or turn negative.
std::int64_t steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool supported_revision(std::string_view revision) {
    return std::find(protocol_revisions.begin(), protocol_revisions.end(), revision) != protocol_revisions.end();
}

// A missing member, a member of another type and params that are no object all end in the same
// error. No return is needed after it, since invalid_params throws.
std::string required_string(const json& params, const char* name) {
    if (params.is_object()) {
        auto found = params.find(name);
        if (found != params.end() && found->is_string()) return found->get<std::string>();
    }
    invalid_params(std::string(name) + " must be a string");
}

// The strings are fetched only for the error that required_string raises when one is absent; their
// contents are not judged here, so an empty name passes.
void check_initialize_params(const json& params) {
    if (!params.is_object()) invalid_params("initialize params must be an object");
    (void)required_string(params, "protocolVersion");
    auto capabilities = params.find("capabilities");
    auto client = params.find("clientInfo");
    if (capabilities == params.end() || !capabilities->is_object() || client == params.end() || !client->is_object())
        invalid_params("initialize requires clientInfo and capabilities objects");
    (void)required_string(*client, "name");
    (void)required_string(*client, "version");
}

// Counts open brackets in one pass without recursion, so the text's own depth costs no stack. With
// most = 1, "[[1]]" reaches depth 2 at its second bracket and gives true, while "[1,[" inside a
// string counts for nothing. It does not check that brackets match; that is left to the parser.
bool nests_deeper(std::string_view text, std::size_t most) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so the quote in \" does not end the string. A backslash
            // as the last byte moves i past the end, which simply ends the loop.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Stops at the first bracket beyond the limit; the rest of the text is not scanned.
            if (++depth > most) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned
            // counter round to a huge value.
            --depth;
        }
    }
    return false;
}

std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }

std::string success_text(const json& id, json result) {
    // Chosen before result is moved away below; afterwards the image could no longer be found in
    // it.
    const std::size_t limit = carries_image(result) ? max_image_response_bytes : max_response_bytes;
    // Moved into its envelope, not copied: a tool's answer is the bulk of the message.
    json envelope = json::object();
    envelope["id"] = id;
    envelope["jsonrpc"] = "2.0";
    envelope["result"] = std::move(result);
    std::string text = dump_json(envelope);
    // Measures the whole envelope, id included. In handle the throw turns into a short error
    // answer with the same id, so the client still hears back.
    if (text.size() > limit) server_refused("response exceeds its byte limit; request less data");
    return text;
}

// The data member is left out when null, but id is written even then: a null id answers a message
// whose own id was never accepted.
std::string error_text(const json& id, std::int32_t code, std::string_view message, const json& data) {
    json error{{"code", code}, {"message", valid_utf8(message)}};
    if (!data.is_null()) error["data"] = data;
    return dump_json(json{{"error", std::move(error)}, {"id", id}, {"jsonrpc", "2.0"}});
}

namespace {

// With idle_seconds = 60 a cursor goes once more than 60'000'000'000 ns have passed since its last
// use; at exactly that age it stays.
bool idled_out(const Protocol::Cursor& cursor, std::int64_t now) {
    return now - cursor.last_use_ns > cursor.idle_seconds * 1'000'000'000;
}

// Moves the picked cursors out of the table; the caller destroys them after unlocking.
std::list<Protocol::Cursor> take_cursors(std::map<std::string, Protocol::Cursor>& entries, auto pick) {
    std::list<Protocol::Cursor> taken;
    for (auto entry = entries.begin(); entry != entries.end();) {
        if (pick(entry->second)) {
            // The move must come before the erase, which destroys the entry. The erase returns the
            // next entry, so the loop advances in just one of its two branches.
            taken.push_back(std::move(entry->second));
            entry = entries.erase(entry);
        } else {
            ++entry;
        }
    }
    return taken;
}

}  // namespace

// Waits for the table, unlike expire, because its callers count on the cursors being gone: close
// passes true, the control release callback false. With false, a cursor that activates is taken
// however recently it was used.
void Protocol::Cursors::sweep(bool all) {
    std::list<Cursor> taken;  // outlives the lock: readers close after it is released
    std::lock_guard lock(mutex);
    if (entries.empty()) return;
    const std::int64_t now = clock();
    taken = take_cursors(entries,
                         [&](const Cursor& cursor) { return all || cursor.activates || idled_out(cursor, now); });
}

// A busy table is left for a later pass, so the sweeper never waits behind a request. Activating
// cursors get no special treatment here and go only when idle. The list is declared before the
// lock so that the readers close after unlocking.
void Protocol::Cursors::expire() {
    std::list<Cursor> taken;
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const std::int64_t now = clock();
    taken = take_cursors(entries, [&](const Cursor& cursor) { return idled_out(cursor, now); });
}

// Members are initialized in the order the class declares them. The session therefore copies
// version_text before version moves it away, and the cursors copy the clock after it has been
// stored.
Protocol::Protocol(std::string version_text, bool control_enabled, std::string service_address,
                   infra::Privilege privilege, std::string token_text, Clock clock_source)
    : token(std::move(token_text)),
      clock(std::move(clock_source)),
      session(infra::Session::Config{.name = "", .capacity = 2000, .front_label = "zaq-mcp", .front_id = version_text}),
      access(std::make_shared<Access>()),
      views(std::make_shared<Views>()),
      cursors(std::make_shared<Cursors>(clock)),
      events(std::make_shared<Events>()),
      version(std::move(version_text)),
      control_allowed(control_enabled),
      service(std::move(service_address)) {
    infra::ExecContext& context = session.context();
    // Without control allowed, the session gets user privilege whatever the caller passed in.
    context.privilege->store(control_allowed ? privilege : infra::Privilege::user);
    context.access = access;
    context.interactive = true;  // the agent answers questions through the console tool

    const std::shared_ptr<infra::StreamNode>& output = session.state()->output;
    console_reader = output->open(false);

    infra::path transcript_path(session.address());
    transcript_path /= "transcript";
    transcript = infra::must(infra::unchecked::make_stream_at(transcript_path, 512, &session.owner()));

    transcript_mark = OwnNodeMark(transcript->id());

    infra::Meta meta;
    meta.caption = "MCP agent " + std::string(infra::path(session.address()).name());
    meta.hint = "What the MCP client asked and what this runtime answered, as it happens.";
    (void)infra::unchecked::set_meta(transcript_path, std::move(meta));

    // Must follow the creation of the transcript: the listener copies that pointer when it is made
    // and would otherwise write through a null one.
    transcript_watch = output->add_watch(transcript_mirror(), infra::WatchFilter{});

    transcript_guard = console::local_transcript({session.address(), "MCP client connected", {}});
}

Protocol::~Protocol() { close(); }

// Works in two stages. Under the session mutex it marks the session closed and stops events,
// subscriptions and control; then it lets go, takes the provider and cursor mutexes, and takes the
// session mutex again last. Waiting for those two while still holding the session mutex could
// deadlock with a thread that holds one of them and wants the session.
void Protocol::close() {
    std::unique_lock session_lock(session_mutex);
    if (closed) return;
    // Set before the mutex is released in the middle, so that call refuses new requests and a
    // second close returns at once.
    closed = true;
    events->close();
    subscriptions.clear();
    // Leaves the member null, so in_control answers no from here on.
    std::shared_ptr<Control> stopping = std::move(control);
    if (stopping) stopping->stop();
    session_lock.unlock();

    std::scoped_lock tools(provider_mutex, cursor_mutex);
    stopping.reset();  // the last reference joins the control thread, with no session lock held
    session_lock.lock();
    transcript_guard.release();
    // Needs this->, because the local lock named tools hides the member.
    if (this->tools) this->tools->close();
    cursors->sweep(true);
    {
        std::lock_guard lock(views->mutex);
        views->entries.clear();
    }
    console_reader.reset();
}

void Protocol::expire_idle() {
    // The sweeper's thread: the handlers are made under the session lock, so look only then.
    if (std::unique_lock lock(session_mutex, std::try_to_lock); lock.owns_lock() && tools) tools->expire_idle();
    // The session lock ended with the if statement above, so cursors and views are swept even
    // while a request holds the session. Each of the three parts is skipped on its own when its
    // mutex is taken.
    cursors->expire();
    std::unique_lock lock(views->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const std::int64_t now = clock();
    std::erase_if(views->entries, [&](const auto& entry) { return now - entry.second.pinned_ns > view_pin_ns; });
}

// Tries the mutex only once, so a long request yields busy instead of a wait; busy says nothing
// about who has control.
Protocol::InControl Protocol::in_control() {
    std::unique_lock lock(session_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return InControl::busy;
    return control && !control->released() ? InControl::yes : InControl::no;
}

void Protocol::lapse_control() {
    std::unique_lock lock(session_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !control || !control->holds()) return;
    write_transcript("control lapsed: the agent has no connection and no request in flight\n");
    // Said on the console as a take-back is, whatever the transcript shows; the release
    // itself then tells that control came back.
    console::local_control_lapsed(session.address(), "its agent has no connection and no request in flight");
    // The pointer stays set after the stop, which is why in_control also asks released() and does
    // not go by the pointer alone.
    control->stop();
}

// Must not take the session mutex: lapse_control calls it with that mutex held, and it is not
// recursive.
void Protocol::write_transcript(std::string_view text) {
    if (text.empty()) return;
    (void)transcript->write(redact_token(std::string(text), token));
}

std::function<void(const infra::Event&)> Protocol::transcript_mirror() const {
    // Captures copies of the stream pointer and the token instead of this, so the listener touches
    // no member of the session when it runs on another thread.
    return [target = transcript, secret = token](const infra::Event& event) {
        if (event.kind != infra::event_kind::written) return;
        // Before sanitizing, which could change bytes of the token, and after, which
        // could join its pieces around a colour sequence.
        (void)target->write(
            redact_token(sanitize_transcript_text(redact_token(std::string(event.data), secret)), secret));
    };
}

std::function<void()> Protocol::control_release_sweep() const {
    // The weak pointers let this callback outlive the session: a table that is gone is skipped,
    // and the callback does not keep one alive. The clock is copied for the same reason.
    return [weak_views = std::weak_ptr<Views>(views), weak_cursors = std::weak_ptr<Cursors>(cursors), now = clock] {
        if (auto table = weak_views.lock()) {
            std::lock_guard lock(table->mutex);
            const std::int64_t at = now();
            std::erase_if(table->entries, [&](const auto& entry) {
                return entry.second.control || at - entry.second.pinned_ns > view_pin_ns;
            });
        }
        // Runs after the views lock has ended with its block, so this callback never holds both
        // table mutexes at once.
        if (auto table = weak_cursors.lock()) table->sweep(false);
    };
}

std::function<void(const infra::Event&)> Protocol::make_publisher(std::weak_ptr<Events> events,
                                                                  std::shared_ptr<const std::string> uri,
                                                                  Publisher kind, std::string name) {
    // The log is held weakly, so a listener that is still armed does not keep it alive and does
    // nothing once it is gone.
    return [events = std::move(events), uri = std::move(uri), kind, name = std::move(name)](const infra::Event& event) {
        auto log = events.lock();
        if (!log) return;
        switch (kind) {
        case Publisher::name_filtered:
            // A watch on the parent also reports the node's siblings; with name "a", an event for
            // "b" stops here.
            if (event.name != name) return;
            // The parent raises it: the id that names the subscribed node is the child's.
            log->publish(uri, event.child_id != 0 ? event.child_id : event.id,
                         event.kind == infra::event_kind::deleted);
            return;
        case Publisher::unfiltered: log->publish(uri, event.id, event.kind == infra::event_kind::deleted); return;
        // Tells only that the resource changed: the event's id and even a deletion are left out.
        case Publisher::content_free: log->publish(uri, 0, false); return;
        }
    };
}

// Failures are thrown and turned into one error answer at the end. Until the id has been accepted
// it stays null in that answer; later failures carry the request's own id.
std::optional<std::string> Protocol::handle(std::string_view body) {
    std::unique_lock lock(session_mutex);
    json id;  // null until the message's id is accepted
    bool notification = false;
    std::int32_t code = 0;
    std::string message;
    json data;
    try {
        if (body.size() > max_message_bytes) invalid_request("message exceeds 1 MiB");
        // Has to come before the parse and before anything copies or prints the value, since those
        // steps recurse with its depth.
        if (nests_deeper(body, max_message_depth)) invalid_request("message nests deeper than 128 levels");
        const json value = json::parse(body);
        // For an array or a number both become end iterators, and the is_object test leads the
        // condition below so that they are not dereferenced.
        auto jsonrpc = value.is_object() ? value.find("jsonrpc") : value.end();
        auto method = value.is_object() ? value.find("method") : value.end();
        if (!value.is_object() || jsonrpc == value.end() || *jsonrpc != "2.0" || method == value.end() ||
            !method->is_string())
            invalid_request("expected one JSON-RPC 2.0 request object");
        // Only a missing id makes a notification. An explicit "id": null is found here, fails
        // is_request_id and is answered as an invalid request.
        if (auto found = value.find("id"); found != value.end()) {
            if (!is_request_id(*found)) invalid_request("invalid request id");
            id = *found;
        } else {
            notification = true;
        }
        // Stands in for absent params, so methods can rely on getting an object. Otherwise the
        // pointer refers into value, which lives to the end of the try block and saves a copy.
        static const json no_params = json::object();
        const json* params = &no_params;
        if (auto found = value.find("params"); found != value.end()) {
            if (!found->is_object()) invalid_params("params must be an object");
            params = &*found;
        }
        const std::string& name = method->get_ref<const std::string&>();
        if (notification) {
            // Ignored if it arrives before initialize was answered, and the client must then send
            // it again. Other notifications have no effect.
            if (name == "notifications/initialized" && initialize_answered) initialized = true;
            return std::nullopt;
        }
        return success_text(id, call(name, *params, lock));
    } catch (const json::parse_error&) {
        id = nullptr;
        code = rpc_code::parse_error;
        message = "invalid JSON";
    } catch (const RpcError& error) {
        // JSON-RPC allows no answer to a notification, so one whose params are an array, for
        // example, is dropped silently.
        if (notification) return std::nullopt;
        code = error.code;
        message = error.what();
        data = error.data;
    } catch (const std::exception& error) {
        if (notification) return std::nullopt;
        code = rpc_code::internal_error;
        message = error.what();
    }
    // A method may have been lent the lock and thrown while it was released; unlocking a lock that
    // is not held would itself throw.
    if (lock.owns_lock()) lock.unlock();
    return error_text(id, code, message, data);
}

bool known_method(std::string_view method) {
    // Has to agree with the branches in call: a method missing here is refused before its branch
    // is reached, and one listed here without a branch falls through to the same error at the end
    // of call.
    static constexpr std::array<std::string_view, 9> known{"initialize",
                                                           "ping",
                                                           "tools/list",
                                                           "tools/call",
                                                           "resources/list",
                                                           "resources/read",
                                                           "resources/subscribe",
                                                           "resources/unsubscribe",
                                                           "resources/templates/list"};
    return std::ranges::find(known, method) != known.end();
}

json Protocol::call(std::string_view method, const json& params, std::unique_lock<std::mutex>& lock) {
    // Comes before the closed and handshake checks, so an unknown method gets the same answer in
    // every state of the session.
    if (!known_method(method)) method_not_found("Method not found");
    if (closed) server_refused("this MCP session is closed");
    const TranscriptToken redacted(token);  // the records of this call never show a piece of it
    if (method == "initialize") return initialize(params);
    if (method == "ping") return json::object();
    // Placed after initialize and ping, which must work earlier. A tools/list sent between the
    // initialize answer and notifications/initialized fails here.
    if (!initialized) not_initialized("initialize and notifications/initialized are required");
    if (method == "tools/list") return tools_list(params, lock);
    if (method == "tools/call") return tools_call(params, lock);
    if (method == "resources/list" || method == "resources/templates/list" || method == "resources/read" ||
        method == "resources/subscribe" || method == "resources/unsubscribe")
        return resources(method, params, lock);
    method_not_found("Method not found");
}

json Protocol::initialize(const json& params) {
    if (initialize_answered) invalid_request("this connection is already initialized");
    std::string revision = required_string(params, "protocolVersion");
    // An unknown revision is answered with the newest one, not refused.
    if (!supported_revision(revision)) revision = std::string(protocol_revisions.back());
    check_initialize_params(params);
    // Set only once every check has passed, so a client whose initialize was refused for bad
    // params can correct them and try again on the same session.
    initialize_answered = true;
    this->revision = revision;
    return json{{"capabilities", {{"resources", {{"subscribe", true}}}, {"tools", json::object()}}},
                {"instructions", instructions},
                {"protocolVersion", revision},
                {"serverInfo", {{"name", "zaq-mcp"}, {"version", version}}}};
}

}  // namespace mcp
