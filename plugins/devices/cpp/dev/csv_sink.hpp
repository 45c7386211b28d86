#pragma once
// The CSV sink: every reading that arrives at <at>/src/0 becomes one row of a CSV file
// fixed when the stage is made. All file work runs on the stage's own consumer thread;
// records lost to overrun fail the recording rather than leave a file that hides them.
// A recording ends once (done, stopped, aborted or failed) and the stage stays as its
// receipt. It works with the rights of the session that made it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/host/appender.hpp"
#include "infra/stream/stream_consumer.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/node_ref.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/watch.hpp"
#include "plugins/devices/cpp/dev/maker_rights.hpp"
#include "plugins/devices/cpp/schema/descriptor.hpp"

namespace dev {

class Sink : public std::enable_shared_from_this<Sink> {
public:
    // The consumer starts here; an invalid control-queue setting throws.
    Sink(infra::path at, infra::path file, infra::Owner& owner);
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Makes the stage's nodes and its watch on src/0, then arms once; throws.
    void publish();
    // Looks at what src/0 names and has the consumer take it up.
    void arm();
    // Ends the recording from outside and waits for it: stop drains what the cursor
    // holds, abort reads nothing more.
    infra::Result<int> stop(bool abort);
    // The end of the tree it lives in: nothing re-arms the stage, and the consumer thread
    // has finished on return unless called on it.
    void halt();

    // Where the making session's summary line goes.
    std::shared_ptr<infra::Node> session_out;

private:
    struct ArmTask;
    // Nothing re-arms the stage afterwards.
    void let_go_of_watches();
    void install(const ArmTask& task);
    void on_read(infra::StreamRead read);
    // The consumer's handler: this read, then every record already waiting.
    void on_input(infra::StreamRead read);
    void read_one(std::int32_t status, std::uint64_t lost, std::string_view bytes);
    void finish(std::string_view state, std::string said);
    void stop_task(bool abort);
    void prepare_destination(const std::string& line);
    // Names the array fields the rows leave out, once, where the recording is told.
    void note_left_out(bool wide);
    // The rows gathered so far reach the file: when the input runs dry and at the end.
    void write_gathered();
    void write_side_file(std::string_view record, const std::string& side);
    // A control's text as it reads now, or the fallback when it is missing or unreadable;
    // read from its node on every reading, the node looked up in the held directory anew
    // only once ctrl/ gained or lost an entry. Consumer thread only.
    std::string control(std::string_view name, std::string_view fallback);
    // The same looked up afresh, for any thread.
    std::string control_now(std::string_view name, std::string_view fallback) const;
    // Rewrites one of the stage's own status values; a refusal throws.
    void show(std::string_view name, std::string_view text) const;

    infra::path at;
    infra::path file;
    infra::Owner* owner;
    std::string destination;  // the file's address as normalised text, for people
    MakerRights maker;
    infra::Watch input_watch;
    infra::Watch value_watch;
    // Tells the consumer that ctrl/ gained or lost an entry, so it looks its controls up anew.
    infra::Watch controls_watch;
    std::atomic<bool> controls_moved{true};
    std::mutex lock;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> arm_generation{0};
    std::uint64_t source_id = 0;  // under lock
    // The stage's directory and its ctrl/, from publication on; the directory only
    // weakly, since it holds the stage.
    std::weak_ptr<infra::Node> stage_dir;
    std::shared_ptr<infra::Node> ctrl_dir;

    // Consumer thread only.
    infra::path stream{"/"};
    infra::path block{"/"};
    const schema::StructDescriptor* descriptor = nullptr;
    std::string field;
    std::shared_ptr<infra::StreamReader> reader;
    std::string record;                             // the buffer the waiting records are read into
    std::shared_ptr<infra::Node> destination_node;  // once prepared
    std::optional<infra::Appender> rows_out;        // the destination, open for the run
    std::string header;
    // The array fields the rows leave out, as people read them ("a, b"); empty with --wide.
    std::string left_out;
    bool ready = false;
    bool finished = false;
    std::uint64_t accepted = 0;
    std::uint64_t rows = 0;
    std::uint64_t rows_shown = 0;  // the rows value, which follows the file
    // The control nodes by name, as last looked up in ctrl/, each with its text once read;
    // a write to one (or a node made or removed in ctrl/) sets controls_moved.
    struct Control {
        std::string name;
        std::shared_ptr<infra::Node> node;
        std::optional<std::string> text;
        infra::Watch written;
    };
    std::vector<Control> control_nodes;
    // What the controls a row needs said when last read; read again once one moves.
    struct RowControls {
        bool on = true;
        std::int64_t limit = 0;
        std::int64_t most_bytes = 0;
        bool wide = false;
        std::string side;
    };
    std::optional<RowControls> row_controls;
    std::uint64_t accepted_shown = 0;
    std::vector<std::string> header_names;  // the columns the destination was prepared for
    std::chrono::sys_seconds time_second{};
    std::string time_text;  // the time column for time_second
    std::uint64_t dropped = 0;

    // Last, so that it is joined before anything its thread touches goes.
    infra::StreamConsumer consumer;
};

// The kind sink in /stages and /dev/bin/mksink; named by stage_anchor.
int sink_anchor();

}  // namespace dev
