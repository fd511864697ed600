// download as people who know the common download tools type it: a saved name from the
// address, -o, -c, a complete TARGET left alone, redirects, proxies, headers, a rate limit,
// servers that ignore ranges, and lists checked whole and shown on one line.

#include "tests/download/ScriptedHttpServer.h"
#include "tests/support/GatedHttpServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ProxyServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestHttpServer.h"
#include "tests/tool/ToolRunner.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

using namespace vctool_test;
using vctest::readFile;
using vctest::shellQuote;
using vctest::writeFile;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The tool run in folder (its current directory) with args.
Result toolIn(const std::string& folder, const std::string& args) {
    return shell("cd " + shellQuote(folder) + " && " + kQuotedTool + " " + args);
}

// Python's own file server (python3 -m http.server) on a free port, serving a folder: it
// ignores Range and answers every GET with 200 and the whole file.
class PythonServer {
public:
    PythonServer() {
        port_ = process_.start(
            [this](int port) {
                return std::vector<std::string>{
                    "/usr/bin/python3", "-m",        "http.server", std::to_string(port),
                    "--bind",           "127.0.0.1", "--directory", folder_.file("www")};
            },
            folder_.file("log"));
    }
    static bool available() { return vctest::installed("/usr/bin/python3"); }
    bool ok() const { return port_ > 0; }
    void put(const std::string& name, const std::string& content) {
        ::mkdir(folder_.file("www").c_str(), 0755);
        vctest::putFile(folder_.file("www/" + name), content);
    }
    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

private:
    vctest::ServerFolder folder_;
    vctest::ServerProcess process_;
    int port_ = 0;
};

} // namespace

// A server that ignores ranges and answers the first request with the whole body is taken at
// its word: with a length (python's server, nginx with max_ranges 0, a 200 of the whole file)
// or chunked (its last chunk ends the content), over one connection, with a notice; a given
// length or CRC is checked against what arrived.
TEST(DownloadHabits, AServerThatIgnoresRangesGivesTheWholeBody) {
    ASSERT_TRUE(PythonServer::available());
    const std::string content = vctest::randomBytes(3 * 1024 * 1024 + 77, 61);
    PythonServer python;
    python.put("doc", content);
    ASSERT_TRUE(python.ok());
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    nginx.put("doc", content);
    vctest::TestHttpServer server;
    server.addFile("doc", content);
    vctest::GatedHttpServer gated(content, 4, vctest::GatedHttpServer::Answer::Chunked);
    gated.releaseAll();
    vctest::TempDir dir;
    writeFile(dir.file("expected"), content);
    const std::string sum = cksumOf(dir.file("expected"));
    const std::string crc = sum.substr(0, sum.find(' '));
    struct Case {
        const char* name;
        std::string url, more;
    } cases[] = {
        {"python", python.url("doc"), ""},
        {"nginx max_ranges 0", nginx.url("doc", "noranges"), "--connections 8"},
        {"whole 200", server.faultUrl("ignore", "doc"), "--block-size 64K"},
        {"chunked", server.faultUrl("chunked200", "doc"), "--block-size 64K"},
        {"chunked, in pieces", gated.url(), ""},
        {"chunked with a CRC", server.faultUrl("chunked200", "doc"), "--cksum " + crc},
        {"chunked with --size", server.faultUrl("chunked200", "doc"),
         "--size " + std::to_string(content.size())},
    };
    for (const Case& c : cases) {
        const std::string target = dir.file(c.name);
        Result r = tool(downloadArgs(c.url, target, c.more));
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_TRUE(readFile(target) == content) << c.name;
        EXPECT_TRUE(contains(r.err, "the server ignores range requests: downloading the whole "
                                    "body over one connection (no resume)"))
            << c.name << ": " << r.err;
        EXPECT_FALSE(exists(target + ".part")) << c.name;
        EXPECT_FALSE(exists(target + ".part.state")) << c.name;
    }
    // What arrived is checked against what was given; nothing is kept (there is no resume).
    struct Refused {
        const char* name;
        std::string url, more, says;
    } refused[] = {
        {"chunked, a wrong CRC", server.faultUrl("chunked200", "doc"), "--cksum 12345",
         "checksum mismatch"},
        {"chunked, a shorter --size", server.faultUrl("chunked200", "doc"), "--size 1000000",
         "longer than --size 1000000"},
        {"chunked, a longer --size", server.faultUrl("chunked200", "doc"), "--size 4000000",
         "not --size 4000000"},
        {"whole, another --size", python.url("doc"), "--size 1000",
         "the server reports a total of"},
    };
    for (const Refused& c : refused) {
        const std::string target = dir.file(c.name);
        Result r = tool(downloadArgs(c.url, target, c.more));
        EXPECT_EQ(r.status, 65) << c.name << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.name << ": " << r.err;
        EXPECT_FALSE(exists(target)) << c.name;
        EXPECT_FALSE(exists(target + ".part")) << c.name;
        EXPECT_FALSE(contains(r.err, "kept for --continue")) << c.name << ": " << r.err;
    }
}

// Without TARGET the address's last path segment (percent-decoded, without query or fragment)
// is the name in the current folder, as wget saves; an existing file is never replaced unless
// named; -o FILE is TARGET spelled out.
TEST(DownloadHabits, WithoutTargetTheAddressNamesTheFile) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes(150000, 62);
    nginx.put("doc.bin", content);
    nginx.put("a b.bin", content);
    vctest::TempDir dir;
    struct Case {
        std::string args, saved;
    } saved[] = {
        {nginx.url("doc.bin"), "doc.bin"},
        {nginx.url("a%20b.bin"), "a b.bin"},
        {nginx.url("doc.bin") + "?sig=1#part", "doc.bin"},
        {"-o " + shellQuote(dir.file("spelled")) + " " + nginx.url("doc.bin"), ""},
        {"--output=" + shellQuote(dir.file("spelled2")) + " " + nginx.url("doc.bin"), ""},
    };
    for (const Case& c : saved) {
        const std::string folder = dir.file("in" + std::to_string(&c - saved));
        ::mkdir(folder.c_str(), 0755);
        Result r = toolIn(folder, "download " + c.args);
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        if (!c.saved.empty()) {
            EXPECT_TRUE(readFile(folder + "/" + c.saved) == content) << c.args;
        }
    }
    EXPECT_TRUE(readFile(dir.file("spelled")) == content);
    EXPECT_TRUE(readFile(dir.file("spelled2")) == content);

    // Refused, with nothing written: an existing file, a name that is no name, two targets.
    const std::string folder = dir.file("refusals");
    ::mkdir(folder.c_str(), 0755);
    writeFile(folder + "/doc.bin", "mine");
    struct Refusal {
        std::string args, says;
    } refusals[] = {
        {nginx.url("doc.bin"), "'doc.bin' exists; name it as TARGET or with -o"},
        {nginx.url(""), "the address names no file to save under"},
        {nginx.url("x/.."), "the address names no file to save under"},
        {nginx.url("%2e"), "the address names no file to save under"},
        {nginx.url("a%2Fb"), "the address names no file to save under"},
        {"-o a " + nginx.url("doc.bin") + " b", "TARGET and -o FILE name the same"},
    };
    for (const Refusal& c : refusals) {
        Result r = toolIn(folder, "download " + c.args);
        EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.args << ": " << r.err;
    }
    EXPECT_EQ(readFile(folder + "/doc.bin"), "mine");
    // Named, the same file is replaced.
    Result named = toolIn(folder, "download " + nginx.url("doc.bin") + " doc.bin");
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(readFile(folder + "/doc.bin") == content);
}

// -c is --continue; a run without it says that it discards a kept part (--no-continue says
// nothing); --continue on a complete TARGET asks only for the length and validator and leaves
// the file alone, and a changed content is downloaded again.
TEST(DownloadHabits, ResumeAsPeopleTypeIt) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes(400000, 63);
    nginx.put("doc", content);
    vctest::TempDir dir;
    const std::string target = dir.file("doc");

    // A failure keeps the part for --continue; a run without it says what it discards.
    Result kept = tool(downloadArgs(nginx.url("doc"), target, "--cksum 12345"));
    ASSERT_EQ(kept.status, 65) << kept.err;
    ASSERT_TRUE(contains(kept.err, "kept for --continue")) << kept.err;
    Result fresh = tool(downloadArgs(nginx.url("doc"), target, "--cksum 12345"));
    EXPECT_EQ(fresh.status, 65) << fresh.err;
    EXPECT_TRUE(contains(fresh.err, "bytes that an earlier download kept for --continue; without "
                                    "--continue they are discarded"))
        << fresh.err;
    Result quiet = tool(downloadArgs(nginx.url("doc"), target, "--no-continue"));
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_FALSE(contains(quiet.err, "discarded")) << quiet.err;
    EXPECT_TRUE(readFile(target) == content);

    // -c on the complete file: one request of the first byte, the file as it was.
    nginx.clearRequests();
    Result complete = tool(downloadArgs(nginx.url("doc"), target, "-c"));
    EXPECT_EQ(complete.status, 0) << complete.err;
    EXPECT_TRUE(contains(complete.err, "is already complete (400000 bytes)")) << complete.err;
    EXPECT_TRUE(readFile(target) == content);
    std::vector<std::string> asked = nginx.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].substr(0, asked[0].find('|')), "bytes=0-0");
    EXPECT_FALSE(exists(target + ".part"));
    // With the right CRC too; -q says nothing.
    writeFile(dir.file("copy"), content);
    const std::string sum = cksumOf(dir.file("copy"));
    Result checked = tool(downloadArgs(nginx.url("doc"), target,
                                       "-q --continue --cksum " + sum.substr(0, sum.find(' '))));
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.err, "");

    // Not complete: another length, a newer content of the same length, a wrong CRC.
    const std::string longer = vctest::randomBytes(500000, 64);
    nginx.put("doc", longer);
    Result grown = tool(downloadArgs(nginx.url("doc"), target, "-c"));
    EXPECT_EQ(grown.status, 0) << grown.err;
    EXPECT_FALSE(contains(grown.err, "already complete")) << grown.err;
    EXPECT_TRUE(readFile(target) == longer);
    const std::string newer = vctest::randomBytes(500000, 65);
    nginx.put("doc", newer, 200000); // a Last-Modified after the target's time
    Result changed = tool(downloadArgs(nginx.url("doc"), target, "-c"));
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_FALSE(contains(changed.err, "already complete")) << changed.err;
    EXPECT_TRUE(readFile(target) == newer);
    writeFile(dir.file("other"), std::string(500000, 'x'));
    // A time after the server's: only the CRC can tell that it is not the content.
    const struct timespec later[2] = {{std::time(nullptr) + 7200, 0},
                                      {std::time(nullptr) + 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("other").c_str(), later, 0), 0);
    Result mismatch = tool(downloadArgs(nginx.url("doc"), dir.file("other"), "-c --cksum 12345"));
    EXPECT_EQ(mismatch.status, 65) << mismatch.err;
    EXPECT_FALSE(contains(mismatch.err, "already complete")) << mismatch.err;
}

// Usage errors name the option and what it takes; a list is read whole first, so that a bad
// line refuses it before any document is downloaded.
TEST(DownloadHabits, UsageErrorsNameTheWrongThing) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    nginx.put("doc", "content");
    vctest::TempDir dir;
    const std::string url = nginx.url("doc"), target = dir.file("t");
    struct Case {
        std::string args, input, says;
    } cases[] = {
        {downloadArgs(url, target, "--connections 17"), "",
         "--connections: expected a number from 1 to 16, got '17'"},
        {downloadArgs(url, target, "--connections 0"), "",
         "--connections: expected a number from 1 to 16, got '0'"},
        {downloadArgs(url, target, "--limit-rate fast"), "", "--limit-rate: not a size: 'fast'"},
        {"download -i - --parallel 65", "", "--parallel: expected 1 to 64, got '65'"},
        {downloadArgs(url, target, "-H NoColon"), "", "--header: expected 'Name: value'"},
        {downloadArgs(url, target, "-H 'Range: bytes=0-1'"), "",
         "--header 'Range': the download sets this header itself"},
        {downloadArgs(url, target, "-c --no-continue"), "",
         "--continue and --no-continue exclude each other"},
        {"download -i -",
         url + " " + dir.file("first") + "\n" + url + " " + dir.file("second") + " 12x45\n",
         "line 2: expected CRC or CRC:LENGTH, got '12x45'"},
        {"download -i -", url + " " + dir.file("first") + " 1:2:3\n",
         "line 1: expected CRC or CRC:LENGTH, got '1:2:3'"},
    };
    for (const Case& c : cases) {
        Result r = tool(c.args, c.input);
        EXPECT_EQ(r.status, 2) << c.args << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.args << ": " << r.err;
    }
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(exists(dir.file("first"))); // refused before its download
    // A header's value is a secret: never in a message.
    Result secret = tool(downloadArgs(url, target, "-H 'Bad Name: T0KENxyz'"));
    EXPECT_EQ(secret.status, 2) << secret.err;
    EXPECT_FALSE(contains(secret.err, "T0KENxyz")) << secret.err;
}

// -L follows redirects (at most 20), never from https to http, and a redirect to another host
// carries neither the address's user-info nor the -H headers; without -L a redirect fails as
// before. The validators are those of the final answer.
TEST(DownloadHabits, RedirectsAreFollowedWithLocationOnly) {
    const std::string content = vctest::randomBytes(300000, 66);
    vctest::ScriptedHttpServer final([&](const vctest::ScriptedRequest& r) {
        const std::string tag = "ETag: \"v1\"\r\n";
        if (!r.ranged) return vctest::whole(content, tag);
        return vctest::partial(content, r.first, r.last, content.size(), tag);
    });
    vctest::ScriptedHttpServer hop([&](const vctest::ScriptedRequest& r) {
        if (r.head.find("GET /loop") == 0)
            return vctest::ScriptedAnswer{
                "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n", ""};
        if (r.head.find("GET /tohttp") == 0)
            return vctest::ScriptedAnswer{
                "HTTP/1.1 301 Moved\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n", ""};
        if (r.head.find("GET /here") == 0)
            return vctest::ScriptedAnswer{
                "HTTP/1.1 307 Temporary\r\nLocation: /there\r\nContent-Length: 0\r\n", ""};
        if (r.head.find("GET /there") == 0) {
            const std::string tag = "ETag: \"v1\"\r\n";
            if (!r.ranged) return vctest::whole(content, tag);
            return vctest::partial(content, r.first, r.last, content.size(), tag);
        }
        return vctest::ScriptedAnswer{"HTTP/1.1 302 Found\r\nLocation: " + final.url("/doc") +
                                          "\r\nContent-Length: 0\r\n",
                                      ""};
    });
    vctest::TempDir dir;
    const std::string userUrl = "http://alice:pa%40ss:w0rd@" + hop.url("/doc").substr(7);

    Result plain = tool(downloadArgs(hop.url("/doc"), dir.file("plain")));
    EXPECT_EQ(plain.status, 1) << plain.err;
    EXPECT_TRUE(contains(plain.err, "302 Found (redirects are not followed)")) << plain.err;
    EXPECT_FALSE(exists(dir.file("plain")));

    const std::size_t before = hop.requests().size();
    Result followed = tool(
        downloadArgs(userUrl, dir.file("followed"), "-L -H 'X-Token: T0KENxyz' --block-size 64K"));
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_TRUE(readFile(dir.file("followed")) == content);
    EXPECT_FALSE(contains(followed.err, "T0KENxyz")) << followed.err;
    EXPECT_FALSE(contains(followed.err, "pa%40ss")) << followed.err;
    std::vector<vctest::ScriptedRequest> first = hop.requests(), then = final.requests();
    ASSERT_GT(first.size(), before);
    EXPECT_TRUE(contains(first[before].head, "X-Token: T0KENxyz")) << first[before].head;
    EXPECT_TRUE(contains(first[before].head, "Authorization: Basic")) << first[before].head;
    ASSERT_GT(then.size(), 1u); // the ranges went to the final address
    for (const auto& r : then) {
        EXPECT_FALSE(contains(r.head, "T0KENxyz")) << r.head;
        EXPECT_FALSE(contains(r.head, "Authorization")) << r.head;
    }
    // The same host keeps the headers.
    Result same = tool(downloadArgs(hop.url("/here"), dir.file("same"), "-L -H 'X-Token: abc'"));
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_TRUE(readFile(dir.file("same")) == content);
    bool sawThere = false;
    for (const auto& r : hop.requests())
        if (r.head.find("GET /there") == 0) {
            sawThere = true;
            EXPECT_TRUE(contains(r.head, "X-Token: abc")) << r.head;
        }
    EXPECT_TRUE(sawThere);

    struct Refused {
        std::string path, says;
    } refused[] = {
        {"/loop", "more than 20 redirects"},
        {"/tohttp", "only http and https are followed"},
    };
    for (const Refused& c : refused) {
        Result r = tool(downloadArgs(hop.url(c.path), dir.file("refused"), "-L"));
        EXPECT_EQ(r.status, 1) << c.path << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << c.path << ": " << r.err;
        EXPECT_FALSE(exists(dir.file("refused")));
    }
}

// -x sends the requests through the given proxy and --noproxy past it; without -x the
// environment's http_proxy is honoured (libcurl's reading of it).
TEST(DownloadHabits, ProxiesAsTheyAreSpelled) {
    VCTEST_SKIP_WITHOUT(vctest::ProxyServer::program(vctest::ProxyServer::Kind::Tinyproxy),
                        vctest::ProxyServer::package(vctest::ProxyServer::Kind::Tinyproxy));
    vctest::ProxyServer proxy(vctest::ProxyServer::Kind::Tinyproxy);
    ASSERT_TRUE(proxy.ok());
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes(200000, 67);
    for (const char* name : {"viax", "bypassed", "viaenv"}) nginx.put(name, content);
    vctest::TempDir dir;

    Result bypassed =
        shell("env -u http_proxy -u https_proxy -u no_proxy -u NO_PROXY " + kQuotedTool + " " +
              downloadArgs(nginx.url("bypassed"), dir.file("bypassed"),
                           "-x " + proxy.url() + " --noproxy 127.0.0.1"));
    EXPECT_EQ(bypassed.status, 0) << bypassed.err;
    Result viaX =
        shell("env -u http_proxy -u https_proxy -u no_proxy -u NO_PROXY " + kQuotedTool + " " +
              downloadArgs(nginx.url("viax"), dir.file("viax"), "-x " + proxy.url()));
    EXPECT_EQ(viaX.status, 0) << viaX.err;
    Result viaEnv = shell("env " + proxy.environment() + " " + kQuotedTool + " " +
                          downloadArgs(nginx.url("viaenv"), dir.file("viaenv")));
    EXPECT_EQ(viaEnv.status, 0) << viaEnv.err;
    for (const char* name : {"viax", "bypassed", "viaenv"})
        EXPECT_TRUE(readFile(dir.file(name)) == content) << name;
    ASSERT_TRUE(proxy.waitForLog(nginx.url("viaenv"))) << proxy.log();
    ASSERT_TRUE(proxy.waitForLog(nginx.url("viax"))) << proxy.log();
    EXPECT_FALSE(contains(proxy.log(), nginx.url("bypassed"))) << proxy.log();
}

// --limit-rate and -H reach the server (a header that it requires, a rate that still brings
// everything); the header's value is kept out of the part's record.
TEST(DownloadHabits, HeadersAndARateLimitReachTheServer) {
    const std::string content = vctest::randomBytes(200000, 68);
    vctest::ScriptedHttpServer server([&](const vctest::ScriptedRequest& r) {
        if (!contains(r.head, "Authorization: Bearer T0KENxyz\r\n"))
            return vctest::ScriptedAnswer{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n", ""};
        if (r.ranged && r.first > 100000) // the second half waits: the part is kept mid-way
            return vctest::ScriptedAnswer{"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n", ""};
        return vctest::partial(content, r.first, r.last, content.size(), "ETag: \"t\"\r\n");
    });
    vctest::TempDir dir;
    Result refused = tool(downloadArgs(server.url(), dir.file("none")));
    EXPECT_EQ(refused.status, 22) << refused.err;
    Result half = tool(downloadArgs(server.url(), dir.file("doc"),
                                    "-H 'Authorization: Bearer T0KENxyz' --block-size 50000 "
                                    "--connections 1 --limit-rate 10M"));
    EXPECT_EQ(half.status, 22) << half.err;
    EXPECT_TRUE(contains(half.err, "503 Busy")) << half.err;
    EXPECT_FALSE(contains(half.err, "T0KENxyz")) << half.err;
    ASSERT_TRUE(exists(dir.file("doc.part.state")));
    EXPECT_FALSE(contains(readFile(dir.file("doc.part.state")), "T0KENxyz"));
    EXPECT_EQ(readFile(dir.file("doc.part")).substr(0, 100000), content.substr(0, 100000));
}

// A list on a terminal (or with --progress) shows a line for each document that arrives and
// one progress line for them all; -q, or no terminal without --progress, shows neither.
TEST(DownloadHabits, AListTellsEachDocumentThatArrives) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    vctest::TempDir dir;
    std::string list;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "d" + std::to_string(i);
        nginx.put(name, vctest::randomBytes(50000 + static_cast<std::size_t>(i) * 1000, 70 + i));
        list += nginx.url(name) + " " + dir.file(name) + "\n";
    }
    Result shown = tool("download -i - --progress --parallel 2", list);
    EXPECT_EQ(shown.status, 0) << shown.err;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(contains(shown.err, "vaultclient: download: '" +
                                            dir.file("d" + std::to_string(i)) + "' saved: "))
            << shown.err;
    EXPECT_TRUE(contains(shown.err, "\r5 documents")) << shown.err; // the one progress line
    EXPECT_TRUE(contains(shown.err, "5 of 5 documents downloaded")) << shown.err;
    for (const char* quiet : {"", "-q --progress"}) {
        Result r = tool(std::string("download -i - --parallel 2 ") + quiet, list);
        EXPECT_EQ(r.status, 0) << quiet << ": " << r.err;
        EXPECT_FALSE(contains(r.err, "saved: ")) << quiet << ": " << r.err;
        EXPECT_FALSE(contains(r.err, "\r")) << quiet << ": " << r.err;
    }
}
