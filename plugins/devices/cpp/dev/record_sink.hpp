#pragma once
// The record-file sink: records one stream into one new record file, every record in
// order and unchanged. Fed by a controlled stream each record is confirmed only after
// its append; fed by an observed stream a gap or a reset fails the run instead of
// leaving a file that hides it. One sink, one run, one file.

#include <cstdint>
#include <optional>

#include "infra/host/appender.hpp"
#include "plugins/devices/cpp/dev/maker_rights.hpp"
#include "plugins/devices/cpp/dev/stream_stage.hpp"

namespace dev {

class FileSink final : public StreamStage {
public:
    FileSink(infra::path address, infra::Owner& owner);
    void publish();
    // The kind's info under its registration.
    static void describe(const infra::path& registration, infra::Owner& owner);

protected:
    void source_changed(bool has_stream) override;
    infra::Result<void> may_read_input(const infra::path& input) const override { return maker.may_read(input); }
    void consume(infra::StreamRead read) override;
    // What the sink gathered reaches the file whenever its input runs dry, and at the end.
    void idle() override;
    void stopped() override;

private:
    // bin/stop: an observed stream has no end of its own, so a person ends its recording.
    infra::Result<void> end_run();
    // On the consumer thread: the refusal, or empty once the run has finished.
    std::string end_here(infra::StreamConsumer& worker);
    void open_destination();
    void write_gathered();
    void show_count();

    bool opened = false;
    std::uint64_t records = 0;
    std::uint64_t shown = 0;
    infra::path destination{"/"};
    // The file for the run, open from the first record to the end.
    std::optional<infra::Appender> file;
    MakerRights maker;
};

}  // namespace dev
