#pragma once
// The nodes the GUI tests of every folder make before a widget reads them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/path.hpp"

namespace tavrin_test {

// A value at `at`, its folders made, with the metadata when there is some.
inline void make_value(const infra::path& at, std::string_view text, infra::Meta meta = {}) {
    ASSERT_TRUE(infra::unchecked::mkdirp(at.parent(), nullptr, true));
    auto made = infra::unchecked::mkvalue(at, text, nullptr);
    ASSERT_TRUE(made) << at.str() << ": " << made.error();
    if (!meta.empty()) {
        ASSERT_TRUE(infra::unchecked::set_meta(at, std::move(meta)));
    }
}

// A verb at `at` that does nothing and succeeds, with the usage line its help shows.
inline void make_verb(const infra::path& at, std::string usage) {
    ASSERT_TRUE(infra::unchecked::mkdirp(at.parent(), nullptr, true));
    auto verb = std::make_shared<infra::VerbNode>(
        std::move(usage), [](infra::ExecContext&, const std::vector<std::string>&) -> infra::Result<int> { return 0; });
    auto made = infra::unchecked::insert(at, std::move(verb), nullptr);
    ASSERT_TRUE(made) << at.str() << ": " << made.error();
}

// The console session's level at user, where the window reads what that session may do.
inline void make_console_level() {
    ASSERT_TRUE(infra::unchecked::mkdirp("/tty/0/ctrl", nullptr, true));
    ASSERT_TRUE(infra::unchecked::mkvalue("/tty/0/ctrl/privilege", "user\n", nullptr));
}

}  // namespace tavrin_test
