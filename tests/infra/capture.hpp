#pragma once
// What tests of commands read back and set up: an output node that keeps every
// write, the records of a module's log without their time, and settings.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "infra/tree/create.hpp"
#include "infra/tree/node.hpp"
#include "infra/tree/ops.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/stream_types.hpp"
#include "infra/tree/value.hpp"

namespace infra::testing {

class Capture : public Node {
public:
    NodeKind kind() const override { return NodeKind::value; }
    Result<std::string> read() override {
        std::lock_guard lock(mutex_);
        return text_;
    }
    Result<void> write(std::string_view text) override {
        std::lock_guard lock(mutex_);
        text_ += text;
        return {};
    }
    std::string take() {
        std::lock_guard lock(mutex_);
        return std::exchange(text_, {});
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// The records of /log/<module>, each without its time ("[info] text").
inline std::vector<std::string> logged_lines(std::string_view module) {
    std::vector<std::string> lines;
    auto reader = unchecked::open_reader(path("/log") / module, false);
    if (!reader) return lines;
    for (;;) {
        StreamRead got = reader->read();
        if (got.status != StreamRead::record) break;
        std::string text = got.bytes;
        if (text.size() > 9 && text[2] == ':' && text[8] == ' ') text.erase(0, 9);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        lines.push_back(std::move(text));
    }
    return lines;
}

// Writes a setting, making it when nothing declared it. A text its declaration refuses
// goes in through a plain value put in the setting's place, so that what a reader does
// with such a text (its own fallback) can still be tried.
inline void write_setting(std::string_view relative, std::string_view text) {
    path at = path("/settings") / relative;
    if (exists(at)) {
        if (unchecked::write(at, text)) return;
        auto dir = resolve(at.parent());
        ASSERT_TRUE(dir);
        auto old = dir->node->lookup(at.name());
        ASSERT_TRUE(old && *old);
        auto plain = std::make_shared<MemValue>(std::string(text));
        plain->set_meta((*old)->meta());
        ASSERT_TRUE(dir->node->replace(at.name(), (*old)->id(), std::move(plain)));
        return;
    }
    ASSERT_TRUE(unchecked::mkdirp(at.parent(), nullptr, true));
    ASSERT_TRUE(unchecked::mkvalue(at, text, nullptr));
}

}  // namespace infra::testing
