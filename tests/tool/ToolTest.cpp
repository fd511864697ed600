// The vaultclient tool, run as a user runs it: a subprocess on real files.

#include "tests/support/GatedHttpServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WorkedExamples.h"
#include "tests/tool/HelpText.h"
#include "tests/tool/ToolRunner.h"
#include "vaultclient/Version.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

using vctest::accepts;
using vctest::freePort;
using vctest::run;
using vctest::shellQuote;
using namespace vctool_test;

namespace {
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
    for (const char* args : {"", "bogus", "msg request --method m", "hex sideways", "copy onlyone",
                             "chmod 999 x", "copy a b --block-size 0"}) {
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
    EXPECT_NE(copy.err.find("No such file or directory"), std::string::npos) << copy.err;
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
    EXPECT_EQ(vctest::readFile(dir.file("dst")), "hello");
    EXPECT_EQ(tool("truncate " + shellQuote(dir.file("dst"))).status, 0);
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
    EXPECT_EQ(fail.status, 22);
    EXPECT_NE(fail.err.find("404 Not Found"), std::string::npos) << fail.err;
}

// Every failure: one line "vaultclient: SUB: WHAT: REASON", with the path and the system's
// reason, exit 1.
TEST(ToolErrors, EachFailureIsOneLineWithThePathAndTheReason) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("file"), "x");
    const std::string d = dir.path().string(), missing = dir.file("missing");
    struct Case {
        std::string args, sub, needle;
    } cases[] = {
        {"copy " + missing + " " + dir.file("b"), "copy",
         "cannot copy '" + missing + "' to '" + dir.file("b") + "': No such file or directory"},
        {"copy " + dir.file("file") + " " + missing + "/b", "copy",
         missing + "/b': No such file or directory"},
        {"cksum " + missing, "cksum", missing + "': No such file or directory"},
        {"cksum " + d, "cksum", d + "': Is a directory"},
        {"msg show " + d, "msg show", d + "': Is a directory"},
        {"msg show " + missing, "msg show", missing + "': No such file or directory"},
        {"stat " + missing, "stat", missing + "': "},
        {"chmod 600 " + missing, "chmod", missing + "': "},
        {"rm " + missing, "rm", missing + "': No such file or directory"},
        {"rm " + d, "rm", d + "': Is a directory"},
        {"df " + missing + "/deeper/x", "df", "No such file or directory"},
        {"touch " + missing + "/x", "touch", missing + "/x': "},
        {"truncate " + missing + "/x", "truncate", missing + "/x' for writing: "},
        {"locate A --properties " + missing, "locate", missing},
    };
    for (const Case& c : cases) {
        Result r = tool(c.args);
        EXPECT_EQ(r.status, 1) << c.args << ": " << r.err;
        EXPECT_EQ(lineCount(r.err), 1) << c.args << ": " << r.err;
        EXPECT_EQ(r.err.rfind("vaultclient: " + c.sub + ": ", 0), 0u) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << c.args;
    }
}

TEST(ToolErrors, UsageNamesTheUnknownSubcommandOrOptionAndVersionPrints) {
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {
        {"bogus", "vaultclient: unknown subcommand 'bogus'"},
        {"--trace frob x", "vaultclient: unknown subcommand 'frob'"},
        {"msg bogus", "vaultclient: msg: unknown subcommand 'bogus'"},
        {"copy a b --bogus", "vaultclient: copy: unknown option '--bogus'"},
        {"download --frob u t", "vaultclient: download: unknown option '--frob'"},
        {"cksum --strict", "vaultclient: cksum: "},
    };
    for (const Case& c : cases) {
        Result r = tool(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.args << ": " << r.err;
    }
    Result v = tool("--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string("vaultclient ") + VAULTCLIENT_VERSION_STRING + "\n");
}

// Output that cannot be written fails as coreutils do.
TEST(ToolErrors, AFullStandardOutputIsAWriteError) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("f"), "data");
    for (const std::string& args : {"cksum " + shellQuote(dir.file("f")), std::string("--version"),
                                    std::string("msg reply a=1")}) {
        Result r = shell(kQuotedTool + " " + args + " >/dev/full");
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.err.find("write error: No space left on device"), std::string::npos)
            << args << ": " << r.err;
    }
}

TEST(ToolInput, CksumReadsStandardInputAndChecksLists) {
    vctest::TempDir dir;
    std::string data = vctest::randomBytes(100000, 31);
    vctest::writeFile(dir.file("data"), data);
    const std::string expected = cksumOf(dir.file("data")) + "\n";
    EXPECT_EQ(tool("cksum", data).out, expected);
    EXPECT_EQ(tool("cksum -", data).out, expected);
    EXPECT_EQ(shell("cat " + shellQuote(dir.file("data")) + " | " + kQuotedTool + " cksum").out,
              expected);

    vctest::writeFile(dir.file("good"), "good content\n");
    vctest::writeFile(dir.file("bad"), "original\n");
    std::string list = run("cd " + shellQuote(dir.path().string()) + " && cksum good bad");
    vctest::writeFile(dir.file("bad"), "changed!\n"); // same length, other bytes
    vctest::writeFile(dir.file("list"), list);
    Result check = shell("cd " + shellQuote(dir.path().string()) + " && " + kQuotedTool +
                         " cksum --check list");
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "good: OK\nbad: FAILED\n");
    EXPECT_NE(check.err.find("1 computed checksum did NOT match"), std::string::npos) << check.err;
    vctest::writeFile(dir.file("bad"), "original\n");
    check =
        shell("cd " + shellQuote(dir.path().string()) + " && " + kQuotedTool + " cksum -c list");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "good: OK\nbad: OK\n");
    vctest::writeFile(dir.file("junk"), "not a line\n");
    EXPECT_EQ(tool("cksum --check " + shellQuote(dir.file("junk"))).status, 1);
}

// A list of good, matching lines with one malformed line among them: every good line is checked
// and shown OK, the malformed one is reported with its line number (--warn), and the status is 1
// (--strict).
TEST(ToolInput, CksumCheckOfAMixedListFailsOnItsMalformedLine) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("one"), "first\n");
    vctest::writeFile(dir.file("two"), vctest::randomBytes(9000, 4));
    const std::string good = run("cd " + shellQuote(dir.path().string()) + " && cksum one two");
    const std::size_t split = good.find('\n') + 1;
    const char* const malformed[] = {
        "not a checksum line", // no numbers
        "1234 56",             // no name
        "1234 56 ",            // a blank for a name
        "4294967296 6 one",    // a CRC past 32 bits
        "12x 6 one",           // a CRC that is not a number
        "",                    // an empty line
    };
    for (const char* bad : malformed) {
        // the malformed line second of three
        vctest::writeFile(dir.file("list"),
                          good.substr(0, split) + bad + "\n" + good.substr(split));
        Result r = shell("cd " + shellQuote(dir.path().string()) + " && " + kQuotedTool +
                         " cksum --check --warn --strict list");
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, "one: OK\ntwo: OK\n") << bad;
        EXPECT_NE(r.err.find("vaultclient: cksum: list: line 2: not a cksum line\n"),
                  std::string::npos)
            << bad << ": " << r.err;
        EXPECT_EQ(r.err.find("did NOT match"), std::string::npos) << bad << ": " << r.err;
    }
}

// A sparse file past 4 GiB: the tool's cksum line is the system's, with the length in full, and
// --check of the system's line finds it OK.
TEST(ToolInput, CksumOfASparseFileLargerThan4GiB) {
    vctest::TempDir dir;
    const std::string f = dir.file("sparse");
    const uint64_t size = (4ull << 30) + 4099;
    {
        std::ofstream out(f, std::ios::binary);
        out.write("head", 4);
        out.seekp(static_cast<std::streamoff>((4ull << 30) - 2)); // across the 4 GiB mark
        out.write("mark", 4);
    }
    ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(size)), 0);
    const std::string expected = run("cd " + shellQuote(dir.path().string()) + " && cksum sparse");
    ASSERT_EQ(expected.substr(expected.find(' ') + 1), std::to_string(size) + " sparse\n");
    Result r =
        shell("cd " + shellQuote(dir.path().string()) + " && " + kQuotedTool + " cksum sparse");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    vctest::writeFile(dir.file("list"), expected);
    Result check = shell("cd " + shellQuote(dir.path().string()) + " && " + kQuotedTool +
                         " cksum --check list");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "sparse: OK\n");
}

TEST(ToolInput, HexScrambleAndUnscrambleRefuseWhatTheyCannotTake) {
    Result spaced = tool("hex decode", " 00 ab\n\tFF\r\n");
    EXPECT_EQ(spaced.status, 0) << spaced.err;
    EXPECT_EQ(spaced.out, std::string("\x00\xAB\xFF", 3));
    struct Case {
        const char* args;
        std::string input;
        const char* message;
    } cases[] = {
        {"hex decode", "00 zz",
         "vaultclient: hex decode: invalid input: not a hexadecimal "
         "digit at byte 4: 'z'\n"},
        {"hex decode", "0\xC3\xA9",
         "vaultclient: hex decode: invalid input: not a hexadecimal "
         "digit at byte 2: 0xC3\n"},
        {"hex decode", "abc",
         "vaultclient: hex decode: invalid input: odd number of "
         "hexadecimal digits (3)\n"},
        {"unscramble --key KY", "hello",
         "vaultclient: unscramble: invalid input: not "
         "hexadecimal: 'h' at byte 1\n"},
        {"scramble --key KY", std::string("ab\0cd", 5),
         "vaultclient: scramble: invalid input: a NUL byte at byte 3: scramble takes text (use "
         "hex encode for bytes)\n"},
        {"scramble --key KY", std::string(513, 'a'),
         "vaultclient: scramble: invalid input: 513 bytes: scramble takes at most 512\n"},
    };
    for (const Case& c : cases) {
        Result r = tool(c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
    Result s = tool("scramble --key KY", std::string(512, 'a'));
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(tool("unscramble --key KY", s.out).out, std::string(512, 'a') + "\n");
}

TEST(ToolInput, SizesTakeSuffixesAndNameTheirRange) {
    vctest::TempDir dir;
    std::string data = vctest::randomBytes(5000, 2);
    vctest::writeFile(dir.file("src"), data);
    for (const char* size : {"1M", "64K", "1KiB", "3", "1G", "2MiB"}) {
        vctest::TempDir out;
        Result r = tool("copy " + shellQuote(dir.file("src")) + " " + shellQuote(out.file("d")) +
                        " --block-size " + size);
        EXPECT_EQ(r.status, 0) << size << ": " << r.err;
        EXPECT_TRUE(vctest::readFile(out.file("d")) == data) << size;
    }
    struct Case {
        const char* size;
        const char* message;
    } bad[] = {
        {"0", "--block-size: 0 is out of range (allowed: 1 to 2147483647 bytes"},
        {"2G", "--block-size: 2G is out of range (allowed: 1 to 2147483647 bytes"},
        {"99999999999999999999999", "is out of range (allowed: 1 to 2147483647 bytes"},
        {"1X", "--block-size: unknown size suffix 'X' in '1X'"},
        {"-5", "--block-size: not a size: '-5'"},
    };
    for (const Case& c : bad) {
        Result r = tool("copy " + shellQuote(dir.file("src")) + " " +
                        shellQuote(dir.file("never")) + " --block-size=" + c.size);
        EXPECT_EQ(r.status, 2) << c.size;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.size << ": " << r.err;
        EXPECT_LT(r.err.size(), 200u) << r.err;
    }
}

TEST(ToolFiles, TouchSetsTimesKeepingContentAndTruncateEmpties) {
    vctest::TempDir dir;
    const std::string f = dir.file("f");
    vctest::writeFile(f, "precious");
    struct utimbuf old {
        1000000000, 1000000000
    };
    ASSERT_EQ(::utime(f.c_str(), &old), 0);
    time_t before = ::time(nullptr);
    EXPECT_EQ(tool("touch " + shellQuote(f)).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(vctest::readFile(f), "precious");
    EXPECT_GE(st.st_mtime, before);
    EXPECT_GE(st.st_atime, before);

    EXPECT_EQ(tool("touch " + shellQuote(dir.file("new"))).status, 0);
    ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    EXPECT_EQ(tool("truncate " + shellQuote(f)).status, 0);
    EXPECT_EQ(vctest::readFile(f), "");
}

TEST(ToolFiles, RmRefusesDirectoriesAndDfOfADirectoryIsItsFileSystem) {
    vctest::TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    Result rm = tool("rm " + shellQuote(dir.file("sub")));
    EXPECT_EQ(rm.status, 1);
    EXPECT_EQ(rm.err, "vaultclient: rm: cannot remove '" + dir.file("sub") + "': Is a directory\n");
    struct stat st {};
    EXPECT_EQ(::stat(dir.file("sub").c_str(), &st), 0);

    // /dev/shm is a file system of its own, unlike /dev that holds it.
    struct stat shm {
    }, dev{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat("/dev", &dev) != 0 || shm.st_dev == dev.st_dev)
        GTEST_SKIP() << "no /dev/shm file system of its own here";
    for (const char* path : {"/dev/shm", "/dev/shm/"}) {
        std::string expect = run("df -k --output=avail /dev/shm | tail -1 | tr -d ' '");
        Result df = tool(std::string("df ") + path);
        EXPECT_EQ(df.status, 0) << df.err;
        EXPECT_EQ(df.out, expect.substr(0, expect.find('\n')) + " KiB free\n") << path;
    }
}

TEST(ToolFiles, CopyKeepsTheModeOfANewTargetAndRefusesToCopyAFileOntoItself) {
    vctest::TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b");
    vctest::writeFile(a, "content of a");
    ASSERT_EQ(::chmod(a.c_str(), 0750), 0);
    Result r =
        shell("umask 022 && " + kQuotedTool + " copy " + shellQuote(a) + " " + shellQuote(b));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // An existing target keeps its own mode, as with cp.
    ASSERT_EQ(::chmod(b.c_str(), 0600), 0);
    EXPECT_EQ(tool("copy " + shellQuote(a) + " " + shellQuote(b)).status, 0);
    ASSERT_EQ(::stat(b.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(::link(a.c_str(), dir.file("hard").c_str()), 0);
    for (const std::string& other : {a, dir.path().string() + "/./a", dir.file("hard")}) {
        Result same = tool("copy " + shellQuote(a) + " " + shellQuote(other));
        EXPECT_EQ(same.status, 1) << other;
        EXPECT_EQ(same.err,
                  "vaultclient: copy: '" + a + "' and '" + other + "' are the same file\n");
        EXPECT_EQ(vctest::readFile(a), "content of a");
    }
}

// A download that fails leaves the previous target as it was and keeps TARGET.part; --continue
// asks only for the rest, each range with If-Range, and renames the whole over the target.
TEST(ToolDownload, InterruptedThenContinuedByteForByteWithThePreviousTargetIntact) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    std::string content = vctest::randomBytes(400000, 77);
    nginx.put("doc", content);
    vctest::TempDir dir;
    const std::string target = dir.file("doc"), part = target + ".part";
    vctest::writeFile(target, "the previous version");
    const std::string url = nginx.url("doc", "slow");

    Result cut = tool(downloadArgs(url, target, "--block-size 64K --connections 1 --max-time 0.6"));
    EXPECT_EQ(cut.status, 28);
    EXPECT_EQ(lineCount(cut.err), 1) << cut.err;
    EXPECT_NE(cut.err.find("vaultclient: download: downloading '" + url + "': "), std::string::npos)
        << cut.err;
    EXPECT_NE(cut.err.find("'" + part + "' kept for --continue"), std::string::npos) << cut.err;
    EXPECT_EQ(vctest::readFile(target), "the previous version");
    std::string partial = vctest::readFile(part);
    ASSERT_GT(partial.size(), 0u);
    EXPECT_TRUE(partial == content.substr(0, partial.size()));

    nginx.clearRequests();
    Result resumed = tool(downloadArgs(url, target, "--continue --block-size 64K"));
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.err, "");
    EXPECT_TRUE(vctest::readFile(target) == content);
    EXPECT_FALSE(exists(part));
    EXPECT_FALSE(exists(part + ".state"));
    std::vector<std::string> requests = nginx.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].substr(0, requests[0].find('|')), "bytes=0-0"); // the length query
    EXPECT_EQ(requests[1].substr(0, requests[1].find('-')),
              "bytes=" + std::to_string(partial.size()));
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_NE(requests[i].find("|\""), std::string::npos) << requests[i]; // If-Range: ETag
    // Without --continue the part file is started afresh.
    vctest::writeFile(part, "garbage that is not the content");
    EXPECT_EQ(tool(downloadArgs(nginx.url("doc"), target)).status, 0);
    EXPECT_TRUE(vctest::readFile(target) == content);
}

TEST(ToolDownload, SizeLearnedFromTheServerAndAnotherTotalRefused) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(150001, 5);
    server.addFile("doc", content);
    server.addFile("empty", "");
    vctest::TempDir dir;
    Result learned = tool(downloadArgs(server.url("doc"), dir.file("a"), "--block-size 32K"));
    EXPECT_EQ(learned.status, 0) << learned.err;
    EXPECT_TRUE(vctest::readFile(dir.file("a")) == content);
    Result empty = tool(downloadArgs(server.url("empty"), dir.file("e")));
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_TRUE(exists(dir.file("e")));

    vctest::writeFile(dir.file("b"), "kept");
    Result other = tool(downloadArgs(server.url("doc"), dir.file("b"), "--size 150000"));
    EXPECT_EQ(other.status, 65);
    EXPECT_NE(other.err.find("the server reports a total of 150001 bytes, not 150000"),
              std::string::npos)
        << other.err;
    EXPECT_EQ(vctest::readFile(dir.file("b")), "kept");

    Result none = tool(downloadArgs(server.url("none"), dir.file("n")));
    EXPECT_EQ(none.status, 22);
    EXPECT_NE(none.err.find("': 404 Not Found\n"), std::string::npos) << none.err;
    EXPECT_FALSE(exists(dir.file("n")));
}

TEST(ToolDownload, CksumIsCheckedBeforeTheRename) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(70000, 6);
    server.addFile("doc", content);
    vctest::TempDir dir;
    vctest::writeFile(dir.file("copy"), content);
    std::string sum = cksumOf(dir.file("copy")); // "CRC LENGTH"
    std::string crc = sum.substr(0, sum.find(' ')), length = sum.substr(sum.find(' ') + 1);
    const std::string target = dir.file("doc");

    Result wrong = tool(
        downloadArgs(server.url("doc"), target, "--cksum " + std::to_string(std::stoul(crc) ^ 1u)));
    EXPECT_EQ(wrong.status, 65);
    EXPECT_NE(wrong.err.find("checksum mismatch"), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.err.find("downloading again"), std::string::npos) << wrong.err; // fetched once
    EXPECT_FALSE(exists(target));
    EXPECT_TRUE(vctest::readFile(target + ".part") == content);
    // A LENGTH that the server contradicts fails before any byte is fetched.
    Result shorter =
        tool(downloadArgs(server.url("doc"), dir.file("short"), "--cksum " + crc + ":69999"));
    EXPECT_EQ(shorter.status, 65);
    EXPECT_NE(shorter.err.find("the server reports a total of 70000 bytes, not 69999"),
              std::string::npos)
        << shorter.err;
    EXPECT_FALSE(exists(dir.file("short.part")));
    EXPECT_EQ(tool(downloadArgs(server.url("doc"), target, "--cksum nonsense")).status, 2);
    for (const std::string& right : {crc, crc + ":" + length}) {
        ::unlink(target.c_str());
        Result r = tool(downloadArgs(server.url("doc"), target, "--cksum " + right));
        EXPECT_EQ(r.status, 0) << right << ": " << r.err;
        EXPECT_TRUE(vctest::readFile(target) == content);
        EXPECT_FALSE(exists(target + ".part"));
    }
}

// A server that sends 2 bytes a second: --speed-limit/--speed-time and --max-time end it.
TEST(ToolDownload, TricklingServerEndedByTheTimeLimits) {
    vctest::TestHttpServer server;
    server.addFile("doc", vctest::randomBytes(5000, 1));
    vctest::TempDir dir;
    const std::string url = server.faultUrl("trickle", "doc");
    Result slow = tool(downloadArgs(url, dir.file("a"),
                                    "--size 5000 --speed-limit 100 "
                                    "--speed-time 2"));
    EXPECT_EQ(slow.status, 28);
    EXPECT_NE(slow.err.find("Operation too slow. Less than 100 bytes/sec transferred the last 2 "
                            "seconds"),
              std::string::npos)
        << slow.err;
    Result late = tool(downloadArgs(url, dir.file("b"), "--size 5000 --max-time 1.5"));
    EXPECT_EQ(late.status, 28);
    EXPECT_NE(late.err.find("Operation timed out: the deadline of 1500 milliseconds has passed"),
              std::string::npos)
        << late.err;
    EXPECT_EQ(tool(downloadArgs(url, dir.file("c"), "--size 5000 --max-time 0")).status, 2);
}

namespace {

// Runs the tool with its standard output and error on a new pseudo-terminal and hands all that
// it wrote so far to `seen` each time more arrives; returns it all once the tool has ended. A
// tool that writes nothing for 30 s is ended, so that a hang fails the test instead of timing
// it out.
std::string underTerminal(const std::vector<std::string>& args,
                          const std::function<void(const std::string&)>& seen = {}) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return "";
    }
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> argv{const_cast<char*>(kTool.c_str())}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, slave, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, slave, STDERR_FILENO);
    pid_t pid = 0;
    int rc = slave < 0
                 ? errno
                 : posix_spawn(&pid, kTool.c_str(), &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (slave >= 0) ::close(slave); // the tool holds the terminal now: its end ends the reads
    std::string screen;
    if (rc != 0) {
        ADD_FAILURE() << "cannot run the tool: " << std::strerror(rc);
        ::close(master);
        return screen;
    }
    for (;;) {
        pollfd p{master, POLLIN, 0};
        int ready = ::poll(&p, 1, 30000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            ADD_FAILURE() << "the tool wrote nothing for 30 s; its terminal so far: " << screen;
            ::kill(pid, SIGKILL);
            break;
        }
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // EIO: the tool has ended and all it wrote has been read
        screen.append(buf, static_cast<std::size_t>(n));
        if (seen) seen(screen);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    return screen;
}

// The percentages of the bar's drawings on a screen, in order.
std::vector<int> drawnPercentages(const std::string& screen) {
    static const std::regex drawing(
        R"(\rt +(\d+)% \[[=> ]*\] +[0-9.]+ (B|KiB) / 195\.3 KiB +[0-9.]+ (B|KiB|MiB)/s +)"
        R"((\d+:\d\d|--:--) left)");
    std::vector<int> pcts;
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), drawing);
         it != std::sregex_iterator(); ++it)
        pcts.push_back(std::stoi((*it)[1]));
    return pcts;
}

} // namespace

// The bar under a pseudo-terminal: several drawings while one segment arrives, each with bytes,
// total, percent, rate and time left. The server sends the segment in four pieces, the next one
// only once the bar shows all of the pieces before it.
TEST(ToolDownload, ProgressBarUpdatesWithinOneSegmentOnATerminal) {
    const std::string content = vctest::randomBytes(200000, 12);
    vctest::GatedHttpServer gated(content, 4);
    vctest::TempDir dir;
    int released = 1;
    gated.release();
    std::string screen = underTerminal(
        {"download", gated.url(), dir.file("t"), "--size", "200000", "--block-size", "1M"},
        [&](const std::string& s) {
            std::vector<int> pcts = drawnPercentages(s);
            if (released < 4 && !pcts.empty() &&
                *std::max_element(pcts.begin(), pcts.end()) >= 25 * released) {
                ++released;
                gated.release();
            }
        });
    gated.releaseAll();
    int within = 0, full = 0;
    std::set<int> shown;
    for (int pct : drawnPercentages(screen)) {
        within += pct > 0 && pct < 100;
        full += pct == 100;
        shown.insert(pct);
    }
    EXPECT_GE(within, 3) << screen;
    EXPECT_GE(full, 1) << screen;
    for (int pct : {25, 50, 75}) EXPECT_EQ(shown.count(pct), 1u) << pct << "%: " << screen;
    EXPECT_NE(screen.find("100%"), std::string::npos);
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen.back(), '\n'); // the line is ended
    EXPECT_TRUE(vctest::readFile(dir.file("t")) == content);

    vctest::TestHttpServer server;
    server.addFile("doc", content);
    for (const char* hide : {"--no-progress", "-q", "--quiet"}) {
        std::string hidden = underTerminal({"download", server.url("doc"), dir.file("h"), "--size",
                                            "200000", "--block-size", "64K", hide});
        EXPECT_EQ(hidden.find('%'), std::string::npos) << hide << ": " << hidden;
        EXPECT_TRUE(vctest::readFile(dir.file("h")) == content) << hide;
    }
    Result forced = tool(downloadArgs(server.url("doc"), dir.file("u"), "--progress"));
    EXPECT_EQ(forced.status, 0);
    EXPECT_NE(forced.err.find("100%"), std::string::npos) << forced.err;
}

// Ctrl-C: the bar's line is ended, the status is 130 and the part file stays for --continue.
TEST(ToolDownload, InterruptEndsTheLineAndKeepsThePartFile) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(200000, 13);
    server.addFile("doc", content);
    vctest::TempDir dir;
    const std::string target = dir.file("t");
    // Each segment of 64 KiB takes the server about a second: the interrupt comes in the second.
    const std::string url = server.faultUrl("slow", "doc");
    std::string slowCommand =
        kQuotedTool + " " +
        downloadArgs(url, target, "--block-size 64K --connections 1 --progress") + " 2>" +
        shellQuote(dir.file("err")) + " & pid=$!; sleep 1.5; kill -INT $pid; wait $pid; " +
        "echo $?";
    std::string status = run(slowCommand);
    EXPECT_EQ(status, "130\n");
    std::string err = vctest::readFile(dir.file("err"));
    EXPECT_NE(err.find("\nvaultclient: download: downloading '" + url + "': interrupted; '" +
                       target + ".part' kept for --continue\n"),
              std::string::npos)
        << err;
    // The first segment and what arrived of the second.
    std::string partial = vctest::readFile(target + ".part");
    EXPECT_GE(partial.size(), 65536u);
    EXPECT_TRUE(partial == content.substr(0, partial.size()));
    EXPECT_FALSE(exists(target));
    Result resumed = tool(downloadArgs(url, target, "--continue --block-size 1M"));
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(vctest::readFile(target) == content);
}

namespace {

// Runs the tool on args with its output to /dev/null; its exit status and peak memory (KiB).
bool runMeasured(const std::vector<std::string>& args, int& status, long& maxRssKiB) {
    std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, kTool.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return false;
    int wstatus = 0;
    struct rusage usage {};
    if (wait4(pid, &wstatus, 0, &usage) != pid) return false;
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    maxRssKiB = usage.ru_maxrss;
    return true;
}

} // namespace

// A message nested 100,000 deep: shown in bounded memory, indentation capped, the depth as a
// number past the cap.
TEST(ToolMessages, DeepMessageShownInBoundedMemoryWithCappedIndentation) {
    vctest::TempDir dir;
    const int depth = 100000;
    std::string text = "<?xml version=\"1.0\" ?>";
    for (int i = 0; i < depth; ++i) text += "<Instance Name=\"n\">";
    text += "<Attr Name=\"Name\" Val=\"6869\"/>";
    for (int i = 0; i < depth; ++i) text += "</Instance>";
    vctest::writeFile(dir.file("deep"), text);
    for (const char* mode : {"", "--json"}) {
        std::vector<std::string> args{"msg", "show", dir.file("deep")};
        if (*mode) args.push_back(mode);
        int status = -1;
        long rss = 0;
        ASSERT_TRUE(runMeasured(args, status, rss));
        EXPECT_EQ(status, 0) << mode;
#ifndef __SANITIZE_ADDRESS__ // shadow memory makes the figure meaningless there
        EXPECT_LT(rss, 100 * 1024) << mode << ": peak memory in KiB";
#endif
    }
    Result r = tool("msg show " + shellQuote(dir.file("deep")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lineCount(r.out), depth + 1);
    const std::string indent(64, ' ');
    EXPECT_NE(r.out.find("\n" + indent + "Instance n\n" + indent + "[depth 33] Instance n\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\n" + indent + "[depth 100000] Attr Name = hi\n"), std::string::npos);
    std::size_t longest = 0;
    for (std::size_t at = 0, next; at < r.out.size(); at = next + 1) {
        next = r.out.find('\n', at);
        longest = std::max(longest, next - at);
    }
    EXPECT_LT(longest, 100u);
}

// 64 MiB in 1 MiB segments: the tool's peak memory is that of a download of one segment, give
// or take a few segments, never the content's size.
TEST(ToolDownload, ManySegmentsInBoundedMemory) {
    vctest::TempDir dir;
    const uint64_t size = 64u << 20;
    {
        std::ofstream src(dir.file("big"), std::ios::binary);
        for (uint64_t at = 0; at < size; at += 1u << 20) { // a random piece in every segment
            src.seekp(static_cast<std::streamoff>(at + (at >> 14)));
            std::string piece = vctest::randomBytes(4096, static_cast<unsigned>(at >> 20));
            src.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
        ASSERT_TRUE(src.good());
    }
    ASSERT_EQ(::truncate(dir.file("big").c_str(), static_cast<off_t>(size)), 0);
    vctest::writeFile(dir.file("small"), vctest::randomBytes(1u << 20, 5));
    vctest::TestHttpServer server;
    server.addDiskFile("big", dir.file("big"));
    server.addDiskFile("small", dir.file("small"));
    long peak[2] = {0, 0};
    const char* names[] = {"small", "big"};
    for (int i = 0; i < 2; ++i) {
        int status = -1;
        ASSERT_TRUE(runMeasured({"download", server.baseUrl() + "/disk/" + names[i],
                                 dir.file(std::string("got-") + names[i]), "--block-size", "1M",
                                 "--no-progress"},
                                status, peak[i]));
        ASSERT_EQ(status, 0) << names[i];
        EXPECT_EQ(cksumOf(dir.file(std::string("got-") + names[i])), cksumOf(dir.file(names[i])));
    }
#ifndef __SANITIZE_ADDRESS__ // shadow memory makes the figure meaningless there
    EXPECT_LT(peak[1] - peak[0], 12 * 1024)
        << "peak memory in KiB: " << peak[0] << " for one segment, " << peak[1] << " for 64";
#endif
}

// Bytes that would steer a terminal are shown escaped in the outline.
TEST(ToolMessages, TerminalControlsInTheOutlineAreEscaped) {
    struct Case {
        const char* hexValue; // the Attr value, as UTF-8 in hexadecimal
        const char* shown;
    } cases[] = {
        {"1B5B324A", "\\x1B[2J"}, // ESC [2J: clear the screen
        {"07080D0A09", "\\x07\\x08\\r\\n\\t"},
        {"7F", "\\x7F"},
        {"C285C29B", "\\u0085\\u009B"}, // C1 controls (NEL, CSI)
        {"E280A8E280A9", "\\u2028\\u2029"},
        {"FF41C3", "\\xFFA\\xC3"},              // not UTF-8
        {"5C78", "\\\\x"},                      // a backslash itself
        {"C3A9E282AC", "\xC3\xA9\xE2\x82\xAC"}, // printable UTF-8 stays
    };
    for (const Case& c : cases) {
        Result r = tool("msg show", std::string("<?xml version=\"1.0\" ?><Instance "
                                                "Name=\"p\"><Attr Name=\"Description\" Val=\"") +
                                        c.hexValue + "\"/></Instance>");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("Instance p\n  Attr Description = ") + c.shown + "\n")
            << c.hexValue;
    }
}

// An https server on 127.0.0.1 with a certificate made here: refused as self-signed, accepted
// with --cacert.
TEST(ToolDownload, CacertLetsASelfSignedServerThrough) {
    vctest::TempDir dir;
    const std::string d = shellQuote(dir.path().string());
    int made = 0;
    run("cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out "
            "cert.pem -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
            ">/dev/null 2>&1",
        &made);
    ASSERT_EQ(made, 0) << "openssl req failed";
    std::string content = vctest::randomBytes(20000, 40);
    vctest::writeFile(dir.file("doc"), content);
    int port = freePort();
    ASSERT_GT(port, 0);
    std::string pid = run(
        "cd " + d + " && { openssl s_server -quiet -WWW -accept 127.0.0.1:" + std::to_string(port) +
        " -cert cert.pem -key key.pem </dev/null >/dev/null 2>&1 & echo $!; }");
    struct Stop {
        std::string pid;
        ~Stop() { run("kill " + pid + " 2>/dev/null; wait " + pid + " 2>/dev/null"); }
    } stop{pid.substr(0, pid.find('\n'))};
    for (int i = 0; i < 200 && !accepts(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(accepts(port)) << "openssl s_server did not start";

    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/doc";
    Result refused = tool(downloadArgs(url, dir.file("a"), "--size 20000"));
    EXPECT_EQ(refused.status, 60);
    EXPECT_NE(refused.err.find("server certificate verification failed"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(exists(dir.file("a")));
    Result accepted =
        tool(downloadArgs(url, dir.file("b"), "--size 20000 --cacert " + dir.file("cert.pem")));
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_TRUE(vctest::readFile(dir.file("b")) == content);
}

// The README's command list names the subcommands that --help lists, no more, no fewer.
TEST(ToolHelp, ReadmeListsTheSubcommandsOfHelp) {
    auto words = [](const std::string& text, const std::regex& line) {
        std::set<std::string> found;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
             it != std::sregex_iterator(); ++it)
            found.insert((*it)[1]);
        return found;
    };
    std::set<std::string> listed;
    for (const auto& s : vctest::subcommandsIn(tool("--help").out)) listed.insert(s);
    for (const auto& s : vctest::subcommandsIn(tool("msg --help").out)) listed.insert("msg " + s);
    listed.erase("msg");

    std::string readme = vctest::readFile(std::string(VAULTCLIENT_SOURCE_DIR) + "/README.md");
    std::string section = readme.substr(readme.find("## The command-line tool"));
    section = section.substr(0, section.find("\n## "));
    std::set<std::string> documented =
        words(section, std::regex(R"(\nvaultclient ((?:msg )?[a-z]+))"));
    EXPECT_EQ(documented, listed);
    EXPECT_GE(listed.size(), 16u);
    const std::string downloadHelp = tool("download --help").out;
    for (const char* option : {"--continue", "--cksum", "--cacert", "--max-time", "--speed-limit",
                               "--speed-time", "--progress", "--no-progress", "--size"}) {
        EXPECT_NE(downloadHelp.find(option), std::string::npos) << option;
        EXPECT_NE(section.find(option), std::string::npos) << option;
    }
}

// --continue with a part file that this tool left complete (a checksum mismatch keeps it) asks
// for nothing but the length; one that holds more than the content is fetched again.
TEST(ToolDownload, ContinueOfACompleteOrOverlongPartFile) {
    vctest::TestHttpServer server;
    std::string content = vctest::randomBytes(50000, 21);
    server.addFile("doc", content);
    vctest::TempDir dir;
    const std::string target = dir.file("t"), part = target + ".part";
    EXPECT_EQ(tool(downloadArgs(server.url("doc"), target, "--cksum 1")).status, 65);
    ASSERT_TRUE(vctest::readFile(part) == content);
    server.clearRanges();
    Result done = tool(downloadArgs(server.url("doc"), target, "--continue"));
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(server.ranges(), std::vector<std::string>{"bytes=0-0"});
    EXPECT_TRUE(vctest::readFile(target) == content);
    EXPECT_FALSE(exists(part));

    EXPECT_EQ(tool(downloadArgs(server.url("doc"), target, "--cksum 1")).status, 65);
    std::ofstream(part, std::ios::app) << "extra";
    Result longer = tool(downloadArgs(server.url("doc"), target, "--continue"));
    EXPECT_EQ(longer.status, 0) << longer.err;
    EXPECT_NE(longer.err.find("'" + part +
                              "' holds 50005 bytes, more than the content's 50000; "
                              "downloading again from byte 0"),
              std::string::npos)
        << longer.err;
    EXPECT_TRUE(vctest::readFile(target) == content);
}
