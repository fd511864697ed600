// download's options: what a document's transfer is asked to do, as the library's typed
// options, and the command-line definitions that the one-document run and the list share.

#include "tools/commands/Common.h"
#include "tools/commands/Download.h"
#include "tools/commands/FileIo.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <strings.h>
#include <sys/stat.h>

namespace vctool {
namespace {

using Transfer = PRAXVaultTransfer;

// The redirects that -L follows at most.
constexpr int kMaxRedirects = 20;

// A header line of -H: "Name: value", with a name of token characters; the value never shown.
bool checkHeader(const std::string& line, std::string& why) {
    // With no colon, find gives npos and substr takes the whole line as the name, so the missing
    // colon is tested on its own below.
    std::size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    // "Name : x" fails here because a space is no token character, and ": x" fails for its empty
    // name.
    const bool token =
        !name.empty() &&
        name.find_first_not_of("!#$%&'*+-.^_`|~0123456789"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") ==
            std::string::npos;
    // The message quotes nothing of the line: without a colon, what was typed may be the value
    // itself.
    if (colon == std::string::npos || !token) {
        why = "--header: expected 'Name: value' with a name of letters, digits and -";
        return false;
    }
    // The length 3 keeps the NUL in the searched set, since a string built from the bare literal
    // would end before it. A line break inside a value would begin another header line in an
    // HTTP/1.1 request.
    if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        why = "--header " + quote(name) + ": the value holds a line break or a NUL byte";
        return false;
    }
    // Header names are case-insensitive, hence strcasecmp: "RANGE" is refused like "range". A
    // second Range would contradict the one that asks for a connection's segment.
    for (const char* own : {"range", "if-range", "accept-encoding"}) {
        if (strcasecmp(name.c_str(), own) == 0) {
            why = "--header " + quote(name) + ": the download sets this header itself";
            return false;
        }
    }
    return true;
}

} // namespace

// The options as typed values (and the target as given); false with why.
bool transferOptionsOf(const DownloadOptions& o, Transfer::Options& t, std::string& why) {
    // Takes the counts of both parseCount calls in turn. On a false return t may already be partly
    // filled, so a caller must not use it then.
    uint64_t n = 0;
    // An option left empty skips its parser and keeps the value that t came with. --connections
    // and --retry have no such test and are parsed whatever they hold.
    if (!o.blockSize.empty() &&
        !parseSize("--block-size", o.blockSize, 1, INT32_MAX, t.blockSize, why))
        return false;
    // parseCount is given an upper bound only, so 0 is refused here. Its own reason is replaced,
    // so that 0, 17 and a word get the same message.
    if (!parseCount("--connections", o.connections, 16, n, why) || n == 0) {
        why = "--connections: expected a number from 1 to 16, got " + quote(o.connections);
        return false;
    }
    t.connections = static_cast<int>(n);
    // A flag beside the number, because --size 0 is a valid expectation (an empty document) and
    // differs from no --size at all.
    t.hasLength = !o.size.empty();
    if (t.hasLength && !parseSize("--size", o.size, 0, UINT64_MAX, t.length, why)) return false;
    if (!o.speedLimit.empty() &&
        !parseSize("--speed-limit", o.speedLimit, 1, INT32_MAX, t.lowSpeedBytes, why))
        return false;
    if (!o.speedTime.empty() && !parseSeconds("--speed-time", o.speedTime, t.lowSpeedSeconds, why))
        return false;
    if (!o.maxTime.empty() && !parseSeconds("--max-time", o.maxTime, t.maxTime, why)) return false;
    // Unlike --connections, 0 is accepted: it means no retry.
    if (!parseCount("--retry", o.retry, 100, n, why)) return false;
    t.retries = static_cast<int>(n);
    if (!o.retryMaxTime.empty() &&
        !parseSeconds("--retry-max-time", o.retryMaxTime, t.retryMaxTime, why))
        return false;
    // These two belong to the LENGTH part of --cksum and stay apart from t.hasLength and t.length,
    // which hold --size so far, until both have been compared.
    bool hasLength = false;
    uint64_t length = 0;
    // cksumGiven decides, not an empty text, so that an empty value of --cksum still goes to
    // parseCksum instead of passing for no checksum.
    if (o.cksumGiven && !parseCksum(o.cksum, t.crc, hasLength, length)) {
        why = "--cksum: expected CRC or CRC:LENGTH, got " + quote(o.cksum);
        return false;
    }
    t.hasCrc = o.cksumGiven;
    // With --size 100, a --cksum of 7:200 is refused here, while 7:100 and a plain 7 pass.
    if (hasLength && t.hasLength && length != t.length) {
        why = "--size " + std::to_string(t.length) + " and the LENGTH " + std::to_string(length) +
              " of --cksum differ";
        return false;
    }
    // A LENGTH without --size becomes the expected length, just as if --size had named it.
    if (hasLength) {
        t.hasLength = true;
        t.length = length;
    }
    t.resume = o.resume;
    // A resume fetches the kept bytes' last 64 KiB again before trusting them; a part of
    // another address is continued only under --cksum (the library's rule).
    if (!o.limitRate.empty() &&
        !parseSize("--limit-rate", o.limitRate, 1, UINT64_MAX, t.rateLimit, why))
        return false;
    // The whole list is checked before it is copied, so t.headers never receives a line that
    // checkHeader refused.
    for (const std::string& line : o.headers)
        if (!checkHeader(line, why)) return false;
    t.headers = o.headers;
    t.proxy = o.proxy;
    t.noProxy = o.noProxy;
    // Without -L the limit is 0, so no redirect is followed.
    t.maxRedirects = o.location ? kMaxRedirects : 0;
    t.caFile = o.cacert;
    return true;
}

// The target's kind: "-" (standard output), a device or FIFO (a stream), else a path (a folder
// takes the address's last path segment). False with why for what cannot be a target.
bool targetOf(const DownloadOptions& o, const Transfer::Options& t, std::string& target,
              bool& stream, std::string& why) {
    // Reads t.resume and t.hasCrc, so transferOptionsOf must have filled t before this is called.
    target = o.target;
    stream = false;
    if (!o.namedTarget) { // the address's last segment, in the current folder, as wget saves
        target = Transfer::SavedName(o.url);
        if (target.empty()) {
            why = "the address names no file to save under (its path ends in '/', '.' or "
                  "'..'); give TARGET or -o FILE";
            return false;
        }
        // lstat, so that a symbolic link counts as existing even when it points nowhere. Under
        // --continue an existing file is expected, and the test is left out.
        struct stat there {};
        if (!t.resume && io::lstat(target, there) == 0) {
            why = quote(target) + " exists; name it as TARGET or with -o to replace it, or "
                                  "resume it with --continue";
            return false;
        }
    }
    // Reached with an empty text only for a named target; an address without a name has returned
    // above. The file.back() below relies on this.
    if (target.empty()) {
        why = "TARGET is empty";
        return false;
    }
    // These spellings become "-" before any stat, so that standard output is treated alike
    // whatever it is connected to, even a regular file.
    if (target == "/dev/stdout" || target == "/dev/fd/1" || target == "/proc/self/fd/1")
        target = "-";
    // file is the path that would be written, while target stays as given. For a folder and a
    // regular file the caller gets the folder back in target; only the stream case below replaces
    // it with file.
    struct stat st {};
    std::string file = target;
    // One stat answers for the path as given; a folder's file takes one more.
    bool found = target != "-" && io::stat(target, st) == 0;
    // For the folder /srv and an address ending in a.iso, file becomes /srv/a.iso; /srv/ gives the
    // same, as the slash is added only when absent.
    if (found && S_ISDIR(st.st_mode)) {
        std::string name = Transfer::SavedName(o.url);
        if (name.empty()) {
            why = quote(target) + " is a directory and the address names no file to save in it";
            return false;
        }
        file += (file.back() == '/' ? "" : "/") + name;
        // Overwrites found and st, so that the checks from here on judge the file inside the
        // folder and no longer the folder.
        found = io::stat(file, st) == 0;
        if (found && S_ISDIR(st.st_mode)) {
            why = quote(file) + " is a directory";
            return false;
        }
    }
    // A path that stat did not find falls through both branches and counts as a regular file still
    // to be created.
    if (target == "-") {
        stream = true;
    } else if (found && !S_ISREG(st.st_mode)) {
        // Block devices and sockets end here; /dev/null, a character device, goes on as a stream.
        if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
            why = quote(file) + " is not a regular file, a character device or a FIFO";
            return false;
        }
        stream = true;
        target = file;
    }
    // When both options are given, the message names --continue. So /dev/null with --cksum is
    // refused, and without either option it is accepted.
    const char* needs = t.resume ? "--continue" : t.hasCrc ? "--cksum" : nullptr;
    if (stream && needs) {
        why = std::string(needs) + " needs a regular file TARGET, not " + quote(target);
        return false;
    }
    return true;
}

// The options of how a document is transferred and shown.
void addTransferOptions(CLI::App& sub, DownloadOptions& options) {
    // CLI11 keeps references to the fields bound below and writes them while parsing, so options
    // must outlive the parse of sub. Numbers are bound as text and get their ranges checked in
    // transferOptionsOf.
    CLI::App* d = &sub;
    DownloadOptions* o = &options;
    // The figures in the help texts are words only: the 16 here has to follow the bound in
    // transferOptionsOf, and no default is set in this function.
    d->add_option("--connections", o->connections,
                  "Connections at once, 1 to 16, each a TCP connection of its own asking the "
                  "next segment as its last one ends (default 4; a stream TARGET uses one); over "
                  "HTTP/2 too, ranges never share one connection as streams. A server that "
                  "declines some (429, 503, refused) while others are served is downloaded from "
                  "with those it allows, and a connection far slower than the others hands what "
                  "it has left to them")
        ->type_name("COUNT");
    // Fills output, whereas targetOf reads target and namedTarget; neither of those is set here.
    d->add_option("-o,--output", o->output, "Target file, as TARGET (the spelled-out form)")
        ->type_name("FILE");
    d->add_flag(
        "-c,-C,--continue", o->resume,
        "Resume TARGET.part when this tool wrote it for the same content, asking only "
        "for the ranges that its state does not name once the last 64 KiB it holds "
        "match the server's (else it starts again from byte 0); a complete TARGET is checked "
        "against the server's length and Last-Modified (and --cksum) and left as it is "
        "(\"already complete\")");
    d->add_flag("--no-continue", o->noContinue,
                "Start afresh: a TARGET.part that an earlier run kept for --continue is "
                "discarded without the notice that a run without --continue gives");
    // The 20 in this text repeats kMaxRedirects and has to change with it.
    d->add_flag("-L,--location", o->location,
                "Follow redirects (at most 20) of the first request; never from https to http; "
                "another host gets neither the address's user-info nor the -H headers");
    d->add_option("-x,--proxy", o->proxy,
                  "Proxy for every request, as [SCHEME://]HOST[:PORT] (default: the "
                  "environment's http_proxy, https_proxy, no_proxy)")
        ->type_name("URL");
    d->add_option("--noproxy", o->noProxy,
                  "Hosts (comma-separated, * for all) reached without the proxy")
        ->type_name("LIST");
    d->add_option("--limit-rate", o->limitRate,
                  "At most this many bytes a second in all: N, NK, NM, NG")
        ->type_name("RATE");
    // An option bound to a vector would otherwise take the arguments after it as well: in -H 'A:
    // b' URL, the URL would be read as a second header. With extra arguments off, each -H takes
    // one line.
    d->add_option("-H,--header", o->headers,
                  "Extra request header ('Authorization: Bearer TOKEN'), repeatable; sent to "
                  "the address's host only, never shown in messages or kept in the state file")
        ->type_name("LINE")
        ->allow_extra_args(false);
    d->add_option("--cacert", o->cacert, "Certificate authority file (PEM) for https servers")
        ->type_name("FILE");
    d->add_option("--max-time", o->maxTime, "Give up after this many seconds in all")
        ->type_name("SECONDS");
    d->add_option("--speed-limit", o->speedLimit,
                  "Give up when slower than this many bytes a second for --speed-time seconds "
                  "(default 1)")
        ->type_name("BYTES");
    d->add_option("--speed-time", o->speedTime,
                  "Seconds of --speed-limit that end the download (default 30)")
        ->type_name("SECONDS");
    d->add_option("--retry", o->retry,
                  "Retries of a request after a transient failure (connection refused or "
                  "broken, timeout, 408, 429, 5xx), waiting 1, 2, 4 ... s or what Retry-After "
                  "asks (at most 60 s), and resuming from the last byte written (default 0)")
        ->type_name("COUNT");
    d->add_option("--retry-max-time", o->retryMaxTime,
                  "No retry that would start later than this many seconds after the start")
        ->type_name("SECONDS");
    d->add_flag("--progress", o->progress,
                "Show the progress line and the summary line even when not on a terminal");
    d->add_flag("--no-progress", o->noProgress, "Hide the progress line (the summary line stays)");
    d->add_flag("-q,--quiet", o->quiet, "Hide the progress line, the summary line and the notices");
    // The last three are 128 plus the signal's number: SIGHUP 1 gives 129, SIGINT 2 gives 130,
    // SIGTERM 15 gives 143.
    d->footer("Exit status: 0 success; 1 other failure; 2 usage; 6 cannot resolve the host; 7 "
              "cannot connect; 22 HTTP status of 400 or more; 23 write error on the local side; "
              "28 timeout or too slow; 33 range refused or not honoured; 60 the peer's "
              "certificate refused; 65 checksum or length mismatch; 129, 130, 143 ended by SIGHUP, "
              "SIGINT, SIGTERM (the part and its state kept for --continue).");
}

} // namespace vctool
