// The vaultclient tool across its subcommands: usage, errors, help and the README.

#include "tests/support/TestSupport.h"
#include "tests/tool/HelpText.h"
#include "tests/tool/ToolRunner.h"
#include "vaultclient/Version.h"

#include <regex>
#include <set>
#include <string>
#include <vector>

using vctest::run;
using vctest::shellQuote;
using namespace vctool_test;

// Pins two exit statuses: 2 for a command line the tool refuses as usage, 1 for a well-formed
// command that fails on a file.
TEST(Tool, UsageErrorsAndMissingFiles) {
    // tool() pastes each string into a shell line, so "" starts the tool with no arguments at all.
    // None of a, b, x or onlyone is created here; the expected status is still 2, not the 1 of a
    // missing file. In "chmod 999 x" the mode is refused because 9 is not an octal digit.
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

// Every failure: one line "vaultclient: SUB: WHAT: REASON", with the path and the system's
// reason, exit 1.
TEST(ToolErrors, EachFailureIsOneLineWithThePathAndTheReason) {
    // The paths below go into the command lines unquoted, so the temporary folder's path must hold
    // no spaces or shell characters. Nothing is ever created at `missing`, which also makes every
    // path below it fail.
    vctest::TempDir dir;
    vctest::writeFile(dir.file("file"), "x");
    const std::string d = dir.path().string(), missing = dir.file("missing");
    // `sub` must follow "vaultclient: " at the very start of the message, while `needle` may stand
    // anywhere in it. A needle that stops at "': " fixes the path but leaves the wording of the
    // reason open.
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
        // lineCount counts newlines, so a message without its final newline gives 0 and fails just
        // as a two-line message does.
        EXPECT_EQ(lineCount(r.err), 1) << c.args << ": " << r.err;
        EXPECT_EQ(r.err.rfind("vaultclient: " + c.sub + ": ", 0), 0u) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << c.args << ": " << r.err;
        // libstdc++ prints "terminate called" when an exception goes uncaught; finding it would
        // mean the tool died instead of reporting.
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << c.args;
    }
}

TEST(ToolErrors, UsageNamesTheUnknownSubcommandOrOptionAndVersionPrints) {
    // `message` is compared as a prefix of standard error, so a case may stop early: "cksum
    // --strict" fixes only which subcommand speaks, while "copy a b --bogus" also fixes the line
    // that points to the help.
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {
        {"bogus", "vaultclient: unknown subcommand 'bogus'"},
        {"--trace frob x", "vaultclient: unknown subcommand 'frob'"},
        {"msg bogus", "vaultclient: msg: unknown subcommand 'bogus'"},
        {"copy a b --bogus", "vaultclient: copy: unrecognized option '--bogus'\n"
                             "Try 'vaultclient copy --help' for more information.\n"},
        {"download --frob u t", "vaultclient: download: unrecognized option '--frob'\n"},
        {"cksum --strict", "vaultclient: cksum: "},
    };
    for (const Case& c : cases) {
        Result r = tool(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.args << ": " << r.err;
    }
    Result v = tool("--version");
    EXPECT_EQ(v.status, 0);
    // The version comes from the header this test was compiled with, so the installed tool must be
    // built from the same version.
    EXPECT_EQ(v.out, std::string("vaultclient ") + VAULTCLIENT_VERSION_STRING + "\n");
}

// Output that cannot be written fails as coreutils do.
TEST(ToolErrors, AFullStandardOutputIsAWriteError) {
    vctest::TempDir dir;
    vctest::writeFile(dir.file("f"), "data");
    // The std::string around the literals is needed: the braces must hold one type for the loop to
    // deduce it. The three commands cover a file subcommand, a top-level option and a nested
    // subcommand.
    for (const std::string& args : {"cksum " + shellQuote(dir.file("f")), std::string("--version"),
                                    std::string("msg reply a=1")}) {
        std::string command = kQuotedTool + " ";
        command += args;
        // On Linux every write to /dev/full fails with ENOSPC. Only standard output goes there;
        // shell() still captures standard error, where the message is expected.
        command += " >/dev/full";
        Result r = shell(command);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.err.find("write error: No space left on device"), std::string::npos)
            << args << ": " << r.err;
    }
}

// The README's command list names the subcommands that --help lists, no more, no fewer.
TEST(ToolHelp, ReadmeListsTheSubcommandsOfHelp) {
    // Collects the first capture group of each match; the set drops repeats and order, so a
    // command shown in several README examples counts once. The iterator keeps a pointer to the
    // regex, so a temporary passed as `line` works only because it lives until the call ends.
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
    // "msg" is only the group; its members were added as "msg show" and the like, which is also
    // how the README pattern captures them.
    listed.erase("msg");

    std::string readme = vctest::readFile(std::string(VAULTCLIENT_SOURCE_DIR) + "/README.md");
    std::string section = readme.substr(readme.find("## The command-line tool"));
    // The section starts at its own "## " with no newline before it, so this finds the next
    // heading of the same level. A "### " heading does not end the section, and if no heading
    // follows, npos keeps the rest of the file.
    section = section.substr(0, section.find("\n## "));
    std::set<std::string> documented =
        words(section, std::regex(R"(\nvaultclient ((?:msg )?[a-z]+))"));
    EXPECT_EQ(documented, listed);
    // Without a floor, two empty sets would compare equal if both the help and the README stopped
    // being parsed.
    EXPECT_GE(listed.size(), 16u);
    const std::string downloadHelp = tool("download --help").out;
    for (const char* option : {"--continue", "--cksum", "--cacert", "--max-time", "--speed-limit",
                               "--speed-time", "--progress", "--no-progress", "--size"}) {
        EXPECT_NE(downloadHelp.find(option), std::string::npos) << option;
        EXPECT_NE(section.find(option), std::string::npos) << option;
    }
}

// Every option value of the file subcommands and of download names what it takes, in --help
// and in the manual page; usage lines name the tool, not the path it was started by.
TEST(ToolHelp, OptionValuesNameWhatTheyTakeAndUsageNamesTheTool) {
    struct Case {
        const char* subcommand;
        std::vector<std::string> entries; // as --help lists them
    } cases[] = {
        {"", {"--trace", "--version"}},
        {"copy", {"SRC FILE ... REQUIRED", "DST FILE|DIR", "--block-size SIZE", "-n,--no-clobber"}},
        {"df", {"PATH REQUIRED", "-h,--human-readable", "-H,--si", "-B,--block-size SIZE"}},
        {"stat", {"PATH ... REQUIRED"}},
        {"touch", {"PATH ... REQUIRED"}},
        {"truncate", {"PATH REQUIRED"}},
        {"rm", {"PATH ...", "-f,--force"}},
        {"chmod", {"MODE REQUIRED", "PATH ... REQUIRED"}},
        {"download",
         {"URL", "TARGET", "-i,--input-file LIST", "--parallel COUNT", "--connections COUNT",
          "--size SIZE", "--block-size SIZE", "--cksum CRC[:LENGTH]", "--cacert FILE",
          "--max-time SECONDS", "--speed-limit BYTES", "--speed-time SECONDS", "--retry COUNT",
          "--retry-max-time SECONDS"}},
    };
    // Undoes the manual page's roff escapes so that entries compare as plain text: "\-" becomes
    // "-", then "\e" becomes a backslash. The dashes go first; otherwise "\e-" would turn into
    // "\-" and lose its backslash.
    const std::string page = std::regex_replace(
        std::regex_replace(vctest::readFile(VAULTCLIENT_MANUAL_PAGE), std::regex(R"(\\-)"), "-"),
        std::regex(R"(\\e)"), "\\");
    for (const Case& c : cases) {
        // Started by a relative path, from the tool's folder.
        const std::string folder = kTool.substr(0, kTool.rfind('/'));
        // kQuotedTool holds the full path, so the command is spelled out here. The binary in that
        // folder must be named vaultclient.
        Result r = shell("cd " + shellQuote(folder) + " && env -u LD_LIBRARY_PATH ./vaultclient " +
                         c.subcommand + " --help");
        EXPECT_EQ(r.status, 0) << c.subcommand << ": " << r.err;
        // The empty subcommand adds no second space: "" expects "Usage: vaultclient [OPTIONS]",
        // "copy" expects "Usage: vaultclient copy [OPTIONS]".
        const std::string usageLine = std::string("\nUsage: vaultclient ") + c.subcommand +
                                      (*c.subcommand ? " " : "") + "[OPTIONS]";
        EXPECT_NE(r.out.find(usageLine), std::string::npos) << r.out;
        // A plain substring search, so even a longer word such as CONTEXT in these help texts
        // would fail it.
        EXPECT_EQ(r.out.find("TEXT"), std::string::npos) << r.out;
        for (const std::string& entry : c.entries) {
            // The newline and indent before the entry and the two spaces after it make it match
            // the whole column. "PATH ..." for rm therefore does not match "PATH ... REQUIRED",
            // which pins that rm's operands are optional.
            EXPECT_NE(r.out.find("\n  " + entry + "  "), std::string::npos)
                << c.subcommand << ": " << entry << " in " << r.out;
            // Only options that take a value are looked up in the manual page: "--block-size SIZE"
            // is, while the flag "-n,--no-clobber" and the operand "PATH REQUIRED" are not.
            if (entry[0] == '-' && entry.find(' ') != std::string::npos) {
                EXPECT_NE(page.find(".B " + entry + "\n"), std::string::npos)
                    << entry << " is not an entry of the manual page";
            }
        }
    }
}
