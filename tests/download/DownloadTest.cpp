#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"

#include <cstring>
#include <functional>

using Lines = std::vector<std::string>;

namespace {

// A client whose answers a test scripts; it records every request.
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
    explicit ScriptedClient(std::string content)
        : QORHttpClient(""), content_(std::move(content)) {}
    std::vector<Answer> script; // answers in order; past the end, exact answers
    std::vector<Call> calls;

    int32_t GetSegment(const char* address, int32_t mode, int32_t flags, int32_t offset,
                       uint64_t length, uint8_t*& buffer, int32_t& dataLength,
                       void* last) override {
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(dataLength, 0);
        EXPECT_EQ(last, nullptr);
        calls.push_back({address, mode, flags, offset, length});
        Answer a = calls.size() <= script.size() ? script[calls.size() - 1] : Answer{};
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
        ScriptedClient client("0123456789");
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
    ScriptedClient client("abcdefghij");
    client.script = {{0, 3}, {0, ScriptedClient::kAsked}, {0, 1}};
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
        ScriptedClient client("0123456789");
        client.script = c.script;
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
        ScriptedClient client("0123456789");
        PRAXIVaultError e;
        EXPECT_EQ(download(&client, "u", 10, "/dev/full", e, 4), VAULT_E_WRITEFAULT);
        EXPECT_EQ(e.message.str(), "ERROR: CopyFile failed: <VAULT_E_WRITEFAULT>!!!");
    }
}

// The disk fills mid-download: the target keeps what was written before the fault.
TEST(Download, FullDiskKeepsThePartWrittenBefore) {
    vctest::TempDir dir;
    ScriptedClient client("abcdefghijklmnopqrstuvwxyz");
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
    ScriptedClient client("0123");
    vctest::TraceCapture trace;
    PRAXIVaultError e;
    ASSERT_EQ(download(&client, "http://reader:s3cret@host/doc", 4, dir.file("t"), e, 4), 0);
    EXPECT_EQ(trace.lines()[1], "  INFO: HTTP URL           : <http://reader:***@host/doc>");
    for (const auto& l : trace.lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos);
    EXPECT_EQ(client.calls[0].address, "http://reader:s3cret@host/doc"); // used unchanged

    // Passwords that hold delimiters: no piece of them is traced.
    struct Case {
        const char* address;
        const char* shown;
    } cases[] = {
        {"http://alice:s3/cr3t@host/doc", "http://alice:***@host/doc"},
        {"http://alice:s3?cr3t@host/doc", "http://alice:***@host/doc"},
        {"http://alice:s3#cr3t@host/doc", "http://alice:***@host/doc"},
        {"http://alice:s3@cr3t@host/doc", "http://alice:***@host/doc"},
    };
    for (const auto& c : cases) {
        ScriptedClient other("0123");
        vctest::TraceCapture odd;
        ASSERT_EQ(download(&other, c.address, 4, dir.file("t"), e, 4), 0);
        EXPECT_EQ(odd.lines()[1], std::string("  INFO: HTTP URL           : <") + c.shown + ">");
        for (const auto& l : odd.lines()) {
            EXPECT_EQ(l.find("s3"), std::string::npos) << l;
            EXPECT_EQ(l.find("cr3t"), std::string::npos) << l;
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
