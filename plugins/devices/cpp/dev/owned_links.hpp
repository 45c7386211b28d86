#pragma once
// Adoptions in progress on the calling thread, which a release asked for from inside one
// of them (a watch fired by its own node changes) must not wait for.

#include "plugins/devices/cpp/dev/device.hpp"

namespace dev {

bool adopting_on_this_thread(const Device& device);

// Brackets one change of a device that a release must not cut in half (an adoption, the
// move of its primary link): pushed on this thread's list, and counted into the device
// while no release has begun; the last one out wakes a release waiting for it.
class AdoptionScope {
public:
    explicit AdoptionScope(Device& device);
    ~AdoptionScope();
    AdoptionScope(const AdoptionScope&) = delete;
    AdoptionScope& operator=(const AdoptionScope&) = delete;

    bool inside() const noexcept { return entry_.counter != nullptr; }

    struct Entry {
        const std::atomic<std::int64_t>* counter = nullptr;
        Entry* next = nullptr;
    };

private:
    Device& device_;
    Entry entry_;
};

}  // namespace dev
