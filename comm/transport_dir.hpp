#pragma once
// A transport's face in the namespace: /transports/<name> with what a scan found
// under bus/, its verbs under bin/, the scan's state, every endpoint as one text in
// all, a draft for a target typed by hand in manual/ and controls on endpoints.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "infra/tree/dir.hpp"
#include "infra/tree/privilege.hpp"
#include "infra/tree/result.hpp"

namespace infra {
class ExecContext;
class MemValue;
}  // namespace infra

namespace comm {

struct Endpoint {
    std::string name;
    std::string conn;
    std::map<std::string, std::string> info;
};

struct ControlWrite {
    const Endpoint& endpoint;
    std::string_view value;
    std::function<std::string(std::string_view)> sibling;
};

struct Control {
    std::string name;
    std::string value;
    std::string caption;
    std::string hint;
    std::string unit;
    std::int32_t order = 0;
    std::function<infra::Result<std::optional<std::string>>(const ControlWrite&)> write;
};

struct Draft {
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> hints;
    std::map<std::string, std::string> settings;
    std::function<infra::Result<std::string>(const std::function<std::string(std::string_view)>&)> build;
};

using VerbFunction = std::function<infra::Result<int>(infra::ExecContext&, const std::vector<std::string>&)>;

struct TransportVerb {
    std::string name;
    std::string usage;
    VerbFunction run;
    infra::Privilege exec_privilege = infra::Privilege::user;
};

using Report = std::function<void(Endpoint)>;

struct Transport {
    std::string name;
    std::string caption;
    std::function<void(const Report&)> scan;
    std::function<void()> cancel;
    std::function<bool()> available;
    bool slow = false;
    std::optional<std::int32_t> order;
    std::function<std::vector<Control>(const Endpoint&)> controls;
    std::function<Draft()> draft;
    std::vector<TransportVerb> verbs;
    std::map<std::string, std::string> meta;
    // The level the draft's remember verb asks for.
    infra::Privilege remember_privilege = infra::Privilege::user;
};

struct EndpointSlot {
    std::mutex mutex;
    bool conn_overridden = false;
    std::atomic<std::shared_ptr<const Endpoint>> current;
};

class AllNode;

class TransportDir : public infra::ManagedDir {
public:
    explicit TransportDir(Transport transport);
    ~TransportDir() override;

    // Publishes the scan, cancel, draft and remember verbs; the directory must be shared already.
    void initialize();

    infra::Result<std::shared_ptr<infra::Node>> create(std::string_view name, infra::NodeKind kind) override;
    infra::Result<std::shared_ptr<infra::Node>> create_value(std::string_view name, std::string_view text) override;
    infra::Meta meta() const override;

    // Publishes or updates one endpoint under bus/; throws std::runtime_error.
    void publish(const Endpoint& endpoint);
    void refresh_all();
    void set_state(std::string_view state, std::string_view said);
    void write_child_if_changed(std::string_view name, std::string_view text);

    infra::Result<void> start_scan(std::string_view generation);
    infra::Result<void> cancel_scan(std::string_view generation);
    static infra::Result<void> finish_scan(std::weak_ptr<TransportDir> dir, Transport transport,
                                           std::shared_ptr<std::atomic<bool>> cancel);

    const Transport& transport() const noexcept { return transport_; }
    // A scan runs or is finishing; no other can start until it clears.
    bool scanning() const noexcept { return scanning_.load(); }
    std::string all_text() const;

private:
    void refresh_endpoint(infra::MemDir& dir, const Endpoint& endpoint);
    void add_controls(infra::MemDir& dir, const Endpoint& endpoint, const std::shared_ptr<EndpointSlot>& slot);
    void hang_verb(const std::string& name, std::string usage, VerbFunction run, infra::Privilege level);

    Transport transport_;
    std::mutex scan_mutex_;
    std::thread scan_thread_;
    std::atomic<bool> scanning_{false};
    std::shared_ptr<std::atomic<bool>> cancel_flag_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::uint64_t> generation_{0};
    std::shared_ptr<infra::MemDir> bus_;
    std::shared_ptr<infra::MemDir> bin_;
    std::shared_ptr<AllNode> all_;
    std::shared_ptr<infra::MemValue> state_, said_, generation_node_;
    mutable std::mutex publish_mutex_;
    std::map<std::string, std::shared_ptr<infra::Node>> published_;
    std::map<std::string, std::shared_ptr<EndpointSlot>> slots_;
    // Known from the draft made for manual/: making one may list the bus.
    bool draft_remembers_ = false;
};

// Publishes the transport at /transports/<name>.
infra::Result<std::shared_ptr<TransportDir>> publish_transport(Transport transport);
// "id: {}\nconn: {}\n" and one "key: value" line per info entry.
std::string endpoint_record(const Endpoint& endpoint);
// A scan that reports every endpoint the listing returns, in order.
std::function<void(const Report&)> scan_list(std::function<std::vector<Endpoint>()> listing);
// A draft directory: one value per field and a conn that builds from them when read.
std::shared_ptr<infra::Node> make_draft_dir(Draft draft);

}  // namespace comm
