#include "tests/support/NginxServer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

using Lines = std::vector<std::string>;

namespace {

// A client whose answers a test scripts, in order; it records every request. A request past
// the end of the script fails the test and is answered with an error, so that a download that
// keeps asking ends instead of looping.
class ScriptedClient : public QORHttpClient {
public:
    static constexpr int32_t kAsked = INT32_MIN; // answer exactly what was asked
    struct Answer {
        int32_t result = 0;
        int32_t length = kAsked;
        bool nullBuffer = false;
    };
    struct Call {
        std::string address;
        int32_t mode, flags, offset;
        uint64_t length;
    };
    // n answers of exactly what was asked.
    static std::vector<Answer> exact(std::size_t n) { return std::vector<Answer>(n); }

    explicit ScriptedClient(std::string content, std::vector<Answer> script = {})
        : QORHttpClient(""), script(std::move(script)), content_(std::move(content)) {}
    std::vector<Answer> script;
    std::vector<Call> calls;

    int32_t GetSegment(const char* address, int32_t mode, int32_t flags, int32_t offset,
                       uint64_t length, uint8_t*& buffer, int32_t& dataLength,
                       void* last) override {
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(dataLength, 0);
        EXPECT_EQ(last, nullptr);
        calls.push_back({address, mode, flags, offset, length});
        if (calls.size() > script.size()) {
            ADD_FAILURE() << "request " << calls.size() << " (offset " << offset << ", length "
                          << length << ") is past the script of " << script.size();
            dataLength = 0;
            return -1;
        }
        const Answer& a = script[calls.size() - 1];
        int32_t n = a.length == kAsked ? static_cast<int32_t>(length) : a.length;
        if (!a.nullBuffer && n >= 0) {
            buffer = static_cast<uint8_t*>(::operator new(static_cast<std::size_t>(n) + 1));
            for (int32_t i = 0; i < n; ++i)
                buffer[i] = static_cast<uint8_t>(
                    content_[(static_cast<std::size_t>(offset) + i) % content_.size()]);
        }
        dataLength = n;
        return a.result;
    }

private:
    std::string content_;
};

int32_t download(QORHttpClient* client, const std::string& url, uint32_t size,
                 const std::string& target, PRAXIVaultError& e, int32_t block) {
    QORUnicodeString address = url.c_str();
    return PRAXVaultServices::CopyFile(client, address, size, target, e, block);
}

Lines linesWith(const Lines& all, const std::string& prefix) {
    Lines out;
    for (const auto& l : all)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

} // namespace

TEST(Download, RoundsAskForEachSegmentInTurn) {
    vctest::TempDir dir;
    struct Case {
        uint32_t size;
        int32_t block;
        std::vector<std::pair<int32_t, uint64_t>> calls;
        Lines amounts;
    } cases[] = {
        {10,
         4,
         {{0, 4}, {4, 4}, {8, 2}},
         {"  INFO: Amount read: <4>", "  INFO: Amount read: <8>", "  INFO: Amount read: <10>"}},
        {8, 4, {{0, 4}, {4, 4}}, {"  INFO: Amount read: <4>", "  INFO: Amount read: <8>"}},
        {3, 100, {{0, 3}}, {"  INFO: Amount read: <3>"}},
    };
    for (const auto& c : cases) {
        ScriptedClient client("0123456789", ScriptedClient::exact(c.calls.size()));
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        e.code = 99;
        std::string target = dir.file("t");
        ASSERT_EQ(download(&client, "/doc", c.size, target, e, c.block), 0);
        ASSERT_EQ(client.calls.size(), c.calls.size());
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(client.calls[i].offset, c.calls[i].first);
            EXPECT_EQ(client.calls[i].length, c.calls[i].second);
            EXPECT_EQ(client.calls[i].mode, 1);
            EXPECT_EQ(client.calls[i].flags, 0);
            EXPECT_EQ(client.calls[i].address, "/doc");
        }
        EXPECT_EQ(vctest::readFile(target), std::string("0123456789").substr(0, c.size));
        EXPECT_EQ(linesWith(trace.lines(), "  INFO: Amount"), c.amounts);
        EXPECT_EQ(e.code, 99); // untouched on success
        Lines l = trace.lines();
        EXPECT_EQ(l[0], "PRAXVaultServices::CopyFile HTTP");
        EXPECT_EQ(l[1], "  INFO: HTTP URL           : </doc>");
        EXPECT_EQ(l[2], "  INFO: Target file        : <" + target + ">");
        EXPECT_EQ(l[3], "  INFO: Source File Size   : <" + std::to_string(c.size) + ">");
        EXPECT_EQ(l[4], "  INFO: Block Size         : <" + std::to_string(c.block) + ">");
    }
}

TEST(Download, ShortAnswersAreFollowedByTheRest) {
    vctest::TempDir dir;
    ScriptedClient client("abcdefghij", {{0, 3}, {0, ScriptedClient::kAsked}, {0, 1}, {}});
    PRAXIVaultError e;
    ASSERT_EQ(download(&client, "u", 10, dir.file("t"), e, 4), 0);
    ASSERT_EQ(client.calls.size(), 4u);
    EXPECT_EQ(client.calls[1].offset, 3); // after the short answer
    EXPECT_EQ(client.calls[2].offset, 7);
    EXPECT_EQ(client.calls[2].length, 3u);
    EXPECT_EQ(client.calls[3].offset, 8); // the "last" round was short: the rest follows
    EXPECT_EQ(client.calls[3].length, 2u);
    EXPECT_EQ(vctest::readFile(dir.file("t")), "abcdefghij");
}

TEST(Download, SizeZeroAsksNothing) {
    vctest::TempDir dir;
    PRAXIVaultError e;
    EXPECT_EQ(download(nullptr, "u", 0, dir.file("t"), e, 4), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("t")));
    EXPECT_EQ(vctest::readFile(dir.file("t")), "");
}

TEST(Download, AnswerChecksAndFailures) {
    vctest::TempDir dir;
    struct Case {
        const char* what;
        std::vector<ScriptedClient::Answer> script;
        uint32_t size;
        int32_t block;
        int32_t code;
        std::string message;
        std::string written;
    } cases[] = {
        {"negative result",
         {{-1}},
         10,
         4,
         VAULT_E_WRITEFAULT,
         "ERROR: CopyFile failed: GetSegment ERROR.",
         ""},
        {"negative after one good",
         {{0}, {-5}},
         10,
         4,
         VAULT_E_WRITEFAULT,
         "ERROR: CopyFile failed: GetSegment ERROR.",
         "0123"},
        {"more than remains",
         {{0, 6}},
         5,
         4,
         VAULT_E_ERROR,
         "ERROR: CopyFile failed: ReadDataLength is not consistent.",
         ""},
        {"negative length",
         {{0, -7}},
         5,
         4,
         VAULT_E_ERROR,
         "ERROR: CopyFile failed: ReadDataLength is not consistent.",
         ""},
        {"no data",
         {{0, 0}},
         5,
         4,
         VAULT_E_ERROR,
         "ERROR: CopyFile failed: GetSegment returned no data <VAULT_E_ERROR>!!!",
         ""},
        {"no data and a null buffer", // the buffer check comes before the empty-answer one
         {{0, 0, true}},
         5,
         4,
         VAULT_E_WRITEFAULT,
         "ERROR: CopyFile failed: l_pBuffer is NULL: <VAULT_E_WRITEFAULT>!!!",
         ""},
        {"no data after one good",
         {{0}, {0, 0}},
         10,
         4,
         VAULT_E_ERROR,
         "ERROR: CopyFile failed: GetSegment returned no data <VAULT_E_ERROR>!!!",
         "0123"},
        {"null buffer",
         {{0, 4, true}},
         5,
         4,
         VAULT_E_WRITEFAULT,
         "ERROR: CopyFile failed: l_pBuffer is NULL: <VAULT_E_WRITEFAULT>!!!",
         ""},
    };
    for (const auto& c : cases) {
        ScriptedClient client("0123456789", c.script);
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        EXPECT_EQ(download(&client, "u", c.size, dir.file("t"), e, c.block), c.code) << c.what;
        EXPECT_EQ(e.code, c.code) << c.what;
        EXPECT_EQ(e.message.str(), c.message) << c.what;
        EXPECT_EQ(trace.lines().back(), "  " + c.message) << c.what;
        EXPECT_EQ(vctest::readFile(dir.file("t")), c.written) << c.what;
    }
}

TEST(Download, NullClientTargetAndBlockSizeFailures) {
    vctest::TempDir dir;
    {
        PRAXIVaultError e;
        EXPECT_EQ(download(nullptr, "u", 5, dir.file("t"), e, 4), VAULT_E_ERROR);
        EXPECT_EQ(e.message.str(),
                  "ERROR: CopyFile failed: iSrcHttpCnx is NULL <VAULT_E_ERROR>!!!");
        EXPECT_TRUE(std::filesystem::exists(dir.file("t")));
        EXPECT_EQ(vctest::readFile(dir.file("t")), "");
    }
    {
        ScriptedClient client("x");
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        std::string bad = dir.file("missing/t");
        EXPECT_EQ(download(&client, "u", 5, bad, e, 4), E_FAIL);
        EXPECT_TRUE(client.calls.empty());
        EXPECT_EQ(e.code, E_FAIL);
        EXPECT_EQ(e.message.str(), "ERROR: when opening target file!!!");
        EXPECT_EQ(trace.lines().back(), "ERROR: when opening target file: <" + bad + ">");
    }
    for (int32_t block : {0, -1}) {
        ScriptedClient client("x");
        PRAXIVaultError e;
        EXPECT_EQ(download(&client, "u", 5, dir.file("b"), e, block), E_FAIL);
        EXPECT_TRUE(client.calls.empty());
        EXPECT_FALSE(std::filesystem::exists(dir.file("b")));
    }
    { // a full disk: the flush fails
        ScriptedClient client("0123456789", ScriptedClient::exact(3));
        PRAXIVaultError e;
        EXPECT_EQ(download(&client, "u", 10, "/dev/full", e, 4), VAULT_E_WRITEFAULT);
        EXPECT_EQ(e.message.str(), "ERROR: CopyFile failed: <VAULT_E_WRITEFAULT>!!!");
    }
}

// The disk fills mid-download: the target keeps what was written before the fault.
TEST(Download, FullDiskKeepsThePartWrittenBefore) {
    vctest::TempDir dir;
    ScriptedClient client("abcdefghijklmnopqrstuvwxyz", ScriptedClient::exact(300000 / 8192 + 1));
    PRAXIVaultError e;
    int32_t r;
    {
        vctest::FileSizeLimit limit(100000);
        r = download(&client, "u", 300000, dir.file("t"), e, 8192);
    }
    EXPECT_EQ(r, VAULT_E_WRITEFAULT);
    EXPECT_EQ(e.message.str(), "ERROR: CopyFile failed: <VAULT_E_WRITEFAULT>!!!");
    std::string written = vctest::readFile(dir.file("t"));
    EXPECT_LE(written.size(), 100000u);
    EXPECT_GT(written.size(), 0u);
    for (std::size_t i = 0; i < written.size(); ++i)
        ASSERT_EQ(written[i], "abcdefghijklmnopqrstuvwxyz"[i % 26]) << i;
}

TEST(Download, PasswordIsHiddenInTheTrace) {
    vctest::TempDir dir;
    ScriptedClient client("0123", ScriptedClient::exact(1));
    vctest::TraceCapture trace;
    PRAXIVaultError e;
    ASSERT_EQ(download(&client, "http://reader:s3cret@host/doc", 4, dir.file("t"), e, 4), 0);
    EXPECT_EQ(trace.lines()[1], "  INFO: HTTP URL           : <http://***@host/doc>");
    for (const auto& l : trace.lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos);
    EXPECT_EQ(client.calls[0].address, "http://reader:s3cret@host/doc"); // used unchanged

    // Passwords that hold delimiters, tokens and query strings: no piece of them is traced.
    struct Case {
        const char* address;
        const char* shown;
    } cases[] = {
        {"http://alice:pQ7w/zK9v@host/doc", "http://***@host/doc"},
        {"http://alice:pQ7w?zK9v@host/doc", "http://***@host/doc"},
        {"http://alice:pQ7w#zK9v@host/doc", "http://***@host/doc"},
        {"http://alice:pQ7w@zK9v@host/doc", "http://***@host/doc"},
        {"http://pQ7wzK9v@host/doc", "http://***@host/doc"},
        {"http://host/doc?sig=pQ7wzK9v", "http://host/doc?\u2026"},
    };
    for (const auto& c : cases) {
        ScriptedClient other("0123", ScriptedClient::exact(1));
        vctest::TraceCapture odd;
        ASSERT_EQ(download(&other, c.address, 4, dir.file("t"), e, 4), 0);
        EXPECT_EQ(odd.lines()[1], std::string("  INFO: HTTP URL           : <") + c.shown + ">");
        for (const auto& l : odd.lines()) {
            EXPECT_EQ(l.find("pQ7w"), std::string::npos) << l;
            EXPECT_EQ(l.find("zK9v"), std::string::npos) << l;
        }
    }
}

// --- against a real HTTP server on 127.0.0.1 ---

TEST(DownloadHttp, MultiMebibyteFileArrivesByteForByteOnOneConnection) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes((5 << 20) + 321, 17);
    server.addFile("doc.bin", content);
    vctest::TempDir dir;
    QORHttpClient client(server.baseUrl().c_str());
    PRAXIVaultError e;
    ASSERT_EQ(download(&client, "/files/doc.bin", static_cast<uint32_t>(content.size()),
                       dir.file("doc.bin"), e, 1 << 20),
              0)
        << e.message.ConvertToChar() << " " << client.GetLastError();
    EXPECT_TRUE(vctest::readFile(dir.file("doc.bin")) == content);
    Lines ranges = server.ranges();
    ASSERT_EQ(ranges.size(), 6u);
    EXPECT_EQ(ranges[0], "bytes=0-1048575");
    EXPECT_EQ(ranges[5], "bytes=5242880-5243200");
    EXPECT_EQ(server.connections(), 1);
    // A full URL works as well as a path.
    ASSERT_EQ(download(&client, server.url("doc.bin"), 1000, dir.file("part"), e, 300), 0);
    EXPECT_TRUE(vctest::readFile(dir.file("part")) == content.substr(0, 1000));
}

TEST(DownloadHttp, FaultyServersFailTheDownload) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(10000, 3);
    server.addFile("doc", content);
    vctest::TempDir dir;
    for (const char* mode : {"status", "longer", "shorter", "nobody", "drop", "ignore"}) {
        QORHttpClient client(server.baseUrl().c_str());
        vctest::TraceCapture trace;
        PRAXIVaultError e;
        std::string url = server.faultUrl(mode, "doc");
        EXPECT_EQ(download(&client, url, 10000, dir.file(mode), e, 4000), VAULT_E_WRITEFAULT)
            << mode;
        EXPECT_EQ(e.message.str(), "ERROR: CopyFile failed: GetSegment ERROR.") << mode;
        EXPECT_EQ(trace.lines().back(), "  ERROR: CopyFile failed: GetSegment ERROR.");
        EXPECT_EQ(vctest::readFile(dir.file(mode)).size(), 0u) << mode;
        EXPECT_FALSE(client.GetLastError().empty()) << mode;
    }
    { // a server that ignores Range is fine when one segment is the whole content
        QORHttpClient client(server.baseUrl().c_str());
        PRAXIVaultError e;
        EXPECT_EQ(
            download(&client, server.faultUrl("ignore", "doc"), 10000, dir.file("whole"), e, 20000),
            0);
        EXPECT_TRUE(vctest::readFile(dir.file("whole")) == content);
    }
    { // a missing document
        QORHttpClient client(server.baseUrl().c_str());
        PRAXIVaultError e;
        EXPECT_EQ(download(&client, "/files/none", 10, dir.file("none"), e, 4), VAULT_E_WRITEFAULT);
    }
}

TEST(DownloadHttp, StalledAndUnreachableServersEndWithTheClientsTimeouts) {
    vctest::TestHttpServer server;
    server.addFile("doc", vctest::randomBytes(100000, 5));
    vctest::TempDir dir;
    {
        QORHttpClient client(server.baseUrl().c_str());
        client.SetLowSpeedLimit(1000, 1);
        PRAXIVaultError e;
        EXPECT_EQ(
            download(&client, server.faultUrl("stall", "doc"), 100000, dir.file("s"), e, 100000),
            VAULT_E_WRITEFAULT);
        EXPECT_NE(client.GetLastError().find("too slow"), std::string::npos)
            << client.GetLastError();
    }
    {
        int port = server.port();
        server.~TestHttpServer();
        new (&server) vctest::TestHttpServer(); // the old port is closed now
        QORHttpClient client(("http://127.0.0.1:" + std::to_string(port)).c_str());
        client.SetConnectTimeout(2000);
        PRAXIVaultError e;
        EXPECT_EQ(download(&client, "/files/doc", 10, dir.file("c"), e, 10), VAULT_E_WRITEFAULT);
    }
    { // only http and https are spoken
        QORHttpClient client("");
        PRAXIVaultError e;
        EXPECT_EQ(download(&client, "file:///etc/hostname", 4, dir.file("f"), e, 4),
                  VAULT_E_WRITEFAULT);
    }
}

// The 32-bit entry reads a source just below 4 GiB (sparse on disk) whole: the offsets past
// 2 GiB travel as negative 32-bit values, which the client reads as unsigned.
TEST(DownloadHttp, ThirtyTwoBitEntryReadsASourceJustBelowFourGibibytes) {
    vctest::TempDir dir;
    const uint64_t size = (uint64_t{1} << 32) - 1;
    const auto room = std::filesystem::space(dir.path()).available;
    if (room < size + (uint64_t{1} << 30))
        GTEST_SKIP() << "needs 5 GiB free in " << dir.path() << ", has " << (room >> 20) << " MiB";
    // Content at the start, across the 2 GiB mark and at the end; zeros (holes) between.
    struct Window {
        uint64_t at;
        std::string bytes;
    } windows[] = {{0, vctest::randomBytes(4096, 1)},
                   {(uint64_t{1} << 31) - 2048, vctest::randomBytes(4096, 2)},
                   {size - 4096, vctest::randomBytes(4096, 3)}};
    {
        std::ofstream src(dir.file("source"), std::ios::binary);
        for (const Window& w : windows) {
            src.seekp(static_cast<std::streamoff>(w.at));
            src.write(w.bytes.data(), static_cast<std::streamsize>(w.bytes.size()));
        }
        ASSERT_TRUE(src.good());
    }
    ASSERT_EQ(std::filesystem::file_size(dir.file("source")), size);

    vctest::TestHttpServer server;
    server.addDiskFile("big", dir.file("source"));
    QORHttpClient client(server.baseUrl().c_str());
    vctest::TraceCapture trace;
    PRAXIVaultError e;
    const int32_t block = 64 << 20;
    ASSERT_EQ(
        download(&client, "/disk/big", static_cast<uint32_t>(size), dir.file("target"), e, block),
        0)
        << e.message.str() << " " << client.GetLastError();
    Lines ranges = server.ranges();
    ASSERT_EQ(ranges.size(), 64u);
    EXPECT_EQ(ranges[32], "bytes=2147483648-2214592511");
    EXPECT_EQ(ranges[63], "bytes=4227858432-4294967294");
    // The trace keeps its 32-bit forms: the last amount, 4 GiB - 1, reads -1.
    EXPECT_EQ(linesWith(trace.lines(), "  INFO: Amount read").back(), "  INFO: Amount read: <-1>");

    ASSERT_EQ(std::filesystem::file_size(dir.file("target")), size);
    std::ifstream got(dir.file("target"), std::ios::binary);
    for (const Window& w : windows) {
        std::string back(w.bytes.size(), '\0');
        got.seekg(static_cast<std::streamoff>(w.at));
        got.read(back.data(), static_cast<std::streamsize>(back.size()));
        EXPECT_TRUE(back == w.bytes) << w.at;
    }
}

// --- the 64-bit entry ---

// A source past 4 GiB, sparse on disk, served by range: the download resumes just below 4 GiB
// and crosses it, with offsets and amounts in full.
TEST(DownloadFile64, CrossesFourGibibytesAgainstASparseSource) {
    vctest::TempDir dir;
    const uint64_t fourGiB = 1ull << 32;
    const uint64_t size = fourGiB + (3u << 20) + 17;
    const uint64_t tailAt = fourGiB - (1u << 20);
    std::string tail = vctest::randomBytes(static_cast<std::size_t>(size - tailAt), 64);
    {
        std::ofstream src(dir.file("source"), std::ios::binary);
        src.seekp(static_cast<std::streamoff>(tailAt));
        src.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        ASSERT_TRUE(src.good());
    }
    // The part already downloaded: the source's first tailAt bytes, all zero, as a sparse file.
    ASSERT_EQ(::truncate(dir.file("source").c_str(), static_cast<off_t>(size)), 0);
    { std::ofstream t(dir.file("target"), std::ios::binary); }
    ASSERT_EQ(::truncate(dir.file("target").c_str(), static_cast<off_t>(tailAt)), 0);

    vctest::TestHttpServer server;
    server.addDiskFile("big", dir.file("source"));
    QORHttpClient client(server.baseUrl().c_str());
    client.SetExpectedTotal(size);
    uint64_t told = 0;
    ASSERT_EQ(client.QueryLength("/disk/big", told), 0) << client.GetLastError();
    EXPECT_EQ(told, size);
    server.clearRanges();

    vctest::TraceCapture trace;
    PRAXIVaultError e;
    QORUnicodeString address = "/disk/big";
    ASSERT_EQ(PRAXVaultServices::DownloadFile(&client, address, size, dir.file("target"), e,
                                              1 << 20, tailAt),
              0)
        << e.message.str() << " " << client.GetLastError();
    Lines ranges = server.ranges();
    ASSERT_EQ(ranges.size(), 5u);
    EXPECT_EQ(ranges[0], "bytes=4293918720-4294967295");
    EXPECT_EQ(ranges[1], "bytes=4294967296-4296015871");
    EXPECT_EQ(ranges[4], "bytes=4298113024-" + std::to_string(size - 1));
    Lines l = trace.lines();
    EXPECT_EQ(l[0], "PRAXVaultServices::CopyFile HTTP");
    EXPECT_EQ(l[3], "  INFO: Source File Size   : <" + std::to_string(size) + ">");
    EXPECT_EQ(l[5], "  INFO: Resumed from       : <4293918720>");
    EXPECT_EQ(linesWith(l, "  INFO: Amount read").back(),
              "  INFO: Amount read: <" + std::to_string(size) + ">");

    std::ifstream got(dir.file("target"), std::ios::binary);
    got.seekg(0, std::ios::end);
    ASSERT_EQ(static_cast<uint64_t>(got.tellg()), size);
    got.seekg(static_cast<std::streamoff>(tailAt));
    std::string back(tail.size(), '\0');
    got.read(back.data(), static_cast<std::streamsize>(back.size()));
    EXPECT_TRUE(back == tail);
}

// Same trace, checks and results as the 32-bit entry; a resume needs a target of exactly the
// resume offset.
TEST(DownloadFile64, SharesTheChecksAndRefusesAWrongResume) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(10000, 9);
    server.addFile("doc", content);
    vctest::TempDir dir;
    auto run64 = [&](const std::string& url, uint64_t size, const std::string& target,
                     PRAXIVaultError& e, int32_t block, uint64_t from, Lines* lines) {
        QORHttpClient client(server.baseUrl().c_str());
        vctest::TraceCapture trace;
        QORUnicodeString address = url.c_str();
        int32_t r = PRAXVaultServices::DownloadFile(&client, address, size, target, e, block, from);
        if (lines) *lines = trace.lines();
        return r;
    };
    PRAXIVaultError e;
    Lines wide, narrow;
    {
        QORHttpClient client(server.baseUrl().c_str());
        vctest::TraceCapture trace;
        ASSERT_EQ(download(&client, "/files/doc", 10000, dir.file("a"), e, 4000), 0);
        narrow = trace.lines();
    }
    ASSERT_EQ(run64("/files/doc", 10000, dir.file("a"), e, 4000, 0, &wide), 0);
    EXPECT_EQ(wide, narrow);
    EXPECT_TRUE(vctest::readFile(dir.file("a")) == content);

    struct Case {
        const char* name;
        std::string url;
        uint64_t size, from;
        std::size_t targetHolds;
        int32_t code;
        const char* message;
    } cases[] = {
        {"faulty server", server.faultUrl("status", "doc"), 10000, 0, 0, VAULT_E_WRITEFAULT,
         "ERROR: CopyFile failed: GetSegment ERROR."},
        {"target shorter than the offset", "/files/doc", 10000, 4000, 3999, E_FAIL,
         "ERROR: target file length differs from the resume offset!!!"},
        {"target longer than the offset", "/files/doc", 10000, 4000, 6000, E_FAIL,
         "ERROR: target file length differs from the resume offset!!!"},
        {"offset beyond the size", "/files/doc", 10000, 10001, 10001, E_FAIL,
         "ERROR: resume offset beyond the source size!!!"},
    };
    for (const Case& c : cases) {
        vctest::writeFile(dir.file(c.name), content.substr(0, c.targetHolds));
        PRAXIVaultError err;
        EXPECT_EQ(run64(c.url, c.size, dir.file(c.name), err, 4000, c.from, nullptr), c.code)
            << c.name;
        EXPECT_EQ(err.message.str(), c.message) << c.name;
        EXPECT_TRUE(vctest::readFile(dir.file(c.name)) == content.substr(0, c.targetHolds))
            << c.name << ": the target is left as it was";
    }
    // A right resume asks only for the rest.
    vctest::writeFile(dir.file("resumed"), content.substr(0, 6000));
    server.clearRanges();
    ASSERT_EQ(run64("/files/doc", 10000, dir.file("resumed"), e, 4000, 6000, nullptr), 0);
    EXPECT_EQ(server.ranges(), Lines{"bytes=6000-9999"});
    EXPECT_TRUE(vctest::readFile(dir.file("resumed")) == content);
}

// The client's length query, expected total, deadline and progress callback.
TEST(DownloadHttp, ClientLengthQueryTotalsDeadlineAndProgress) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(300000, 4);
    server.addFile("doc", content);
    server.addFile("empty", "");
    {
        QORHttpClient client(server.baseUrl().c_str());
        uint64_t total = 1;
        EXPECT_EQ(client.QueryLength("/files/doc", total), 0) << client.GetLastError();
        EXPECT_EQ(total, content.size());
        EXPECT_EQ(client.QueryLength("/files/empty", total), 0) << client.GetLastError();
        EXPECT_EQ(total, 0u);
        EXPECT_EQ(client.QueryLength("/files/none", total), -1);
        EXPECT_NE(client.GetLastError().find("404"), std::string::npos) << client.GetLastError();
    }
    {
        QORHttpClient client(server.baseUrl().c_str());
        client.SetExpectedTotal(content.size() + 1);
        uint8_t* buffer = nullptr;
        int32_t length = 0;
        EXPECT_EQ(client.GetRange("/files/doc", 0, 100, buffer, length), -1);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(client.GetLastError(), "the server reports a total of 300000 bytes, not 300001");
        EXPECT_EQ(client.GetReportedTotal(), content.size());
    }
    {
        QORHttpClient client(server.baseUrl().c_str());
        std::vector<uint64_t> seen;
        client.SetProgress([&](uint64_t received) {
            seen.push_back(received);
            return received < 150000; // abandons the request half-way
        });
        uint8_t* buffer = nullptr;
        int32_t length = 0;
        EXPECT_EQ(client.GetRange(server.faultUrl("slow", "doc").c_str(), 0, content.size(), buffer,
                                  length),
                  -1);
        EXPECT_NE(client.GetLastError().find("aborted"), std::string::npos)
            << client.GetLastError();
        ASSERT_GE(seen.size(), 3u);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_GE(seen.back(), 150000u);
        EXPECT_LT(seen.back(), content.size());
    }
    {
        QORHttpClient client(server.baseUrl().c_str());
        client.SetDeadline(300);
        uint8_t* buffer = nullptr;
        int32_t length = 0;
        EXPECT_EQ(
            client.GetRange(server.faultUrl("trickle", "doc").c_str(), 0, 100, buffer, length), -1);
        EXPECT_NE(client.GetLastError().find("timed out"), std::string::npos)
            << client.GetLastError();
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // surely past it now
        EXPECT_EQ(client.GetRange("/files/doc", 0, 100, buffer, length), -1);
        EXPECT_NE(client.GetLastError().find("deadline"), std::string::npos);
    }
}

// A request refused before anything is sent names the first thing wrong with it, the engine,
// then the arguments, then the range, through either entry.
TEST(DownloadHttp, RefusedRequestsNameTheirFirstFault) {
    QORHttpClient client("http://127.0.0.1:1");
    int marker = 0;
    struct Case {
        const char* address;
        int32_t offset;
        uint64_t length;
        void* last;
        const char* error;
    } cases[] = {
        {nullptr, -1, 10, nullptr, "invalid arguments"},
        {nullptr, 0, 0, nullptr, "invalid arguments"},
        {"/doc", 0, 10, &marker, "invalid arguments"},
        {"/doc", -1, 10, &marker, "invalid arguments"},
        {"/doc", -1, uint64_t{1} << 31, nullptr, "invalid range"},
        {"/doc", 0, 0, nullptr, "invalid range"},
    };
    for (const Case& c : cases) {
        uint8_t* buffer = reinterpret_cast<uint8_t*>(&marker);
        int32_t got = 7;
        EXPECT_EQ(client.GetSegment(c.address, 0, 0, c.offset, c.length, buffer, got, c.last), -1);
        EXPECT_EQ(client.GetLastError(), c.error)
            << (c.address ? c.address : "null") << " " << c.offset;
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(got, 0);
    }
}

// --- what the download integrity rests on ---

// The 64-bit entry refuses a null client and a wrong resume before it opens the target.
TEST(DownloadFile64, RefusesBeforeTouchingTheTarget) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("kept"), "previous");
    PRAXIVaultError e;
    QORUnicodeString address = "/doc";
    EXPECT_EQ(PRAXVaultServices::DownloadFile(nullptr, address, 10, dir.file("kept"), e, 4),
              VAULT_E_ERROR);
    EXPECT_EQ(e.message.str(), "ERROR: CopyFile failed: iSrcHttpCnx is NULL <VAULT_E_ERROR>!!!");
    EXPECT_EQ(vctest::readFile(dir.file("kept")), "previous");
    ScriptedClient client("0123456789");
    EXPECT_EQ(PRAXVaultServices::DownloadFile(&client, address, 10, dir.file("missing"), e, 4, 4),
              E_FAIL);
    EXPECT_EQ(e.message.str(), "ERROR: target file length differs from the resume offset!!!");
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
    EXPECT_TRUE(client.calls.empty());
}

// The descriptor entry: the rest of the content is written from where the descriptor stands, a
// file's or a pipe's, and nothing is written when the arguments fail.
TEST(DownloadToDescriptor, WritesAFileFromItsOffsetAndAPipeInOrder) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(100000, 51);
    server.addFile("doc", content);
    vctest::TempDir dir;
    QORUnicodeString address = server.url("doc").c_str();
    QORHttpClient client("");
    PRAXIVaultError e;

    vctest::writeFile(dir.file("t"), content.substr(0, 30000));
    int fd = ::open(dir.file("t").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(PRAXVaultServices::DownloadToDescriptor(nullptr, address, 100000, fd, e, 4096),
              VAULT_E_ERROR);
    EXPECT_EQ(vctest::readFile(dir.file("t")).size(), 30000u);
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), 30000); // after the bytes it holds
    server.clearRanges();
    EXPECT_EQ(
        PRAXVaultServices::DownloadToDescriptor(&client, address, 100000, fd, e, 65536, 30000), 0)
        << client.GetLastError();
    ::close(fd);
    EXPECT_EQ(server.ranges(), (Lines{"bytes=30000-95535", "bytes=95536-99999"}));
    EXPECT_TRUE(vctest::readFile(dir.file("t")) == content);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::string received;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
            received.append(buf, static_cast<std::size_t>(n));
    });
    // A pipe continues after the bytes that its writer already gave it.
    ASSERT_EQ(::write(pipeFds[1], content.data(), 1), 1);
    EXPECT_EQ(
        PRAXVaultServices::DownloadToDescriptor(&client, address, 100000, pipeFds[1], e, 16384, 1),
        0);
    ::close(pipeFds[1]);
    reader.join();
    ::close(pipeFds[0]);
    EXPECT_TRUE(received == content);
}

// Why a request failed, as a kind and a text: what the tool turns into exit statuses and
// messages. The validator set with SetValidator travels as If-Range.
TEST(DownloadHttp, FailuresTellTheirKind) {
    using Failure = QORHttpClient::Failure;
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(50000, 52);
    server.addFile("doc", content);
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    nginx.put("doc", content);
    std::string etag;
    {
        QORHttpClient client("");
        uint64_t total = 0;
        ASSERT_EQ(client.QueryLength(nginx.url("doc").c_str(), total), 0);
        EXPECT_EQ(total, content.size());
        etag = client.GetValidator();
        ASSERT_EQ(etag.front(), '"') << etag;
    }
    const std::string refused = "http://127.0.0.1:" + std::to_string(vctest::freePort()) + "/d";
    struct Case {
        const char* name;
        std::string url, validator;
        bool query; // QueryLength, else GetRange of bytes 100-1099
        Failure kind;
        std::string says;
        long status;
    } cases[] = {
        {"no total", server.faultUrl("startotal", "doc"), "", true, Failure::Length,
         "the server does not tell the content's length", 206},
        {"ranges ignored", server.faultUrl("ignore", "doc"), "", true, Failure::Range,
         "the server ignores range requests", 200},
        {"ranges ignored", server.faultUrl("ignore", "doc"), "", false, Failure::Range,
         "the server ignores range requests", 200},
        {"encoded", server.faultUrl("gzip", "doc"), "", false, Failure::Encoding,
         "Content-Encoding: gzip", 206},
        {"not found", server.url("none"), "", false, Failure::Status, "404 Not Found", 404},
        {"not found, a page longer than the range", server.faultUrl("bigerror", "doc"), "", false,
         Failure::Status, "404 Not Found", 404},
        {"not found", nginx.url("none"), "", true, Failure::Status, "404 Not Found", 404},
        {"refused", refused, "", false, Failure::Connect, "Couldn't connect", 0},
        {"another ETag", server.faultUrl("etagflip", "doc"), "\"v0\"", false, Failure::Changed,
         "the content changed on the server (ETag \"v0\", now \"v", 206},
        {"another weak ETag", server.faultUrl("weakflip", "doc"), "\"v0\"", false, Failure::Changed,
         "the content changed on the server (ETag \"v0\", now \"v", 206},
        {"same ETag", nginx.url("doc"), etag, false, Failure::None, "", 206},
        {"If-Range refused", nginx.url("doc"), "\"other\"", false, Failure::Changed,
         "the content changed on the server", 200},
    };
    for (const Case& c : cases) {
        QORHttpClient client("");
        client.SetValidator(c.validator);
        uint8_t* buffer = nullptr;
        int32_t length = 0;
        uint64_t total = 0;
        int32_t r = c.query ? client.QueryLength(c.url.c_str(), total)
                            : client.GetRange(c.url.c_str(), 100, 1000, buffer, length);
        EXPECT_EQ(r, c.kind == Failure::None ? 0 : -1) << c.name;
        EXPECT_EQ(client.GetLastFailure(), c.kind) << c.name << ": " << client.GetLastError();
        EXPECT_NE(client.GetLastError().find(c.says), std::string::npos)
            << c.name << ": " << client.GetLastError();
        EXPECT_EQ(client.GetLastStatus(), c.status) << c.name;
        if (r == 0 && !c.query) {
            EXPECT_TRUE(std::string(reinterpret_cast<char*>(buffer), 1000) ==
                        content.substr(100, 1000));
        }
        ::operator delete(buffer);
    }
}

// A progress callback that throws abandons its request; the exception stays in the library.
TEST(DownloadHttp, AThrowingProgressCallbackFailsTheDownload) {
    vctest::TestHttpServer server;
    server.addFile("doc", vctest::randomBytes(300000, 53));
    QORHttpClient client(server.baseUrl().c_str());
    client.SetProgress([](uint64_t received) -> bool {
        if (received > 0) throw std::runtime_error("the caller's bar broke");
        return true;
    });
    vctest::TempDir dir;
    PRAXIVaultError e;
    QORUnicodeString address = server.faultUrl("slow", "doc").c_str();
    EXPECT_EQ(PRAXVaultServices::DownloadFile(&client, address, 300000, dir.file("t"), e, 300000),
              VAULT_E_WRITEFAULT);
    EXPECT_EQ(e.message.str(), "ERROR: CopyFile failed: GetSegment ERROR.");
    EXPECT_EQ(client.GetLastFailure(), QORHttpClient::Failure::Aborted);
    EXPECT_EQ(client.GetLastError(), "the progress callback failed: the caller's bar broke");
}

// --- memory ---

namespace {

// The heap in use, blocks of their own mapping included, over all arenas.
std::size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The real client, noting the heap in use as each segment is handed over.
class HeapWatchingClient : public QORHttpClient {
public:
    using QORHttpClient::QORHttpClient;
    std::size_t peak = 0;
    int32_t GetSegment(const char* address, int32_t mode, int32_t flags, int32_t offset,
                       uint64_t length, uint8_t*& buffer, int32_t& dataLength,
                       void* last) override {
        int32_t r = QORHttpClient::GetSegment(address, mode, flags, offset, length, buffer,
                                              dataLength, last);
        peak = std::max(peak, heapInUse());
        return r;
    }
    int32_t GetRange(const char* address, uint64_t offset, uint64_t length, uint8_t*& buffer,
                     int32_t& dataLength) override {
        int32_t r = QORHttpClient::GetRange(address, offset, length, buffer, dataLength);
        peak = std::max(peak, heapInUse());
        return r;
    }
};

} // namespace

// 64 MiB in 1 MiB segments through each entry: each segment is released once written, so the
// heap never holds more than a few segments' worth, and nothing stays behind.
TEST(DownloadHttp, ManySegmentsInBoundedHeap) {
    vctest::TempDir dir;
    const uint64_t size = 64u << 20;
    {
        std::ofstream src(dir.file("source"), std::ios::binary);
        for (uint64_t at = 0; at < size; at += 1u << 20) { // a random piece in every segment
            src.seekp(static_cast<std::streamoff>(at + (at >> 14)));
            std::string piece = vctest::randomBytes(4096, static_cast<unsigned>(at >> 20));
            src.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
        ASSERT_TRUE(src.good());
    }
    ASSERT_EQ(::truncate(dir.file("source").c_str(), static_cast<off_t>(size)), 0);
    const std::string expected = vctest::run("cksum < " + vctest::shellQuote(dir.file("source")));
    vctest::TestHttpServer server;
    server.addDiskFile("big", dir.file("source"));

    const std::size_t slack = 8u << 20; // a few segments, the connection's and server's buffers
    for (const char* entry : {"CopyFile", "DownloadFile", "DownloadToDescriptor"}) {
        HeapWatchingClient client(server.baseUrl().c_str());
        uint64_t told = 0;
        ASSERT_EQ(client.QueryLength("/disk/big", told), 0) << client.GetLastError();
        const std::string target = dir.file(std::string("target-") + entry);
        QORUnicodeString address = "/disk/big";
        PRAXIVaultError e;
        const std::size_t before = heapInUse();
        client.peak = before;
        int32_t r = -1;
        if (std::string(entry) == "CopyFile") {
            r = PRAXVaultServices::CopyFile(&client, address, static_cast<uint32_t>(size), target,
                                            e, 1 << 20);
        } else if (std::string(entry) == "DownloadFile") {
            r = PRAXVaultServices::DownloadFile(&client, address, size, target, e, 1 << 20, 0);
        } else {
            int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            r = PRAXVaultServices::DownloadToDescriptor(&client, address, size, fd, e, 1 << 20, 0);
            ::close(fd);
        }
        const std::size_t after = heapInUse();
        ASSERT_EQ(r, 0) << entry << ": " << e.message.str() << " " << client.GetLastError();
        EXPECT_EQ(vctest::run("cksum < " + vctest::shellQuote(target)), expected) << entry;
#ifndef __SANITIZE_ADDRESS__ // the sanitizer's allocator is not the one measured
        EXPECT_LT(client.peak - before, slack) << entry << ": peak growth of the heap in bytes";
        EXPECT_LT(after > before ? after - before : 0, std::size_t{2} << 20)
            << entry << ": heap left in use in bytes";
#else
        (void)slack, (void)after;
#endif
    }
}
