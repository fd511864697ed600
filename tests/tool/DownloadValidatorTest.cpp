// The validator rules against the servers and proxies that people use: a weak ETag is never
// sent as If-Range, a date only when it is a strong validator, a server that does not honour
// If-Range is asked without it (each answer's validators compared), and a proxy's answer to
// CONNECT is never taken for the server's. Each row downloads with the default connections and
// then continues a cut run after the content changed; cmp finds TARGET equal to the served file.

#include "tests/support/ApacheServer.h"
#include "tests/support/LighttpdServer.h"
#include "tests/support/NginxFrontServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ProxyServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"
#include "tests/tool/RealServerRuns.h"
#include "tests/tool/ToolRunner.h"

#include <string>

using namespace vctool_test;
using namespace vctool_test::real_servers;

// Apache: a file written just before the request (a weak ETag, a Last-Modified equal to the
// Date), one changed within the last minute with FileETag None (If-Range with its date is
// answered 200), and the same after a change of the content behind a kept part.
TEST(DownloadValidators, ApacheFilesOfEveryAgeDownloadAndContinue) {
    VCTEST_SKIP_WITHOUT(vctest::kApache, "apache2");
    vctest::ApacheServer apache;
    ASSERT_TRUE(apache.ok());
    const std::string before = vctest::randomBytes(3000000, 111);
    // Another length: a change within the same second keeps a date, which then cannot tell it.
    const std::string after = vctest::randomBytes(2999999, 112);
    struct Case {
        const char* what;
        vctest::FileTime time;
        std::string way;
        bool validated; // a validator the download can compare: a change behind a part is seen
    } cases[] = {
        {"just written", vctest::FileTime::JustWritten, "files", true},
        {"just written, no ETag", vctest::FileTime::JustWritten, "noetag", false},
        {"changed this minute, no ETag", vctest::FileTime::Now, "noetag", true},
        {"changed this minute", vctest::FileTime::Now, "files", true},
    };
    vctest::TempDir dir;
    for (const Case& c : cases) {
        const std::string name = "doc";
        apache.put(name, before, c.time);
        const std::string target = dir.file("t");
        Result r = download(apache.url(name, c.way), target, "--block-size 256K");
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_TRUE(sameFiles(target, apache.path(name))) << c.what;
        if (!c.validated) continue; // (a date that names no content: nothing to tell a change)
        // A kept part of the earlier content, then the content replaced on the server.
        Result cut = download(apache.url(name, c.way), target, "--block-size 256K --cksum 1");
        EXPECT_EQ(cut.status, 65) << c.what << ": " << cut.err;
        apache.put(name, after, c.time);
        Result resumed = download(apache.url(name, c.way), target, "--continue --block-size 256K");
        EXPECT_EQ(resumed.status, 0) << c.what << ": " << resumed.err;
        EXPECT_TRUE(sameFiles(target, apache.path(name))) << c.what;
    }
}

// HTTPS through a forward proxy (a CONNECT tunnel, the server's certificate from the test's
// own authority) with the default connections, and a run continued through it.
TEST(DownloadValidators, HttpsThroughEachProxyWithTheDefaultConnections) {
    VCTEST_SKIP_WITHOUT(vctest::kOpenssl, "openssl");
    using Kind = vctest::ProxyServer::Kind;
    vctest::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    vctest::NginxFrontServer::Options options;
    options.certificates = &certificates;
    vctest::NginxFrontServer secure(options);
    ASSERT_TRUE(secure.ok());
    const std::string content = vctest::randomBytes(3000000, 113);
    secure.put("doc", content);
    vctest::TempDir dir;
    for (const Kind kind : {Kind::Tinyproxy, Kind::Squid}) {
        const std::string name = vctest::ProxyServer::name(kind);
        if (!vctest::installed(vctest::ProxyServer::program(kind))) continue;
        vctest::ProxyServer proxy(kind);
        ASSERT_TRUE(proxy.ok());
        const std::string target = dir.file(name);
        const std::string ca = "--cacert " + certificates.caFile();
        Result r = download(secure.url("doc"), target, ca, proxy.environment());
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_TRUE(vctest::readFile(target) == content) << name;
        Result kept = download(secure.url("doc"), target, ca + " --cksum 1", proxy.environment());
        EXPECT_EQ(kept.status, 65) << name << ": " << kept.err;
        Result resumed =
            download(secure.url("doc"), target, ca + " --continue", proxy.environment());
        EXPECT_EQ(resumed.status, 0) << name << ": " << resumed.err;
        EXPECT_TRUE(vctest::readFile(target) == content) << name;
    }
}

// --connections N over HTTPS with HTTP/2 is N TCP connections: the ranges never travel as the
// streams of one, so that a per-connection limit is escaped over HTTPS as over HTTP.
TEST(DownloadValidators, ConnectionsOverHttp2AreTcpConnections) {
    VCTEST_SKIP_WITHOUT(vctest::kOpenssl, "openssl");
    if (!vctest::NginxFrontServer::hasHttp2()) GTEST_SKIP() << "this nginx has no HTTP/2";
    vctest::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    vctest::NginxFrontServer::Options options;
    options.certificates = &certificates;
    options.http2 = true;
    options.bytesPerSecond = 4 << 20; // the ranges under way at the same time
    vctest::NginxFrontServer secure(options);
    ASSERT_TRUE(secure.ok());
    const std::string content = vctest::randomBytes(8u << 20, 114);
    secure.put("doc", content);
    vctest::TempDir dir;
    const std::string target = dir.file("t");
    Result r = download(secure.url("doc"), target,
                        "--connections 4 --block-size 1M --cacert " + certificates.caFile());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vctest::readFile(target) == content);
    ASSERT_TRUE(secure.waitForRanges(content.size()));
    EXPECT_GE(secure.connections(), 4); // the first request's, then one per connection at least
}
