#pragma once
// Appends whole records to one node for a run. A host file is opened once and fed through
// a buffer that reaches it only in whole records; any other node gets one append a flush.
// What lands is byte for byte what one append per record would have left.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "infra/host/os_file_io.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class OsFile;

class Appender {
public:
    // Records gather up to this many bytes before they are written; one of a quarter of
    // that or more is written on its own, straight from the caller's bytes.
    static constexpr std::size_t default_capacity = std::size_t{256} << 10;

    explicit Appender(std::shared_ptr<Node> target, std::size_t capacity = default_capacity);
    // Writes what is still gathered; an error then has nowhere to go, so flush first.
    ~Appender();
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    // One record, made of up to three pieces (a length and a payload; a row's start, a cell
    // and its line feed) that are never split by a flush. After a failed write every later
    // call answers its error.
    Result<void> add(std::string_view head, std::string_view body = {}, std::string_view tail = {});
    // Everything gathered reaches the node.
    Result<void> flush();
    // Flushes and lets the file go, reporting what the host says on closing it.
    Result<void> close();

    std::size_t gathered() const noexcept { return buffer_.size(); }
    const std::shared_ptr<Node>& node() const noexcept { return node_; }

private:
    Result<void> write(std::span<const std::string_view> pieces);

    std::shared_ptr<Node> node_;
    OsFile* host_ = nullptr;
    os::File file_;
    std::string buffer_;
    std::size_t capacity_;
    std::string failed_;
};

}  // namespace infra
