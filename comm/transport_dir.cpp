/*
 * Presents one transport as a directory of nodes: what scans found under bus, verbs under bin, an
 * optional hand-filled draft under manual, and values that show the scan's progress. A scan runs
 * on its own thread, and its reports pass through a queue to publish, which builds or updates the
 * endpoint's directory and its slot. When a scan completes, endpoints it did not name are
 * retracted. Slots hold replaceable snapshots that the combined text and the controls read.
 * publish_transport runs initialize after construction and before the directory enters the tree,
 * because the verbs need a shared pointer to it.
 */
#include "comm/transport_dir.hpp"

#include <deque>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "comm/registry.hpp"
#include "infra/exec/checked.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/log.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace comm {

namespace {

constexpr std::string_view refusal_text = "what is on a bus is found, not created — try bin/discover";
// Names of an endpoint directory's fixed children. An info field with one of these keys gets no
// child of its own, though it still shows in the info record.
constexpr std::string_view reserved_keys[] = {"id", "conn", "info", "ctrl"};

bool reserved(std::string_view key) {
    for (auto k : reserved_keys)
        if (k == key) return true;
    return false;
}

// The name becomes a single path component under /transports, so "usb-2" passes while "usb/2" and
// an empty name do not. The ranges are spelled out, which keeps the locale from widening them.
bool valid_transport_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// Looser than the transport rule, since these names come from the driver: any bytes will do except
// a slash, a NUL, or a name that path syntax already uses.
bool valid_endpoint_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::shared_ptr<infra::MemValue> described_value(std::string text, std::string caption, std::string hint,
                                                 bool readonly) {
    auto value = std::make_shared<infra::MemValue>(std::move(text));
    infra::Meta meta;
    meta.caption = std::move(caption);
    meta.hint = std::move(hint);
    meta.readonly = readonly;
    value->set_meta(std::move(meta));
    return value;
}

// Compares before writing, so a rescan that finds the same text leaves the node alone. A failed
// read counts as a difference, and a null node is ignored.
void write_if_changed(const std::shared_ptr<infra::Node>& node, std::string_view text) {
    if (!node) return;
    auto now = node->read();
    if (!now || *now != text) (void)node->write(text);
}

// A missing child and a failed read both give an empty text, so callers cannot tell either from an
// empty field.
std::string read_child(infra::Node& dir, std::string_view name) {
    auto child = dir.child(name);
    if (!child) return {};
    auto text = child->read();
    return text ? *text : std::string();
}

// The draft's conn: builds the connection string from the fields beside it when read.
class DraftConnNode final : public infra::Node {
public:
    // The fields directory owns this node, so the pointer back to it is weak; a strong one would
    // be a cycle that keeps both alive.
    DraftConnNode(Draft draft, std::weak_ptr<infra::Node> fields)
        : draft_(std::move(draft)), fields_(std::move(fields)) {}

    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override {
        if (!draft_.build) return infra::fail("this transport cannot be given a target by hand");
        auto fields = fields_.lock();
        if (!fields) return infra::fail("the fields are gone");
        // Nothing is cached: the build function asks for the fields by name on each read, so an
        // edit to a field shows in the next read of conn.
        return draft_.build([&](std::string_view name) { return read_child(*fields, name); });
    }
    infra::Meta meta() const override {
        infra::Meta built;
        built.caption = "Connection string";
        built.hint = "what the fields beside this make — feed it to connect";
        built.readonly = true;
        return merged_meta(std::move(built));
    }

private:
    Draft draft_;
    std::weak_ptr<infra::Node> fields_;
};

// One control of an endpoint under ctrl/.
class ControlNode final : public infra::Node {
public:
    using SetConn = std::function<infra::Result<void>(const std::string&)>;

    ControlNode(Control control, std::weak_ptr<EndpointSlot> slot, std::function<std::string(std::string_view)> sibling,
                SetConn set_conn)
        : control_(std::move(control)),
          text_(control_.value),
          slot_(std::move(slot)),
          sibling_(std::move(sibling)),
          set_conn_(std::move(set_conn)) {}

    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override {
        std::lock_guard lock(text_mutex_);
        return text_;
    }
    infra::Result<void> write(std::string_view text) override {
        // Held across the driver call, so writes to one control run one after another. Reads take
        // only text_mutex_ and do not wait for the driver.
        std::lock_guard writing(write_mutex_);
        if (!control_.write) return infra::fail("'{}' cannot be written on this endpoint", control_.name);
        auto slot = slot_.lock();
        if (!slot) return infra::fail("that endpoint is no longer on the bus — scan again");
        auto endpoint = slot->current.load();
        if (!endpoint) return infra::fail("that endpoint has no current scan result — scan again");
        // The driver may answer with a new connection string, which is applied before the text is
        // stored. If either step fails, the control keeps showing its old text.
        auto answer = INFRA_TRY(control_.write(ControlWrite{*endpoint, text, sibling_}));
        if (answer && set_conn_) INFRA_TRY(set_conn_(*answer));
        {
            std::lock_guard lock(text_mutex_);
            text_ = std::string(text);
        }
        // Raised once text_mutex_ is released, so a listener that reads this node in reply does
        // not block on it.
        infra::raise_written(*this, text, std::nullopt);
        return {};
    }
    infra::Meta meta() const override {
        infra::Meta built;
        built.caption = control_.caption;
        built.hint = control_.hint;
        built.unit = control_.unit;
        built.extra["dev.order"] = std::to_string(control_.order);
        return merged_meta(std::move(built));
    }

private:
    Control control_;
    std::mutex write_mutex_;
    mutable std::mutex text_mutex_;
    std::string text_;
    std::weak_ptr<EndpointSlot> slot_;
    std::function<std::string(std::string_view)> sibling_;
    SetConn set_conn_;
};

// One endpoint reported by a scan, in the report queue.
struct ScanReports {
    // Guards the other fields, which every call of the report function shares.
    std::mutex mutex;
    // True while one caller is emptying the queue; other callers then only append.
    bool draining = false;
    std::deque<Endpoint> queue;
    // The latest exception from publishing, kept until the driver's scan returns.
    std::exception_ptr error;
    // Names the scan has reported; published endpoints missing from it are retracted at the end.
    std::set<std::string> names;
};

// A relative word is taken from the caller's working directory, or from "/" when the context has
// none.
infra::path resolve_word(const infra::ExecContext& context, std::string_view word) {
    return infra::path(infra::resolve_path_text(context.cwd ? *context.cwd : std::string("/"), word));
}

// Makes a failed read the same as an empty text, for values that are optional.
std::string read_or_empty(const infra::ExecContext& context, const infra::path& at) {
    auto text = infra::checked::read(context, at);
    return text ? *text : std::string();
}

}  // namespace

// Every endpoint as one text, built from the slots when read: a scan marks it
// changed after each endpoint without formatting it each time.
class AllNode final : public infra::Node {
public:
    explicit AllNode(const TransportDir& dir) : dir_(dir) {}
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    std::optional<std::uint64_t> revision() const override { return revision_.load(); }
    infra::Result<std::string> read() override { return dir_.all_text(); }
    void changed() {
        // The counter is advanced before the event goes out, and fetch_add returns the old value:
        // from 0, the first call raises revision 1. The event carries no text, so a listener that
        // wants it reads the node.
        auto revision = revision_.fetch_add(1) + 1;
        infra::raise_written(*this, {}, revision);
    }

private:
    const TransportDir& dir_;
    std::atomic<std::uint64_t> revision_{0};
};

// One "key: value" line per field, with id and conn first. A name "a", conn "X" and info baud=9600
// give "id: a", "conn: X" and "baud: 9600", each ended by a newline.
std::string endpoint_record(const Endpoint& endpoint) {
    std::string out = fmt::format("id: {}\nconn: {}\n", endpoint.name, endpoint.conn);
    for (const auto& [key, text] : endpoint.info) out += fmt::format("{}: {}\n", key, text);
    return out;
}

// ---- the directory --------------------------------------------------------------------

TransportDir::TransportDir(Transport transport)
    : infra::ManagedDir(std::string(refusal_text)), transport_(std::move(transport)) {
    all_ = std::make_shared<AllNode>(*this);
    infra::Meta all;
    all.caption = "Every endpoint, as one record";
    all.hint = "what `bus/` holds, concatenated — one read instead of a walk, rewritten by each sweep";
    all.readonly = true;
    all_->set_meta(std::move(all));
    state_ = described_value("idle", "State", "", true);
    {
        // Starts from the meta already set, so the caption and the read-only mark survive the
        // added list of states.
        infra::Meta meta = state_->meta();
        meta.extra["dev.values"] = fmt::format("{} {} failed cancelled", "idle", "scanning");
        state_->set_meta(std::move(meta));
    }
    said_ = described_value("", "Last word", "why a scan stopped, when one did", true);
    generation_node_ = std::make_shared<infra::MemValue>("0");
    bus_ = std::make_shared<infra::MemDir>();
    bin_ = std::make_shared<infra::MemDir>();
    {
        infra::Meta meta;
        meta.caption = "What is on this bus";
        bus_->set_meta(std::move(meta));
        meta.caption = "What this transport can be told to do";
        bin_->set_meta(std::move(meta));
    }
    (void)MemDir::insert("all", all_);
    (void)MemDir::insert("state", state_);
    (void)MemDir::insert("said", said_);
    (void)MemDir::insert("bus", bus_);
    (void)MemDir::insert("bin", bin_);
    (void)MemDir::insert("generation", generation_node_);
    // Only verbs that need no pointer to this directory are hung here. The others wait for
    // initialize, because shared_from_this does not work inside a constructor.
    for (const auto& verb : transport_.verbs) hang_verb(verb.name, verb.usage, verb.run, verb.exec_privilege);
    if (transport_.draft) {
        Draft draft = transport_.draft();
        // Must be taken before the draft is moved into its directory on the next line.
        draft_remembers_ = !draft.settings.empty();
        auto manual = make_draft_dir(std::move(draft));
        infra::must(MemDir::adopt("manual", manual));
    }
}

TransportDir::~TransportDir() {
    {
        // The driver's cancel is called under the same mutex as in cancel_scan, so the two calls
        // cannot overlap.
        std::lock_guard lock(scan_mutex_);
        if (scanning_.load()) {
            cancel_flag_->store(true);
            // An exception leaving a destructor would end the program, so whatever the driver
            // throws here is dropped.
            try {
                if (transport_.cancel) transport_.cancel();
            } catch (...) {}
        }
    }
    if (scan_thread_.joinable()) {
        // The scan thread takes strong references while it publishes, so it can be the one that
        // releases the last. A thread cannot join itself, so it is detached; the scan goes on with
        // its own copies of the transport and the flag.
        if (scan_thread_.get_id() == std::this_thread::get_id())
            scan_thread_.detach();
        else
            scan_thread_.join();
    }
}

void TransportDir::hang_verb(const std::string& name, std::string usage, VerbFunction run, infra::Privilege level) {
    auto verb = std::make_shared<infra::VerbNode>(std::move(usage), std::move(run));
    // The verb's access is changed only for a level other than user; otherwise it keeps what the
    // node came with.
    if (level != infra::Privilege::user) {
        infra::Access access = verb->access();
        access.set(infra::AccessOp::exec, level);
        verb->set_access(access);
    }
    (void)bin_->adopt(name, verb);
}

void TransportDir::initialize() {
    // The verbs below are owned by this directory through bin, so they capture it weakly. A strong
    // capture would keep it from ever being destroyed.
    std::weak_ptr<TransportDir> weak = std::static_pointer_cast<TransportDir>(shared_from_this());
    std::string name = transport_.name;
    // Wraps a function that wants a live directory as a verb. The locked pointer is held for the
    // whole call, so the directory cannot go away in the middle of it.
    auto current = [weak, name](auto&& then) {
        return [weak, name, then](infra::ExecContext& context,
                                  const std::vector<std::string>& words) -> infra::Result<int> {
            auto dir = weak.lock();
            if (!dir) return infra::fail("transport was removed");
            return then(*dir, context, words);
        };
    };
    if (transport_.scan) {
        auto scan_verb = [weak, name](bool start) {
            return
                [weak, name, start](infra::ExecContext&, const std::vector<std::string>& words) -> infra::Result<int> {
                    // The first word is the verb itself, so two words mean that a generation was
                    // given.
                    if (words.size() > 2) return infra::fail("use the verb with at most one scan generation");
                    auto dir = weak.lock();
                    if (!dir) return infra::fail("the transport was removed; use its current instance");
                    // A caller can still hold a verb of a directory whose name now belongs to
                    // another. Resolving the name and comparing nodes makes such a verb fail
                    // rather than act on the old instance.
                    auto here = infra::resolve(infra::path("/transports") / name);
                    if (!here || here->node != dir) return infra::fail("the transport was replaced or removed");
                    here->reset();
                    std::string_view generation = words.size() == 2 ? std::string_view(words[1]) : std::string_view();
                    auto done = start ? dir->start_scan(generation) : dir->cancel_scan(generation);
                    if (done) return 0;
                    infra::log(log_module, done.error(), infra::LogLevel::warning);
                    return infra::fail(done.error());
                };
        };
        hang_verb("discover", "— look again for what this transport can reach", scan_verb(true),
                  infra::Privilege::user);
        hang_verb("cancel", "— stop the scan this transport is running", scan_verb(false), infra::Privilege::user);
    }
    if (!transport_.draft) return;
    hang_verb("draft", "<destination> — create an independent connection draft",
              current([name](TransportDir& dir, infra::ExecContext& context,
                             const std::vector<std::string>& words) -> infra::Result<int> {
                  if (words.size() != 2) return infra::fail("use draft <destination>");
                  auto here = infra::resolve(infra::path("/transports") / name);
                  if (!here || here->node.get() != &dir) return infra::fail("transport was replaced or removed");
                  here->reset();
                  Draft draft = dir.transport().draft();
                  auto manual = dir.child("manual");
                  // Each field is settled in order: the text under manual if that field exists
                  // there, else the draft's own value; if the result is empty, the linked setting.
                  // A manual field that cannot be read ends the verb, while an unreadable setting
                  // just leaves the field empty.
                  for (auto& [field, text] : draft.values) {
                      if (manual && manual->child(field)) {
                          text = INFRA_TRY(
                              infra::checked::read(context, infra::path("/transports") / name / "manual" / field));
                      }
                      auto setting = draft.settings.find(field);
                      if (setting != draft.settings.end() && text.empty())
                          text = read_or_empty(context, infra::path("/settings") / setting->second);
                  }
                  infra::path destination = resolve_word(context, words[1]);
                  auto parent = INFRA_TRY(infra::checked::parent_for_create(context, destination));
                  // Checked first so that a taken name gets a plain message before a directory is
                  // built for it.
                  if (parent.node->child(destination.name())) return infra::fail("draft destination already exists");
                  INFRA_TRY(parent.node->insert(destination.name(), make_draft_dir(std::move(draft))));
                  return context.answer(destination);
              }),
              infra::Privilege::user);
    // Set by the constructor when the draft links at least one field to a setting; without such a
    // link there is nothing to keep.
    if (!draft_remembers_) return;
    hang_verb("remember", "<draft> — keep its fields for the next run",
              current([](TransportDir& dir, infra::ExecContext& context,
                         const std::vector<std::string>& words) -> infra::Result<int> {
                  if (words.size() != 2) return infra::fail("use remember <draft>");
                  infra::path at = resolve_word(context, words[1]);
                  Draft draft = dir.transport().draft();
                  // Fields are copied one by one and the first failure stops the loop, so settings
                  // written before it stay changed.
                  for (const auto& [field, setting] : draft.settings) {
                      auto text = infra::checked::read(context, at / field);
                      if (!text) return infra::fail("{}: {}", (at / field).str(), text.error());
                      INFRA_TRY(infra::checked::write(context, infra::path("/settings") / setting, *text));
                  }
                  return 0;
              }),
              transport_.remember_privilege);
}

infra::Result<std::shared_ptr<infra::Node>> TransportDir::create(std::string_view name, infra::NodeKind kind) {
    // With a scan, the children come from the driver, so creation by hand is refused. A transport
    // without one behaves like a plain directory.
    if (transport_.scan) return infra::fail(refusal_text);
    return MemDir::create(name, kind);
}

infra::Result<std::shared_ptr<infra::Node>> TransportDir::create_value(std::string_view name, std::string_view text) {
    if (transport_.scan) return infra::fail(refusal_text);
    return MemDir::create_value(name, text);
}

infra::Meta TransportDir::meta() const {
    infra::Meta built;
    built.caption = transport_.caption.empty() ? transport_.name : transport_.caption;
    built.section = "transports";
    built.readonly = true;
    // The transport's own entries go in first, and try_emplace does not replace a key that exists,
    // so a driver can override the values below.
    built.extra.insert(transport_.meta.begin(), transport_.meta.end());
    built.extra.try_emplace("dev.transport", transport_.name);
    // A transport without an availability check counts as available.
    built.extra.try_emplace("dev.available", !transport_.available || transport_.available() ? "1" : "0");
    std::size_t endpoints;
    {
        std::lock_guard lock(publish_mutex_);
        endpoints = published_.size();
    }
    built.extra.try_emplace("dev.endpoints", std::to_string(endpoints));
    if (scanning_.load()) built.extra.try_emplace("dev.scanning", "1");
    if (transport_.slow) built.extra.try_emplace("dev.slow", "1");
    if (transport_.controls) built.extra.try_emplace("dev.controls", "1");
    if (transport_.order) built.extra.try_emplace("dev.order", std::to_string(*transport_.order));
    return merged_meta(std::move(built));
}

void TransportDir::set_state(std::string_view state, std::string_view said) {
    (void)said_->write(said);
    (void)state_->write(state);
}

void TransportDir::write_child_if_changed(std::string_view name, std::string_view text) {
    write_if_changed(child(name), text);
}

std::string TransportDir::all_text() const {
    std::string out;
    std::lock_guard lock(publish_mutex_);
    for (const auto& [name, slot] : slots_) {
        auto endpoint = slot->current.load();
        if (!endpoint) continue;
        // Each record ends with a newline, so one more between two of them leaves a blank line as
        // separator and none at either end.
        if (!out.empty()) out += '\n';
        out += endpoint_record(*endpoint);
    }
    return out;
}

void TransportDir::refresh_all() { all_->changed(); }

void TransportDir::refresh_endpoint(infra::MemDir& dir, const Endpoint& endpoint) {
    // Retracts children whose key is no longer in info, sparing the reserved names. A key that
    // remains has its existing node rewritten below, so whoever holds that node sees the new
    // value.
    for (const auto& entry : infra::list_or_empty(dir))
        if (!reserved(entry.name) && !endpoint.info.contains(entry.name)) (void)dir.retract(entry.name);
    for (const auto& [key, text] : endpoint.info) {
        if (reserved(key)) continue;
        if (auto child = dir.child(key))
            write_if_changed(child, text);
        else
            (void)dir.insert(key, std::make_shared<infra::MemValue>(text));
    }
}

void TransportDir::add_controls(infra::MemDir& dir, const Endpoint& endpoint,
                                const std::shared_ptr<EndpointSlot>& slot) {
    if (!transport_.controls) return;
    auto controls = transport_.controls(endpoint);
    if (controls.empty()) return;
    auto ctrl = std::make_shared<infra::MemDir>();
    (void)dir.insert("ctrl", ctrl);
    // The control nodes under ctrl own the callbacks below, so each pointer back into the endpoint
    // or the transport is weak to avoid a cycle.
    std::weak_ptr<infra::Node> ctrl_weak = ctrl, dir_weak = dir.shared_from_this();
    std::weak_ptr<EndpointSlot> slot_weak = slot;
    std::weak_ptr<TransportDir> self = std::static_pointer_cast<TransportDir>(shared_from_this());
    auto sibling = [ctrl_weak](std::string_view name) {
        auto ctrl = ctrl_weak.lock();
        return ctrl ? read_child(*ctrl, name) : std::string();
    };
    // Looked up once, so conn must already be in the directory when this is called; otherwise a
    // control could not change the connection string.
    std::weak_ptr<infra::Node> conn_weak = dir.child("conn");
    auto set_conn = [slot_weak, conn_weak, dir_weak, self](const std::string& conn) -> infra::Result<void> {
        auto slot = slot_weak.lock();
        auto conn_node = conn_weak.lock();
        if (!slot || !conn_node) return infra::fail("endpoint disappeared; scan again");
        INFRA_TRY(conn_node->write(conn));
        std::shared_ptr<const Endpoint> now;
        {
            std::lock_guard lock(slot->mutex);
            // Snapshots are replaced, not edited, so a reader that loaded the old one is
            // undisturbed. The slot mutex keeps a concurrent publish from merging into the old
            // snapshot and losing this change.
            auto copy = std::make_shared<Endpoint>(*slot->current.load());
            copy->conn = conn;
            // From here on publish keeps this connection string, even when a later scan reports a
            // different one.
            slot->conn_overridden = true;
            slot->current.store(copy);
            now = copy;
        }
        if (auto dir = dir_weak.lock()) write_if_changed(dir->child("info"), endpoint_record(*now));
        if (auto transport = self.lock()) transport->refresh_all();
        return {};
    };
    for (auto& control : controls) {
        // Copied first, because the control is moved from in the call that also needs its name.
        std::string name = control.name;
        (void)ctrl->adopt(name, std::make_shared<ControlNode>(std::move(control), slot_weak, sibling, set_conn));
    }
}

void TransportDir::publish(const Endpoint& endpoint) {
    if (!valid_endpoint_name(endpoint.name)) throw std::runtime_error("driver returned an invalid endpoint name");
    std::shared_ptr<infra::Node> known;
    std::shared_ptr<EndpointSlot> slot;
    {
        std::lock_guard lock(publish_mutex_);
        if (auto it = published_.find(endpoint.name); it != published_.end()) known = it->second;
        if (auto it = slots_.find(endpoint.name); it != slots_.end()) slot = it->second;
    }
    // A name on record is not enough: the node may have been removed from bus or replaced since.
    // Only when the same node is still there is it updated in place.
    if (known && bus_->child(endpoint.name) == known) {
        Endpoint merged = endpoint;
        if (slot) {
            std::lock_guard lock(slot->mutex);
            merged = *slot->current.load();
            if (!slot->conn_overridden && !endpoint.conn.empty()) merged.conn = endpoint.conn;
            // New values win and keys the report leaves out stay. With baud=9600 and serial=7
            // stored, a report of baud=19200 gives baud=19200 and serial=7.
            for (const auto& [key, text] : endpoint.info) merged.info[key] = text;
            slot->current.store(std::make_shared<const Endpoint>(merged));
        }
        auto& dir = static_cast<infra::MemDir&>(*known);
        write_if_changed(dir.child("conn"), merged.conn);
        write_if_changed(dir.child("info"), endpoint_record(merged));
        refresh_endpoint(dir, merged);
        return;
    }
    // The recorded directory is no longer on the bus, so it is forgotten together with its slot,
    // and the endpoint is built anew.
    if (known) {
        std::lock_guard lock(publish_mutex_);
        published_.erase(endpoint.name);
        slots_.erase(endpoint.name);
    }
    // The directory is filled, controls included, before it goes into bus, so nobody can find it
    // half built.
    auto dir = std::make_shared<infra::MemDir>();
    (void)dir->insert("id", std::make_shared<infra::MemValue>(endpoint.name));
    (void)dir->insert("conn", std::make_shared<infra::MemValue>(endpoint.conn));
    (void)dir->insert("info", std::make_shared<infra::MemValue>(endpoint_record(endpoint)));
    refresh_endpoint(*dir, endpoint);
    slot = std::make_shared<EndpointSlot>();
    slot->current.store(std::make_shared<const Endpoint>(endpoint));
    add_controls(*dir, endpoint, slot);
    infra::must(bus_->insert(endpoint.name, dir));
    // The endpoint can be removed as soon as it is visible. It is recorded only if it is still
    // there, so the endpoint count and the combined text do not gain a vanished one.
    if (bus_->child(endpoint.name) != dir) throw std::runtime_error("endpoint removed during publication");
    std::lock_guard lock(publish_mutex_);
    slots_.try_emplace(endpoint.name, slot);
    published_.try_emplace(endpoint.name, dir);
}

// ---- scans ----------------------------------------------------------------------------

infra::Result<void> TransportDir::start_scan(std::string_view generation) {
    if (transport_.available && !transport_.available()) return infra::fail("transport is not available on this host");
    if (!transport_.scan) return infra::fail("transport has no scan");
    std::thread previous;
    {
        std::lock_guard lock(scan_mutex_);
        if (scanning_.load()) return infra::fail("this transport is already scanning or finishing its scan");
        // The caller names the generation its scan would get: at 4, only "5" is accepted. Two
        // callers who saw the same state thus cannot both start one. An empty text skips the
        // check.
        if (!generation.empty() && generation != std::to_string(generation_.load() + 1))
            return infra::fail("the scan generation changed; refresh before starting another scan");
        if (scan_thread_.joinable() && scan_thread_.get_id() == std::this_thread::get_id())
            return infra::fail("this scan is still returning from its callback; retry afterwards");
        // Claimed under the mutex, before any thread exists, so a second caller is refused from
        // this moment.
        scanning_.store(true);
        cancel_flag_->store(false);
        generation_.fetch_add(1);
        previous = std::move(scan_thread_);
    }
    // The old thread has finished its scan but still has to be joined, since destroying a joinable
    // std::thread ends the program. This waits outside the mutex so cancel_scan is not held up.
    if (previous.joinable()) previous.join();
    (void)generation_node_->write(std::to_string(generation_.load()));
    // Written before the thread starts; afterwards it could overwrite the final state of a very
    // short scan.
    set_state("scanning", "");
    try {
        std::lock_guard lock(scan_mutex_);
        std::weak_ptr<TransportDir> weak = std::static_pointer_cast<TransportDir>(shared_from_this());
        scan_thread_ = std::thread(
            [weak, transport = transport_, cancel = cancel_flag_] { (void)finish_scan(weak, transport, cancel); });
    } catch (const std::exception& e) {
        // std::thread throws when the system cannot start one. Clearing the flag lets a later call
        // try again.
        set_state("failed", e.what());
        scanning_.store(false);
        return infra::fail(e.what());
    }
    return {};
}

infra::Result<void> TransportDir::cancel_scan(std::string_view generation) {
    std::lock_guard lock(scan_mutex_);
    // Here the number must be that of the current scan, not the next: while 5 runs, "5" cancels it
    // and "4" is refused.
    if (!generation.empty() && generation != std::to_string(generation_.load()))
        return infra::fail("that scan already ended; the current scan belongs to another caller");
    if (!scanning_.load()) return {};
    // Set before the driver is told, so reports that arrive while it is stopping are already
    // dropped. Without a cancel callback the flag alone does the work.
    cancel_flag_->store(true);
    if (!transport_.cancel) return {};
    try {
        transport_.cancel();
    } catch (const std::exception& e) {
        return infra::fail(e.what());
    } catch (...) {
        return infra::fail("driver cancellation failed");
    }
    return {};
}

// Body of the scan thread. It works on copies and a weak pointer, so the directory may disappear
// during the scan, and it turns exceptions into a final state because one that escaped a thread
// would end the program.
infra::Result<void> TransportDir::finish_scan(std::weak_ptr<TransportDir> weak, Transport transport,
                                              std::shared_ptr<std::atomic<bool>> cancel) {
    infra::Result<void> outcome;
    auto reports = std::make_shared<ScanReports>();
    bool removed = false;
    try {
        if (transport.available && !transport.available())
            throw std::runtime_error(transport.name + " is not available on this host");
        if (!transport.scan) throw std::runtime_error("transport has no scan");
        // Reports may come from several threads, or from inside a publish. The caller that finds
        // draining false empties the queue and the rest only append, so endpoints are published
        // one at a time in order of arrival.
        Report report = [weak, cancel, reports](Endpoint endpoint) {
            if (endpoint.name.empty() || cancel->load()) return;
            std::unique_lock lock(reports->mutex);
            reports->queue.push_back(std::move(endpoint));
            if (reports->draining) return;
            reports->draining = true;
            while (!reports->queue.empty()) {
                Endpoint next = std::move(reports->queue.front());
                reports->queue.pop_front();
                reports->names.insert(next.name);
                // Publishing runs unlocked, so a report made meanwhile can join the queue instead
                // of blocking.
                lock.unlock();
                if (auto dir = weak.lock()) {
                    try {
                        dir->publish(next);
                        dir->refresh_all();
                    } catch (...) {
                        std::lock_guard again(reports->mutex);
                        // One failure does not stop the queue; it is rethrown after the driver's
                        // scan returns and makes the whole scan fail.
                        reports->error = std::current_exception();
                    }
                } else {
                    // With the directory gone there is nowhere to publish, so the flag makes
                    // further reports return at once.
                    cancel->store(true);
                }
                lock.lock();
            }
            reports->draining = false;
        };
        if (!cancel->load()) transport.scan(report);
        {
            std::lock_guard lock(reports->mutex);
            if (reports->error) std::rethrow_exception(reports->error);
        }
        // A cancelled scan has seen only part of the bus. Leaving here skips the sweep below,
        // which would retract endpoints that were simply not reached.
        if (cancel->load()) throw std::runtime_error("scan cancelled");
        auto dir = weak.lock();
        if (!dir) {
            removed = true;
            return infra::fail("transport removed");
        }
        // With a, b and c published and only a and c reported, b is collected here. The list is
        // made under the mutex, but nodes are retracted outside it, so a reader of the combined
        // text is not held up by the tree.
        std::vector<std::pair<std::string, std::shared_ptr<infra::Node>>> gone;
        {
            std::lock_guard lock(dir->publish_mutex_);
            for (const auto& [name, node] : dir->published_)
                if (!reports->names.contains(name)) gone.emplace_back(name, node);
        }
        for (const auto& [name, node] : gone) (void)dir->bus_->retract(name, node);
        {
            std::lock_guard lock(dir->publish_mutex_);
            for (const auto& [name, node] : gone) {
                dir->published_.erase(name);
                dir->slots_.erase(name);
            }
        }
        dir->refresh_all();
    } catch (const std::exception& e) {
        outcome = infra::fail(e.what());
    } catch (...) {
        outcome = infra::fail("scan failed with an unknown exception");
    }
    if (removed) return outcome;
    auto dir = weak.lock();
    if (dir) {
        dir->refresh_all();
        // Tested before the outcome, so a driver that reacts to cancellation by throwing ends as
        // "cancelled" and not "failed".
        if (cancel->load()) {
            outcome = infra::fail("scan cancelled");
            dir->set_state("cancelled", "scan cancelled");
        } else if (outcome) {
            dir->set_state("idle", "");
        } else {
            // Logged before the state shows it: whoever waits for "failed" may end the tree next.
            infra::log(log_module, outcome.error(), infra::LogLevel::error);
            dir->set_state("failed", outcome.error());
        }
        // Cleared last, after the final state is written; otherwise a new scan could start and
        // have its "scanning" overwritten by this one.
        dir->scanning_.store(false);
    }
    return outcome;
}

// Adapts a function that returns all endpoints at once to the scan interface. Nothing is reported
// until the listing returns, so a cancellation during it takes effect only afterwards.
std::function<void(const Report&)> scan_list(std::function<std::vector<Endpoint>()> listing) {
    return [listing = std::move(listing)](const Report& report) {
        for (auto& endpoint : listing()) report(std::move(endpoint));
    };
}

// ---- publication and drafts -------------------------------------------------------------

infra::Result<std::shared_ptr<TransportDir>> publish_transport(Transport transport) {
    if (!valid_transport_name(transport.name)) return infra::fail("transport needs a single nonempty name");
    INFRA_TRY(infra::unchecked::mkdirp("/transports", nullptr, true));
    std::shared_ptr<TransportDir> dir;
    // Copied because the transport is moved into the directory before the name is needed again.
    std::string name = transport.name;
    try {
        dir = std::make_shared<TransportDir>(std::move(transport));
        // Runs before the insert below, so the verbs are in place when the directory becomes
        // visible.
        dir->initialize();
    } catch (const std::exception& e) {
        return infra::fail(e.what());
    }
    INFRA_TRY(infra::unchecked::insert(infra::path("/transports") / name, dir, nullptr));
    // The directory may be removed or replaced as soon as it is in the tree, so success is
    // reported only if the name still leads to this one.
    auto here = infra::resolve(infra::path("/transports") / name);
    if (!here || here->node != dir) return infra::fail("transport removed during publication");
    return dir;
}

std::shared_ptr<infra::Node> make_draft_dir(Draft draft) {
    auto dir = std::make_shared<infra::MemDir>();
    infra::Meta meta;
    meta.caption = "Enter a target by hand";
    meta.hint = "fill these in and read conn";
    dir->set_meta(std::move(meta));
    for (const auto& [field, text] : draft.values) {
        auto value = std::make_shared<infra::MemValue>(text);
        if (auto hint = draft.hints.find(field); hint != draft.hints.end()) {
            infra::Meta described;
            described.hint = hint->second;
            value->set_meta(std::move(described));
        }
        (void)dir->adopt(field, value);
    }
    // Comes last because the draft is moved into the node, and the loop above still needs its
    // values and hints. The directory is passed as a weak pointer, so owning the node makes no
    // cycle.
    infra::must(dir->adopt("conn", std::make_shared<DraftConnNode>(std::move(draft), dir)));

    return dir;
}

}  // namespace comm
