// What the tool loads: the XML parser (Xerces-C, ICU and the library's module over them) only
// for the subcommands that read messages, and a clear error when the module is not installed.

#include "tests/support/TestHttpServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WorkedExamples.h"
#include "tests/tool/ToolRunner.h"

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

using vctest::shellQuote;
using namespace vctool_test;

namespace {

// The shared objects that the dynamic loader reports loading (LD_DEBUG=files) for one run of
// the tool, and the run's own output. The report goes to a file of its own.
struct Loaded {
    Result result;
    // Names as the loader prints them, with or without a directory. One object can appear on many
    // lines of the report, and the set keeps it once.
    std::set<std::string> objects;
};

Loaded loadedBy(const std::string& args, const std::string& input = "") {
    vctest::TempDir io;
    // Written even when `input` is empty, so the tool meets the end of its input at once and does
    // not read the test's own standard input.
    vctest::writeFile(io.file("in"), input);
    const std::string report = io.file("ld");
    Loaded l;
    // The variables stand before the tool's command alone, so the shell that starts it is not
    // traced. With the report in its own file, `err` holds only what the run itself wrote to
    // standard error.
    l.result.out = vctest::run("LD_DEBUG=files LD_DEBUG_OUTPUT=" + shellQuote(report) + " " +
                                   kQuotedTool + " " + args + " <" + shellQuote(io.file("in")) +
                                   " 2>" + shellQuote(io.file("err")),
                               &l.result.status);
    l.result.err = vctest::readFile(io.file("err"));
    for (const auto& entry : std::filesystem::directory_iterator(io.path())) {
        // The loader adds a dot and the process id to the name it is given, as in "ld.4711". The
        // prefix finds the report without knowing the id and passes over "in" and "err".
        if (entry.path().filename().string().rfind("ld.", 0) != 0) continue;
        std::istringstream lines(vctest::readFile(entry.path().string()));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find("file=");
            if (at == std::string::npos) continue;
            // From "file=libm.so.6 [0];  needed by ..." this takes "libm.so.6": 5 skips "file=",
            // and the name ends at the first space or bracket.
            const std::size_t end = line.find_first_of(" [", at);
            l.objects.insert(line.substr(at + 5, end - at - 5));
        }
    }
    return l;
}

// Matches a part of the name, so directories and version suffixes do not matter. An empty set
// holds nothing.
bool anyHolds(const std::set<std::string>& objects, const std::string& what) {
    for (const auto& o : objects)
        if (o.find(what) != std::string::npos) return true;
    return false;
}

} // namespace

TEST(ToolLoading, DownloadsAndFileWorkLoadNoXmlParser) {
    vctest::TempDir dir;
    vctest::TestHttpServer server;
    server.addFile("doc", std::string(1024, 'd'));
    vctest::writeFile(dir.file("a"), "some content\n");
    const std::string runs[] = {
        "--version",
        "download " + server.url("doc") + " " + shellQuote(dir.file("got")),
        "cksum " + shellQuote(dir.file("a")),
        "copy " + shellQuote(dir.file("a")) + " " + shellQuote(dir.file("b")),
        "msg reply size=4096",
    };
    for (const std::string& args : runs) {
        Loaded l = loadedBy(args);
        EXPECT_EQ(l.result.status, 0) << args << ": " << l.result.err;
        // Without a report the checks below would pass on an empty set, so this must come first.
        // The dot keeps "libVaultClientXml.so" from matching.
        ASSERT_TRUE(anyHolds(l.objects, "libVaultClient.so")) << "no loader report for " << args;
        for (const char* parser : {"xerces", "libicu", "VaultClientXml"})
            EXPECT_FALSE(anyHolds(l.objects, parser)) << args << " loaded " << parser;
    }
    EXPECT_EQ(vctest::readFile(dir.file("got")), std::string(1024, 'd'));
}

TEST(ToolLoading, ReadingAMessageLoadsTheParserOnItsFirstMessage) {
    Loaded show = loadedBy("msg show -", vctest::kWorkedRequest);
    EXPECT_EQ(show.result.status, 0) << show.result.err;
    EXPECT_EQ(show.result.out.rfind("Instance InComming\n", 0), 0u) << show.result.out;
    for (const char* parser : {"libxerces-c", "libicuuc", "libVaultClientXml"})
        EXPECT_TRUE(anyHolds(show.objects, parser)) << "msg show did not load " << parser;

    Loaded bad = loadedBy("msg show", "<?xml version=\"1.0\" ?>\n<Instance Name=\"a\">");
    EXPECT_EQ(bad.result.status, 1);
    EXPECT_NE(bad.result.err.find("<stdin>:2:"), std::string::npos) << bad.result.err;
    EXPECT_NE(bad.result.err.find("not well-formed: "), std::string::npos) << bad.result.err;
}

// The tool and its libraries copied without the module, as an install that lost it: the
// subcommands that read no message run, `msg show` says why it cannot read one.
TEST(ToolLoading, AMissingParserModuleIsAClearError) {
    namespace fs = std::filesystem;
    const fs::path tool(kTool);
    // Two steps up from the tool: /opt/x/bin/vaultclient gives /opt/x.
    const fs::path prefix = tool.parent_path().parent_path();
    fs::path libDir;
    for (const char* candidate : {"lib", "lib64", "lib/x86_64-linux-gnu"})
        if (fs::exists(prefix / candidate / "libVaultClient.so.1")) libDir = candidate;
    // The case needs a module that is there to be left out, so a layout without one is skipped.
    if (libDir.empty() || !fs::exists(prefix / libDir / "libVaultClientXml.so.1"))
        GTEST_SKIP() << "the tool under test is not an installed one: " << kTool;

    vctest::TempDir copy;
    fs::create_directories(copy.path() / "bin");
    fs::create_directories(copy.path() / libDir);
    // The copy keeps the layout of bin beside the library directory.
    fs::copy_file(tool, copy.path() / "bin" / "vaultclient");
    // Links are resolved to the real file, but the copy bears the versioned name that the loader
    // asks for. The XML module is left out of this list on purpose.
    for (const char* lib : {"libVaultClient.so.1", "libVaultClientPlatform.so.1"})
        fs::copy_file(fs::canonical(prefix / libDir / lib), copy.path() / libDir / lib);
    // A library path inherited from the test's environment could still lead the loader to the
    // installed module.
    const std::string copied = "env -u LD_LIBRARY_PATH " + shellQuote(copy.file("bin/vaultclient"));

    int status = -1;
    std::string version = vctest::run(copied + " --version", &status);
    // Success here shows that the tool starts without the module, so the failure below comes from
    // reading a message.
    EXPECT_EQ(status, 0) << version;

    vctest::writeFile(copy.file("message"), vctest::kWorkedRequest);
    Result show = shell(copied + " msg show < " + shellQuote(copy.file("message")));
    EXPECT_EQ(show.status, 1);
    EXPECT_EQ(show.out, "");
    EXPECT_NE(show.err.find("vaultclient: msg show: cannot read messages: cannot load the XML "
                            "parser module: "),
              std::string::npos)
        << show.err;
    EXPECT_NE(show.err.find("libVaultClientXml.so.1"), std::string::npos) << show.err;
}
