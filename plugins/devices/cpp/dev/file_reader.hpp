#pragma once
// The file reader: a bounded one-shot producer. It reads one file of the namespace, as
// a record file or cut into raw chunks, and offers its records one at a time to its own
// controlled output, waiting for room so that none is dropped. A pause keeps the record
// it holds; a stop, the end of the file or the first error ends the run for good.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "infra/tree/node.hpp"
#include "infra/tree/owner.hpp"
#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "plugins/devices/cpp/dev/maker_rights.hpp"
#include "plugins/devices/cpp/dev/record_file.hpp"

namespace infra {
class ExecContext;
}

namespace dev {

class FileReader : public std::enable_shared_from_this<FileReader> {
public:
    FileReader(infra::path address, infra::Owner& owner);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    void publish();
    // The stage's end: stops the run and waits for its thread, unless called on it.
    void stop();
    static void describe(const infra::path& registration, infra::Owner& owner);

    // The handler of bin/start, bin/pause, bin/resume and bin/stop.
    static infra::Result<int> control(infra::ExecContext& context, const std::vector<std::string>& words,
                                      const std::weak_ptr<FileReader>& weak, std::string_view verb);

private:
    struct Input;

    void start(infra::ExecContext& context);
    void set_paused(bool pause);
    void request_stop();
    static void run(std::shared_ptr<FileReader> self, std::unique_ptr<Input> input);
    // Ends the input (closes its file) before the run is seen to end.
    void read_all(std::unique_ptr<Input>& input, std::uint64_t& count);
    void offer(std::string_view record, RecordSource& source, std::uint64_t& count);
    void show(std::string_view name, std::string_view text);
    // The count of records offered, shown every few records of the run.
    void show_progress(std::uint64_t count);

    infra::path address;
    infra::Owner* owner;
    std::shared_ptr<infra::Node> output;
    std::shared_ptr<infra::Node> progress;  // the records value, found at the start
    std::mutex control_mutex;
    std::mutex pause_mutex;
    std::condition_variable_any wakeup;
    std::stop_source interrupt;
    std::stop_source stop_request;
    bool started = false;
    // Set under pause_mutex; read without it once a record, where no pause is the rule.
    std::atomic<bool> paused{false};
    std::jthread worker;
    MakerRights maker;
};

}  // namespace dev
