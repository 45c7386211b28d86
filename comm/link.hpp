#pragma once
// A link: one transport-library connection published as a directory under /conn
// (or /conn/services), with its state, its input rings in/<k>, its outputs out/<k>
// and the claims that reserve one pipe for one party.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/scope.hpp"
#include "libcomm/libcomm.hpp"

namespace infra {
class ExecContext;
struct InterruptFlag;
class NodeRef;
class MemValue;
class StreamNode;
class StreamReader;
class VerbNode;
namespace tasks {
class Group;
}
}  // namespace infra

namespace comm::detail {

enum class Direction : std::int32_t { input = 0, output = 1 };
enum class ClaimMode : std::int32_t { normal = 0, bypass = 1 };

using Sink = std::function<void(std::span<const std::byte>)>;

// Where a bypass claim sends an input's bytes; the gate counts deliveries in flight.
struct SinkDelivery {
    infra::ScopeCounter gate{0};
    Sink sink;
};

// One pipe's reservation slot.
struct EndpointClaim {
    std::int32_t holders = 0;
    ClaimMode mode = ClaimMode::normal;
    std::string claimant;
    std::shared_ptr<SinkDelivery> sink;
};

class Connection;

// A reservation of one pipe endpoint; releasing it (also by destruction) gives it back.
class Claim {
public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

    Direction direction() const noexcept { return direction_; }
    std::int32_t pipe() const noexcept { return pipe_; }
    const infra::path& path() const noexcept { return path_; }
    ClaimMode mode() const noexcept { return mode_; }
    bool empty() const noexcept { return !held_; }
    std::unique_ptr<infra::StreamReader> open_reader(bool at_end) const;
    // {primary handle, pipe} of a bypass claim on a live, open link that is not closing.
    std::optional<std::pair<int, int>> bypass_target() const;
    // False when the caller runs inside a delivery of this claim's sink (then it does not wait).
    bool release();

private:
    friend infra::Result<Claim> claim_endpoint(const infra::path&, ClaimMode, Sink, std::string_view);
    friend infra::Result<libcomm::WriteOutcome> write_claimed(const Claim&, std::span<const std::byte>,
                                                              std::chrono::steady_clock::time_point, std::stop_token);

    std::weak_ptr<Connection> link_;
    infra::path path_;
    Direction direction_ = Direction::input;
    std::int32_t pipe_ = 0;
    ClaimMode mode_ = ClaimMode::normal;
    std::shared_ptr<infra::StreamNode> stream_;
    bool held_ = false;
};

// Where a link's socket may hear from: anywhere, or this machine alone (a multicast
// group joined on the loopback interface only).
enum class LinkScope : std::int32_t { any = 0, loopback = 1 };

// How far a link has got: waiting for the transport's first answer, up, or ended
// (the open failed, or the connection went).
enum class LinkPhase : std::int32_t { opening = 0, up = 1, ended = 2 };

// Who opened a link: the session and the level it had then.
struct Opener {
    std::string session;
    // The session that started the opener's run, found while the run was there: an agent's
    // console lines are runs of their own, each gone when the next one starts.
    std::string starter;
    infra::Privilege level = infra::Privilege::user;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Builds the description nodes; throws std::runtime_error with the first failure.
    Connection(const infra::path& address, infra::Owner& instance_owner, const std::vector<std::string>& words);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Publishes the task group, makes the library wrapper and the link's verbs; throws.
    void publish();
    // Opens the library connection once. A caller's session becomes the opener.
    infra::Result<void> activate(const infra::ExecContext* caller = nullptr);
    // Stops everything and removes the instance; refuses with a text where it would wait for itself.
    infra::Result<void> close();
    // Waits for the transport's first answer until the deadline or the interrupt; the phase then.
    LinkPhase wait_answer(std::chrono::steady_clock::time_point deadline, const infra::InterruptFlag* interrupt);
    LinkPhase phase() const noexcept { return phase_.load(); }
    // The error node's text.
    std::string error_text() const;

    int on_event(const libcomm::Event& event);
    bool adopt_accepted(int handle);
    void build_pipes();
    void build_accepted_pipes();
    std::uint64_t ring_budget() const;
    std::uint64_t ring_record_estimate() const;

    // Publishes console-output and console-output-id: the console told about this link.
    void record_console(const infra::path& output, std::uint64_t output_id);
    // Whether the context may close this link.
    infra::Result<void> may_close(const infra::ExecContext& context) const;

    const std::string& name() const noexcept { return name_; }
    const std::string& conn() const noexcept { return conn_; }
    const infra::path& address() const noexcept { return address_; }
    bool listener() const noexcept { return listener_; }
    bool accepted() const noexcept { return accepted_; }
    bool closing() const noexcept { return closing_.load(); }
    bool open() const noexcept { return open_.load(); }
    int primary_handle() const;
    Opener opener() const;
    void set_opener(Opener opener);
    // Set before activation; the library is opened in this scope every time.
    void set_scope(LinkScope scope);
    // The accepted-client links of a listener that are still alive.
    std::vector<std::shared_ptr<Connection>> accepted_links();

    // The node write of out/<k>.
    infra::Result<void> write_output(std::int32_t index, std::span<const std::byte> bytes);
    // link.claimed-by of out/<k>, empty while unclaimed.
    std::optional<std::string> output_claimant(std::int32_t index) const;

private:
    friend class Claim;
    friend infra::Result<Claim> claim_endpoint(const infra::path&, ClaimMode, Sink, std::string_view);
    friend infra::Result<libcomm::WriteOutcome> write_claimed(const Claim&, std::span<const std::byte>,
                                                              std::chrono::steady_clock::time_point, std::stop_token);

    int own_event(const libcomm::Event& event);
    int accepted_event(const libcomm::Event& event);
    int deliver(const libcomm::Event& event);
    void end_inputs();
    void set_state(std::string_view text);
    void set_phase(LinkPhase phase);
    void set_error(std::string_view text);
    void describe(const infra::path& at, infra::Meta meta);
    void release_library();
    void prune_accepted();
    bool release_slot(Direction direction, std::int32_t pipe);

    // Counts the links alive; the last to go returns the memory the links' buffers and
    // workers took to the system, which the allocator's arenas would otherwise keep.
    // First, so that it goes after every other member.
    struct Alive {
        Alive() noexcept;
        ~Alive();
        Alive(const Alive&) = delete;
        Alive& operator=(const Alive&) = delete;
    };
    Alive alive_;

    mutable std::mutex mutex_;
    infra::ScopeCounter writers_{0};
    std::atomic<bool> closing_{false};
    std::atomic<bool> open_{false};
    bool activated_ = false;
    std::atomic<LinkPhase> phase_{LinkPhase::opening};
    std::mutex phase_mutex_;
    std::condition_variable phase_changed_;
    bool accepted_ = false;
    bool listener_ = false;
    std::string name_;
    infra::Owner owner_;
    std::shared_ptr<infra::OwnerState> instance_owner_;
    infra::path address_;
    std::shared_ptr<infra::tasks::Group> tasks_;
    std::string conn_;
    Opener opener_;
    LinkScope scope_ = LinkScope::any;

    std::vector<libcomm_pipe_record> pipes_;
    std::vector<std::shared_ptr<infra::StreamNode>> inputs_;
    std::mutex write_mutex_;
    mutable std::mutex claims_mutex_;
    std::vector<EndpointClaim> input_claims_;
    std::vector<EndpointClaim> output_claims_;

    std::shared_ptr<infra::MemValue> state_node_;
    std::shared_ptr<infra::MemValue> opened_by_node_;
    std::shared_ptr<infra::Node> error_node_;
    std::shared_ptr<infra::VerbNode> close_verb_;

    std::atomic<std::int32_t> accepted_handle_{0};  // an accepted client's handle, 0 until known
    std::atomic<std::int32_t> listener_handle_{0};
    struct AcceptedClient {
        std::int32_t handle;
        std::weak_ptr<Connection> link;
    };
    mutable std::mutex accepted_mutex_;
    std::vector<AcceptedClient> accepted_clients_;
    std::weak_ptr<Connection> listener_link_;

    std::optional<libcomm::Connection> library_;
};

// The node of out/<k>: writing it sends the bytes on the wire.
class WireNode : public infra::Node {
public:
    WireNode(std::weak_ptr<Connection> link, std::int32_t index, std::int32_t address);
    ~WireNode() override;

    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<std::string> read() override;
    infra::Result<void> write(std::string_view text) override;
    infra::Meta meta() const override;

private:
    std::weak_ptr<Connection> link_;
    std::int32_t index_;
    std::int32_t address_;
};

// How many times the memory of closed links went back to the system: once each time the
// last live link went.
std::uint64_t link_memory_returns() noexcept;

// Reserves the endpoint (in/<k> or out/<k>, or any node carrying link.conn, link.pipe, link.dir).
infra::Result<Claim> claim_endpoint(const infra::path& endpoint, ClaimMode mode, Sink sink, std::string_view claimant);
// One write through a claim on an output with a deadline and a stop token.
infra::Result<libcomm::WriteOutcome> write_claimed(const Claim& claim, std::span<const std::byte> bytes,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   std::stop_token stop);
// The same within a millisecond budget; the size sent, or why not all of it went.
infra::Result<std::size_t> write_within(const Claim& claim, std::span<const std::byte> bytes, std::uint64_t timeout_ms);

// True on a thread inside a link's event handler or activation.
bool in_transport_callback() noexcept;

// How activation opens the library connection (libcomm_open_ex); tests open scripted backends.
using LibraryOpen = std::function<int(int* handle, const char* conn, libcomm_callback callback, int buffer_size,
                                      int wait_ms, void* user, libcomm_hook on_open, libcomm_hook on_close)>;
void set_library_open_for_testing(LibraryOpen open);

}  // namespace comm::detail

namespace comm {

// The maker of the kind "connection" in /conn and /conn/services.
infra::Result<std::shared_ptr<void>> make_connection(const infra::NodeRef& node, const infra::path& at,
                                                     infra::Owner& owner, const std::vector<std::string>& words);

}  // namespace comm
