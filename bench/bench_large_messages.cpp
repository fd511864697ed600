// Peak memory and time of reading messages of 1, 100 and 500 MB, and of rendering them.
// Each shape and size runs in a child process of its own, so that its peak resident memory is
// its own and no round inherits another's freed memory. The child builds the text first (one
// allocation of the text's exact size, so that nothing freed is left for the reader to reuse);
// "fromString peak" is the peak resident memory during the reading less what the process held
// just before it (the text included), and "ratio" that peak over the text's size. The shapes
// are the message benchmark's, grown to the size:
//   (a) small Attr values under one Sequence, (b) replies of documents of about 230-byte
//   values, (c) two large values, one plain, one hex-coded (half the text each),
//   (hex) one hex-coded value of the whole size: ratio over the value's N bytes of text.
// Then the rendering: toString into a fresh string, and into a string that already has the
// capacity (a client rendering many messages into one string), with the page faults of each
// (first touches of fresh memory) and the growth of the peak.
//   bench_large_messages [MB ...]      (1 100 500 by default; SHAPES=a,b,c,hex to choose)

#include "bench/MachineInfo.h"
#include "vaultclient/VaultClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <sys/utsname.h>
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

long peakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

long faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt + u.ru_majflt;
}

// Appends pieces until the text holds about `bytes`; the text is reserved once at its size.
template <typename Piece> void grow(std::string& m, std::size_t bytes, Piece piece) {
    for (int i = 0; m.size() + 2048 < bytes; ++i) piece(i);
}

constexpr char kDeclaration[] = "<?xml version=\"1.0\" ?>";
constexpr char kClose[] = "<Attr Name=\"version\" Val=\"1.0\"/></Instance>";

std::string hexOf(const std::string& s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string h(2 * s.size(), '0');
    for (std::size_t i = 0; i < s.size(); ++i) {
        h[2 * i] = digits[static_cast<unsigned char>(s[i]) >> 4];
        h[2 * i + 1] = digits[static_cast<unsigned char>(s[i]) & 15];
    }
    return h;
}

// (a) small values of 5 to 40 bytes, one in four escaped, one in ten under a hex-coded name.
std::string shapeA(std::size_t bytes) {
    std::string m;
    m.reserve(bytes + 4096);
    m += kDeclaration;
    m += "<Instance Name=\"parameters\"><Sequence Name=\"values\">";
    const char* hexNames[] = {"Name", "Description", "OriginalName", "OriginalPath"};
    unsigned r = 16;
    auto next = [&] { return r = r * 1103515245u + 12345u, r >> 8; };
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789 -_./";
    grow(m, bytes, [&](int i) {
        std::string v(5 + next() % 36, 'x');
        for (auto& c : v) c = letters[next() % letters.size()];
        if (i % 10 == 3) {
            m += std::string("<Attr Name=\"") + hexNames[next() % 4] + "\" Val=\"" + hexOf(v) +
                 "\"/>";
            return;
        }
        if (i % 4 == 1) v[next() % v.size()] = '&';
        std::size_t amp = v.find('&');
        if (amp != std::string::npos) v.replace(amp, 1, "&amp;");
        m += "<Attr Name=\"field" + std::to_string(i % 97) + "\" Val=\"" + v + "\"/>";
    });
    m += "</Sequence>";
    m += kClose;
    return m;
}

// (b) documents of six Attrs: plain, escaped and hex-coded values of real metadata's lengths.
std::string shapeB(std::size_t bytes) {
    std::string m;
    m.reserve(bytes + 4096);
    m += kDeclaration;
    m += "<Instance Name=\"parameters\"><Sequence Name=\"documents\">";
    const std::string description =
        "Bracket & hinge <assembly> for the left door, \"rev B\": machined from AlMg3, anodised, "
        "tolerances per drawing 4711-2, approved by design review 2026-11. Replaces item 4711-1, "
        "whose hinge pin wore out early in the salt-spray test; the new pin is stainless 1.4404 "
        "with a PTFE sleeve. Torque for the M6 screws: 9 Nm. Inspection: first article, then one "
        "in fifty; report to quality with the lot number.";
    grow(m, bytes, [&](int i) {
        std::string n = std::to_string(i);
        m += "<Instance Name=\"document\"><Attr Name=\"OId\" Val=\"0A0B0C0D0E0F101112131415161718" +
             n + "\"/><Attr Name=\"Name\" Val=\"" +
             hexOf("drawing-" + n + " rev B, left door bracket.dwg") +
             "\"/><Attr Name=\"MimeType\" Val=\"application/acad\"/><Attr Name=\"size\" Val=\"" +
             std::to_string(1000000 + i) + "\"/><Attr Name=\"Description\" Val=\"" +
             hexOf(description + " #" + n) + "\"/><Attr Name=\"LocationPath\" Val=\"" +
             hexOf("/vault/store/volume-03/section-17/" + n + "/content.dwg") + "\"/></Instance>";
    });
    m += "</Sequence>";
    m += kClose;
    return m;
}

// Appends the hex digits of about n bytes of text (every seventh a capital letter).
void appendHexValue(std::string& m, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < n / 2; ++i) {
        unsigned char c = i % 7 == 0 ? static_cast<unsigned char>('A' + i % 26) : 'd';
        m += digits[c >> 4];
        m += digits[c & 15];
    }
}

// (c) a plain value with a few escapes and a hex-coded one, half the text each.
std::string shapeC(std::size_t bytes) {
    std::string m;
    m.reserve(bytes + 4096);
    m += kDeclaration;
    m += "<Instance Name=\"parameters\"><Attr Name=\"content\" Val=\"";
    for (int i = 0; m.size() < bytes / 2; ++i) {
        m += "line " + std::to_string(i) + " of the document's plain text body";
        if (i % 4000 == 0) m += " &amp; &lt;note&gt;";
    }
    m += "\"/><Attr Name=\"Description\" Val=\"";
    appendHexValue(m, bytes - m.size() - 100);
    m += "\"/>";
    m += kClose;
    return m;
}

// (hex) one hex-coded value: nearly all of the text is that value.
std::string shapeHex(std::size_t bytes) {
    std::string m;
    m.reserve(bytes + 4096);
    m += kDeclaration;
    m += "<Attr Name=\"Description\" Val=\"";
    appendHexValue(m, bytes);
    m += "\"/>";
    return m;
}

struct Shape {
    const char* name;
    std::string (*make)(std::size_t);
};
const Shape kShapes[] = {{"a", shapeA}, {"b", shapeB}, {"c", shapeC}, {"hex", shapeHex}};

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

struct Result {
    double parse = 0, render = 0, del = 0;
    long before = 0, parsePeak = 0, renderPeak = 0, freshFaults = 0, reuseFaults = 0,
         reuseGrowth = 0;
    std::size_t bytes = 0;
};

// In the child: the figures of one shape and size.
Result measure(const Shape& shape, std::size_t bytes) {
    Result r;
    // The process-wide set-up (the parser's initialisation) is not the message's cost.
    VaultNode::DeleteTree(VaultNode::fromString("<?xml version=\"1.0\" ?><Attr/>"));
    QORUnicodeString text(shape.make(bytes));
    r.bytes = text.str().size();
    malloc_trim(0);
    r.before = residentKiB();
    long peak0 = peakKiB();
    auto t0 = std::chrono::steady_clock::now();
    VaultNode* root = VaultNode::fromString(text);
    auto t1 = std::chrono::steady_clock::now();
    r.parsePeak = peakKiB() - std::max(peak0, r.before);
    // Rendering into a fresh string, then (after a second reading, as rendering changes the
    // values) into the string that already holds the first rendering.
    long f0 = faults();
    QORUnicodeString out;
    root->toString(out);
    auto t2 = std::chrono::steady_clock::now();
    r.freshFaults = faults() - f0;
    r.renderPeak = peakKiB() - std::max(peak0, r.before);
    VaultNode::DeleteTree(root);
    auto t3 = std::chrono::steady_clock::now();
    root = VaultNode::fromString(text);
    long p1 = peakKiB(), f1 = faults();
    root->toString(out);
    r.reuseFaults = faults() - f1;
    r.reuseGrowth = peakKiB() - p1;
    VaultNode::DeleteTree(root);
    r.parse = seconds(t0, t1);
    r.render = seconds(t1, t2);
    r.del = seconds(t2, t3);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    utsname u{};
    uname(&u);
    std::printf("cpu: %s; kernel: %s %s; features: %s; message kernel: %s; allocator: %s\n",
                vcbench::cpuModel().c_str(), u.sysname, u.release, vcbench::cpuFeatures().c_str(),
                vcbench::messageKernel(), vcbench::chooseAllocator().c_str());
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1, 100, 500};
    const char* chosen = std::getenv("SHAPES");
    std::string shapes = chosen ? std::string(",") + chosen + "," : ",a,b,c,hex,";
    std::printf("%-5s %6s %10s %10s %9s %10s %7s %12s %7s %12s %12s %10s\n", "shape", "MB",
                "text MiB", "before MiB", "parse s", "parse MiB", "ratio", "+render MiB", "ratio",
                "fresh flt", "reused flt", "reused MiB");
    for (const Shape& shape : kShapes) {
        if (shapes.find(std::string(",") + shape.name + ",") == std::string::npos) continue;
        for (int mb : sizes) {
            int fds[2];
            if (pipe(fds) != 0) return 1;
            std::fflush(stdout);
            pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                Result r = measure(shape, static_cast<std::size_t>(mb) * 1000000);
                if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
                _exit(0);
            }
            close(fds[1]);
            Result r;
            ssize_t got = read(fds[0], &r, sizeof r);
            close(fds[0]);
            int status = 0;
            waitpid(pid, &status, 0);
            if (got != static_cast<ssize_t>(sizeof r)) {
                std::printf("%-5s %6d failed\n", shape.name, mb);
                continue;
            }
            double textMiB = static_cast<double>(r.bytes) / (1 << 20);
            auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
            std::printf(
                "%-5s %6d %10.1f %10.1f %9.3f %10.1f %7.2f %12.1f %7.2f %12ld %12ld %10.1f\n",
                shape.name, mb, textMiB, mib(r.before), r.parse, mib(r.parsePeak),
                mib(r.parsePeak) / textMiB, mib(r.renderPeak), mib(r.renderPeak) / textMiB,
                r.freshFaults, r.reuseFaults, mib(r.reuseGrowth));
        }
    }
    return 0;
}
