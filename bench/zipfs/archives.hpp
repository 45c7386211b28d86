#pragma once
// Archives for the benchmarks, written with libarchive itself, and the bare library loops
// the zipfs operations are measured against.

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zipfs_bench {

// The test suite's smoke run only checks that each benchmark runs: it measures a
// sixty-fourth of the bytes, so a 2-core machine is not kept busy for a minute.
inline std::size_t scaled(std::size_t full) {
    const char* smoke = std::getenv("TAVRIN_BENCH_SMOKE");
    return smoke != nullptr && smoke[0] == '1' ? std::max<std::size_t>(full >> 6, 1) : full;
}

// Appends everything the library writes to a string.
inline la_ssize_t append_output(archive*, void* client, const void* buffer, size_t length) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

struct File {
    std::string name;
    std::string_view bytes;
};

// A ZIP of the files written in 64 KiB blocks, as a bare libarchive writer makes it.
inline std::string write_zip(const std::vector<File>& files, bool store) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_format_option(a, "zip", "compression", store ? "store" : "deflate");
    archive_write_set_bytes_per_block(a, 0);
    archive_write_open2(a, &out, nullptr, &append_output, nullptr, nullptr);
    for (const File& file : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname_utf8(e, file.name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(file.bytes.size()));
        archive_write_header(a, e);
        for (std::size_t at = 0; at < file.bytes.size(); at += 65536)
            archive_write_data(a, file.bytes.data() + at, std::min<std::size_t>(65536, file.bytes.size() - at));
        archive_write_finish_entry(a);
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Text-like bytes: words of random letters, compressible about as well as prose. A block
// of 1 MiB repeats, far beyond the 32 KiB that deflate looks back.
inline std::string words(std::size_t n) {
    static const std::string block = [] {
        std::mt19937_64 random(7);
        std::string out(std::size_t{1} << 20, ' ');
        for (char& c : out)
            if (random() % 6 != 0) c = static_cast<char>('a' + random() % 26);
        return out;
    }();
    std::string out;
    out.reserve(n);
    while (out.size() < n) out.append(block, 0, std::min(block.size(), n - out.size()));
    return out;
}

// n small files, f0000000 upward.
inline std::string many_files(std::size_t n, bool store) {
    static const std::string content = "a small entry\n";
    std::vector<File> files;
    files.reserve(n);
    for (std::size_t i = 0; i < n; ++i) files.push_back({fmt::format("f{:07}", i), content});
    return write_zip(files, store);
}

// The bare library's reader over a buffer.
struct BareReader {
    explicit BareReader(const std::string& bytes) {
        archive_read_support_format_zip(a);
        archive_read_open_memory(a, bytes.data(), bytes.size());
    }
    ~BareReader() { archive_read_free(a); }
    archive* a = archive_read_new();
};

}  // namespace zipfs_bench
