// Fuzz target for the console's line classifier on the real Lua engine. Whatever the
// line: Lua it produces compiles (an "=" line is the user's own expression and is
// exempt, and so is a line opening with a Lua keyword, which runs as it stands); a generated
// call holds no control byte; and a call to a function of ours hands it the line's words byte
// for byte.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "infra/exec/command_line.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/root.hpp"
#include "plugins/console/cpp/line_kind.hpp"
#include "plugins/console/cpp/lua/engine.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace {

using fuzz::require;

// Globals that record their arguments as hex, under a Lua name and under names that
// are not, so both forms of the call are reached.
const std::set<std::string, std::less<>> recorders{"got", "g.t", "got-it", ""};

// Output goes nowhere; only the recorded words are compared.
class Sink final : public infra::Node {
public:
    infra::NodeKind kind() const override { return infra::NodeKind::value; }
    infra::Result<void> write(std::string_view) override { return {}; }
};

struct Fixture {
    Fixture() {
        context.out = std::make_shared<infra::Out>(std::make_shared<Sink>());
        context.run = std::make_shared<infra::InterruptFlag>();
        context.privilege = std::make_shared<std::atomic<infra::Privilege>>(infra::Privilege::user);
        context.script = &engine;
        engine.attach(&context);
        auto made = engine.run(
            "function got(...)\n"
            "  local t, parts = table.pack(...), {}\n"
            "  for i = 1, t.n do\n"
            "    parts[i] = t[i]:gsub('.', function(c) return string.format('%02x', c:byte()) end)\n"
            "  end\n"
            "  hex = table.concat(parts, ' ')\n"
            "end\n"
            "_ENV['g.t'], _ENV['got-it'], _ENV[''] = got, got, got",
            {"fuzz"}, 0);
        require(made.has_value());
    }

    std::unique_ptr<infra::Root> root = std::make_unique<infra::Root>();
    infra::ExecContext context;
    console::lua::Engine engine;
};

bool opens_with_keyword(std::string_view line) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    line.remove_prefix(start);
    for (std::string_view keyword : {"function", "local", "for", "while", "if", "repeat", "return", "do"}) {
        if (!line.starts_with(keyword)) continue;
        const char next = line.size() > keyword.size() ? line[keyword.size()] : ' ';
        if (!std::isalnum(static_cast<unsigned char>(next)) && next != '_') return true;
    }
    return false;
}

std::string hex_words(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (i > 1) out += ' ';
        for (unsigned char c : words[i]) out += fmt::format("{:02x}", c);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    const std::string line(fuzz::input(data, size));
    std::string pending;
    const auto got = console::classify_line(&fixture.engine, line, pending);
    switch (got.kind) {
    case console::LineKind::more: require(got.text.empty() && pending == line + "\n"); return 0;
    case console::LineKind::command: require(got.text == (line.starts_with('!') ? line.substr(1) : line)); return 0;
    case console::LineKind::lua: break;
    }
    if (line.starts_with('=')) return 0;
    if (opens_with_keyword(line)) {
        require(got.text == line);
        return 0;
    }
    require(fixture.engine.check(got.text).status == infra::ScriptStatus::complete);

    constexpr std::string_view call_prefix = "return (function(...) local said, why = ...;";
    if (got.text == line || !got.text.starts_with(call_prefix)) return 0;
    for (const char c : got.text) {
        const auto byte = static_cast<unsigned char>(c);
        require(byte >= 0x20 && byte != 0x7f);
    }
    auto words = infra::split_command_line(line);
    require(words.has_value() && !words->empty());
    if (!recorders.contains(words->front())) return 0;
    require(fixture.engine.run(got.text, {"fuzz"}, 0).has_value());
    auto same = fixture.engine.run(fmt::format("assert(hex == '{}')", hex_words(*words)), {"fuzz"}, 0);
    require(same.has_value());
    return 0;
}
