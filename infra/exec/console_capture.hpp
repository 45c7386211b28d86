#pragma once
// Catches what the process prints on its standard output and standard error
// (its own diagnostics, libraries' messages) and hands it to an output node.

#include <chrono>
#include <memory>

namespace infra {

class Node;

// Points both standard descriptors at a private capture file while it lives and
// copies the file's growth to the output node periodically and at the end. At most
// one capture is in force in a process; a capture that cannot start stays inactive.
class ConsoleCapture {
public:
    static constexpr std::chrono::milliseconds default_flush_interval{250};

    // The output node is not owned and must outlive the capture. A zero interval copies
    // only when the capture ends. Never throws.
    explicit ConsoleCapture(Node& output, std::chrono::milliseconds flush_interval = default_flush_interval);
    ~ConsoleCapture();

    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    ConsoleCapture(ConsoleCapture&&) = delete;
    ConsoleCapture& operator=(ConsoleCapture&&) = delete;

    bool active() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace infra
