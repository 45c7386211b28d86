// The "mfs" file store: an instrument's file system over its JQQ exchange. The
// instrument has one open file and one position and its commands carry no handle, so
// every operation holds the exchange from its open to its close.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "infra/plugins/startup.hpp"
#include "infra/tree/result.hpp"
#include "plugins/devices/cpp/dev/store.hpp"
#include "plugins/jqq/cpp/jqq/exchange.hpp"
#include "plugins/jqq/cpp/jqq/mfs_replies.hpp"

namespace jqq {

namespace {

using std::chrono::milliseconds;
using Text = infra::Result<std::string>;
using Done = infra::Result<void>;

enum Command : std::uint16_t {
    file_op_create_dir = 8501,
    file_op_remove_dir = 8502,
    file_op_open_file = 8503,
    file_op_close_file = 8504,
    file_op_read_file = 8505,
    file_op_write_file = 8506,
    file_op_seek_file = 8507,
    file_op_remove_file = 8508,
    file_op_file_info = 8509,
    file_op_list_dir = 8510,
    list_media = 8511,
};

// MFS_FOP_* flags as the instrument defines them.
enum OpenFlag : std::uint8_t {
    fop_read = 1,
    fop_open_existing = 2,
    fop_write = 2,
    fop_create_always = 8,
    fop_open_always = 16
};
constexpr std::uint8_t mode_read = fop_read | fop_open_existing;       // 3
constexpr std::uint8_t mode_rewrite = fop_write | fop_create_always;   // 10: created or emptied
constexpr std::uint8_t mode_write_into = fop_write | fop_open_always;  // 18: content kept

constexpr std::uint32_t read_chunk = 512;   // MFS_MAX_FILE_OP_BUFFER
constexpr std::uint32_t write_chunk = 504;  // after the 8-byte request header
constexpr std::size_t most_listed = 100000;
constexpr const char* listing_unended = "the instrument's listing did not end";
constexpr std::uint64_t largest_position = 0xFFFFFFFFu;
constexpr milliseconds reply_limit{2000};
constexpr milliseconds operation_limit{30000};
// Before the exchange's own limit, so that a listing still running says what happened.
constexpr milliseconds listing_limit{29500};

std::string le32(std::uint32_t value) {
    return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
            static_cast<char>(value >> 24)};
}

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::string nul_terminated(std::string_view path) { return std::string(path) + '\0'; }

Done check_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return infra::fail("an MFS path cannot contain NUL");
    return {};
}

Done check_range(std::uint64_t offset, std::uint64_t count) {
    if (offset > largest_position || largest_position - offset < count)
        return infra::fail("the MFS byte range exceeds the 32-bit file size");
    return {};
}

// A transfer's acquisition limit: two seconds a request on top of the base.
milliseconds transfer_limit(std::uint64_t bytes, std::uint32_t chunk) {
    return operation_limit + reply_limit * static_cast<std::int64_t>((bytes + chunk - 1) / chunk);
}

infra::Result<Exchange> acquire(const infra::path& device, milliseconds limit) {
    auto exchange = Exchange::acquire(device, limit, {});
    if (!exchange) return std::unexpected(std::move(exchange.error().message));
    return std::move(*exchange);
}

// A stop is taken between commands, never while a reply is awaited: a reply left in
// flight closes the exchange, and a file half written could then be neither closed nor
// removed until the link is made again. Each wait is bounded by the reply limit.
Text mfs_request(Exchange& exchange, Command command, std::string_view payload) {
    if (exchange.interrupted()) return infra::fail("JQQ exchange interrupted");
    auto reply = exchange.transact(command, payload, reply_limit, true);
    if (!reply) return std::unexpected(std::move(reply.error().message));
    return std::move(*reply);
}

Done mfs_open(Exchange& exchange, std::string_view path, std::uint8_t mode) {
    INFRA_TRY(check_path(path));
    std::string payload(1, static_cast<char>(mode));
    payload += nul_terminated(path);
    INFRA_TRY(mfs_request(exchange, file_op_open_file, payload));
    return {};
}

// Sent past an interruption and the exchange's deadline, so an opened file is closed.
template <typename T>
infra::Result<T> mfs_close(Exchange& exchange, infra::Result<T> result) {
    // A link that ended took the open file with it: there is nothing to close, and the
    // reason it ended is the whole story.
    if (!result && exchange.connection_lost()) return result;
    auto closed = exchange.transact(file_op_close_file, {}, reply_limit, true);
    if (closed) return result;
    if (result) return std::unexpected(std::move(closed.error().message));
    return infra::fail("{}; close: {}", result.error(), closed.error().message);
}

class MfsFiles final : public dev::FileStore {
public:
    explicit MfsFiles(infra::path device) : device_(std::move(device)) {}

    infra::Result<std::vector<Entry>> list(std::string_view path) override {
        return path.empty() ? list_volumes() : list_directory(path);
    }

    infra::Result<std::uint64_t> stat(std::string_view path) override {
        INFRA_TRY(check_path(path));
        auto exchange = INFRA_TRY(acquire(device_, operation_limit));
        const std::string info = INFRA_TRY(mfs_request(exchange, file_op_file_info, nul_terminated(path)));
        if (info.size() != 16) return infra::fail("the MFS stat has an invalid length");
        return u32_at(info, 0);
    }

    Text read(std::string_view path, std::uint64_t offset, std::uint64_t count) override {
        INFRA_TRY(check_range(offset, count));
        if (count == 0) return std::string();
        auto exchange = INFRA_TRY(acquire(device_, transfer_limit(count, read_chunk)));
        INFRA_TRY(mfs_open(exchange, path, mode_read));
        return mfs_close(exchange, read_open(exchange, static_cast<std::uint32_t>(offset), count));
    }

    Done write_file(std::string_view path, std::string_view data) override { return write(path, 0, data); }

    Done remove(std::string_view path, bool directory) override {
        return once(directory ? file_op_remove_dir : file_op_remove_file, path);
    }

    Done make_directory(std::string_view path) override { return once(file_op_create_dir, path); }

    Done write(std::string_view path, std::uint64_t offset, std::string_view data) override {
        INFRA_TRY(check_range(offset, data.size()));
        auto exchange = INFRA_TRY(acquire(device_, transfer_limit(data.size(), write_chunk)));
        INFRA_TRY(mfs_open(exchange, path, offset == 0 ? mode_rewrite : mode_write_into));
        return mfs_close(exchange, write_open(exchange, static_cast<std::uint32_t>(offset), data));
    }

    bool is_block() const override { return true; }

private:
    Text read_open(Exchange& exchange, std::uint32_t offset, std::uint64_t count) {
        std::string bytes;
        while (bytes.size() < count) {
            const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(count - bytes.size(), read_chunk));
            const std::string reply = INFRA_TRY(mfs_request(
                exchange, file_op_read_file, le32(len) + le32(offset + static_cast<std::uint32_t>(bytes.size()))));
            if (reply.size() < 4 || u32_at(reply, 0) > len || reply.size() != u32_at(reply, 0) + 4u)
                return infra::fail("the MFS read count exceeds the request or mismatches its payload");
            bytes.append(reply, 4);
            if (reply.size() - 4 < len) break;  // the end of the file
        }
        return bytes;
    }

    Done write_open(Exchange& exchange, std::uint32_t offset, std::string_view data) {
        if (offset > 0) {
            INFRA_TRY(mfs_request(exchange, file_op_seek_file, le32(offset)));
        }
        for (std::size_t done = 0; done < data.size();) {
            const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - done, write_chunk));
            const std::string reply = INFRA_TRY(mfs_request(
                exchange, file_op_write_file,
                le32(len) + le32(offset + static_cast<std::uint32_t>(done)) + std::string(data.substr(done, len))));
            if (reply.size() != 4 || u32_at(reply, 0) < 1 || u32_at(reply, 0) > len)
                return infra::fail("the MFS write acknowledgement has an invalid count");
            done += u32_at(reply, 0);  // a partial acknowledgement resends from there
        }
        return {};
    }

    Done once(Command command, std::string_view path) {
        INFRA_TRY(check_path(path));
        if (auto reply = exchange_once(device_, command, nul_terminated(path), reply_limit); !reply)
            return std::unexpected(std::move(reply.error().message));
        return {};
    }

    infra::Result<std::vector<Entry>> list_volumes() {
        auto exchange = INFRA_TRY(acquire(device_, operation_limit));
        auto reply = exchange.transact(list_media, {}, reply_limit, false);
        // An instrument without a volume list still has the volume every path starts with.
        if (!reply && reply.error().from_instrument) return std::vector<Entry>{{"0:", true, std::nullopt}};
        if (!reply) return std::unexpected(std::move(reply.error().message));
        return mfs_volumes(*reply);
    }

    // A listing that never ends (pages of fresh names without end) is cut at a bound.
    infra::Result<std::vector<Entry>> list_directory(std::string_view path) {
        INFRA_TRY(check_path(path));
        const auto until = std::chrono::steady_clock::now() + listing_limit;
        auto exchange = INFRA_TRY(acquire(device_, operation_limit));
        std::vector<Entry> entries;
        std::set<std::string, std::less<>> seen;
        for (std::uint32_t start = 0;; start += mfs_page_entries) {
            auto page = mfs_request(exchange, file_op_list_dir, le32(start) + nul_terminated(path));
            if (!page && std::chrono::steady_clock::now() >= until) return infra::fail(listing_unended);
            if (!page) return std::unexpected(std::move(page.error()));
            MfsPage read = INFRA_TRY(mfs_directory_page(*page, seen));
            for (auto& entry : read.entries) entries.push_back(std::move(entry));
            if (read.records < mfs_page_entries) return entries;
            if (entries.size() >= most_listed || std::chrono::steady_clock::now() >= until)
                return infra::fail(listing_unended);
            if (start > largest_position - mfs_page_entries) return infra::fail("the MFS listing index overflowed");
        }
    }

    infra::path device_;
};

// The boot hooks run again after every plug-in load; the kind is registered once.
[[maybe_unused]] const bool mfs_registered = [] {
    infra::register_startup(
        infra::Startup::boot,
        [] {
            static std::once_flag once;
            std::call_once(once, [] {
                dev::register_file_store("mfs",
                                         [](const infra::path& device) { return std::make_shared<MfsFiles>(device); });
            });
        },
        infra::StartupRank::jqq_file_store);
    return true;
}();

}  // namespace

}  // namespace jqq
