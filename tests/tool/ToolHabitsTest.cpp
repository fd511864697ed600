// The coreutils habits of the tool: usage errors that name the unknown option, chmod's every
// mode form and -R, stat -c, rm -r, cksum --check --ignore-missing, and names with control
// characters quoted as ls --quoting-style=shell-escape quotes them.

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

using vctest::run;
using vctest::shellQuote;
using namespace vctool_test;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

// An option that nobody has is named first, with the pointer to the help, whatever else is
// wrong with the line.
TEST(ToolHabits, AnUnknownOptionIsNamedAsCoreutilsNameIt) {
    struct Case {
        const char* args;
        const char* err;
    } cases[] = {
        {"chmod --bogus f", "vaultclient: chmod: unrecognized option '--bogus'\n"
                            "Try 'vaultclient chmod --help' for more information.\n"},
        {"chmod -Q u+x f", "vaultclient: chmod: invalid option -- 'Q'\n"
                           "Try 'vaultclient chmod --help' for more information.\n"},
        {"copy --limit-rate=1 a", "vaultclient: copy: unrecognized option '--limit-rate'\n"
                                  "Try 'vaultclient copy --help' for more information.\n"},
        {"rm -fz x", "vaultclient: rm: invalid option -- 'z'\n"
                     "Try 'vaultclient rm --help' for more information.\n"},
        {"msg show --frob", "vaultclient: msg show: unrecognized option '--frob'\n"
                            "Try 'vaultclient msg show --help' for more information.\n"},
        {"--bogus cksum", "vaultclient: cksum: unrecognized option '--bogus'\n"
                          "Try 'vaultclient cksum --help' for more information.\n"},
    };
    for (const Case& c : cases) {
        Result r = tool(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
    // A value that starts with a dash is the option's value, not an option.
    Result key = tool("scramble --key -x", "text");
    EXPECT_EQ(key.status, 0) << key.err;
    // After "--" every word is an operand.
    vctest::TempDir dir;
    vctest::writeFile(dir.file("-f"), "x");
    Result dashed =
        shell("cd " + shellQuote(dir.path().string()) + " && " + kQuotedTool + " rm -- -f");
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_FALSE(exists(dir.file("-f")));
}

// Every mode form that GNU chmod takes, the tool takes with the same result, on files and
// folders, alone or with -R.
TEST(ToolHabits, ChmodTakesEveryModeFormOfGnuChmod) {
    const char* modes[] = {"-w",        "-x",     "+x",  "-rwx",  "=r",   "a+X",
                           "u+x,g-w",   "-x,g+w", "o=u", "00644", "0750", "4755",
                           "u=rwx,go=", "-t",     "g+s", "a-X",   "ug=rw"};
    vctest::TempDir dir;
    for (const char* mode : modes) {
        for (bool folder : {false, true}) {
            const std::string ours = dir.file("ours"), theirs = dir.file("theirs");
            for (const std::string& p : {ours, theirs}) {
                std::filesystem::remove_all(p);
                if (folder)
                    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
                else
                    vctest::writeFile(p, "x");
                ASSERT_EQ(::chmod(p.c_str(), 01754), 0);
            }
            Result r =
                shell("umask 022 && " + kQuotedTool + " chmod " + mode + " " + shellQuote(ours));
            int status = 0;
            run("umask 022 && chmod " + std::string(mode) + " " + shellQuote(theirs) +
                    " 2>/dev/null",
                &status);
            EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
            EXPECT_EQ(modeOf(ours), modeOf(theirs))
                << mode << (folder ? " on a folder" : " on a file") << std::oct << ": "
                << modeOf(ours) << " against chmod's " << modeOf(theirs);
        }
    }
    // -R: the folder and everything in it; a link below is not followed.
    const std::string top = dir.file("top");
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top + "/sub").c_str(), 0755), 0);
    vctest::writeFile(top + "/sub/f", "x");
    vctest::writeFile(dir.file("outside"), "x");
    ASSERT_EQ(::chmod(dir.file("outside").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(dir.file("outside").c_str(), (top + "/link").c_str()), 0);
    for (const char* form : {"-R", "--recursive"}) {
        Result r = tool(std::string("chmod ") + form + " go-rx " + shellQuote(top));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(modeOf(top), 0700u);
        EXPECT_EQ(modeOf(top + "/sub"), 0700u);
        EXPECT_EQ(modeOf(top + "/sub/f"), 0600u);
        EXPECT_EQ(modeOf(dir.file("outside")), 0644u);
        ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
        ASSERT_EQ(::chmod((top + "/sub").c_str(), 0755), 0);
    }
}

// stat -c prints what the system's stat -c prints for the same format.
TEST(ToolHabits, StatFormatPrintsWhatTheSystemsStatPrints) {
    vctest::TempDir dir;
    const std::string f = dir.file("f"), d = dir.file("d"), empty = dir.file("empty");
    vctest::writeFile(f, "some content");
    ASSERT_EQ(::chmod(f.c_str(), 04751), 0);
    ASSERT_EQ(::mkdir(d.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
    vctest::writeFile(empty, "");
    const char* formats[] = {"%n %s %a %A %F",     "%u %U %g %G %h %i", "%b %B %o %d %f",
                             "%x|%y|%z",           "%X %Y %Z",          "100%% %s bytes",
                             "%q and a plain tail"};
    for (const char* format : formats) {
        for (const std::string& path : {f, d, empty}) {
            for (const char* option : {"-c ", "--format="}) {
                Result r = tool(std::string("stat ") + option + shellQuote(format) + " " +
                                shellQuote(path));
                const std::string expected =
                    run("stat -c " + shellQuote(format) + " " + shellQuote(path));
                EXPECT_EQ(r.status, 0) << format << ": " << r.err;
                EXPECT_EQ(r.out, expected) << format << " of " << path;
            }
        }
    }
    Result two = tool("stat -c %s " + shellQuote(f) + " " + shellQuote(empty));
    EXPECT_EQ(two.out, "12\n0\n");
}

// rm -r removes a folder and what it holds, a link inside without what it names; it refuses
// "." and "..", and without -r a folder stays.
TEST(ToolHabits, RmRecursiveRemovesAFolderAndWhatItHolds) {
    vctest::TempDir dir;
    const std::string top = dir.file("top"), kept = dir.file("kept");
    ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
    vctest::writeFile(kept + "/file", "keep me");
    for (const char* form : {"-r", "-R", "--recursive", "-rf"}) {
        ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((top + "/a").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((top + "/a/b").c_str(), 0700), 0);
        vctest::writeFile(top + "/a/b/file", "x");
        vctest::writeFile(top + "/.hidden", "x");
        ASSERT_EQ(::symlink(kept.c_str(), (top + "/link").c_str()), 0);
        Result refused = tool("rm " + shellQuote(top));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "vaultclient: rm: cannot remove '" + top + "': Is a directory\n");
        Result r = tool(std::string("rm ") + form + " " + shellQuote(top));
        EXPECT_EQ(r.status, 0) << form << ": " << r.err;
        EXPECT_FALSE(exists(top)) << form;
        EXPECT_EQ(vctest::readFile(kept + "/file"), "keep me") << form;
    }
    for (const std::string& dots : {kept + "/.", kept + "/..", std::string(".")}) {
        Result r = tool("rm -r " + shellQuote(dots));
        EXPECT_EQ(r.status, 1) << dots;
        EXPECT_EQ(r.err, "vaultclient: rm: refusing to remove '.' or '..' directory: skipping '" +
                             dots + "'\n");
    }
    EXPECT_EQ(vctest::readFile(kept + "/file"), "keep me");
    EXPECT_EQ(tool("rm -rf " + shellQuote(dir.file("missing"))).status, 0);
}

// --ignore-missing: a listed file that is missing is neither reported nor a failure; a list of
// missing files alone verifies nothing, which is a failure.
TEST(ToolHabits, CksumCheckIgnoresMissingFilesWhenAsked) {
    vctest::TempDir dir;
    const std::string d = dir.path().string();
    vctest::writeFile(dir.file("here"), "content\n");
    vctest::writeFile(dir.file("list"),
                      run("cd " + shellQuote(d) + " && cksum here") + "1 2 gone\n");
    vctest::writeFile(dir.file("none"), "1 2 gone\n");
    const std::string in = "cd " + shellQuote(d) + " && " + kQuotedTool + " cksum ";
    Result plain = shell(in + "--check list");
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out, "here: OK\ngone: FAILED open or read\n");
    Result ignoring = shell(in + "--check --ignore-missing list");
    EXPECT_EQ(ignoring.status, 0) << ignoring.err;
    EXPECT_EQ(ignoring.out, "here: OK\n");
    EXPECT_EQ(ignoring.err, "");
    Result nothing = shell(in + "-c --ignore-missing none");
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.out, "");
    EXPECT_EQ(nothing.err, "vaultclient: cksum: 'none': no file was verified\n");
    EXPECT_EQ(shell(in + "--ignore-missing here").status, 2);
}

// A name or host that holds control characters (an escape sequence that a hostile file name
// or properties file plants) reaches the terminal quoted as ls --quoting-style=shell-escape
// quotes it; other names as before.
TEST(ToolHabits, ControlCharactersInNamesAreShownShellEscaped) {
    vctest::TempDir dir;
    const std::string names[] = {"a\033]0;title\007b", "\033[2J", "tab\there", "\001", "del\177",
                                 "plain name"};
    for (const std::string& name : names) {
        vctest::TempDir listed;
        vctest::writeFile(listed.file(name), "");
        const std::string expected =
            run("cd " + shellQuote(listed.path().string()) + " && ls --quoting-style=shell-escape");
        std::string shown = expected.substr(0, expected.find('\n'));
        if (shown.front() != '\'') { // the tool's quotes on any name
            shown.insert(0, 1, '\'');
            shown += '\'';
        }
        std::filesystem::remove(listed.file(name));
        vctest::writeFile(dir.file("list"), "1 2 " + name + "\n");
        Result r = shell("cd " + shellQuote(dir.path().string()) + " && " + kQuotedTool +
                         " cksum --check --status list");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vaultclient: cksum: " + shown + ": No such file or directory\n")
            << expected;

        vctest::writeFile(dir.file("props"), "VaultClient_A_ReadVaultServerName=r\n"
                                             "VaultClient_A_ReadVaultServerHostName=" +
                                                 name +
                                                 "\n"
                                                 "VaultClient_A_ReadVaultServerDaemonPort=1\n"
                                                 "VaultClient_A_WriteVaultServerName=w\n"
                                                 "VaultClient_A_WriteVaultServerHostName=wh\n"
                                                 "VaultClient_A_WriteVaultServerDaemonPort=2\n");
        Result located = tool("locate A --properties " + shellQuote(dir.file("props")));
        EXPECT_EQ(located.status, 0) << located.err;
        const std::string host = name == "plain name" ? name : shown;
        EXPECT_EQ(located.out, "read:  r " + host + " 1\nwrite: w wh 2\n") << expected;
    }
}
