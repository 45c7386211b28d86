#pragma once
// Generated names for instances, questions and anything else that needs a fresh one.

#include <cstdint>
#include <string>

namespace infra {

// "0", "1", ...: shared by every user in the process; never handed out twice in a run; throws
// std::overflow_error at the end.
std::string next_instance_name();
// For tests of exhaustion: the next name the generator hands out.
void set_next_instance_name_for_testing(std::uint64_t next) noexcept;

}  // namespace infra
