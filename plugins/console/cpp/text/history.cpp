/*
 * Keeps a bounded list of lines in memory and mirrors it to a file. add changes the list under
 * mutex_ and counts the change, and a writer thread then writes the whole list with mutex_
 * released, so browsing does not wait for the disk. save_mutex_ is taken before mutex_ and held
 * through the write, which keeps an older snapshot from landing over a newer one. The gap between
 * changes_ and written_ says whether the file is behind.
 */
#include "plugins/console/cpp/text/history.hpp"
#include "infra/host/fs.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace console {

namespace {

std::string cannot_write(const std::filesystem::path& path) { return fmt::format("cannot write '{}'", path.string()); }
std::string cannot_read(const std::filesystem::path& path) { return fmt::format("cannot read '{}'", path.string()); }

enum class ReadResult { read, missing, failed };

ReadResult read_whole_file(const std::filesystem::path& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // No file, or no directory for it, is an ordinary first start; any other error makes load
    // leave the file alone.
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadResult::missing : ReadResult::failed;
    char buffer[65536];
    ReadResult result = ReadResult::read;
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // EINTR skips this branch and the read is tried again. After a real error the bytes
            // already read stay in out, and load still takes them as entries.
            result = ReadResult::failed;
            break;
        }
    }
    ::close(fd);
    return result;
}

}  // namespace

// The backslash is doubled too, so a typed backslash followed by n comes back as those two
// characters and not as a line break.
std::string escape_history_line(std::string_view entry) {
    std::string out;
    out.reserve(entry.size());
    for (char c : entry) {
        switch (c) {
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        default: out.push_back(c); break;
        }
    }
    return out;
}

std::string unescape_history_line(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            char e = line[i + 1];
            if (e == '\\' || e == 'n' || e == 'r') {
                out.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : '\\');
                ++i;
                continue;
            }
        }
        // Any other backslash is kept as written, so a hand-edited file reads as it looks.
        out.push_back(c);
    }
    return out;
}

// A limit of 0 becomes 1, so the newest line is still kept.
History::History(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

// Needs mutex_ held. Browsing ends even when the line is refused; the result says whether the list
// changed. Only a repeat of the newest entry is refused: a, b, a stays three entries.
bool History::append_locked(std::string_view line) {
    saved_.clear();
    browsing_ = false;
    if (line.empty()) return false;
    if (!entries_.empty() && entries_.back() == line) return false;
    entries_.emplace_back(line);
    if (entries_.size() > limit_) entries_.erase(entries_.begin());
    return true;
}

std::string History::file_text_locked() const {
    std::string content;
    for (const std::string& entry : entries_) {
        content.append(escape_history_line(entry));
        content.push_back('\n');
    }
    return content;
}

// Needs save_mutex_ held and data locked, and returns with data unlocked. The unlock must come
// before done(), which locks mutex_ again.
infra::Result<void> History::save_locked(std::unique_lock<std::mutex>& data) {
    std::filesystem::path path = file_;
    // What this write carries: every change so far.
    const std::uint64_t carried = changes_;
    // A line added during the write is not covered: with changes_ at 5 for the snapshot and 6 at
    // the end, written_ becomes 5 and the writer goes round again.
    const auto done = [&] {
        std::lock_guard relock(mutex_);
        if (written_ < carried) written_ = carried;
        written_wait_.notify_all();
    };
    if (path.empty()) {
        data.unlock();
        done();
        return {};
    }
    std::string content = file_text_locked();
    data.unlock();  // browsing goes on while the file is written
    std::error_code ignored;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    // Through a flushed temporary beside the file, so a crash never leaves a cut history.
    auto written = infra::write_host_file(
        path, [&](const infra::HostFileSink& sink) { return sink(content); }, infra::ReplaceExisting::yes,
        infra::NewFileAccess::owner_only);
    // Runs after a failed write too; otherwise the writer's condition would stay true and it would
    // retry without pause.
    done();
    if (!written) return infra::fail(cannot_write(path));
    return {};
}

void History::write_behind(std::stop_token stop) {
    for (;;) {
        {
            // This lock ends with the block, before save_mutex_ is taken; holding it would reverse
            // the order used by save and load and could deadlock.
            std::unique_lock data(mutex_);
            // A stop request also ends the wait, but changes still pending are written before the
            // thread returns. Several lines added during one write share the next.
            changed_.wait(data, stop, [&] { return written_ < changes_; });
            if (written_ >= changes_) return;  // stopped with nothing left to write
        }
        std::lock_guard serial(save_mutex_);
        std::unique_lock data(mutex_);
        // A failed write is not retried: the next change writes the file again.
        (void)save_locked(data);
    }
}

// True at once when there is no file, since add counts no change then.
bool History::flush_within(std::chrono::milliseconds limit) {
    std::unique_lock data(mutex_);
    return written_wait_.wait_for(data, limit, [&] { return written_ >= changes_; });
}

infra::Result<void> History::load(const std::filesystem::path& path) {
    std::string content;
    ReadResult read = read_whole_file(path, content);
    std::lock_guard serial(save_mutex_);
    std::unique_lock data(mutex_);
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        // Empty lines and adjacent repeats drop out here, and lines beyond the limit push out the
        // oldest, which is how the cleaned form arises.
        append_locked(unescape_history_line(std::string_view(content).substr(start, end - start)));
        start = end + 1;
    }
    // An unreadable file is left alone for this run: rewriting it would lose its lines.
    if (read == ReadResult::failed) return infra::fail(cannot_read(path));
    // Set only after a successful read or a missing file; while it is empty, add and save keep to
    // memory.
    file_ = path;
    // A file already in its cleaned form is not rewritten: the rewrite would flush it to
    // disk again at every start. Where a rewrite would fail, it still runs to say so.
    if (read == ReadResult::read && content == file_text_locked() && infra::can_replace_host_file(path)) {
        data.unlock();
        infra::remove_stale_temporaries(path);
        return {};
    }
    return save_locked(data);
}

void History::add(std::string_view line) {
    std::lock_guard data(mutex_);
    if (!append_locked(line) || file_.empty()) return;
    ++changes_;
    // Started by the first change to be written, under mutex_, so two callers cannot start two
    // writers.
    if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { write_behind(stop); });
    changed_.notify_one();
}

infra::Result<void> History::save() {
    std::lock_guard serial(save_mutex_);
    std::unique_lock data(mutex_);
    return save_locked(data);
}

std::optional<std::string> History::previous(std::string_view current) {
    std::lock_guard data(mutex_);
    if (entries_.empty()) return std::nullopt;
    if (!browsing_) {
        // The unfinished line is put aside for next to give back. With entries a, b, c the calls
        // return c, b, a, then nothing.
        saved_.assign(current);
        browsing_ = true;
        index_ = entries_.size() - 1;
        return entries_[index_];
    }
    if (index_ > 0) return entries_[--index_];
    return std::nullopt;
}

std::optional<std::string> History::next() {
    std::lock_guard data(mutex_);
    if (!browsing_) return std::nullopt;
    if (index_ + 1 < entries_.size()) return entries_[++index_];
    // Stepping past the newest entry ends browsing and returns the line previous put aside.
    browsing_ = false;
    return std::exchange(saved_, {});
}

void History::stop_browsing() {
    std::lock_guard data(mutex_);
    browsing_ = false;
}

std::vector<std::string> History::entries() const {
    std::lock_guard data(mutex_);
    return entries_;
}

std::string History::text() const {
    std::lock_guard data(mutex_);
    std::string out;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out.append(entries_[i]);
    }
    return out;
}

std::filesystem::path History::file() const {
    std::lock_guard data(mutex_);
    return file_;
}

}  // namespace console
