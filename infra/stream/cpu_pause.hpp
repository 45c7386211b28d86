#pragma once
// The processor's hint that a thread is spinning on memory another core will change: the
// spinning core yields its pipeline to its sibling and leaves the line alone for a moment.

namespace infra {

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace infra
