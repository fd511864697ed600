// The connections of a transfer against real servers: a connection that trickles never holds
// the run (its tail goes to the others), a server that allows fewer connections than asked is
// downloaded from with those it allows, over HTTP/2 the connections are TCP connections, and a
// local limit of open files is not taken for the server's refusal.

#include "tests/support/NginxFrontServer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TricklingServer.h"
#include "vaultclient/platform/QORHttpClient.h"
#include "vaultclient/services/PRAXVaultTransfer.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Transfer = PRAXVaultTransfer;
using Failure = Transfer::Failure;
using Notice = Transfer::Observer::Notice;
constexpr std::size_t MiB = 1 << 20;

// The notices of a run.
struct Notices : Transfer::Observer {
    void OnNotice(Notice kind, const std::string& text) override {
        kinds.push_back(kind);
        texts.push_back(text);
    }
    bool has(Notice kind) const {
        for (Notice k : kinds)
            if (k == kind) return true;
        return false;
    }
    std::vector<Notice> kinds;
    std::vector<std::string> texts;
};

} // namespace

// One connection sends nothing of its segment (held until released, which never comes): the
// second half of that segment goes to a free connection, and the rest once the held connection
// is judged far slower than the others; every byte arrives once, from the others.
TEST(TransferConnections, AHeldConnectionsSegmentIsFetchedByTheOthers) {
    const std::string content = vctest::randomBytes(8 * MiB, 341);
    vctest::TricklingServer::Options held;
    held.slowByte = 2 * MiB + 10; // in the first segment after the first block
    held.bytesPerSecond = 0;      // only what release() lets go: nothing
    vctest::TricklingServer server(content, held);
    vctest::TempDir dir;
    Transfer::Options o;
    o.blockSize = 2 * MiB;
    o.connections = 4;
    Transfer transfer;
    Transfer::Result r = transfer.Download(server.url(), dir.file("t"), o);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(vctest::readFile(dir.file("t")) == content);
    EXPECT_TRUE(server.sentByOthers(2 * MiB, 4 * MiB - 1));
    for (const auto& a : server.answers()) {
        if (a.slow) {
            EXPECT_EQ(a.sent, 0u);
        }
    }
}

// nginx with limit_conn 2 answers the third and fourth connection 503: the run goes on with
// two, saying so. A server that declines every segment still fails the run with its status.
TEST(TransferConnections, AServerThatAllowsFewerConnectionsIsDownloadedWithThose) {
    vctest::NginxFrontServer::Options options;
    options.connectionsPerClient = 2;
    options.bytesPerSecond = 8000000; // the requests overlap
    vctest::NginxFrontServer nginx(options);
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes(6 * MiB, 342);
    nginx.put("doc", content);
    vctest::TempDir dir;
    Transfer::Options o;
    o.blockSize = MiB / 2;
    o.connections = 4;
    for (bool resume : {false, true}) {
        SCOPED_TRACE(resume ? "--continue" : "afresh");
        o.resume = resume;
        Notices notices;
        Transfer transfer;
        Transfer::Result r =
            transfer.Download(nginx.url("doc"), dir.file(resume ? "c" : "t"), o, &notices);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_TRUE(vctest::readFile(dir.file(resume ? "c" : "t")) == content);
        ASSERT_TRUE(notices.has(Notice::FewerConnections));
        bool saysTwo = false;
        for (const std::string& text : notices.texts)
            saysTwo = saysTwo || (text.find("503") != std::string::npos &&
                                  text.find("with 2 connections") != std::string::npos);
        EXPECT_TRUE(saysTwo);
    }
    bool refused = false;
    for (const auto& request : nginx.requests()) refused = refused || request.status == "503";
    EXPECT_TRUE(refused) << "the limit never came into play";

    vctest::TestHttpServer declining; // every segment answered 503
    declining.addFile("doc", content);
    Transfer transfer;
    Transfer::Result r =
        transfer.Download(declining.faultUrl("retrylater", "doc"), dir.file("none"), o);
    EXPECT_EQ(r.failure, Failure::Status) << r.message;
    EXPECT_EQ(r.status, 503);
}

// https with HTTP/2: four connections are four TCP connections (no ranges multiplexed as
// streams of one).
TEST(TransferConnections, OverHttp2EachConnectionIsATcpConnection) {
    VCTEST_SKIP_WITHOUT(vctest::kOpenssl, "openssl");
    if (!vctest::NginxFrontServer::hasHttp2()) GTEST_SKIP() << "this nginx has no HTTP/2";
    vctest::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    vctest::NginxFrontServer::Options options;
    options.certificates = &certificates;
    options.http2 = true;
    options.bytesPerSecond = 8000000; // the requests overlap
    vctest::NginxFrontServer nginx(options);
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes(6 * MiB, 343);
    nginx.put("doc", content);
    vctest::TempDir dir;
    Transfer::Options o;
    o.blockSize = MiB / 2;
    o.connections = 4;
    o.caFile = certificates.caFile();
    Transfer transfer;
    Transfer::Result r = transfer.Download(nginx.url("doc"), dir.file("t"), o);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(vctest::readFile(dir.file("t")) == content);
    ASSERT_TRUE(nginx.waitForRanges(content.size()));
    for (const auto& request : nginx.requests()) EXPECT_EQ(request.protocol, "HTTP/2.0");
    EXPECT_GE(nginx.connections(), 4);
}

// A connection that the process's own limit of open files prevents (no socket can be made) is
// told as that limit, never as a server that refuses connections. Run in a child whose limit
// leaves no descriptor free.
TEST(TransferConnections, TheLocalLimitOfOpenFilesIsNoConnectionFailure) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QORHttpClient client("");
        const int lowest = ::dup(0); // every descriptor below it is open
        ::close(lowest);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        if (lowest < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(100);
        uint8_t* buffer = nullptr;
        int32_t got = 0;
        const int32_t r = client.GetRange("http://127.0.0.1:9/doc", 0, 10, buffer, got);
        const bool told = client.GetLastError().find("open files") != std::string::npos;
        ::_exit(r == 0 ? 101 : static_cast<int>(client.GetLastFailure()) + (told ? 0 : 50));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(QORHttpClient::Failure::Other))
        << "the failure's kind as a number (Connect is "
        << static_cast<int>(QORHttpClient::Failure::Connect) << "; +50: not told)";
}
