// Time and peak memory of reading, rendering and deleting messages of 1, 10 and 100 MB.
// Each size runs in a child process, so that its peak resident memory is its own; "above start"
// is the peak less what the process held before it built the message (after the parser's
// one-time initialisation), and "ratio" that growth over the message's size. The peak holds
// the message text, the tree and the rendered text at once.
//   bench_large_messages [MB ...]

#include "bench/MachineInfo.h"
#include "vaultclient/VaultClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

long residentKiB() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A message of about `bytes` bytes: one Instance holding plain, escaped and hex-coded Attrs.
std::string makeMessage(std::size_t bytes) {
    std::string m = "<?xml version=\"1.0\" ?><Instance Name=\"parameters\">";
    m.reserve(bytes + 256);
    for (int i = 0; m.size() < bytes; ++i) {
        std::string n = std::to_string(i);
        m += "<Attr Name=\"note\" Val=\"document " + n + " &amp; its &lt;parts&gt;\"/>";
        m += "<Attr Name=\"Description\" Val=\"427261636B657420" +
             std::string(n.size() % 2 ? "30" : "3031") + "\"/>";
        m += "<Attr Name=\"size\" Val=\"" + n + "\"/>";
    }
    m += "</Instance>";
    return m;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

int main(int argc, char** argv) {
    std::printf("cpu: %s; features: %s; message kernel: %s\n", vcbench::cpuModel().c_str(),
                vcbench::cpuFeatures().c_str(), vcbench::messageKernel());
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1, 10, 100};
    std::printf("%8s %10s %10s %10s %12s %12s %8s\n", "MB", "parse s", "render s", "delete s",
                "peak MiB", "above start", "ratio");
    for (int mb : sizes) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // The process-wide set-up (the parser's initialisation) is not the message's cost.
            VaultNode::DeleteTree(VaultNode::fromString("<?xml version=\"1.0\" ?><Attr/>"));
            long start = residentKiB();
            QORUnicodeString text(makeMessage(static_cast<std::size_t>(mb) << 20));
            auto t0 = std::chrono::steady_clock::now();
            VaultNode* root = VaultNode::fromString(text);
            auto t1 = std::chrono::steady_clock::now();
            QORUnicodeString out;
            root->toString(out);
            auto t2 = std::chrono::steady_clock::now();
            VaultNode::DeleteTree(root);
            auto t3 = std::chrono::steady_clock::now();
            char line[256];
            int n = std::snprintf(line, sizeof line, "%f %f %f %ld %zu\n", seconds(t0, t1),
                                  seconds(t1, t2), seconds(t2, t3), start, text.str().size());
            if (write(fds[1], line, static_cast<std::size_t>(n)) != n) _exit(1);
            _exit(0);
        }
        close(fds[1]);
        char buf[256] = {0};
        ssize_t got = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        int status = 0;
        struct rusage usage {};
        wait4(pid, &status, 0, &usage);
        double parse = 0, render = 0, del = 0;
        long start = 0;
        std::size_t bytes = 0;
        if (got <= 0 ||
            std::sscanf(buf, "%lf %lf %lf %ld %zu", &parse, &render, &del, &start, &bytes) != 5) {
            std::printf("%8d failed\n", mb);
            continue;
        }
        double peakMiB = usage.ru_maxrss / 1024.0;
        double aboveMiB = (usage.ru_maxrss - start) / 1024.0;
        std::printf("%8d %10.3f %10.3f %10.3f %12.1f %12.1f %8.2f\n", mb, parse, render, del,
                    peakMiB, aboveMiB, aboveMiB / (static_cast<double>(bytes) / (1 << 20)));
    }
    return 0;
}
