// The vaultclient tool, run as a user runs it: a subprocess on real files.

#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WorkedExamples.h"

using vctest::run;
using vctest::shellQuote;

namespace {
const std::string kTool = VAULTCLIENT_TOOL;

struct Result {
    int status;
    std::string out, err;
};

Result tool(const std::string& args, const std::string& input = "") {
    vctest::TempDir io;
    vctest::writeFile(io.file("in"), input);
    Result r{};
    r.out = run(shellQuote(kTool) + " " + args + " <" + shellQuote(io.file("in")) + " 2>" +
                    shellQuote(io.file("err")),
                &r.status);
    r.err = vctest::readFile(io.file("err"));
    return r;
}

const std::string kWorkedRequest = vctest::kWorkedRequest;
} // namespace

TEST(Tool, CksumPrintsWhatTheSystemCksumPrints) {
    vctest::TempDir dir;
    std::string files;
    for (std::size_t size : {0, 3, 8193, 200000}) {
        std::string f = dir.file("file " + std::to_string(size));
        vctest::writeFile(f, vctest::randomBytes(size, static_cast<unsigned>(size)));
        files += " " + shellQuote(f);
    }
    Result r = tool("cksum" + files);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, run("cksum" + files));
}

TEST(Tool, MessagesRequestShowAndReply) {
    Result req = tool("msg request --interface IVSDocument --method getDocContent --context 0102 "
                      "--oid 0A0B0C offset=0 length=4096");
    EXPECT_EQ(req.status, 0) << req.err;
    EXPECT_EQ(req.out, kWorkedRequest + "\n");

    Result show = tool("msg show -", kWorkedRequest);
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out, "Instance InComming\n"
                        "  Attr version = 05.07.02\n"
                        "  Attr context = 0102\n"
                        "  Attr oid = 0A0B0C\n"
                        "  Attr interface = IVSDocument\n"
                        "  Attr method = getDocContent\n"
                        "  Instance parameters\n"
                        "    Attr offset = 0\n"
                        "    Attr length = 4096\n");

    Result json = tool("msg show --json", "<?xml version=\"1.0\" ?><Instance Name=\"p\"><Attr "
                                          "Name=\"Name\" Val=\"22C3A9\"/></Instance>");
    EXPECT_EQ(json.out, "{\"kind\":\"Instance\",\"name\":\"p\",\"children\":[{\"kind\":\"Attr\","
                        "\"name\":\"Name\",\"value\":\"\\\"\xC3\xA9\",\"children\":[]}]}\n");

    Result reply = tool("msg reply size=4096");
    EXPECT_EQ(reply.out, "<?xml version=\"1.0\" ?><Instance Name=\"parameters\"><Attr "
                         "Name=\"size\" Val=\"4096\"/><Attr Name=\"version\" "
                         "Val=\"05.07.02\"/></Instance>\n");

    Result bad = tool("msg show", "<?xml version=\"1.0\" ?>\n<Instance Name=\"a\">");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("<stdin>:2:"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("not well-formed"), std::string::npos) << bad.err;
}

TEST(Tool, UsageErrorsAndMissingFiles) {
    for (const char* args : {"", "bogus", "cksum", "msg request --method m", "hex sideways",
                             "copy onlyone", "chmod 999 x", "copy a b --block-size 0"}) {
        Result r = tool(args);
        EXPECT_EQ(r.status, 2) << args << ": " << r.err;
        EXPECT_FALSE(r.err.empty()) << args;
    }
    Result help = tool("download --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--block-size"), std::string::npos);

    Result missing = tool("cksum /nonexistent/file-xyz");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("/nonexistent/file-xyz"), std::string::npos);
    Result copy = tool("copy /nonexistent/a /tmp/b");
    EXPECT_EQ(copy.status, 1);
    EXPECT_NE(copy.err.find("E_FAIL"), std::string::npos) << copy.err;
}

TEST(Tool, FiltersAndFileServices) {
    Result hex = tool("hex encode", std::string("\x00\xAB\xFF", 3));
    EXPECT_EQ(hex.out, "00ABFF\n");
    Result back = tool("hex decode", "00abff\n");
    EXPECT_EQ(back.out, std::string("\x00\xAB\xFF", 3));
    EXPECT_EQ(tool("hex decode", "0G").status, 1);
    Result s = tool("scramble --key KY", "abc\n");
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(tool("unscramble --key KY", s.out).out, "abc\n");

    vctest::TempDir dir;
    vctest::writeFile(dir.file("src"), "hello");
    EXPECT_EQ(tool("copy " + shellQuote(dir.file("src")) + " " + shellQuote(dir.file("dst")) +
                   " --block-size 2")
                  .status,
              0);
    EXPECT_EQ(vctest::readFile(dir.file("dst")), "hello");
    Result st = tool("stat " + shellQuote(dir.file("dst")));
    EXPECT_EQ(st.status, 0);
    EXPECT_NE(st.out.find("size:   5"), std::string::npos) << st.out;
    EXPECT_EQ(tool("chmod 600 " + shellQuote(dir.file("dst"))).status, 0);
    EXPECT_EQ(tool("touch " + shellQuote(dir.file("dst"))).status, 0);
    EXPECT_EQ(vctest::readFile(dir.file("dst")), "");
    EXPECT_EQ(tool("rm " + shellQuote(dir.file("dst"))).status, 0);
    Result rm = tool("rm " + shellQuote(dir.file("dst")));
    EXPECT_EQ(rm.status, 1);
    EXPECT_NE(rm.err.find("No such file"), std::string::npos);
    Result df = tool("df " + shellQuote(dir.file("x")));
    EXPECT_EQ(df.status, 0);
    EXPECT_NE(df.out.find("KiB free"), std::string::npos);
}

TEST(Tool, LocateNamesTheMissingProperty) {
    vctest::TempDir dir;
    std::string props =
        "VaultClient_A_ReadVaultServerName=r\nVaultClient_A_ReadVaultServerHostName=h\n"
        "VaultClient_A_ReadVaultServerDaemonPort=1\nVaultClient_A_WriteVaultServerName=w\n"
        "VaultClient_A_WriteVaultServerHostName=wh\n";
    vctest::writeFile(dir.file("p"), props);
    Result missing = tool("locate A --properties " + shellQuote(dir.file("p")));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("VaultClient_A_WriteVaultServerDaemonPort"), std::string::npos)
        << missing.err;
    vctest::writeFile(dir.file("p"), props + "VaultClient_A_WriteVaultServerDaemonPort=2\n");
    Result ok = tool("locate A --properties " + shellQuote(dir.file("p")));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "read:  r h 1\nwrite: w wh 2\n");
    vctest::writeFile(dir.file("bad"), "no equals\n");
    Result bad = tool("locate A --properties " + shellQuote(dir.file("bad")));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("line 1"), std::string::npos) << bad.err;
}

TEST(Tool, DownloadsAndTracesOnRequest) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(300000, 8);
    server.addFile("doc", content);
    vctest::TempDir dir;
    Result r = tool("--trace download " + server.url("doc") + " " + shellQuote(dir.file("t")) +
                    " --size 300000 --block-size 65536");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vctest::readFile(dir.file("t")) == content);
    EXPECT_NE(r.err.find("PRAXVaultServices::CopyFile HTTP"), std::string::npos); // --trace
    EXPECT_EQ(r.err.find("bytes"), std::string::npos); // no progress bar on a pipe
    Result fail = tool("download " + server.baseUrl() + "/files/none " + shellQuote(dir.file("n")) +
                       " --size 10");
    EXPECT_EQ(fail.status, 1);
    EXPECT_NE(fail.err.find("GetSegment ERROR"), std::string::npos) << fail.err;
}
