// The checksum, through the library's public interface only; each kernel chosen the way a user
// chooses it, with VAULTCLIENT_CRC_KERNEL (read once per process, so the program runs itself
// once per kernel):
//   - BM_Crc: CksumUpdate on a buffer in memory, with the kernel this process was given;
//   - BM_FileChecksum: getCKSum on a 1 GiB file in the page cache, in a child process per kernel
//     (timed inside it), `vaultclient cksum` and `cksum` (whole processes; and an older build of
//     the tool, VAULTCLIENT_BENCH_TOOL_BEFORE, when given), the same reads without a checksum
//     (the ceiling, in this process and as `dd bs=128K`) and the 128-bit fold alone, in an order
//     that turns round by round; the counters are medians, the spread the lowest and highest round,
//     and the paired ratios;
//   - BM_StartUp: `vaultclient --version` and `vaultclient cksum` of a 1 KiB file, whole process
//     (and the same with VAULTCLIENT_BENCH_TOOL_BEFORE, an older build, when given);
//   - BM_ReadSizes: where the reads stop mattering.
//   bench_crc [benchmark options]      (VAULTCLIENT_BENCH_FILE_MIB=1024, ..._ROUNDS=9)

#include "bench/MachineInfo.h"
#include "bench/Measure.h"
#include "vaultclient/services/PRAXVaultServices.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using vcbench::Clock;
using vcbench::median;
using vcbench::secondsSince;

void BM_Crc(benchmark::State& state) {
    std::vector<uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x5A);
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = PRAXVaultServices::CksumUpdate(crc, buf.data(), buf.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetLabel("VAULTCLIENT_CRC_KERNEL=" + vcbench::crcKernelChoice());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

std::size_t envSize(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

std::string tempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("vaultclient-bench-crc-" + name + "-" + std::to_string(getpid())))
        .string();
}

// A file of random bytes, in the page cache, removed at exit.
const std::string& bigFile() {
    static struct File {
        std::string path = tempPath("big");
        File() {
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

// The reads of the file in blocks of `size` into one aligned buffer, with the checksum over
// each block or without it.
double readFile(const std::string& path, std::size_t size, bool checksum) {
    auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, size));
    auto t0 = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    uint32_t crc = 0;
    for (ssize_t n; (n = ::read(fd, buffer, size)) > 0;)
        if (checksum)
            crc = PRAXVaultServices::CksumUpdate(crc, buffer, static_cast<std::size_t>(n));
    ::close(fd);
    double s = secondsSince(t0);
    benchmark::DoNotOptimize(crc);
    std::free(buffer);
    return s;
}

// This program's path, to run itself with another kernel.
std::string self() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "bench_crc";
}

// Runs this program as a child with VAULTCLIENT_CRC_KERNEL=kernel (unset for "fastest") and
// the given child arguments; the seconds it prints, or -1.
double child(const std::string& kernel, const std::string& args) {
    std::string command = (kernel == "fastest" ? "env -u VAULTCLIENT_CRC_KERNEL "
                                               : "env VAULTCLIENT_CRC_KERNEL=" + kernel + " ") +
                          "'" + self() + "' " + args;
    FILE* p = ::popen(command.c_str(), "r");
    double s = -1;
    if (p && std::fscanf(p, "%lf", &s) != 1) s = -1;
    if (p) ::pclose(p);
    return s;
}

// The child's work: getCKSum of a file, or the kernel alone over as many bytes as the file holds
// in blocks of 128 KiB that stay in the cache, as the reads leave them. Prints the seconds.
int childMain(int argc, char** argv) {
    if (argc < 3) return 2;
    double s = 0;
    if (std::strcmp(argv[1], "--getcksum") == 0) {
        PRAXIVaultError e;
        uint32_t crc = 0, len = 0;
        auto t0 = Clock::now();
        PRAXVaultServices::getCKSum(argv[2], crc, len, e);
        s = secondsSince(t0);
    } else {
        std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
        std::vector<uint8_t> block(128 << 10, 0x5A);
        uint32_t crc = 0;
        auto t0 = Clock::now();
        for (std::size_t done = 0; done < bytes; done += block.size())
            crc = PRAXVaultServices::CksumUpdate(crc, block.data(), block.size());
        s = secondsSince(t0);
        benchmark::DoNotOptimize(crc);
    }
    std::printf("%.6f\n", s);
    return 0;
}

// The kernels worth comparing on a file, the fastest first; those this machine lacks fall back
// to the fastest in their child, and show its time.
const char* const kFileKernels[] = {"fastest", "vpclmulqdq512", "vpclmulqdq", "pclmulqdq"};

void setSpread(benchmark::State& state, const std::string& name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return;
    state.counters[name + "_s"] = median(v);
    state.counters[name + "_min_s"] = v.front();
    state.counters[name + "_max_s"] = v.back();
}

// One round runs every row once, each round starting one row further on, so that no row always
// follows the same other; the counters are the medians and spreads of the rows, and the paired
// ratios (cksum's time over the row's, round by round).
void BM_FileChecksum(benchmark::State& state) {
    const std::string& path = bigFile();
    const double mib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    struct Row {
        std::string name;
        std::function<double()> time;
        std::vector<double> seconds;
    };
    std::vector<Row> rows;
    for (const char* kernel : kFileKernels)
        rows.push_back({std::string("getCKSum_") + kernel,
                        [kernel, &path] { return child(kernel, "--getcksum '" + path + "'"); },
                        {}});
    // the tool, and an older build of it (VAULTCLIENT_BENCH_TOOL_BEFORE) in the same rounds, each
    // with its fastest kernel and with the 128-bit one (as on a processor without VPCLMULQDQ)
    std::vector<std::pair<std::string, std::string>> tools;
#ifdef VAULTCLIENT_TOOL
    tools.emplace_back("tool_cksum", VAULTCLIENT_TOOL);
#endif
    const char* before = std::getenv("VAULTCLIENT_BENCH_TOOL_BEFORE");
    if (before && *before) tools.emplace_back("before_tool_cksum", before);
    for (const auto& [name, tool] : tools) {
        rows.push_back({name,
                        [tool = tool, &path] {
                            return vcbench::runCommand({tool, "cksum", path});
                        },
                        {}});
        rows.push_back({name + "_pclmulqdq",
                        [tool = tool, &path] {
                            return vcbench::runCommand(
                                {"env", "VAULTCLIENT_CRC_KERNEL=pclmulqdq", tool, "cksum", path});
                        },
                        {}});
    }
    rows.push_back({"cksum", [&path] { return vcbench::runCommand({"cksum", path}); }, {}});
    rows.push_back({"read_only", [&path] { return readFile(path, 128 << 10, false); }, {}});
    // the same reads as a whole process
    rows.push_back({"dd_bs128K",
                    [&path] {
                        return vcbench::runCommand(
                            {"dd", "if=" + path, "of=/dev/null", "bs=128K", "status=none"});
                    },
                    {}});
    rows.push_back({"fold_pclmulqdq_only",
                    [&path] {
                        return child("pclmulqdq",
                                     "--fold " + std::to_string(std::filesystem::file_size(path)));
                    },
                    {}});
    readFile(path, 1 << 20, false); // into the page cache
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Row& row = rows[(round + i) % rows.size()];
            row.seconds.push_back(row.time());
        }
        ++round;
    }
    const Row& ref =
        *std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.name == "cksum"; });
    const double cksum = median(ref.seconds);
    for (const Row& row : rows) {
        setSpread(state, row.name, row.seconds);
        if (&row == &ref) continue;
        std::vector<double> paired;
        for (std::size_t i = 0; i < row.seconds.size(); ++i)
            paired.push_back(ref.seconds[i] / row.seconds[i]);
        state.counters["speedup_" + row.name] = cksum / median(row.seconds);
        state.counters["paired_" + row.name] = median(paired);
    }
    state.counters["MiB_per_s"] = mib / median(rows[0].seconds);
}

// The tool's start-up, whole process: --version, and the checksum of a 1 KiB file.
void BM_StartUp(benchmark::State& state) {
#ifdef VAULTCLIENT_TOOL
    const std::string small = tempPath("small");
    {
        std::ofstream out(small, std::ios::binary);
        out << std::string(1024, 'k');
    }
    const char* before = std::getenv("VAULTCLIENT_BENCH_TOOL_BEFORE");
    std::vector<double> version, cksum, versionBefore, cksumBefore;
    for (auto _ : state) {
        version.push_back(vcbench::runCommand({VAULTCLIENT_TOOL, "--version"}));
        cksum.push_back(vcbench::runCommand({VAULTCLIENT_TOOL, "cksum", small}));
        if (before && *before) {
            versionBefore.push_back(vcbench::runCommand({before, "--version"}));
            cksumBefore.push_back(vcbench::runCommand({before, "cksum", small}));
        }
    }
    std::remove(small.c_str());
    auto ms = [](std::vector<double> v) {
        for (auto& x : v) x *= 1000;
        return v;
    };
    auto set = [&](const std::string& name, const std::vector<double>& v) {
        if (v.empty()) return;
        std::vector<double> sorted = ms(v);
        std::sort(sorted.begin(), sorted.end());
        state.counters[name + "_ms"] = median(sorted);
        state.counters[name + "_p10_ms"] = sorted[sorted.size() / 10];
        state.counters[name + "_p90_ms"] = sorted[sorted.size() * 9 / 10];
    };
    set("version", version);
    set("cksum_1KiB", cksum);
    set("before_version", versionBefore);
    set("before_cksum_1KiB", cksumBefore);
#else
    for (auto _ : state) {
    }
    state.SkipWithError("the tool is not built (VAULTCLIENT_TOOLS=OFF)");
#endif
}

// Reads of 32 KiB to 1 MiB, with the checksum and without: medians of the rounds, each size
// once per round.
void BM_ReadSizes(benchmark::State& state) {
    const std::string& path = bigFile();
    const std::size_t sizes[] = {32 << 10, 64 << 10, 128 << 10, 256 << 10, 1 << 20};
    std::vector<double> with[5], without[5];
    for (auto _ : state) {
        for (int i = 0; i < 5; ++i) {
            with[i].push_back(readFile(path, sizes[i], true));
            without[i].push_back(readFile(path, sizes[i], false));
        }
    }
    for (int i = 0; i < 5; ++i) {
        std::string k = std::to_string(sizes[i] >> 10) + "K";
        state.counters["crc_" + k + "_s"] = median(with[i]);
        state.counters["read_" + k + "_s"] = median(without[i]);
    }
}

} // namespace

BENCHMARK(BM_Crc)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_FileChecksum)
    ->Iterations(static_cast<int64_t>(envSize("VAULTCLIENT_BENCH_ROUNDS", 9)))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUp)->Iterations(41)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSizes)->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (argc > 1 &&
        (std::strcmp(argv[1], "--getcksum") == 0 || std::strcmp(argv[1], "--fold") == 0))
        return childMain(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::AddCustomContext("cpu", vcbench::cpuModel());
    benchmark::AddCustomContext("cpu_features", vcbench::cpuFeatures());
    benchmark::AddCustomContext("crc_kernel", vcbench::crcKernelChoice());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
