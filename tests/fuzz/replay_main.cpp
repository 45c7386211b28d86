// Runs a fuzz target without libFuzzer, so it keeps building and running in every build:
// over the seed files and folders named on the command line, then over random mutations
// of them (of random bytes where there are none).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// A target whose every input builds a tree of its own may ask for fewer mutations, so
// that its replay stays within a test's time.
extern "C" [[gnu::weak]] int fuzz_replay_mutations();

namespace {

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> seeds;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path given(argv[i]);
        if (std::filesystem::is_directory(given)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(given))
                if (entry.is_regular_file()) seeds.push_back(contents(entry.path()));
        } else {
            seeds.push_back(contents(given));
        }
    }
    for (const auto& seed : seeds) run(seed);

    std::mt19937 rng(7);
    if (seeds.empty()) seeds.emplace_back();
    const int mutations = fuzz_replay_mutations != nullptr ? fuzz_replay_mutations() : 20000;
    for (int i = 0; i < mutations; ++i) {
        std::string s = seeds[rng() % seeds.size()];
        for (int e = 1 + static_cast<int>(rng() % 4); e > 0; --e) {
            const std::size_t at = rng() % (s.size() + 1);
            const char c = static_cast<char>(rng() % 256);
            switch (rng() % 3) {
            case 0: s.insert(at, 1, c); break;
            case 1:
                if (at < s.size()) s.erase(at, 1);
                break;
            default:
                if (at < s.size())
                    s[at] = c;
                else
                    s.push_back(c);
            }
        }
        run(s);
    }
    return 0;
}
