// PIN tries made at once by many starts of the program on one configuration take their
// turns: each reads the count the one before it left, so none is lost and thirty
// processes get no more tries out of the back-off than one process would.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/app/program.hpp"
#include "tests/infra/pattern.hpp"

namespace {

using namespace std::chrono_literals;
using app::testing::Running;
using infra::testing::eventually;
using infra::testing::TempDir;

bool tried(const std::string& out) {
    return out.find("that is not the PIN") != std::string::npos ||
           out.find("interrupted — the PIN was not checked") != std::string::npos;
}

TEST(PinTurns, ThirtyProcessesTryOneAtATimeAndEveryTryCounts) {
    constexpr int processes = 30;
    constexpr int before = 8;
    TempDir config;
    // Past the free tries, with the last wait over: the first try is answered at once and
    // every later one owes the longest wait.
    std::filesystem::create_directories(config.path() / "tavrin-console");
    std::ofstream(config.path() / "tavrin-console" / "pin-tries") << "wrong " << before << "\nnext 0\n";
    std::vector<std::unique_ptr<Running>> programs;
    for (int i = 0; i < processes; ++i) {
        programs.push_back(std::make_unique<Running>(config.path(), app::testing::ErrorOutput::merged));
        ASSERT_TRUE(programs.back()->started());
    }
    // All at once: every program's try is typed before any is answered.
    for (auto& program : programs) {
        program->send("su root");
        program->send("1111");
        program->send("print('<' .. '<done>' .. '>')");
    }
    // The back-off would keep them waiting for minutes: a try that has said its wait is
    // given up, which counts it as the wait's end would.
    std::vector<bool> interrupted(processes, false);
    const bool all_tried = eventually(
        [&] {
            int done = 0;
            for (int i = 0; i < processes; ++i) {
                const std::string out = programs[i]->output();
                if (!interrupted[i] && out.find("wrong PINs in a row — the answer comes in") != std::string::npos) {
                    ::kill(programs[i]->pid(), SIGINT);
                    interrupted[i] = true;
                }
                if (tried(out)) ++done;
            }
            return done == processes;
        },
        240s);
    std::string outputs;
    for (int i = 0; i < processes; ++i) outputs += "--- " + std::to_string(i) + "\n" + programs[i]->output();
    ASSERT_TRUE(all_tried) << outputs;

    // Each wait was said once, by the one process whose turn it was, counting every try before it.
    std::multiset<int> counts;
    const infra::testing::Pattern wait("([0-9]+) wrong PINs in a row — the answer comes in");
    for (const auto& found : wait.all(outputs)) counts.insert(std::stoi(found[1]));
    std::multiset<int> expected;
    for (int n = before + 1; n < before + processes; ++n) expected.insert(n);
    EXPECT_EQ(counts, expected) << outputs;

    for (auto& program : programs) {
        EXPECT_TRUE(eventually([&] { return program->output().find("<<done>>") != std::string::npos; }, 60s))
            << program->output();
        EXPECT_EQ(program->finish(), 0) << program->output();
    }
    EXPECT_EQ(app::testing::slurp(config.path() / "tavrin-console" / "pin-tries").substr(0, 9),
              "wrong " + std::to_string(before + processes) + "\n");
}

}  // namespace
