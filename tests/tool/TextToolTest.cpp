// The installed tool's text subcommands: msg show from files and pipes of many pieces, hex from
// inputs of many pieces, and the value names of their options in --help.

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

#include <regex>

using vctest::shellQuote;
using namespace vctool_test;

// A message read from a file or from a pipe, whole however many pieces it comes in; a NUL byte,
// which message text never holds, ends the reading with its position.
TEST(TextTool, MessageShownFromFilesAndPipesAndRefusedAtANulByte) {
    vctest::TempDir dir;
    std::string big = "<?xml version=\"1.0\" ?><Instance Name=\"p\">";
    for (int i = 0; i < 40000; ++i)
        big += "<Attr Name=\"k" + std::to_string(i) + "\" Val=\"v" + std::to_string(i) + "\"/>";
    big += std::string(3 << 20, ' ') + "</Instance>"; // past three pieces of a pipe
    vctest::writeFile(dir.file("big"), big);
    const Result fromFile = tool("msg show " + shellQuote(dir.file("big")));
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    ASSERT_EQ(lineCount(fromFile.out), 40001);
    const std::string withNul =
        "<?xml version=\"1.0\" ?><Attr Name=\"a\"" + std::string(1, '\0') + " Val=\"1\"/>";
    vctest::writeFile(dir.file("nul"), withNul);
    struct Case {
        std::string command, out, err;
    } cases[] = {
        {"cat " + shellQuote(dir.file("big")) + " | " + kQuotedTool + " msg show", fromFile.out,
         ""},
        {kQuotedTool + " msg show - < " + shellQuote(dir.file("big")), fromFile.out, ""},
        {kQuotedTool + " msg show " + shellQuote(dir.file("nul")), "",
         "vaultclient: msg show: '" + dir.file("nul") +
             "': a NUL byte at byte 37: not message text\n"},
        {"cat " + shellQuote(dir.file("nul")) + " | " + kQuotedTool + " msg show", "",
         "vaultclient: msg show: standard input: a NUL byte at byte 37: not message text\n"},
    };
    for (const Case& c : cases) {
        Result r = shell(c.command);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.command << ": " << r.err;
        EXPECT_TRUE(r.out == c.out) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
    }
}

// hex over inputs of many reads: the same bytes both ways, and a bad byte or an odd digit found
// where it is, counted over the whole input.
TEST(TextTool, HexOverManyPiecesAndRefusedWhereTheInputGoesWrong) {
    vctest::TempDir dir;
    const std::string bytes = vctest::randomBytes(300001, 17);
    vctest::writeFile(dir.file("bytes"), bytes);
    Result encoded =
        shell("cat " + shellQuote(dir.file("bytes")) + " | " + kQuotedTool + " hex encode");
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    const std::string expected = vctest::run("od -An -v -tx1 " + shellQuote(dir.file("bytes")) +
                                             " | tr -d ' \\n' | tr " + "a-f A-F") +
                                 "\n";
    EXPECT_TRUE(encoded.out == expected);
    // Spaced out into lines: 600,002 digits and 10,000 line ends.
    std::string spaced;
    for (std::size_t at = 0; at < encoded.out.size() - 1; at += 60)
        spaced += encoded.out.substr(at, 60) + "\n";
    vctest::writeFile(dir.file("hex"), spaced);
    Result decoded =
        shell("cat " + shellQuote(dir.file("hex")) + " | " + kQuotedTool + " hex decode");
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_TRUE(decoded.out == bytes);
    struct Case {
        std::string input, err;
    } cases[] = {
        {spaced + "G",
         "not a hexadecimal digit at byte " + std::to_string(spaced.size() + 1) + ": 'G'"},
        {spaced + "A", "odd number of hexadecimal digits (600003)"},
        {std::string(200000, '0') + std::string(1, '\0'),
         "not a hexadecimal digit at byte 200001: 0x00"},
    };
    for (const Case& c : cases) {
        Result r = tool("hex decode", c.input);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vaultclient: hex decode: invalid input: " + c.err + "\n");
    }
}

// In --help every value of these subcommands names what it takes; none is a bare TEXT.
TEST(TextTool, HelpNamesWhatEachValueTakes) {
    struct Case {
        const char* subcommand;
        std::vector<const char*> shown;
    } cases[] = {
        {"cksum", {"[FILE...]", "  FILE ...  "}},
        {"msg show", {"[FILE]", "  FILE  "}},
        {"msg request",
         {"--interface NAME REQUIRED", "--method NAME REQUIRED", "--context HEX", "--oid HEX",
          "ARG NAME=VALUE ..."}},
        {"msg reply", {"RESULT NAME=VALUE ..."}},
        {"hex", {"  DIRECTION REQUIRED  "}},
        {"scramble", {"--key KEY REQUIRED"}},
        {"unscramble", {"--key KEY REQUIRED"}},
        {"locate", {"  ALIAS REQUIRED  ", "--properties FILE REQUIRED"}},
    };
    for (const Case& c : cases) {
        Result r = tool(std::string(c.subcommand) + " --help");
        EXPECT_EQ(r.status, 0) << c.subcommand;
        for (const char* s : c.shown)
            EXPECT_NE(r.out.find(s), std::string::npos) << c.subcommand << ": " << s << "\n"
                                                        << r.out;
        EXPECT_FALSE(std::regex_search(r.out, std::regex("\\bTEXT\\b"))) << r.out;
    }
}
