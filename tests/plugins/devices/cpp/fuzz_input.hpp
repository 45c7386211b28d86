#pragma once
// Takes a fuzz input apart into the numbers, flags and texts a target builds its case
// from; an exhausted input gives zeros and empty texts, so every input is a case.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace schema_test {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    bool flag() { return byte() & 1; }
    // 0 to bound − 1; bound at most 256.
    unsigned below(unsigned bound) { return bound == 0 ? 0 : byte() % bound; }

    template <typename T>
    T number() {
        unsigned char raw[sizeof(T)] = {};
        for (auto& b : raw) b = byte();
        T value;
        std::memcpy(&value, raw, sizeof(T));
        return value;
    }

    // A length byte (at most max_length), then that many bytes.
    std::string text(std::size_t max_length) {
        std::size_t length = byte() % (max_length + 1);
        std::string out;
        while (length-- > 0 && at_ < size_) out += static_cast<char>(data_[at_++]);
        return out;
    }

    std::string_view rest() {
        std::string_view out(reinterpret_cast<const char*>(data_) + at_, size_ - at_);
        at_ = size_;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Aborts on a broken property, so libFuzzer and the replay both stop at it.
inline void require(bool holds) {
    if (!holds) __builtin_trap();
}

}  // namespace schema_test
