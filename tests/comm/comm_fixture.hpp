#pragma once
// A live tree with the link layer installed, one console-like context that runs
// verbs and keeps what they print, and bounded waits.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/root.hpp"
#include "tests/infra/capture.hpp"

namespace comm::testing {

using infra::testing::Capture;

struct Ran {
    int status = 0;
    std::string out;
    std::string error;
    std::string answer;
};

// Polls until the predicate holds or the time is up; the last answer of the predicate.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

class CommTest : public ::testing::Test {
protected:
    CommTest();
    ~CommTest() override;

    // Runs the verb at the address (words[0]) with the rest of the words, as a console does.
    Ran run(const std::vector<std::string>& words);
    Ran run_as(infra::ExecContext& context, const std::vector<std::string>& words);
    void set_privilege(infra::Privilege level) { context.privilege->store(level); }
    // The records of /log/<module>, without their time.
    std::vector<std::string> logged(std::string_view module = "comm");
    std::string read(std::string_view address);
    // Writes a setting, making it when nothing declared it.
    void setting(std::string_view relative, std::string_view text);
    // The id of the only link of the catalog, after waiting for its state.
    bool wait_state(std::string_view link, std::string_view state);

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::shared_ptr<Capture> sink = std::make_shared<Capture>();
    infra::ExecContext context;
};

}  // namespace comm::testing
