#pragma once
// The stream node: whole records from producers to readers through a shared
// ring (infra/ring.hpp). The ring outlives the node; readers, tokens and
// writer handles keep working against a closed ring and see it gone.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "infra/stream/ring.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class Owner;

class StreamNode : public Node {
public:
    // Capacity in records, 0 taken as 1; more than max_stream_records throws
    // std::length_error with a message for the user.
    explicit StreamNode(std::uint64_t capacity);
    ~StreamNode() override;

    Result<StreamRead> read_latest() override;
    Result<void> replace_record(std::string_view record) override;
    Result<void> reset_stream() override;
    Result<void> finish_stream() override;
    NodeKind kind() const override { return NodeKind::stream; }

    std::unique_ptr<StreamReader> open(bool at_end) override;
    Result<std::unique_ptr<StreamReader>> open_confirmed() override;
    Result<void> configure_flow(FlowLimits limits) override;
    Result<void> start_flow() override;
    void abort_flow(std::string_view reason) override;
    std::optional<FlowState> flow_state() const override;
    WriteResult write_wait(std::string_view record, std::stop_token stop,
                           std::chrono::steady_clock::time_point deadline) override;

    Result<std::string> read() override;
    Result<void> write(std::string_view record) override;
    Result<void> append(std::string_view record) override;
    Meta meta() const override;

    // Ends the stream for good: readers see it gone, writers are refused.
    void close();
    // Plain rings only; throws std::runtime_error or std::length_error.
    void resize(std::uint64_t capacity);
    std::uint64_t reader_count() const;
    std::uint64_t retained_bytes() const;
    bool healthy() const;
    const std::shared_ptr<Ring>& ring() const noexcept { return ring_; }

private:
    void raise(std::int32_t kind, std::string_view data = {});

    std::shared_ptr<Ring> ring_;
};

// A writer that does not keep the node alive.
struct StreamWriter {
    std::shared_ptr<Ring> ring;
    std::weak_ptr<Node> node;
};

// Capacity budget / record (one slot when record is 0); the mkstream words.
std::shared_ptr<StreamNode> make_stream_with_limits(std::uint64_t budget, std::uint64_t record);
// reset_stream, throwing std::runtime_error with its text on failure.
void reset_stream_or_throw(Node& node);
// Null unless the node is a stream node.
std::unique_ptr<StreamWriter> stream_writer(const std::shared_ptr<Node>& node);
Result<void> stream_write(StreamWriter& writer, std::string_view record);

// Stream nodes made and hung at an address, unchecked as the tree's other makers.
namespace unchecked {
infra::Result<std::shared_ptr<StreamNode>> mkstream(const path& address, std::uint64_t byte_budget,
                                                    std::uint64_t record_size, Owner* owner);
infra::Result<std::shared_ptr<StreamNode>> make_stream_at(const path& address, std::uint64_t capacity, Owner* owner);
}  // namespace unchecked
// Publishes a new stream of the capacity under the owner.
Result<std::shared_ptr<StreamNode>> publish_stream(Owner& owner, Node& dir, const std::string& name,
                                                   std::uint64_t capacity);

}  // namespace infra
