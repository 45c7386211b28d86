#include "plugins/devices/cpp/dev/stream_stage.hpp"

#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>

#include "infra/exec/log.hpp"
#include "infra/stream/stage_control.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/tree.hpp"
#include "infra/tree/values.hpp"
#include "infra/watch/address_watch.hpp"

namespace dev {

namespace {

std::shared_ptr<infra::Node> input_node(const infra::path& stage) {
    const auto inputs = infra::stage_inputs(stage, 1);
    if (inputs.empty()) return nullptr;
    auto found = infra::resolve(inputs.front());
    return found ? found->node : nullptr;
}

// The stages to stop before each tree goes, known by the identity of the tree's root.
struct TreeStages {
    struct Entry {
        std::uint64_t tree = 0;
        std::weak_ptr<void> stage;
        detail::StopStage stop = nullptr;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
};
TreeStages& tree_stages() {
    static TreeStages* held = new TreeStages;
    return *held;
}

void stop_tree_stages(infra::Tree& tree) {
    const std::uint64_t id = tree.dir.id();
    TreeStages& held = tree_stages();
    // Again until none is left: a stage may be made while others stop.
    for (;;) {
        std::vector<std::pair<std::shared_ptr<void>, detail::StopStage>> mine;
        {
            std::lock_guard lock(held.mutex);
            std::erase_if(held.entries, [&](const TreeStages::Entry& entry) {
                if (entry.tree != id) return entry.stage.expired();
                if (auto stage = entry.stage.lock()) mine.emplace_back(std::move(stage), entry.stop);
                return true;
            });
        }
        if (mine.empty()) return;
        // Outside the lock, which a stage made meanwhile takes; nothing escapes a teardown.
        for (const auto& [stage, stop] : mine) {
            try {
                stop(stage.get());
            } catch (const std::exception& e) {
                infra::log("stages", e.what(), infra::LogLevel::warning);
            }
        }
    }
}

// Torn down before the sink owner, the device layer, the links and the tasks: a stage
// stops while all it reads and writes is still there.
const bool tree_stages_registered = (infra::register_tree_phase(
                                         {.rank = infra::TreeRank::stages, .teardown = &stop_tree_stages}),
                                     true);

}  // namespace

namespace detail {

void stop_with_tree(std::weak_ptr<void> stage, StopStage stop) {
    TreeStages& held = tree_stages();
    std::lock_guard lock(held.mutex);
    std::erase_if(held.entries, [](const TreeStages::Entry& entry) { return entry.stage.expired(); });
    held.entries.push_back({infra::root_id(), std::move(stage), stop});
}

}  // namespace detail

void publish_stage_value(const infra::path& address, std::string_view text, infra::Owner& owner, StageValue kind) {
    infra::Meta meta;
    meta.readonly = kind == StageValue::readonly;
    infra::must(infra::publish(address, text, &owner, std::move(meta)));
}

void put_stage_value(const infra::path& address, std::string_view text) { (void)infra::put(address, text, nullptr); }

StreamStage::StreamStage(infra::path address, infra::Owner& owner)
    : address(std::move(address)), owner(&owner), consumer(std::make_unique<infra::StreamConsumer>()) {}

StreamStage::~StreamStage() { stop(); }

void StreamStage::follow_input() {
    infra::WatchFilter filter;
    filter.kinds = {infra::event_kind::created, infra::event_kind::deleted};
    filter.with_data = false;
    std::weak_ptr<StreamStage> weak = weak_from_this();
    infra::Watch watch = infra::watch(
        address / "src" / "0",
        [weak](const infra::Event& e) {
            // Events a node raises itself carry its identity; the address changing target does not.
            if (e.kind != infra::event_kind::created && e.kind != infra::event_kind::deleted) return;
            if (e.id != 0) return;
            if (auto self = weak.lock()) self->refresh_input();
        },
        infra::WatchScope::address, false, std::move(filter));
    std::swap(input_watch, watch);
    watch.cancel();
    refresh_input();
}

void StreamStage::refresh_input() {
    const std::uint64_t mine = ++refresh_generation;
    std::shared_ptr<infra::Node> node = input_node(address);
    {
        std::lock_guard lock(mutex);
        if (stopping || (has_input && input.lock() == node)) return;
    }

    std::string error;
    std::shared_ptr<infra::StreamReader> reader;
    bool input_controlled = false;
    if (node) {
        if (auto allowed = may_read_input(address / "src" / "0"); !allowed) error = std::move(allowed.error());
        for (const auto& output : outputs)
            if (error.empty() && output.lock() == node) error = "src/0 cannot consume this stage's own output";
        if (error.empty()) {
            if (node->flow_state()) {
                input_controlled = true;
                if (auto opened = node->open_confirmed())
                    reader = std::move(*opened);
                else
                    error = std::move(opened.error());
            } else {
                reader = node->open(false);
                if (!reader) error = "src/0 must expose a stream";
            }
        }
    }

    std::lock_guard lock(mutex);
    if (stopping || refresh_generation.load() != mine || (has_input && input.lock() == node)) return;
    has_input = true;
    input = node;
    InputChange change{weak_from_this(),   std::move(error), std::move(reader),
                       ++input_generation, input_controlled, node,
                       consumer.get()};
    try {
        consumer->post_latest(this, [change = std::move(change)] {
            if (auto self = change.stage.lock()) self->change_input(change);
        });
    } catch (const std::exception& e) {
        consumer->request_stop();
        fail_run(e.what(), node);
    }
}

void StreamStage::change_input(const InputChange& change) {
    if (input_generation.load() != change.generation) return;
    infra::StreamConsumer& worker = *change.worker;
    worker.set_input(nullptr);
    worker.set_handler(nullptr);
    worker.set_idle(nullptr);
    if (ended) return;
    if (!change.reader && controlled && infra::unchecked::text_or(address / "state", "") == "finished") return;
    if (controlled) {
        const std::string text = "controlled input rewired; create a new run";
        std::shared_ptr<infra::Node> from = change.input.lock();
        fail_run(text, from);
        // Only the link taken away: the worker stays for the next change, so a stream linked
        // next (it has been opened for this stage already) learns the run is over too and its
        // writer does not wait on a reader that never reads.
        if (!from) return;
        throw std::runtime_error(text);
    }
    controlled = change.controlled;
    try {
        if (!change.error.empty()) throw std::runtime_error(change.error);
        source_changed(change.reader != nullptr);
    } catch (const std::exception& e) {
        fail_run(e.what(), change.input.lock());
        throw;
    }
    if (!change.reader) return;
    // A controlled input's records are confirmed a batch at a time, once all were handled.
    worker.set_input(change.reader, controlled ? infra::InputReads::Batched : infra::InputReads::OneByOne);
    worker.set_handler([weak = weak_from_this(), from = change.input, &worker](infra::StreamRead read) {
        if (auto self = weak.lock()) self->handle(worker, std::move(read), from);
    });
    worker.set_idle([weak = weak_from_this(), from = change.input] {
        if (auto self = weak.lock()) self->handle_idle(from);
    });
}

void StreamStage::handle_idle(const std::weak_ptr<infra::Node>& from) {
    try {
        idle();
    } catch (const std::exception& e) {
        fail_run(e.what(), from.lock());
        throw;
    }
}

void StreamStage::handle(infra::StreamConsumer& worker, infra::StreamRead read,
                         const std::weak_ptr<infra::Node>& from) {
    // Fires when a control is admitted while this record is handled.
    const std::stop_token interrupted = worker.interrupt_token();
    // Outside the try: an unconfirmed record let go fails the flow, and the stage's own
    // reason must reach the flow first.
    auto acknowledgement = std::move(read.acknowledgement);
    try {
        if (controlled &&
            (read.dropped > 0 || read.status == infra::StreamRead::cleared || read.status == infra::StreamRead::gone))
            throw std::runtime_error("controlled input interrupted");
        const bool finished = read.status == infra::StreamRead::finished;
        consume(std::move(read));
        if (!controlled) return;
        if (shown_failed.load()) throw std::runtime_error(infra::unchecked::text_or(address / "error", ""));
        if (interrupted.stop_requested())
            throw std::runtime_error("controlled processing interrupted by a control change");
        if (finished) {
            for (const auto& weak : outputs) {
                auto output = weak.lock();
                if (!output || !output->flow_state()) continue;
                infra::must(output->finish_stream());
            }
            put_stage_value(address / "state", "finished");
        }
        // Confirmed only now: a controlled record counts as delivered once it was handled. The
        // last record of a batch carries the confirmation of them all.
        if (acknowledgement) {
            auto accepted = acknowledgement->accept();
            // Its producer failed while this record was handled: that is the reason, as when the
            // next read finds the input aborted, not the refused confirmation it left behind.
            if (!accepted) {
                const auto input = from.lock();
                const auto state = input ? input->flow_state() : std::nullopt;
                if (!input || (state && !state->error.empty()))
                    throw std::runtime_error("controlled input interrupted");
            }
            infra::must(std::move(accepted));
        }
    } catch (const std::exception& e) {
        fail_run(e.what(), from.lock());
        throw;
    }
}

void StreamStage::fail_run(const std::string& text, const std::shared_ptr<infra::Node>& from) {
    if (from) from->abort_flow(text);
    for (const auto& weak : outputs)
        if (auto output = weak.lock()) output->abort_flow(text);
    show_failed(text);
}

void StreamStage::show_failed(std::string_view text) {
    put_stage_value(address / "error", text);
    put_stage_value(address / "state", "failed");
    shown_failed = true;
}

void StreamStage::end_input(infra::StreamConsumer& worker) {
    ended = true;
    worker.set_input(nullptr);
    worker.set_handler(nullptr);
    worker.set_idle(nullptr);
}

void StreamStage::stop() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
        ++refresh_generation;
        ++input_generation;
    }
    input_watch.cancel_and_wait();
    std::unique_ptr<infra::StreamConsumer> gone;
    {
        // Under the lock: the tree's teardown and the stage's own thread may stop it at once.
        std::lock_guard lock(mutex);
        if (!consumer) return;
        consumer->request_stop();
        // The consumer joins its thread when it goes; on that very thread it lets it run out.
        if (std::this_thread::get_id() != consumer->thread_id()) gone = std::move(consumer);
    }
    gone.reset();
    stopped();
}

}  // namespace dev
