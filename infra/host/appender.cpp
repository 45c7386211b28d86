#include "infra/host/appender.hpp"

#include "infra/host/os_dir.hpp"
#include "infra/tree/result.hpp"

namespace infra {

Appender::Appender(std::shared_ptr<Node> target, std::size_t capacity)
    : node_(std::move(target)), host_(dynamic_cast<OsFile*>(node_.get())), capacity_(capacity) {
    buffer_.reserve(capacity_);
}

Appender::~Appender() { (void)flush(); }

Result<void> Appender::write(std::span<const std::string_view> pieces) {
    if (!failed_.empty()) return fail(failed_);
    Result<void> written;
    if (host_ != nullptr) {
        written = host_->append_kept(file_, pieces);
    } else if (pieces.size() == 1) {
        written = node_->append(pieces.front());
    } else {
        // Other nodes take one append; join the pieces rather than make several.
        std::string whole;
        for (const auto piece : pieces) whole += piece;
        written = node_->append(whole);
    }
    if (!written) failed_ = written.error();
    return written;
}

Result<void> Appender::add(std::string_view head, std::string_view body, std::string_view tail) {
    if (!failed_.empty()) return fail(failed_);
    const std::size_t size = head.size() + body.size() + tail.size();
    // A record of a quarter of the buffer or more goes straight from the caller's bytes:
    // copying it into the buffer first would cost as much as the write itself.
    const bool direct = size >= capacity_ / 4;
    if ((direct || buffer_.size() + size > capacity_) && !buffer_.empty()) INFRA_TRY(flush());
    if (direct) {
        const std::string_view pieces[] = {head, body, tail};
        return write(pieces);
    }
    buffer_.append(head).append(body).append(tail);
    return {};
}

Result<void> Appender::flush() {
    if (buffer_.empty()) return failed_.empty() ? Result<void>{} : fail(failed_);
    const std::string_view whole[] = {buffer_};
    auto written = write(whole);
    // What failed stays unwritten; nothing is tried twice.
    buffer_.clear();
    return written;
}

Result<void> Appender::close() {
    INFRA_TRY(flush());
    if (file_.close()) {
        failed_ = "writing it failed part way through";
        return fail(failed_);
    }
    return {};
}

}  // namespace infra
