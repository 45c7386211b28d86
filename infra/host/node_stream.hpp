#pragma once
// Standard streams over nodes: code written against std::istream and
// std::ostream reads and writes anything the namespace holds by its address.

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "infra/tree/node_ref.hpp"
#include "infra/tree/path.hpp"

namespace infra {

// Reads a node in windows of 64 KiB, or from the atomic snapshot taken at open
// when the node offers one.
class ifstream : public std::istream {
public:
    class Buf : public std::streambuf {
    public:
        static constexpr std::size_t window_size = 64 * 1024;

        Buf() = default;
        ~Buf() override;

        void attach(NodeRef source);
        // Ends the input with the error; nothing is attached.
        void fail(std::string error);
        const std::string& error() const noexcept { return error_; }

    protected:
        int_type underflow() override;

    private:
        [[noreturn]] void fail_read(std::string error);
        void release_source() noexcept;

        NodeRef source_;
        bool attached_ = false;
        std::optional<std::string> snapshot_;
        std::vector<char> window_;
        std::uint64_t offset_ = 0;
        bool ended_ = false;
        std::string error_;
    };

    ifstream();
    explicit ifstream(const path& address);

    void open(const path& address);
    bool is_open() const noexcept { return open_; }
    const std::string& error() const noexcept { return buf_.error(); }

private:
    Buf buf_;
    bool open_ = false;
};

// Collects what is written and stores it whole as the node's value at each flush,
// making an empty value first when nothing is at the address.
class ofstream : public std::ostream {
public:
    class Buf : public std::streambuf {
    public:
        Buf() = default;
        ~Buf() override;

        void reset(const path& target);
        bool unstored() const noexcept { return dirty_; }
        const std::string& error() const noexcept { return error_; }

    protected:
        int sync() override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int_type overflow(int_type c) override;

    private:
        path target_;
        std::string text_;
        std::string error_;
        bool dirty_ = false;
        bool stored_ = false;
    };

    ofstream();
    explicit ofstream(const path& address);
    ~ofstream() override;

    void open(const path& address);
    bool is_open() const noexcept { return open_; }
    const std::string& error() const noexcept { return buf_.error(); }

private:
    Buf buf_;
    bool open_ = false;
};

}  // namespace infra
