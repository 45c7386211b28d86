#pragma once
// Panel commands while the console runs a line: only a verb named by its absolute address
// whose "console.concurrent" metadata equals the line's arguments may run, one at a time,
// on a thread of its own in a child session of the console.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"

namespace infra {
class Session;
}
namespace infra::tasks {
class Run;
}

namespace console {

// The accepted line as a node: running it runs the verb it was accepted for, if that very
// verb still stands at its address.
class PanelInvocation : public infra::Node {
public:
    PanelInvocation(std::uint64_t source, std::vector<std::string> line) : source_id(source), words(std::move(line)) {}

    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    bool executable() const override { return true; }
    infra::Result<int> invoke(infra::ExecContext& context, const std::vector<std::string>& args) override;

    std::uint64_t const source_id;
    const std::vector<std::string> words;
};

class PanelCommandRunner {
public:
    PanelCommandRunner();
    ~PanelCommandRunner();
    PanelCommandRunner(const PanelCommandRunner&) = delete;
    PanelCommandRunner& operator=(const PanelCommandRunner&) = delete;

    // Around every line the console runs (REPL thread).
    void attach(infra::ExecContext& console);
    void detach();
    // The console window is closing (GUI thread): refuse from now on, stop the running one.
    void close();
    // Started, not finished, on success.
    infra::Result<void> run(std::string_view line);

private:
    std::mutex mutex_;
    bool closing_ = false;
    std::unique_ptr<infra::Session> session_;
    std::shared_ptr<std::atomic<infra::Privilege>> privilege_source_;
    std::string out_address_;
    std::shared_ptr<infra::tasks::Run> current_;
};

}  // namespace console
