// vaultclient download against the servers and proxies that people put in front of documents,
// each a real Debian program started by the test on 127.0.0.1 (tests/support): Apache,
// lighttpd, nginx over https (with HTTP/2), as a cache and with a limit of connections,
// tinyproxy and squid, and an in-process server where one connection trickles. A download
// succeeds when the tool exits 0 and `cmp` finds TARGET equal to the served file.

#include "tests/support/ApacheServer.h"
#include "tests/support/LighttpdServer.h"
#include "tests/support/NginxFrontServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ProxyServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TricklingServer.h"
#include "tests/tool/RealServerRuns.h"
#include "tests/tool/ToolRunner.h"

#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace vctool_test;
using namespace vctool_test::real_servers;
using vctest::shellQuote;

// Apache serves put()'s files with a strong ETag (/files/) or Last-Modified alone (/noetag/);
// a file written just before the request gets a weak ETag and a Last-Modified equal to the
// Date, and one of the usual time a date that If-Range cannot name. Files of an old time download
// with the default connections, each range logged.
TEST(RealServers, ApacheServesItsFilesTheWaysItsFixtureSays) {
    VCTEST_SKIP_WITHOUT(vctest::kApache, "apache2");
    vctest::ApacheServer apache;
    ASSERT_TRUE(apache.ok());
    const std::string content = vctest::randomBytes(3000000, 81);
    apache.put("old", content);
    apache.put("fresh", content, vctest::FileTime::JustWritten);

    const std::string strong = firstByteHeaders(apache.url("old"));
    EXPECT_EQ(headerOf(strong, "ETag").rfind('"', 0), 0u) << strong;
    EXPECT_TRUE(contains(strong, "Content-Range: bytes 0-0/3000000")) << strong;
    EXPECT_EQ(headerOf(firstByteHeaders(apache.url("old", "noetag")), "ETag"), "");
    const std::string fresh = firstByteHeaders(apache.url("fresh"));
    EXPECT_EQ(headerOf(fresh, "ETag").rfind("W/\"", 0), 0u) << fresh;
    EXPECT_EQ(headerOf(fresh, "Last-Modified"), headerOf(fresh, "Date")) << fresh;
    // A file of the usual time (changed within the last minute) without ETag: If-Range with
    // its own Last-Modified is answered 200, whole; an old file's date is honoured.
    apache.put("now", content, vctest::FileTime::Now);
    for (const std::string name : {"now", "old"}) {
        const std::string url = apache.url(name, "noetag");
        const std::string date = headerOf(firstByteHeaders(url), "Last-Modified");
        const std::string status =
            vctest::run("curl -s --noproxy '*' -o /dev/null -w '%{http_code}' -r 0-9 -H " +
                        shellQuote("If-Range: " + date) + " " + shellQuote(url));
        EXPECT_EQ(status, name == "now" ? "200" : "206") << name << ": " << date;
    }

    vctest::TempDir dir;
    for (const std::string way : {"files", "noetag"}) {
        apache.clearRequests();
        const std::string target = dir.file(way);
        Result r = download(apache.url("old", way), target);
        EXPECT_EQ(r.status, 0) << way << ": " << r.err;
        EXPECT_TRUE(sameFiles(target, apache.path("old"))) << way;
        EXPECT_TRUE(apache.waitForRanges(content.size())) << way;
        const std::vector<std::string> requests = apache.requests();
        ASSERT_GE(requests.size(), 2u) << way;
        EXPECT_EQ(requests[0].rfind("bytes=0-", 0), 0u) << requests[0];
        for (const std::string& line : requests) EXPECT_TRUE(contains(line, "|206")) << line;
        // From the second range on, If-Range names the first answer's validator.
        EXPECT_TRUE(contains(requests[1], way == "files" ? "|\"" : " GMT|")) << requests[1];
    }
}

// lighttpd's validators as its configuration makes them, and a download with the default
// connections from each (with none, no If-Range is sent).
TEST(RealServers, LighttpdSendsTheValidatorsItsConfigurationGives) {
    VCTEST_SKIP_WITHOUT(vctest::kLighttpd, "lighttpd");
    using Validators = vctest::LighttpdServer::Validators;
    const struct {
        Validators validators;
        bool etag, lastModified;
    } rows[] = {{Validators::None, false, false},
                {Validators::Both, true, true},
                {Validators::LastModified, false, true}};
    const std::string content = vctest::randomBytes(3000000, 82);
    vctest::TempDir dir;
    for (const auto& row : rows) {
        vctest::LighttpdServer lighttpd(row.validators);
        ASSERT_TRUE(lighttpd.ok());
        lighttpd.put("doc", content);
        const std::string headers = firstByteHeaders(lighttpd.url("doc"));
        EXPECT_TRUE(contains(headers, "Content-Range: bytes 0-0/3000000")) << headers;
        EXPECT_EQ(!headerOf(headers, "ETag").empty(), row.etag) << headers;
        EXPECT_EQ(!headerOf(headers, "Last-Modified").empty(), row.lastModified) << headers;
        const std::string target =
            dir.file("doc" + std::to_string(row.etag) + std::to_string(row.lastModified));
        Result r = download(lighttpd.url("doc"), target);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(sameFiles(target, lighttpd.path("doc")));
        lighttpd.stop();
        EXPECT_GE(lighttpd.requests().size(), 2u);
    }
}

// nginx over https with a certificate of the test's CA, over HTTP/1.1 and HTTP/2: refused
// without --cacert, fetched with it; the log names the protocol and the TCP connections.
TEST(RealServers, HttpsWithTheTestsOwnCertificateAuthority) {
    VCTEST_SKIP_WITHOUT(vctest::kOpenssl, "openssl");
    vctest::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    const std::string content = vctest::randomBytes(3000000, 83);
    vctest::TempDir dir;
    for (const bool http2 : {false, true}) {
        if (http2 && !vctest::NginxFrontServer::hasHttp2()) {
            std::cout << "this nginx has no HTTP/2: its row is left out\n";
            continue;
        }
        vctest::NginxFrontServer::Options options;
        options.certificates = &certificates;
        options.http2 = http2;
        vctest::NginxFrontServer nginx(options);
        ASSERT_TRUE(nginx.ok());
        nginx.put("doc", content);
        const std::string target = dir.file(http2 ? "h2" : "h1");
        EXPECT_EQ(download(nginx.url("doc"), target + ".refused").status, 60);
        Result r = download(nginx.url("doc"), target, "--cacert " + certificates.caFile());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(vctest::readFile(target) == content);
        EXPECT_TRUE(nginx.waitForRanges(content.size()));
        const auto requests = nginx.requests();
        ASSERT_FALSE(requests.empty());
        for (const auto& request : requests)
            EXPECT_EQ(request.protocol, http2 ? "HTTP/2.0" : "HTTP/1.1");
        EXPECT_GE(nginx.connections(), 1);
    }
}

// nginx as a reverse proxy with a cache in front of an origin: the first download fills the
// cache, the second is answered from it, both byte for byte.
TEST(RealServers, ReverseProxyCacheInFrontOfAnOrigin) {
    vctest::NginxServer origin;
    ASSERT_TRUE(origin.ok());
    const std::string content = vctest::randomBytes(3000000, 84);
    origin.put("doc", content);
    vctest::NginxFrontServer::Options options;
    options.origin = origin.url("");
    vctest::NginxFrontServer cache(options);
    ASSERT_TRUE(cache.ok());
    vctest::TempDir dir;
    for (const std::string name : {"first", "second"}) {
        Result r = download(cache.url("doc"), dir.file(name));
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_TRUE(sameFiles(dir.file(name), origin.path("doc"))) << name;
    }
    bool hit = false;
    for (const auto& request : cache.requests()) hit = hit || request.cacheStatus == "HIT";
    EXPECT_TRUE(hit);
}

// nginx with limit_conn 2 per address, its answers paced so that requests overlap: as many
// connections as it allows download, none refused.
TEST(RealServers, LimitOfConnectionsPerClientWithinTheLimit) {
    vctest::NginxFrontServer::Options options;
    options.connectionsPerClient = 2;
    options.bytesPerSecond = 8000000;
    vctest::NginxFrontServer nginx(options);
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes(3000000, 85);
    nginx.put("doc", content);
    vctest::TempDir dir;
    for (const std::string connections : {"1", "2"}) {
        const std::string target = dir.file(connections);
        Result r = download(nginx.url("doc"), target, "--connections " + connections);
        EXPECT_EQ(r.status, 0) << connections << ": " << r.err;
        EXPECT_TRUE(vctest::readFile(target) == content) << connections;
    }
    for (const auto& request : nginx.requests()) EXPECT_NE(request.status, "503");
    EXPECT_GE(nginx.connections(), 2);
}

// Through tinyproxy and squid: a plain http download with the default connections, and https
// through a CONNECT tunnel with one connection; the proxy's log shows that it carried them.
TEST(RealServers, ThroughEachProxy) {
    VCTEST_SKIP_WITHOUT(vctest::kOpenssl, "openssl");
    using Kind = vctest::ProxyServer::Kind;
    vctest::NginxServer origin;
    ASSERT_TRUE(origin.ok());
    vctest::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    vctest::NginxFrontServer::Options options;
    options.certificates = &certificates;
    vctest::NginxFrontServer secure(options);
    ASSERT_TRUE(secure.ok());
    const std::string content = vctest::randomBytes(3000000, 86);
    origin.put("doc", content);
    secure.put("doc", content);
    vctest::TempDir dir;
    for (const Kind kind : {Kind::Tinyproxy, Kind::Squid}) {
        const std::string name = vctest::ProxyServer::name(kind);
        if (!vctest::installed(vctest::ProxyServer::program(kind))) {
            std::cout << name << " is not installed: its rows are left out\n";
            continue;
        }
        vctest::ProxyServer proxy(kind);
        ASSERT_TRUE(proxy.ok());
        Result plain = download(origin.url("doc"), dir.file(name), "", proxy.environment());
        EXPECT_EQ(plain.status, 0) << name << ": " << plain.err;
        EXPECT_TRUE(vctest::readFile(dir.file(name)) == content) << name;
        Result tunnel =
            download(secure.url("doc"), dir.file(name + "-https"),
                     "--connections 1 --cacert " + certificates.caFile(), proxy.environment());
        EXPECT_EQ(tunnel.status, 0) << name << ": " << tunnel.err;
        EXPECT_TRUE(vctest::readFile(dir.file(name + "-https")) == content) << name;
        EXPECT_TRUE(proxy.waitForLog("GET " + origin.url("doc"))) << name << ": " << proxy.log();
        EXPECT_TRUE(proxy.waitForLog("CONNECT 127.0.0.1:" + std::to_string(secure.port())))
            << name << ": " << proxy.log();
    }
}

// The trickling server: one connection paced (here fast enough for a test), or held until the
// test lets it go once its answer has started; the others at full speed.
TEST(RealServers, TricklingServerSlowsOneConnection) {
    const std::string content = vctest::randomBytes(3000000, 87);
    vctest::TempDir dir;
    {
        vctest::TricklingServer::Options paced;
        paced.slowConnection = 1;
        paced.bytesPerSecond = 400000;
        paced.piece = 20000;
        vctest::TricklingServer server(content.substr(0, 60000), paced);
        Result r = download(server.url(), dir.file("paced"), "--connections 1");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(vctest::readFile(dir.file("paced")) == content.substr(0, 60000));
        for (const auto& answer : server.answers()) EXPECT_TRUE(answer.slow);
    }
    vctest::TricklingServer::Options held;
    held.slowByte = content.size() / 2;
    held.bytesPerSecond = 0;
    vctest::TricklingServer server(content, held);
    std::optional<Result> r;
    std::thread client([&] { r = download(server.url(), dir.file("held")); });
    const bool slowStarted = server.waitForSlowAnswer();
    // What lies after the held answer goes out on the other connections before the slow one is
    // let go, so that it takes no second range and the others are seen to have worked.
    std::size_t slowLast = content.size() - 1;
    for (const auto& answer : server.answers())
        if (answer.slow) slowLast = answer.last;
    if (slowStarted && slowLast + 1 < content.size()) {
        EXPECT_TRUE(
            vctest::waitFor([&] { return server.sentByOthers(slowLast + 1, content.size() - 1); }));
    }
    server.releaseAll();
    client.join();
    EXPECT_TRUE(slowStarted);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_TRUE(vctest::readFile(dir.file("held")) == content);
    int slow = 0;
    for (const auto& answer : server.answers()) {
        if (!answer.slow) continue;
        ++slow;
        EXPECT_LE(answer.first, held.slowByte);
    }
    EXPECT_GE(slow, 1);
    EXPECT_GE(server.connections(), 2);
}

// Every fixture from a TMPDIR that only this user may enter (a 0700 home): servers whose
// workers run as another user when started as root (Apache, squid) are given a folder they can
// reach, the others run as the user who starts them.
TEST(RealServers, FixturesWorkFromAPrivateTemporaryFolder) {
    VCTEST_SKIP_WITHOUT(vctest::kOpenssl, "openssl");
    vctest::TempDir home;
    const std::string tmp = home.file("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(home.path().c_str(), 0700), 0);
    const std::string content = vctest::randomBytes(300000, 88);
    const std::string target = home.file("doc");
    const auto fetched = [&](const std::string& url, const std::string& more = "",
                             const std::string& environment = "") {
        ::unlink(target.c_str());
        Result r = download(url, target, more, environment);
        EXPECT_EQ(r.status, 0) << url << ": " << r.err;
        return vctest::readFile(target) == content;
    };
    TemporaryFolderSetting setting(tmp);
    if (vctest::installed(vctest::kApache)) {
        vctest::ApacheServer apache;
        ASSERT_TRUE(apache.ok());
        apache.put("doc", content);
        EXPECT_TRUE(fetched(apache.url("doc")));
    }
    if (vctest::installed(vctest::kLighttpd)) {
        vctest::LighttpdServer lighttpd(vctest::LighttpdServer::Validators::Both);
        ASSERT_TRUE(lighttpd.ok());
        lighttpd.put("doc", content);
        EXPECT_TRUE(fetched(lighttpd.url("doc")));
    }
    vctest::TestCertificates certificates;
    ASSERT_TRUE(certificates.ok());
    vctest::NginxFrontServer::Options options;
    options.certificates = &certificates;
    vctest::NginxFrontServer nginx(options);
    ASSERT_TRUE(nginx.ok());
    nginx.put("doc", content);
    const std::string cacert = "--cacert " + certificates.caFile();
    EXPECT_TRUE(fetched(nginx.url("doc"), cacert));
    using Kind = vctest::ProxyServer::Kind;
    for (const Kind kind : {Kind::Tinyproxy, Kind::Squid}) {
        if (!vctest::installed(vctest::ProxyServer::program(kind))) continue;
        vctest::ProxyServer proxy(kind);
        ASSERT_TRUE(proxy.ok()) << vctest::ProxyServer::name(kind);
        EXPECT_TRUE(fetched(nginx.url("doc"), "--connections 1 " + cacert, proxy.environment()))
            << vctest::ProxyServer::name(kind);
    }
}
