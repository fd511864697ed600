// vaultclient msg, hex, scramble and unscramble, run as a user runs them.

#include "tests/support/TestSupport.h"
#include "tests/support/WorkedExamples.h"
#include "tests/tool/ToolRunner.h"

#include <algorithm>
#include <string>
#include <vector>

using vctest::run;
using vctest::shellQuote;
using namespace vctool_test;

namespace {
// Feeds messages, hexadecimal text and plain text to the tool, mostly through standard input, and
// compares what comes back byte for byte where the whole text is known. The tests cover building
// and showing a message, the input that hex decode, scramble and unscramble refuse, a very deep
// message, and the escaping of control characters. The worked request is shared: the first test
// expects it as the output of msg request and then uses it as the input of msg show.
const std::string kWorkedRequest = vctest::kWorkedRequest;
} // namespace

// The version attribute is never given on the command line, yet it is expected in the request and
// in the reply, so the tool must add it itself.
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

    // The value of an attribute called Name is hexadecimal text for UTF-8: 22 is a double quote,
    // which JSON needs escaped, and C3A9 is one letter that stays as its two bytes.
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

TEST(ToolInput, HexScrambleAndUnscrambleRefuseWhatTheyCannotTake) {
    Result spaced = tool("hex decode", " 00 ab\n\tFF\r\n");
    EXPECT_EQ(spaced.status, 0) << spaced.err;
    // The length 3 is needed because the first byte is NUL; without it the string would end there
    // and be empty.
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
    // Positions in the messages count from 1 and include blanks: in "00 zz" the first 'z' is byte
    // 4. The empty output shows that no part of a refused input is written, not even the good "00"
    // before it.
    for (const Case& c : cases) {
        Result r = tool(c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
    // 512 bytes is the longest text scramble takes, one less than the refused case above. Its
    // output goes to unscramble as printed, and the text must come back whole with a line end
    // added.
    Result s = tool("scramble --key KY", std::string(512, 'a'));
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(tool("unscramble --key KY", s.out).out, std::string(512, 'a') + "\n");
}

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
    // The empty mode stands for the outline. It is not passed on, since an empty string would
    // reach the tool as an argument of its own.
    for (const char* mode : {"", "--json"}) {
        std::vector<std::string> args{"msg", "show", dir.file("deep")};
        if (*mode) args.push_back(mode);
        int status = -1;
        long rss = 0;
        ASSERT_TRUE(runMeasured(args, status, rss));
        EXPECT_EQ(status, 0) << mode;
#ifndef __SANITIZE_ADDRESS__ // shadow memory makes the figure meaningless there
        // The limit is 100 MiB, for an input of about 3 MB.
        EXPECT_LT(rss, 100 * 1024) << mode << ": peak memory in KiB";
#endif
    }
    Result r = tool("msg show " + shellQuote(dir.file("deep")));
    ASSERT_EQ(r.status, 0) << r.err;
    // One line for each Instance and one for the Attr inside the innermost.
    EXPECT_EQ(lineCount(r.out), depth + 1);
    const std::string indent(64, ' ');
    // Two blanks a level reach the cap of 64 at depth 32, the 33rd Instance, which still shows no
    // number. The next has the same indentation and so needs its depth written out. Without a cap
    // the indentation alone would come to about 10 GB.
    EXPECT_NE(r.out.find("\n" + indent + "Instance n\n" + indent + "[depth 33] Instance n\n"),
              std::string::npos);
    // The value 6869 is "hi" in hexadecimal, and the Attr has 100000 Instances around it.
    EXPECT_NE(r.out.find("\n" + indent + "[depth 100000] Attr Name = hi\n"), std::string::npos);
    std::size_t longest = 0;
    for (std::size_t at = 0, next; at < r.out.size(); at = next + 1) {
        next = r.out.find('\n', at);
        longest = std::max(longest, next - at);
    }
    // The longest line expected is the Attr's: 64 blanks and 29 characters of text make 93.
    EXPECT_LT(longest, 100u);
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
    // Description is another attribute whose value is hexadecimal, which lets a case hold bytes
    // that XML text could not carry as they are.
    for (const Case& c : cases) {
        Result r = tool("msg show", std::string("<?xml version=\"1.0\" ?><Instance "
                                                "Name=\"p\"><Attr Name=\"Description\" Val=\"") +
                                        c.hexValue + "\"/></Instance>");
        EXPECT_EQ(r.status, 0) << r.err;
        // Comparing the whole output also shows that no raw byte slips through beside its escape,
        // and that a line end within a value does not start a new line of the outline.
        EXPECT_EQ(r.out, std::string("Instance p\n  Attr Description = ") + c.shown + "\n")
            << c.hexValue;
    }
}
