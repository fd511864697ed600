// download: a document over HTTP in segments, into TARGET.part, renamed over TARGET when it is
// complete and verified.

#include "tools/commands/Common.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace vctool {
namespace {

volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) {
    interrupted = 1;
}

std::string humanBytes(double n) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (n >= 1024 && u < 4) {
        n /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
    return buf;
}

// A client that follows the download for the bar: the offset of the segment in flight plus
// what libcurl reports of it; it also abandons the request when the user interrupts.
class ProgressClient : public QORHttpClient {
public:
    ProgressClient(uint64_t total, uint64_t resumed, bool show)
        : QORHttpClient(""), total_(total), resumed_(resumed), show_(show),
          start_(std::chrono::steady_clock::now()) {
        SetProgress([this](uint64_t received) {
            if (show_) draw(offset_ + received, false);
            return interrupted == 0;
        });
    }
    int32_t GetRange(const char* address, uint64_t offset, uint64_t length, uint8_t*& buffer,
                     int32_t& dataLength) override {
        offset_ = offset;
        int32_t r = QORHttpClient::GetRange(address, offset, length, buffer, dataLength);
        if (r >= 0 && show_) draw(offset + static_cast<uint64_t>(dataLength), false);
        return r;
    }
    void setTotal(uint64_t total) { total_ = total; }
    // Ends the bar's line (after a last full drawing when done).
    void finish(bool done) {
        if (!show_ || !drawn_) return;
        if (done) draw(total_, true);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }

private:
    void draw(uint64_t done, bool force) {
        auto now = std::chrono::steady_clock::now();
        if (!force && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        drawn_ = true;
        double seconds = std::chrono::duration<double>(now - start_).count();
        double pct =
            total_ ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 100.0;
        double rate = seconds > 0 ? static_cast<double>(done - resumed_) / seconds : 0;
        std::string left = "--:--";
        if (rate > 0 && done <= total_) {
            auto secs = static_cast<unsigned long long>(static_cast<double>(total_ - done) / rate);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%llu:%02llu", secs / 60, secs % 60);
            left = buf;
        }
        int width = 24, filled = static_cast<int>(pct / 100.0 * width);
        std::fprintf(stderr, "\r[%-*s] %3.0f%% %s / %s  %s/s  %s left   ", width,
                     std::string(static_cast<std::size_t>(filled), '#').c_str(), pct,
                     humanBytes(static_cast<double>(done)).c_str(),
                     humanBytes(static_cast<double>(total_)).c_str(), humanBytes(rate).c_str(),
                     left.c_str());
        std::fflush(stderr);
    }
    uint64_t total_, resumed_;
    bool show_;
    bool drawn_ = false;
    uint64_t offset_ = 0;
    std::chrono::steady_clock::time_point start_, last_;
};

bool parseSeconds(const std::string& option, const std::string& text, double& value,
                  std::string& why) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || errno || !(value > 0) || value > 1e7) {
        why = option + ": not a number of seconds: " + quote(text) + " (allowed: above 0 to " +
              "10000000)";
        return false;
    }
    return true;
}

} // namespace

void addDownloadCommand(CLI::App& app, Actions& actions) {
    struct State {
        std::string url, target, size, blockSize = "1M", cksum, cacert, maxTime, speedLimit,
                                       speedTime;
        bool resume = false, progress = false, noProgress = false, quiet = false;
    };
    auto s = std::make_shared<State>();
    auto* d = app.add_subcommand(
        "download", "Download a document in segments over HTTP into TARGET.part, renamed to "
                    "TARGET when complete and verified");
    d->add_option("URL", s->url, "http:// or https:// address of the content")->required();
    d->add_option("TARGET", s->target, "Target file")->required();
    d->add_option("--size", s->size,
                  "Content length in bytes (default: asked of the server; a server that reports "
                  "another total fails the download)");
    d->add_option("--block-size", s->blockSize, "Bytes per segment: N, NK, NM, NG (default 1M)");
    d->add_flag("-C,--continue", s->resume,
                "Resume from the length of TARGET.part, asking only for the rest");
    d->add_option("--cksum", s->cksum,
                  "Expected cksum CRC[:LENGTH]; checked before the rename (a mismatch keeps "
                  "TARGET.part)");
    d->add_option("--cacert", s->cacert, "Certificate authority file (PEM) for https servers");
    d->add_option("--max-time", s->maxTime, "Give up after this many seconds in all");
    d->add_option("--speed-limit", s->speedLimit,
                  "Give up when slower than this many bytes a second for --speed-time seconds "
                  "(default 1)");
    d->add_option("--speed-time", s->speedTime,
                  "Seconds of --speed-limit that end the download (default 30)");
    d->add_flag("--progress", s->progress, "Show the progress bar even when not on a terminal");
    d->add_flag("--no-progress", s->noProgress, "Hide the progress bar");
    d->add_flag("-q,--quiet", s->quiet, "Hide the progress bar");
    actions.emplace_back(d, [s] {
        const std::string sub = "download";
        std::string why;
        uint64_t block = 0, size = 0, speedLimit = 1;
        double maxTime = 0, speedTime = 30;
        bool sizeGiven = !s->size.empty();
        if (!parseSize("--block-size", s->blockSize, 1, INT32_MAX, block, why) ||
            (sizeGiven && !parseSize("--size", s->size, 0, UINT64_MAX, size, why)) ||
            (!s->speedLimit.empty() &&
             !parseSize("--speed-limit", s->speedLimit, 1, INT32_MAX, speedLimit, why)) ||
            (!s->speedTime.empty() &&
             !parseSeconds("--speed-time", s->speedTime, speedTime, why)) ||
            (!s->maxTime.empty() && !parseSeconds("--max-time", s->maxTime, maxTime, why)))
            return usage(sub, why);
        unsigned long long wantCrc = 0, wantLength = 0;
        bool checkLength = false;
        if (!s->cksum.empty()) {
            int used = 0;
            bool ok = std::sscanf(s->cksum.c_str(), "%llu%n", &wantCrc, &used) == 1 &&
                      std::isdigit(static_cast<unsigned char>(s->cksum[0]));
            if (ok && s->cksum[static_cast<std::size_t>(used)] == ':') {
                int more = 0;
                const char* rest = s->cksum.c_str() + used + 1;
                ok = std::isdigit(static_cast<unsigned char>(*rest)) &&
                     std::sscanf(rest, "%llu%n", &wantLength, &more) == 1 && rest[more] == 0;
                checkLength = true;
            } else if (ok) {
                ok = s->cksum[static_cast<std::size_t>(used)] == 0;
            }
            if (!ok || wantCrc > UINT32_MAX)
                return usage(sub, "--cksum: expected CRC or CRC:LENGTH, got " + quote(s->cksum));
        }

        const std::string part = s->target + ".part";
        const std::string what = "downloading " + quote(s->url);
        uint64_t resumed = 0;
        struct stat st {};
        if (s->resume && ::stat(part.c_str(), &st) == 0)
            resumed = static_cast<uint64_t>(st.st_size);

        std::signal(SIGINT, onInterrupt);
        bool bar = !s->quiet && !s->noProgress && (s->progress || isatty(STDERR_FILENO) != 0);
        ProgressClient client(size, resumed, bar);
        if (!s->cacert.empty()) client.SetCaFile(s->cacert.c_str());
        client.SetLowSpeedLimit(static_cast<long>(speedLimit),
                                std::max(1L, static_cast<long>(speedTime + 0.5)));
        if (maxTime > 0) client.SetDeadline(static_cast<long>(maxTime * 1000));
        if (!sizeGiven) {
            int32_t asked = client.QueryLength(s->url.c_str(), size);
            if (asked < 0 && interrupted) {
                std::cerr << "vaultclient: download: interrupted" << std::endl;
                return kInterrupted;
            }
            if (asked < 0)
                return fail(sub, what,
                            "cannot learn the size from the server: " + client.GetLastError() +
                                " (give --size)");
            client.setTotal(size);
        }
        client.SetExpectedTotal(size);
        if (resumed > size)
            return fail(sub, what,
                        quote(part) + " holds " + std::to_string(resumed) +
                            " bytes, more than the content's " + std::to_string(size));

        PRAXIVaultError e;
        QORUnicodeString address = s->url.c_str();
        int32_t r = 0;
        if (!(s->resume && resumed == size && size > 0)) {
            errno = 0;
            r = PRAXVaultServices::DownloadFile(&client, address, size, part.c_str(), e,
                                                static_cast<int32_t>(block), resumed);
        }
        int err = errno;
        client.finish(r >= 0);
        if (interrupted) {
            std::cerr << "vaultclient: download: interrupted; " << quote(part)
                      << " kept for --continue" << std::endl;
            return kInterrupted;
        }
        if (r < 0) {
            std::string reason = client.GetLastError();
            if (reason.empty()) reason = reasonOf(err, e, r);
            return fail(sub, what, reason + "; " + quote(part) + " kept for --continue", r);
        }
        if (!s->cksum.empty()) {
            uint32_t crc = 0;
            uint64_t length = 0;
            std::string why;
            if (!checksum(part, crc, length, why)) return fail(sub, "checking " + quote(part), why);
            if (crc != wantCrc || (checkLength && length != wantLength))
                return fail(sub, "checking " + quote(part),
                            "checksum mismatch: expected " + std::to_string(wantCrc) +
                                (checkLength ? " " + std::to_string(wantLength) : "") + ", got " +
                                std::to_string(crc) + " " + std::to_string(length) + "; " +
                                quote(part) + " kept");
        }
        if (std::rename(part.c_str(), s->target.c_str()) != 0)
            return fail(sub, "renaming " + quote(part) + " to " + quote(s->target),
                        std::strerror(errno));
        return kOk;
    });
}

} // namespace vctool
