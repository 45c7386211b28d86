#pragma once
// A live tree for one test, and small node classes tests need.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "infra/tree/dir.hpp"
#include "infra/tree/root.hpp"
#include "infra/tree/value.hpp"

namespace infra::testing {

class TreeTest : public ::testing::Test {
protected:
    std::unique_ptr<Root> root = std::make_unique<Root>();
};

// A directory that reaches an instrument over the wire.
class WireDir : public MemDir {
public:
    WireDir() { wire_ = true; }
};

inline std::string error_of(const auto& result) { return result ? std::string("<success>") : result.error(); }

// The message of what the work throws.
inline std::string thrown_by(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

}  // namespace infra::testing
