// Runs a fuzz target without libFuzzer: over the files named on the command line,
// then over random mutations of a few seeds, so the target keeps building and running
// in every build.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    auto run = [](const std::string& s) {
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        run(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    const char* seeds[] = {"USRT/(ttyUSB0)/9600/8/1/0/0",
                           "NETW/127.0.0.1/5025/3000/262144",
                           "LSTN/0.0.0.0/7000",
                           "MCST/239.1.2.3/5000/4",
                           "BCST/30303",
                           "BLTH/00:11:22:33:44:55/1",
                           "USBU/0001/1234/abcd"};
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::string s = seeds[rng() % std::size(seeds)];
        for (int e = 1 + static_cast<int>(rng() % 4); e > 0; --e) {
            std::size_t at = rng() % (s.size() + 1);
            char c = static_cast<char>(rng() % 256);
            if (rng() % 2 || at == s.size())
                s.insert(at, 1, c);
            else
                s[at] = c;
        }
        run(s);
    }
    return 0;
}
