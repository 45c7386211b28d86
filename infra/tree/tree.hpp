#pragma once
// The record of one tree. Included by the few units that build or walk trees.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tree/dir.hpp"
#include "infra/tree/mounts.hpp"

namespace infra {

struct TreeSession;

// How far each declaration list has been published into this tree.
struct Publication {
    std::mutex mutex;
    bool publishing = false;
    bool again = false;
    std::uint64_t verbs = 0;
    std::uint64_t files = 0;
    std::uint64_t settings = 0;
    std::vector<std::string> failures;  // declarations skipped, with their reasons
};

struct Tree {
    Tree();
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    Publication publication;  // destroyed last
    FixedDir dir;             // never owned by a shared pointer
    Mounts mounts;
    Tree* previous = nullptr;
    std::unique_ptr<TreeSession> outer_session;
};

// What an operation that needs the live tree answers before any tree is built.
inline constexpr std::string_view no_tree = "no tree: nothing has built an infra::Root";

}  // namespace infra
