#include "infra/plugins/program_code.hpp"

#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "infra/plugins/declarations.hpp"

namespace infra {

namespace {

[[gnu::tls_model("initial-exec")]] thread_local const std::atomic<bool>* acting = nullptr;

// Bodies of verbs the program's own scripts publish for each device: a few per command,
// kept for the life of the process since a device comes back with the same ones.
constexpr std::size_t most_vouched = 65536;

struct Vouched {
    std::mutex mutex;
    std::unordered_set<std::string> texts;
};

Vouched& vouched() {
    static Vouched* state = new Vouched;  // outlives every thread that asks
    return *state;
}

// A shipped file's own text, read in place, is known by where it lies, without a look at it.
bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.data() == b.data() || a == b);
}

bool shipped_text(std::string_view text) {
    for (const ShippedFile* file : declared_shipped_files())
        if (same_text(file->content, text)) return true;
    return false;
}

}  // namespace

bool program_code_acts() noexcept { return acting != nullptr && acting->load(std::memory_order_acquire); }

bool is_program_text(std::string_view text) {
    if (text.empty()) return false;
    if (shipped_text(text)) return true;
    auto& state = vouched();
    std::lock_guard lock(state.mutex);
    return state.texts.contains(std::string(text));
}

bool vouch_program_text(std::string_view text) {
    if (!program_code_acts() || text.empty()) return false;
    auto& state = vouched();
    std::lock_guard lock(state.mutex);
    if (state.texts.size() >= most_vouched) return false;
    state.texts.emplace(text);
    return true;
}

ProgramCodeScope::ProgramCodeScope(const std::atomic<bool>* own) noexcept : previous_(std::exchange(acting, own)) {}

ProgramCodeScope::~ProgramCodeScope() { acting = previous_; }

}  // namespace infra
