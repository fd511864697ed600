#pragma once

// What every benchmark prints first, so that figures from different machines can be read side
// by side: the processor, its features that pick a kernel, and the kernels in use.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#if defined(__linux__)
#include <malloc.h>
#include <sys/mman.h>
#endif

namespace vcbench {

inline std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

inline std::string cpuFeatures() {
    std::string f;
    auto has = [&](bool yes, const char* name) {
        if (yes) f += std::string(f.empty() ? "" : " ") + name;
    };
#if defined(__x86_64__) || defined(__i386__)
    has(__builtin_cpu_supports("sse2"), "sse2");
    has(__builtin_cpu_supports("sse4.1"), "sse4.1");
    has(__builtin_cpu_supports("pclmul"), "pclmulqdq");
    has(__builtin_cpu_supports("avx2"), "avx2");
    has(__builtin_cpu_supports("vpclmulqdq"), "vpclmulqdq");
    has(__builtin_cpu_supports("avx512f"), "avx512f");
    has(__builtin_cpu_supports("avx512bw"), "avx512bw");
#endif
    return f.empty() ? "none of the x86 ones" : f;
}

// The checksum kernel asked for through VAULTCLIENT_CRC_KERNEL, which the library reads once:
// table, slice16, pclmulqdq, vpclmulqdq or vpclmulqdq512; unset, the fastest this machine runs.
inline std::string crcKernelChoice() {
    const char* k = std::getenv("VAULTCLIENT_CRC_KERNEL");
    return k && *k ? k : "fastest";
}

// The message writer's escaper and the reader's scanner: 16-byte SSE2 blocks where the build
// targets them, else byte by byte (the scalar twins; a VAULTCLIENT_PORTABLE build).
inline const char* messageKernel() {
#if defined(__SSE2__) && !defined(VAULTCLIENT_PORTABLE)
    return "sse2";
#else
    return "portable";
#endif
}

// How fast fresh memory is written the first time, in small and in huge pages: on virtual
// machines the first touch of a page can cost more than the copying that any writer of large
// texts does, so figures that allocate are read with this one.
inline std::string freshMemoryRate() {
#if defined(__linux__)
    auto rate = [](bool huge) {
        const std::size_t n = std::size_t{64} << 20;
        void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return 0.0;
        if (huge) madvise(m, n, MADV_HUGEPAGE);
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < n; i += 4096) static_cast<volatile char*>(m)[i] = 1;
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        munmap(m, n);
        return static_cast<double>(n) / s / 1e9;
    };
    auto median = [&](bool huge) { // of three: the first use of huge pages can be slow
        double r[3] = {rate(huge), rate(huge), rate(huge)};
        std::sort(r, r + 3);
        return r[1];
    };
    char text[96];
    std::snprintf(text, sizeof text, "%.1f GB/s in 4 KiB pages, %.1f GB/s in huge pages",
                  median(false), median(true));
    return text;
#else
    return "not measured";
#endif
}

// BENCH_ALLOCATOR=keep: the allocator keeps freed memory for the next round instead of giving it
// back to the system, so that the rounds measure the code rather than the first touch of fresh
// pages. Otherwise the allocator's defaults hold. Returns what holds.
inline std::string chooseAllocator() {
#if defined(__linux__) && defined(M_TRIM_THRESHOLD)
    const char* choice = std::getenv("BENCH_ALLOCATOR");
    if (choice && std::string(choice) == "keep" && mallopt(M_TRIM_THRESHOLD, 1 << 30) &&
        mallopt(M_MMAP_THRESHOLD, 32 << 20))
        return "keeps freed memory (BENCH_ALLOCATOR=keep)";
#endif
    return "defaults";
}

} // namespace vcbench
