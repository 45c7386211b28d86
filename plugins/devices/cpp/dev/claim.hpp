#pragma once
// One instrument bound once: the scan of the bound devices for the same link and address,
// and the pending mark that keeps two publications of it from running at once.

#include <optional>
#include <string_view>

#include "infra/tree/path.hpp"
#include "infra/tree/result.hpp"
#include "plugins/devices/cpp/dev/device.hpp"

namespace dev {

class Claim {
public:
    // Refuses a device being released, another protocol at the address and a publication
    // in progress. The same instrument bound with the same protocol claims nothing: its
    // address is given back in `bound`.
    static infra::Result<std::optional<Claim>> take(PendingKey key, std::string_view protocol,
                                                    std::optional<infra::path>& bound);
    Claim(Claim&& other) noexcept : key_(std::move(other.key_)) { other.key_.reset(); }
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim();

    const PendingKey& key() const { return *key_; }

private:
    explicit Claim(PendingKey key) : key_(std::move(key)) {}
    std::optional<PendingKey> key_;
};

// Marks the calling thread as publishing the key while it asks the catalog for the device,
// so that the maker does not run the checks a second time.
class Publishing {
public:
    explicit Publishing(const PendingKey& key);
    ~Publishing();
    Publishing(const Publishing&) = delete;
    Publishing& operator=(const Publishing&) = delete;

private:
    const PendingKey* previous_;
};
bool publishing(const PendingKey& key);

}  // namespace dev
