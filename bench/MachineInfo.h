#pragma once

// What every benchmark prints first, so that figures from different machines can be read side
// by side: the processor, its features that pick a kernel, and the kernels in use.

#include <fstream>
#include <string>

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
#endif
    return f.empty() ? "none of the x86 ones" : f;
}

// The message writer's escaper and the reader's scanner: 16-byte SSE2 blocks where the build
// targets them, else byte by byte.
inline const char* messageKernel() {
#if defined(__SSE2__)
    return "sse2";
#else
    return "portable";
#endif
}

} // namespace vcbench
