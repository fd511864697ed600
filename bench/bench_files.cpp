// The file services in-process, side by side with the system's tools on the same files, run
// alternately so that both see the same machine: getCKSum against `cksum`, the path CopyFile
// (1 MiB blocks) against `dd bs=1M`, and the HTTP download (4 MiB segments, from an in-process
// server on 127.0.0.1) against `curl -o`. Prints medians and ratios.
//   bench_files [RUNS] [FILE_MIB] [DOWNLOAD_MIB]

#include "bench/MachineInfo.h"
#include "bench/Measure.h"
#include "vaultclient/VaultClient.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using vcbench::Clock;
using vcbench::median;
using vcbench::runCommand;
using vcbench::secondsSince;

// Fills the file from a generator with a fixed seed, so every run of the program works on the same
// bytes, and the smaller of two files equals the start of the larger. One block of 131072 words of
// 8 bytes, 1 MiB, is refilled for each write, so memory use does not grow with the file.
void writeRandom(const std::string& path, std::size_t mib) {
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17); // 1 MiB
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
}

// One table line; both times are for the same number of MiB. The ratio is reference time over
// library time, so above 1 the library is faster: 1024 MiB in 0.5 s against 1 s gives 2048 and
// 1024 MiB/s and 5.2f prints 2.00.
void row(const char* what, double ours, const char* ref, double theirs, std::size_t mib) {
    const auto size = static_cast<double>(mib);
    // The widths here and in the heading that main prints must change together: a 7-wide number
    // plus " s" fills the heading's 9, a 6-wide one plus " MiB/s" its 12.
    std::printf("| %-28s | %7.3f s | %6.0f MiB/s | %-10s | %7.3f s | %6.0f MiB/s | %5.2f |\n", what,
                ours, size / ours, ref, theirs, size / theirs, theirs / ours);
}

} // namespace

int main(int argc, char** argv) {
    std::printf("cpu: %s; features: %s; checksum kernel: %s\n", vcbench::cpuModel().c_str(),
                vcbench::cpuFeatures().c_str(), vcbench::crcKernelChoice().c_str());
    int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    std::size_t fileMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    std::size_t downloadMiB = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 256;
    // The process id in the name keeps runs at the same time out of each other's files.
    auto dir =
        std::filesystem::temp_directory_path() / ("vaultclient-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string big = (dir / "big").string(), copy = (dir / "copy").string(),
                doc = (dir / "doc").string(), got = (dir / "got").string();
    writeRandom(big, fileMiB);
    writeRandom(doc, downloadMiB);
    runCommand({"cat", big}); // into the page cache

    PRAXIVaultError e;
    std::vector<double> ck, ckRef, cp, cpRef, dl, dlRef;
    for (int r = 0; r < runs; ++r) {
        uint32_t crc = 0, len = 0;
        auto t0 = Clock::now();
        PRAXVaultServices::getCKSum(big.c_str(), crc, len, e);
        ck.push_back(secondsSince(t0));
        // The reference time covers the whole process, its start and exit included, while the
        // library call is timed inside this one.
        ckRef.push_back(runCommand({"cksum", big}));

        // Each goes first in every other round: the one after writes while the first one's
        // dirty pages are still being written back.
        for (int k = 0; k < 2; ++k) {
            // Removed outside the timed part, so that both copies create a new file instead of
            // overwriting the other's. Round 0 runs the library, then dd; round 1 has r + k = 1
            // first, so dd leads.
            std::filesystem::remove(copy);
            if ((r + k) % 2 == 0) {
                t0 = Clock::now();
                PRAXVaultServices::CopyFile(big.c_str(), copy.c_str(), e, 1 << 20);
                cp.push_back(secondsSince(t0));
            } else {
                cpRef.push_back(
                    runCommand({"dd", "if=" + big, "of=" + copy, "bs=1M", "status=none"}));
            }
        }
    }

    // Held in memory, so that serving the document costs no file reads during the timed downloads.
    auto content = std::make_shared<std::string>();
    {
        std::ifstream in(doc, std::ios::binary);
        content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    httplib::Server server;
    // The limit on requests per connection is set far above what a download in segments needs (256
    // MiB in 4 MiB pieces is 64), so the server does not end a connection on that count.
    server.set_keep_alive_max_count(1000000);
    server.Get("/doc", [&](const httplib::Request&, httplib::Response& res) {
        // Given the total length, the server can answer a range request by asking the provider for
        // just the bytes from o on.
        res.set_content_provider(content->size(), "application/octet-stream",
                                 [content](size_t o, size_t l, httplib::DataSink& sink) {
                                     return sink.write(content->data() + o, l);
                                 });
    });
    // The port is picked by the system and must be known before the address is built; listening
    // then blocks its thread until stop.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/doc";
    for (int r = 0; r < runs; ++r) {
        std::filesystem::remove(got);
        // A new client each round, built before the clock starts.
        QORHttpClient client(("http://127.0.0.1:" + std::to_string(port)).c_str());
        QORUnicodeString address = "/doc";
        auto t0 = Clock::now();
        // The size is passed in 32 bits, so the download has to stay below 4096 MiB.
        int32_t rc = PRAXVaultServices::CopyFile(
            &client, address, static_cast<uint32_t>(content->size()), got.c_str(), e, 4 << 20);
        // A failed download is entered as -1, the mark runCommand also uses.
        dl.push_back(rc == 0 ? secondsSince(t0) : -1);
        std::filesystem::remove(got);
        dlRef.push_back(runCommand({"curl", "-s", "-o", got, url}));
    }
    // Stopping comes first: it lets the listening call return, without which the join would wait
    // forever.
    server.stop();
    serving.join();
    std::filesystem::remove_all(dir);

    std::printf("%d runs each, alternating, medians; speed ratio = reference time / library time\n",
                runs);
    std::printf("| %-28s | %9s | %12s | %-10s | %9s | %12s | %5s |\n", "operation", "library", "",
                "reference", "", "", "ratio");
    std::printf("|%s|\n", std::string(104, '-').c_str());
    row(("getCKSum " + std::to_string(fileMiB) + " MiB").c_str(), median(ck), "cksum",
        median(ckRef), fileMiB);
    row("CopyFile 1 MiB blocks", median(cp), "dd bs=1M", median(cpRef), fileMiB);
    row(("download " + std::to_string(downloadMiB) + " MiB, 4 MiB segs").c_str(), median(dl),
        "curl -o", median(dlRef), downloadMiB);
    return 0;
}
