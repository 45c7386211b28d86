#pragma once
// Whether the code acting on a thread is the program's own: its shipped scripts and the
// script bodies those scripts make. A session's level says who acts; this says whose code
// does it, for the few doors where the difference matters (a block's readings, which the
// device's own profile code writes at whatever level the link was connected).

#include <atomic>
#include <string_view>

namespace infra {

// True while a script engine that has run only the program's own code is acting on this
// thread; false for every other thread.
bool program_code_acts() noexcept;

// The program's own script texts: a shipped file's content, or a body the program's own
// code made while it acted.
bool is_program_text(std::string_view text);
// Adds a body made by the program's own code; refused (false) when no such code acts.
bool vouch_program_text(std::string_view text);

// While it lives, program_code_acts() reads the flag; the previous one comes back after.
class ProgramCodeScope {
public:
    explicit ProgramCodeScope(const std::atomic<bool>* own) noexcept;
    ~ProgramCodeScope();
    ProgramCodeScope(const ProgramCodeScope&) = delete;
    ProgramCodeScope& operator=(const ProgramCodeScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

}  // namespace infra
