// download -i LIST: many documents at once, each with every check of a single download, and a
// summary and exit status that tell whether all arrived.

#include "tests/support/NginxServer.h"
#include "tests/tool/ToolRunner.h"

namespace {
using namespace vctool_test;
using vctest::readFile;
} // namespace

// Builds one list of 40 good and 2 failing entries for a parallel run, then reads a one-entry list
// from standard input, then tries command lines and lists that must be refused with status 2.
TEST(DownloadList, ManyDocumentsAtOnceEachCheckedWithASummary) {
    vctest::NginxServer nginx;
    ASSERT_TRUE(nginx.ok());
    vctest::TempDir dir;
    // The comment line and the blank line are part of the test: neither may count as a document in
    // the summary's 42.
    std::string list = "# name target [cksum]\n\n";
    std::vector<std::string> contents;
    for (int i = 0; i < 40; ++i) {
        // Sizes jump about below 90000: i = 0 gives an empty document, i = 11 gives 87109 bytes
        // and i = 12 wraps round to 5028.
        contents.push_back(vctest::randomBytes(static_cast<std::size_t>(i * 7919 % 90000), i));
        const std::string name = "d" + std::to_string(i);
        nginx.put(name, contents.back());
        vctest::writeFile(dir.file(name + ".in"), contents.back());
        list += nginx.url(name) + " " + dir.file(name);
        // Eight entries carry a checksum, the empty d0 among them, whose length field is then
        // ":0".
        if (i % 5 == 0) { // CRC:LENGTH as cksum prints them
            std::string sum = cksumOf(dir.file(name + ".in"));
            list +=
                " " + sum.substr(0, sum.find(' ')) + ":" + std::to_string(contents.back().size());
        }
        list += "\n";
    }
    // A wrong checksum, then a missing document: the first failure in the list sets the status.
    list += nginx.url("d1") + " " + dir.file("wrong") + " 12345\n";
    list += nginx.url("none") + " " + dir.file("none") + "\n";
    vctest::writeFile(dir.file("list"), list);

    Result r = tool("download -i " + vctest::shellQuote(dir.file("list")) + " --parallel 6");
    // A 404 alone exits with 22, so 65 shows that list order decides, whichever of the two
    // failures ends first.
    EXPECT_EQ(r.status, 65) << r.err;
    for (int i = 0; i < 40; ++i)
        EXPECT_TRUE(readFile(dir.file("d" + std::to_string(i))) == contents[i]) << i;
    // The bytes of d1 do arrive for this entry, but a mismatch must leave no target behind.
    EXPECT_FALSE(exists(dir.file("wrong")));
    EXPECT_FALSE(exists(dir.file("none")));
    EXPECT_NE(r.err.find("checksum mismatch"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("404 Not Found"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vaultclient: download: 40 of 42 documents downloaded, 2 failed\n"),
              std::string::npos)
        << r.err;

    // From standard input, all present: 0; -q keeps the summary back.
    Result again =
        tool("download -i - -q --parallel 3", nginx.url("d3") + " " + dir.file("again") + "\n");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_TRUE(readFile(dir.file("again")) == contents[3]);

    // `input` is the standard input, which "-i -" reads as the list. The last case names a single
    // document, so its refusal follows from the option's value and not from the number of entries.
    struct Case {
        std::string args, input, says;
    } usage[] = {
        {"-i - " + nginx.url("d1"), "", "-i LIST takes no URL"},
        {"-i -", "only-a-url\n", "line 1: expected URL TARGET [CRC[:LENGTH]]"},
        {"-i -", "a b c d\n", "line 1: expected URL TARGET [CRC[:LENGTH]]"},
        {"-i - --parallel 0", "", "--parallel: expected 1 to 64"},
        {"-i " + vctest::shellQuote(dir.file("absent")), "", "cannot open"},
        {"", "", "URL is required (or -i LIST)"},
        {"--parallel 2 " + nginx.url("d1") + " x", "", "--parallel needs -i LIST"},
        {"-i - --parallel 2", nginx.url("d1") + " -\n", "needs --parallel 1"},
    };
    for (const Case& c : usage) {
        Result u = tool("download " + c.args, c.input);
        EXPECT_EQ(u.status, 2) << c.args << ": " << u.err;
        EXPECT_NE(u.err.find(c.says), std::string::npos) << c.args << ": " << u.err;
    }
}
