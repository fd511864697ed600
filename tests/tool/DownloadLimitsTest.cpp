// download against the limits of both sides: under a lowered limit of open files (prlimit) the
// soft limit is raised to the hard one at the start, and downloads that cannot fit what is left
// are a usage error, never documents that fail as if the server had refused them; a server that
// allows fewer connections than asked is downloaded from with those it allows.

#include "tests/support/NginxFrontServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ServerProcess.h"
#include "tests/tool/ToolRunner.h"

namespace {
using namespace vctool_test;
using vctest::readFile;
using vctest::shellQuote;
} // namespace

TEST(DownloadLimits, OpenFilesAreRaisedToTheHardLimitOrTheRunIsRefused) {
    VCTEST_SKIP_WITHOUT("/usr/bin/prlimit", "util-linux");
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    vctest::TempDir dir;
    std::string list;
    std::vector<std::string> contents;
    for (int i = 0; i < 24; ++i) {
        contents.push_back(
            vctest::randomBytes(3000 + static_cast<std::size_t>(i) * 40000, 400 + i));
        nginx.put("d" + std::to_string(i), contents.back());
        list += nginx.url("d" + std::to_string(i)) + " " + dir.file("d" + std::to_string(i)) + "\n";
    }
    vctest::writeFile(dir.file("list"), list);
    const std::string run = "download -i " + shellQuote(dir.file("list")) + " -q ";
    struct Case {
        const char* limit; // soft:hard
        const char* options;
        int status;
    } cases[] = {
        {"40:4096", "--parallel 16 --connections 4", 0},  // fits once raised
        {"200:200", "--parallel 16 --connections 16", 2}, // cannot fit
        {"30:30", "--connections 16", 2},                 // one document cannot either
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.limit) + " " + c.options);
        for (int i = 0; i < 24; ++i) ::unlink(dir.file("d" + std::to_string(i)).c_str());
        std::string command = "/usr/bin/prlimit --nofile=";
        command += c.limit;
        command += " " + kQuotedTool + " ";
        if (std::string(c.options).find("parallel") != std::string::npos) {
            command += run;
        } else {
            command += "download " + shellQuote(nginx.url("d23"));
            command += " " + shellQuote(dir.file("d23")) + " -q ";
        }
        command += c.options;
        Result r = shell(command);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            for (int i = 0; i < 24; ++i)
                EXPECT_TRUE(readFile(dir.file("d" + std::to_string(i))) == contents[i]) << i;
        } else {
            EXPECT_NE(r.err.find("open files"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("onnect to"), std::string::npos) << r.err; // no server's refusal
            EXPECT_FALSE(exists(dir.file("d23")));
        }
    }
}

// nginx with limit_conn 2: the default four connections download the document with two, and a
// notice says so (not under -q); before, the extra connections' 503 ended the run (exit 22).
TEST(DownloadLimits, AServerThatAllowsTwoConnectionsIsDownloadedWithTwo) {
    vctest::NginxFrontServer::Options options;
    options.connectionsPerClient = 2;
    options.bytesPerSecond = 8000000; // the requests overlap
    vctest::NginxFrontServer nginx(options);
    ASSERT_TRUE(nginx.ok());
    const std::string content = vctest::randomBytes(5u << 20, 410);
    nginx.put("doc", content);
    vctest::TempDir dir;
    for (const bool quiet : {false, true}) {
        const std::string target = dir.file(quiet ? "q" : "t");
        Result r = tool(downloadArgs(nginx.url("doc"), target,
                                     std::string("--block-size 512K") + (quiet ? " -q" : "")));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(readFile(target) == content);
        EXPECT_EQ(r.err.find("going on with 2 connections") != std::string::npos, !quiet) << r.err;
    }
}
