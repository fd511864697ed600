// The checksum: each kernel on a buffer in memory, then getCKSum on a 1 GiB file in the page
// cache side by side with the system's `cksum` and with the same reads without a checksum (the
// ceiling), run alternately round by round; the counters are medians. getCKSum runs once with
// the kernel this machine picks and once with the 128-bit one, as on a processor without
// VPCLMULQDQ. A sweep of read sizes shows where the reads stop mattering.
//   bench_crc [benchmark options]      (VAULTCLIENT_BENCH_FILE_MIB=1024, ..._ROUNDS=9)

#include "bench/MachineInfo.h"
#include "bench/Measure.h"
#include "vaultclient/core/detail/Kernels.h"
#include "vaultclient/services/PRAXVaultServices.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vaultclient::detail;

namespace {

void BM_Crc(benchmark::State& state, CrcKernel kernel) {
    if (!crcKernelAvailable(kernel)) {
        state.SkipWithError("kernel not available on this machine");
        return;
    }
    std::vector<uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x5A);
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = crcUpdate(kernel, crc, buf.data(), buf.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

std::size_t envSize(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

// A file of random bytes, in the page cache, removed at exit.
const std::string& bigFile() {
    static struct File {
        std::string path;
        File() {
            path = (std::filesystem::temp_directory_path() /
                    ("vaultclient-bench-crc-" + std::to_string(getpid())))
                       .string();
            std::mt19937_64 rng(42);
            std::vector<uint64_t> block(1 << 17); // 1 MiB
            std::ofstream out(path, std::ios::binary);
            for (std::size_t i = 0, n = envSize("VAULTCLIENT_BENCH_FILE_MIB", 1024); i < n; ++i) {
                for (auto& w : block) w = rng();
                out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
            }
        }
        ~File() { std::remove(path.c_str()); }
    } file;
    return file.path;
}

using vcbench::Clock;
using vcbench::median;
using vcbench::secondsSince;

// The reads of the file in blocks of `size` into one aligned buffer, with the checksum over
// each block or without it.
double readFile(const std::string& path, std::size_t size, const CrcKernel* kernel) {
    auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, size));
    auto t0 = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    uint32_t crc = 0;
    for (ssize_t n; (n = ::read(fd, buffer, size)) > 0;)
        if (kernel) crc = crcUpdate(*kernel, crc, buffer, static_cast<std::size_t>(n));
    ::close(fd);
    double s = secondsSince(t0);
    benchmark::DoNotOptimize(crc);
    std::free(buffer);
    return s;
}

// The 128-bit kernel alone over as many bytes as the file holds, in blocks of 128 KiB that stay
// in the cache, as the reads leave them.
double foldOnly(std::size_t bytes) {
    std::vector<uint8_t> block(128 << 10, 0x5A);
    uint32_t crc = 0;
    auto t0 = Clock::now();
    for (std::size_t done = 0; done < bytes; done += block.size())
        crc = crcUpdate(CrcKernel::Pclmul, crc, block.data(), block.size());
    double s = secondsSince(t0);
    benchmark::DoNotOptimize(crc);
    return s;
}

// getCKSum with the best kernel and, where that is not the 128-bit one, with the 128-bit one
// too; `cksum`; the reads alone (the ceiling); and the 128-bit kernel alone, whose sum with the
// reads bounds what a single thread with that kernel can reach (the reads and the folding do
// not overlap).
void BM_FileChecksum(benchmark::State& state) {
    const std::string& path = bigFile();
    const double mib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    const CrcKernel best = bestCrcKernel();
    const bool narrow = best != CrcKernel::Pclmul && crcKernelAvailable(CrcKernel::Pclmul);
    std::vector<double> ours, ours128, ref, ceiling, fold128;
    PRAXIVaultError e;
    uint32_t crc = 0, len = 0;
    readFile(path, 1 << 20, nullptr); // into the page cache
    for (auto _ : state) {
        auto t0 = Clock::now();
        PRAXVaultServices::getCKSum(path.c_str(), crc, len, e);
        ours.push_back(secondsSince(t0));
        ref.push_back(vcbench::runCommand({"cksum", path}));
        if (narrow) {
            useCrcKernel(CrcKernel::Pclmul);
            t0 = Clock::now();
            PRAXVaultServices::getCKSum(path.c_str(), crc, len, e);
            ours128.push_back(secondsSince(t0));
            useCrcKernel(best);
        }
        ceiling.push_back(readFile(path, 128 << 10, nullptr));
        if (crcKernelAvailable(CrcKernel::Pclmul))
            fold128.push_back(foldOnly(std::filesystem::file_size(path)));
    }
    state.SetLabel(std::string("kernel ") + crcKernelName(best));
    state.counters["getCKSum_s"] = median(ours);
    state.counters["cksum_s"] = median(ref);
    state.counters["read_only_s"] = median(ceiling);
    state.counters["speedup"] = median(ref) / median(ours);
    state.counters["ceiling_speedup"] = median(ref) / median(ceiling);
    state.counters["MiB_per_s"] = mib / median(ours);
    if (narrow) {
        state.counters["getCKSum_pclmulqdq_s"] = median(ours128);
        state.counters["speedup_pclmulqdq"] = median(ref) / median(ours128);
    }
    if (!fold128.empty()) {
        state.counters["fold_pclmulqdq_only_s"] = median(fold128);
        state.counters["bound_pclmulqdq"] = median(ref) / (median(ceiling) + median(fold128));
    }
}

// Reads of 32 KiB to 1 MiB, with the checksum of the kernel picked here and without: medians of
// the rounds, each size once per round.
void BM_ReadSizes(benchmark::State& state) {
    const std::string& path = bigFile();
    const CrcKernel best = bestCrcKernel();
    const std::size_t sizes[] = {32 << 10, 64 << 10, 128 << 10, 256 << 10, 1 << 20};
    std::vector<double> with[5], without[5];
    for (auto _ : state) {
        for (int i = 0; i < 5; ++i) {
            with[i].push_back(readFile(path, sizes[i], &best));
            without[i].push_back(readFile(path, sizes[i], nullptr));
        }
    }
    for (int i = 0; i < 5; ++i) {
        std::string k = std::to_string(sizes[i] >> 10) + "K";
        state.counters["crc_" + k + "_s"] = median(with[i]);
        state.counters["read_" + k + "_s"] = median(without[i]);
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_Crc, table, CrcKernel::Table)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Crc, slice16, CrcKernel::Slice16)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Crc, pclmulqdq, CrcKernel::Pclmul)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Crc, vpclmulqdq, CrcKernel::Vpclmul)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_FileChecksum)
    ->Iterations(static_cast<int64_t>(envSize("VAULTCLIENT_BENCH_ROUNDS", 9)))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSizes)->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("cpu", vcbench::cpuModel());
    benchmark::AddCustomContext("cpu_features", vcbench::cpuFeatures());
    benchmark::AddCustomContext("crc_kernel", crcKernelName(bestCrcKernel()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
