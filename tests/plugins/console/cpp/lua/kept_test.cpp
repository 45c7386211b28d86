// Scripts reach /scripts through the same rules as commands: what the program shipped
// stays below root, a user's own commands come and go.

#include <gtest/gtest.h>

#include "lua_fixture.hpp"

namespace console::lua::testing {
namespace {

using Kept = LuaTest;

// Starts with the quote that closes the address, so each expected message is a verb and a path
// followed by this tail.
const char* const published_tail = "': the program published it — it needs root";

// Append is refused with the same "cannot write" text as write. Removing a whole folder is refused
// too, so published entries cannot be taken away through their parent. The user's own script is
// written after those attempts and removed again, so the second privilege level starts from the
// same tree.
TEST_F(Kept, ShippedScriptsAndModulesStayBelowRoot) {
    for (auto level : {infra::Privilege::user, infra::Privilege::poweruser}) {
        context.privilege->store(level);
        expect_results({
            {"rm('/scripts/lib/ask')", std::string("nil\tcannot remove '/scripts/lib/ask") + published_tail},
            {"write('/scripts/lib/ask', 'return {}')",
             std::string("nil\tcannot write '/scripts/lib/ask") + published_tail},
            {"write('/scripts/bin/edit-struct', 'print(1)')",
             std::string("nil\tcannot write '/scripts/bin/edit-struct") + published_tail},
            {"append('/scripts/bin/edit-struct', 'print(1)')",
             std::string("nil\tcannot write '/scripts/bin/edit-struct") + published_tail},
            {"rm('/scripts/bin', true)", std::string("nil\tcannot remove '/scripts/bin") + published_tail},
            {"rm('/scripts', true)", std::string("nil\tcannot remove '/scripts") + published_tail},
            {"write('/scripts/bin/mine', 'print(1)')", "true"},
            {"rm('/scripts/bin/mine')", "true"},
        });
    }
}

// Reading the script back shows that the write really replaced the shipped text. The recursive
// removal comes last because it takes that script with it.
TEST_F(Kept, RootMayReplaceAndRemoveThem) {
    context.privilege->store(infra::Privilege::root);
    expect_results({
        {"write('/scripts/bin/edit-struct', 'print(1)')", "true"},
        {"read('/scripts/bin/edit-struct')", "print(1)"},
        {"rm('/scripts/lib/ask')", "true"},
        {"rm('/scripts/bin', true)", "true"},
    });
}

}  // namespace
}  // namespace console::lua::testing
