// Runs a fuzz target without libFuzzer: over the seed files named on the command line,
// then over random mutations of them and over random bytes, so the target keeps
// building and running in every build.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  auto run = [](const std::string& s) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    run(seeds.back());
  }
  std::mt19937 rng(13);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    if (seeds.empty() || i % 4 == 0) {
      for (std::size_t n = rng() % 512; n > 0; --n) s += static_cast<char>(rng());
    } else {
      s = seeds[rng() % seeds.size()];
      for (int e = 1 + static_cast<int>(rng() % 6); e > 0; --e) {
        std::size_t at = rng() % (s.size() + 1);
        switch (rng() % 4) {
          case 0: s.insert(at, 1, static_cast<char>(rng())); break;
          case 1: if (at < s.size()) s.erase(at, 1 + rng() % 8); break;
          case 2: if (at < s.size()) s[at] = static_cast<char>(rng()); break;
          default: s.insert(at, s.substr(rng() % (s.size() + 1), rng() % 32)); break;  // a repeated stretch
        }
      }
    }
    run(s);
  }
  return 0;
}
