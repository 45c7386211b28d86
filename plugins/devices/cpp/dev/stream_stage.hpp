#pragma once
// Stages that consume the stream linked at their src/0: the input is followed as the
// link changes, every read is handled on the stage's own consumer thread, and a
// controlled input is read through a mandatory reader whose records are confirmed only
// once the stage has handled them. A controlled stage reads one flow for its life.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/stream/stream_consumer.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/watch.hpp"

namespace dev {

// A stage value published under the owner, read-only for sessions when asked.
enum class StageValue { writable, readonly };
void publish_stage_value(const infra::path& address, std::string_view text, infra::Owner& owner, StageValue kind);
// Stage values are written by the stage itself, whatever sessions may do with them.
void put_stage_value(const infra::path& address, std::string_view text);

class StreamStage : public std::enable_shared_from_this<StreamStage> {
public:
    StreamStage(infra::path address, infra::Owner& owner);
    virtual ~StreamStage();
    StreamStage(const StreamStage&) = delete;
    StreamStage& operator=(const StreamStage&) = delete;

    // Watches src/0 and takes the input it names now.
    void follow_input();
    void refresh_input();
    // Idempotent; after it nothing more is read.
    void stop();

protected:
    virtual void source_changed(bool has_stream) = 0;
    // Whether the stage may read what src/0 names; its maker's rights decide.
    virtual infra::Result<void> may_read_input(const infra::path& input) const = 0;
    virtual void consume(infra::StreamRead read) = 0;
    // On the consumer thread, when the input holds nothing more for now: a stage that
    // gathers what it consumed lets it go here. A throw fails the run like one of consume.
    virtual void idle() {}
    // After stop, once the consumer thread has finished (or from that thread itself).
    virtual void stopped() {}
    // Shows the run failed with the text: error, then state.
    void show_failed(std::string_view text);
    // On the consumer thread: the run has ended on request, and no input is read again;
    // a later change of src/0 changes nothing.
    void end_input(infra::StreamConsumer& worker);

    infra::path address;
    infra::Owner* owner;
    // Reset by stop under the mutex, which so joins the thread (unless stop runs on it).
    std::unique_ptr<infra::StreamConsumer> consumer;
    bool controlled = false;
    std::vector<std::weak_ptr<infra::Node>> outputs;
    infra::Watch input_watch;
    std::mutex mutex;
    std::weak_ptr<infra::Node> input;
    bool has_input = false;
    bool stopping = false;
    std::atomic<std::uint64_t> refresh_generation{0};
    std::atomic<std::uint64_t> input_generation{0};
    // Set as state shows failed, so handling a record need not read it back.
    std::atomic<bool> shown_failed{false};
    // Consumer thread only.
    bool ended = false;

private:
    struct InputChange {
        std::weak_ptr<StreamStage> stage;
        std::string error;
        std::shared_ptr<infra::StreamReader> reader;
        std::uint64_t generation = 0;
        bool controlled = false;
        std::weak_ptr<infra::Node> input;
        // The consumer thread uses this, never the member, which stop resets.
        infra::StreamConsumer* worker = nullptr;
    };

    void change_input(const InputChange& change);
    void handle(infra::StreamConsumer& worker, infra::StreamRead read, const std::weak_ptr<infra::Node>& from);
    void handle_idle(const std::weak_ptr<infra::Node>& from);
    // Aborts the input's and the outputs' flows with the text and shows the stage failed.
    void fail_run(const std::string& text, const std::shared_ptr<infra::Node>& from);
};

namespace detail {
using StopStage = void (*)(void* stage);
void stop_with_tree(std::weak_ptr<void> stage, StopStage stop);
}  // namespace detail

// The teardown of the tree live now calls Stop on the stage while that tree is still live,
// so no thread of the stage walks a tree being destroyed; Stop waits for those threads.
template <auto Stop, class T>
void stop_with_tree(const std::shared_ptr<T>& stage) {
    detail::stop_with_tree(stage, [](void* held) { (static_cast<T*>(held)->*Stop)(); });
}

// The object a stage instance holds: its end stops the stage before releasing it, so
// nothing that holds the stage for a moment can keep a stage alive that waits forever.
template <class T>
struct StageLifetime {
    std::shared_ptr<T> stage;
    StageLifetime() = default;
    StageLifetime(const StageLifetime&) = delete;
    StageLifetime& operator=(const StageLifetime&) = delete;
    ~StageLifetime() {
        if (stage) stage->stop();
    }
};

// The maker a /stages kind registers.
template <class T>
infra::Result<std::shared_ptr<void>> make_stream_stage(const infra::NodeRef& held, const infra::path& address,
                                                       infra::Owner& owner, const std::vector<std::string>&) {
    auto lifetime = std::make_shared<StageLifetime<T>>();
    try {
        lifetime->stage = std::make_shared<T>(infra::bind(address, held), owner);
        stop_with_tree<&T::stop>(lifetime->stage);
        lifetime->stage->publish();
    } catch (const std::exception& e) {
        return infra::fail(e.what());
    }
    return std::shared_ptr<void>(std::move(lifetime));
}

}  // namespace dev
