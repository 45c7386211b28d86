#pragma once
// A live tree with the built-in commands and one context that runs command
// lines the way the console does, capturing exactly what they print.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/root.hpp"
#include "tests/infra/capture.hpp"

namespace commands::testing {

using infra::testing::Capture;

// n bytes of every value, in a pattern that does not repeat every 256.
std::string pattern(std::size_t n);

struct Ran {
    int status = 0;
    std::string out;    // everything printed, colours included
    std::string error;  // the line's recorded error
};

class Shell : public ::testing::Test {
protected:
    Shell();

    // Splits the line, finds the command in /bin (or at the address given), checks
    // that the context may run it and runs it.
    Ran run(std::string_view line);
    void set_privilege(infra::Privilege level);
    // The records of /log/<module>, each without its time ("[info] text").
    std::vector<std::string> logged(std::string_view module);
    // Builds a value, stream or directory at an address, failing the test otherwise.
    void value(std::string_view address, std::string_view text);
    void dir(std::string_view address);
    // Writes a setting, making it when nothing declared it.
    void setting(std::string_view relative, std::string_view text);

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    std::shared_ptr<Capture> sink = std::make_shared<Capture>();
    infra::ExecContext context;
};

}  // namespace commands::testing
