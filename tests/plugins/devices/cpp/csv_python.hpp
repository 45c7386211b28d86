#pragma once
// A CSV file as Python's csv module reads it, for tests that check what the sinks write
// against a reader that is not ours. Needs TAVRIN_PYTHON3.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace csv_python {

// The file as Python's csv module reads it: rows of cells.
inline constexpr const char* reader_script = R"(import csv, sys
with open(sys.argv[1], newline='') as f:
    for row in csv.reader(f):
        print(' '.join(cell.encode('utf-8', 'surrogateescape').hex() or '-' for cell in row))
)";

inline std::string unhex(std::string_view hex) {
    std::string out;
    if (hex == "-") return out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

inline std::vector<std::vector<std::string>> rows(const std::filesystem::path& file) {
    // One script per process: test programs run side by side would truncate a shared one.
    const std::string script = fmt::format("{}csv_rows_reader_{}.py", ::testing::TempDir(), ::getpid());
    if (FILE* out = std::fopen(script.c_str(), "w")) {
        std::fputs(reader_script, out);
        std::fclose(out);
    }
    std::vector<std::vector<std::string>> read;
    FILE* pipe = popen(fmt::format("{} {} '{}'", TAVRIN_PYTHON3, script, file.string()).c_str(), "r");
    if (!pipe) return read;
    std::string text;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, got);
    EXPECT_EQ(pclose(pipe), 0) << "python could not read " << file;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream cells(line);
        std::vector<std::string> row;
        for (std::string cell; cells >> cell;) row.push_back(unhex(cell));
        read.push_back(std::move(row));
    }
    return read;
}

}  // namespace csv_python
