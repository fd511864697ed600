// download under a lowered limit of open files (prlimit): the soft limit is raised to the hard
// one at the start, and downloads that cannot fit what is left are a usage error, never
// documents that fail as if the server had refused them.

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
