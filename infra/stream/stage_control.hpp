#pragma once
// The node side of a view: a stage directory with its source link under src
// and its control values under ctrl. Every read goes to the tree, so a value
// written by anyone takes effect at the view's next read.

#include <cstdint>
#include <string>
#include <vector>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"

namespace infra {

class Owner;

// The most samples a view is told to keep, whatever ctrl/points says.
inline constexpr std::uint64_t max_view_points = std::uint64_t{1} << 24;

// The numbered inputs src/0, src/1 ... of a stage, links followed to their
// targets; the first missing number ends the list.
std::vector<path> stage_inputs(const path& stage, std::size_t max_count);

class StageControl {
public:
    explicit StageControl(path stage) : stage(std::move(stage)) {}

    static infra::Result<path> create(Owner* owner, const path& stage, const std::string& kind);
    static infra::Result<void> create_panel(Owner* owner, const path& panel, const path& source);

    bool paused() const;
    // ctrl/points, never below the minimum nor above max_view_points; a
    // negative text counts as the minimum, not as an enormous unsigned count.
    std::uint64_t points(std::int64_t fallback, std::uint64_t minimum) const;
    std::uint32_t redraw() const;
    std::vector<path> inputs(std::size_t max_count) const;

    path stage;
};

}  // namespace infra
