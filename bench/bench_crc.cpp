// Throughput of each checksum kernel on a buffer in memory.

#include "vaultclient/services/detail/Crc32.h"

#include <benchmark/benchmark.h>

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
} // namespace

BENCHMARK_CAPTURE(BM_Crc, table, CrcKernel::Table)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Crc, slice16, CrcKernel::Slice16)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Crc, pclmulqdq, CrcKernel::Pclmul)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Crc, vpclmulqdq, CrcKernel::Vpclmul)->Arg(64 << 10)->Arg(1 << 20);

BENCHMARK_MAIN();
