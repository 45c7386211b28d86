// A console program for the terminal front end's tests: a fresh namespace, a few verbs, and
// the terminal REPL on standard input and output. Argument 1 is the history file (or "").
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "infra/exec/choose.hpp"
#include "infra/exec/exec_context.hpp"
#include "infra/exec/verb_node.hpp"
#include "infra/stream/stream.hpp"
#include "infra/tasks/progress.hpp"
#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"
#include "plugins/console/cpp/control.hpp"
#include "plugins/console/cpp/repl_term.hpp"
#include "tests/infra/eventually.hpp"

namespace {

void verb(const std::string& name, infra::VerbRun run) {
    (void)infra::unchecked::insert("/bin/" + name, std::make_shared<infra::VerbNode>("", std::move(run)), nullptr);
}

// What lets a verb's other thread go: the file appears, or 10 s pass.
void wait_for_file(const std::string& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The control an agent of the `agent` verb holds; it is stored under the lock it was taken
// under, so giving it back waits until it is there.
std::mutex agent_mutex;
std::optional<console::ControlGuard> agent_control;
std::vector<console::ControlGuard> transcripts;  // one per session the terminal shows

}  // namespace

int main(int argc, char** argv) {
    auto root = std::make_unique<infra::Root>();
    (void)infra::unchecked::mkdirp("/bin", nullptr, true);
    verb("say", [](infra::ExecContext& ctx, const std::vector<std::string>& words) -> infra::Result<int> {
        std::string text;
        for (std::size_t i = 1; i < words.size(); ++i) text += (i > 1 ? " " : "") + words[i];
        ctx.out->write("\033[92m" + text + "\033[0m\n");
        return 0;
    });
    verb("sample", [](infra::ExecContext&, const auto&) -> infra::Result<int> { return 0; });
    verb("exit", [](infra::ExecContext& ctx, const auto&) -> infra::Result<int> {
        ctx.exit_requested = true;
        return 0;
    });
    verb("pin", [](infra::ExecContext& ctx, const auto&) -> infra::Result<int> {
        if (!ctx.frontend.read_secret) return infra::fail("this front-end cannot take a PIN without showing it");
        auto pin = ctx.frontend.read_secret("PIN: ");
        if (!pin) return infra::fail("cancelled");
        ctx.out->write("got " + std::to_string(pin->size()) + " digits\n");
        return 0;
    });
    verb("nap", [](infra::ExecContext& ctx, const auto&) -> infra::Result<int> {
        ctx.out->write("napping\n");
        (void)infra::testing::eventually([&] { return ctx.run->is_raised(); }, std::chrono::seconds(10));
        ctx.out->write(ctx.run->is_raised() ? "woken\n" : "slept\n");
        return 0;
    });
    verb("pick", [](infra::ExecContext& ctx, const auto&) -> infra::Result<int> {
        std::string why;
        auto picked = infra::choose(ctx, "Colour", {"red", "green"}, 0, {}, &why);
        ctx.out->write(picked ? "picked " + std::to_string(*picked + 1) + "\n" : "no pick: " + why + "\n");
        return 0;
    });
    // Writes its text from another thread once the file named first exists (10 s at most).
    verb("later", [](infra::ExecContext& ctx, const std::vector<std::string>& words) -> infra::Result<int> {
        if (words.size() < 3) return infra::fail("usage: later <file> <text>");
        std::thread([out = ctx.out, file = words[1], text = words[2]] {
            wait_for_file(file);
            out->write(text + "\n");
        }).detach();
        return 0;
    });
    // Takes runtime control as an agent does, from another thread once the file named exists
    // (10 s at most), and gives it back from a third when the person asks for it.
    verb("agent", [](infra::ExecContext& ctx, const std::vector<std::string>& words) -> infra::Result<int> {
        if (words.size() < 2) return infra::fail("usage: agent <file>");
        std::thread([out = ctx.out, file = words[1]] {
            wait_for_file(file);
            std::lock_guard lock(agent_mutex);
            auto granted = console::acquire_local_control({"/tty/agent-1", "MCP client controls this ZAQ runtime", [] {
                                                               std::thread([] {
                                                                   std::lock_guard lock(agent_mutex);
                                                                   if (agent_control) agent_control->release();
                                                               }).detach();
                                                           }});
            if (granted)
                agent_control = std::move(*granted);
            else
                out->write("refused: " + granted.error() + "\n");
        }).detach();
        return 0;
    });
    // Announces an agent session with a transcript (after setting mcp/transcript/show to the
    // third word, when given) and writes a record to it from another thread once the file
    // named exists (10 s at most), then says so in the console's output.
    verb("transcript", [](infra::ExecContext& ctx, const std::vector<std::string>& words) -> infra::Result<int> {
        if (words.size() < 3) return infra::fail("usage: transcript <session> <file> [show]");
        if (words.size() > 3) {
            (void)infra::unchecked::mkdirp("/settings/mcp/transcript", nullptr, true);
            (void)infra::unchecked::mkvalue("/settings/mcp/transcript/show", words[3], nullptr);
        }
        (void)infra::unchecked::mkdirp(words[1], nullptr, true);
        auto stream = infra::unchecked::make_stream_at(infra::path(words[1] + "/transcript"), 512, nullptr);
        if (!stream) return std::unexpected(stream.error());
        transcripts.push_back(console::local_transcript({words[1], "MCP client connected", {}}));
        std::thread([out = ctx.out, stream = *stream, file = words[2], session = words[1]] {
            wait_for_file(file);
            (void)stream->write("agent> list " + session + "\n");
            out->write("recorded\n");
        }).detach();
        return 0;
    });
    // Reports progress over about a second, printing a line half way.
    verb("crawl", [](infra::ExecContext& ctx, const auto&) -> infra::Result<int> {
        infra::Progress progress(ctx, "Copying", 4u << 20, infra::path("/"), "");
        for (std::uint64_t step = 1; step <= 40; ++step) {
            progress.update(step << 17);
            if (step == 20) ctx.out->write("half way\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        progress.finish();
        ctx.out->write("copied\n");
        return 0;
    });
    console::ReplTerm repl(console::terminal_config("tavrin-console", "1.1.7", argc > 1 ? argv[1] : ""), nullptr);
    int status = repl.run(argc, argv);
    std::fflush(stdout);
    return status;
}
