#pragma once
// The calling thread switched to a UTF-8 character-type locale while the archive
// library works, so it reads and writes entry names as UTF-8; restored at scope end.

namespace zipfs {

class ThreadUtf8Locale {
public:
    // Throws through zipfs::fail when the locale cannot be had.
    ThreadUtf8Locale();
    ~ThreadUtf8Locale();
    ThreadUtf8Locale(const ThreadUtf8Locale&) = delete;
    ThreadUtf8Locale& operator=(const ThreadUtf8Locale&) = delete;

private:
    void* previous_ = nullptr;
};

}  // namespace zipfs
