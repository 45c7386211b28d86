#pragma once
// The real console driving a shipped simulator, for widget tests that act as a person does:
// the console's widget and REPL install the node writer and the dispatcher, and the first
// steps every such test takes (start the model, su root, connect, probe) are one call.
// The console holds the process's output while it lives, so what went wrong is best said
// after it is gone: `finish` deletes it and gives back its transcript.

#include <QString>

#include <chrono>
#include <functional>
#include <string>

#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "tests/comm/comm_fixture.hpp"
#include "tests/zaqgui/support/console_prompt.hpp"

namespace console_sim {

// Whether the host's files are under /mnt/os, as the program mounts them.
enum class HostFiles { none, mounted };

class ConsoleSimulator : public comm::testing::CommTest, protected tavrin_test::ConsolePrompt {
protected:
    // `prefix` names the simulator instance, with the port after it.
    explicit ConsoleSimulator(std::string prefix, HostFiles files = HostFiles::none);
    ~ConsoleSimulator() override;
    void SetUp() override;
    void TearDown() override;

    // One step a timer tick of the road to a bound device: `sim start <model>` on the
    // fixture's port and name, su root with the default PIN, connect net, probe. True once
    // the probe has bound a device (then `device` names it).
    bool bringUp(const char* model);

    // The bldc-foc drive as its tests turn and read it: a target velocity written where the
    // simulator reads its record, and the timing its get_loop_timing command left (empty
    // until that ran).
    void driveTo(const char* velocity);
    std::string loopTiming() const;

    // The road back, a step a tick as well: `stopSimulator` types `sim stop` for the
    // fixture's name once the prompt is back, true then; `quitOnceStopped` quits the loop
    // once the console said the simulator stopped, true then.
    bool stopSimulator();
    bool quitOnceStopped();

    // Runs the console's event loop, calling `step` every 20 ms, until a step quits it or the
    // bound passes; what the loop ended with.
    int runSteps(std::chrono::milliseconds bound, const std::function<void()>& step);

    // Ends the console and gives back what it showed.
    std::string finish();

    console::lua::Engine engine;
    int port = 0;
    std::string name;
    infra::path device{"/"};

private:
    std::string prefix_;
    HostFiles files_;
    int road_ = 0;
};

}  // namespace console_sim
