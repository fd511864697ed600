// The installed shell completion scripts, run by the shells themselves: bash's function with
// COMP_WORDS and COMP_CWORD set, zsh's with words and CURRENT set and compadd stood in for.

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

#include <string>

using vctest::run;
using vctest::shellQuote;
using namespace vctool_test;

namespace {
// Both paths are macros that the build has to define; without them this file does not compile.
const std::string kBashCompletion = VAULTCLIENT_BASH_COMPLETION;
const std::string kZshCompletion = VAULTCLIENT_ZSH_COMPLETION;
} // namespace

// Each case runs in a fresh bash that sources the script, calls _vaultclient directly and prints
// COMPREPLY, so no interactive shell or Tab key is involved.
TEST(ToolCompletion, BashCompletesSubcommandsOptionsAndFiles) {
    ASSERT_TRUE(exists(kBashCompletion)) << kBashCompletion;
    vctest::TempDir dir;
    // Only the names matter, so the files are empty. They share "cert." so that "cert.p" must pick
    // one and "cert." must offer both.
    vctest::writeFile(dir.file("cert.pem"), "");
    vctest::writeFile(dir.file("cert.key"), "");
    struct Case {
        // Pasted unquoted into the array assignment, so bash itself splits it; a trailing ''
        // becomes an empty last word, as after typing a space.
        const char* words; // COMP_WORDS, the last one being completed
        // Separated by spaces and compared without regard to order.
        const char* replies;
    } cases[] = {
        {"vaultclient d", "df download"},
        {"vaultclient --trace st", "stat"},
        {"vaultclient ''", "cksum copy df stat touch truncate rm chmod msg hex scramble "
                           "unscramble download locate"},
        {"vaultclient copy --no", "--no-clobber"},
        {"vaultclient copy --block-size 1M a --n", "--no-clobber"},
        {"vaultclient df -", "--help -h --human-readable -H --si -k -B --block-size"},
        {"vaultclient msg s", "show"},
        {"vaultclient msg show --j", "--json"},
        {"vaultclient rm --f", "--force"},
        {"vaultclient download --cacert cert.p", "cert.pem"},
        {"vaultclient download --max-time ''", ""}, // a number: nothing to offer
        {"vaultclient download --no", "--no-progress --no-continue --noproxy"},
        {"vaultclient download -o cert.p", "cert.pem"},
        {"vaultclient stat cert.", "cert.key cert.pem"},
    };
    for (const Case& c : cases) {
        // The cd makes the two cert files the only ones that file completion can see. bash arrays
        // count from 0, so "vaultclient msg s" has 3 words and COMP_CWORD 2. The && chain carries
        // a failing source or _vaultclient into the exit status.
        const std::string script = "cd " + shellQuote(dir.path().string()) + " && source " +
                                   shellQuote(kBashCompletion) + " && COMP_WORDS=(" + c.words +
                                   ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && "
                                   "_vaultclient && printf '%s\\n' \"${COMPREPLY[*]}\" | "
                                   "tr ' ' '\\n' | sort | tr '\\n' ' '";
        int status = 0;
        std::string out = run("bash -c " + shellQuote(script), &status);
        EXPECT_EQ(status, 0) << c.words;
        // The expected words pass through the same split, sort and join as the replies, so both
        // sides end in the same trailing space; with no replies both are a single space.
        std::string expected = run("printf '%s\\n' " + shellQuote(c.replies) +
                                   " | tr ' ' '\\n' | sort | tr '\\n' ' '");
        EXPECT_EQ(out, expected) << c.words;
    }
    // The script registers the function for the tool's name.
    EXPECT_EQ(run("bash -c " + shellQuote("source " + shellQuote(kBashCompletion) +
                                          " && complete -p vaultclient")),
              "complete -F _vaultclient vaultclient\n");
}

TEST(ToolCompletion, ZshCompletesSubcommandsAndOptions) {
    ASSERT_TRUE(exists(kZshCompletion)) << kZshCompletion;
    int status = 0;
    run("command -v zsh >/dev/null", &status);
    // Skipping comes after the check that the script is installed, which therefore holds on
    // machines without zsh too.
    if (status != 0) GTEST_SKIP() << "no zsh here";
    // rfind with position 0 is a prefix test. zsh's compinit reads the #compdef tag from the first
    // line only, so nothing may precede it.
    EXPECT_EQ(vctest::readFile(kZshCompletion).rfind("#compdef vaultclient\n", 0), 0u);
    struct Case {
        const char* words;
        // The stub does no prefix matching, so "vaultclient d" expects every subcommand and not
        // just df and download.
        const char* offered; // what the function hands to compadd (zsh filters it), or _files
    } cases[] = {
        {"vaultclient d", "compadd -- cksum copy df stat touch truncate rm chmod msg hex "
                          "scramble unscramble download locate"},
        {"vaultclient copy --no", "compadd -- -h --help --block-size -n --no-clobber"},
        {"vaultclient msg --", "compadd -- -h --help"},
        {"vaultclient msg s", "compadd -- show request reply"},
        {"vaultclient download --cacert ''", "_files"},
        {"vaultclient stat ''", "_files"},
    };
    for (const Case& c : cases) {
        const std::string script = std::string("compadd() { print -r -- \"compadd $*\"; }; ") +
                                   "_files() { print -r -- _files; }; words=(" + c.words +
                                   "); CURRENT=${#words}; source " + shellQuote(kZshCompletion);
        // -f keeps the user's zsh startup files from changing the result.
        std::string out = run("zsh -f -c " + shellQuote(script), &status);
        EXPECT_EQ(status, 0) << c.words;
        EXPECT_EQ(out, std::string(c.offered) + "\n") << c.words;
    }
}

// The installed scripts are loaders that ask the tool for its script: the tool of their own
// prefix, else the one on PATH; with no tool at all they load nothing and fail nothing.
TEST(ToolCompletion, TheLoadersAskTheToolOnPathWhenNoneIsBesideThem) {
    vctest::TempDir dir;
    const std::string folder = kTool.substr(0, kTool.rfind('/'));
    // Copied into an empty folder, the loaders have no tool in their own prefix and must fall back
    // to PATH.
    const std::string bash = dir.file("vaultclient"), zsh = dir.file("_vaultclient");
    vctest::writeFile(bash, vctest::readFile(kBashCompletion));
    vctest::writeFile(zsh, vctest::readFile(kZshCompletion));
    struct Case {
        std::string path, expected;
    } cases[] = {
        {folder + ":/usr/bin:/bin", "complete -F _vaultclient vaultclient\n"},
        {"/usr/bin:/bin", ""},
    };
    for (const Case& c : cases) {
        int status = 0;
        // Looks the tool up with the case's own PATH, to learn whether the "no tool" case can be
        // tested on this machine.
        run("PATH=" + shellQuote(c.path) + " command -v vaultclient >/dev/null", &status);
        if (c.expected.empty() && status == 0) continue; // a tool installed on the system
        // env finds bash through the PATH it has just set, which is why both cases keep
        // /usr/bin:/bin.
        const std::string out =
            run("env -u LD_LIBRARY_PATH PATH=" + shellQuote(c.path) + " bash -c " +
                    shellQuote("source " + shellQuote(bash) + " && complete -p vaultclient"),
                &status);
        EXPECT_EQ(out, c.expected) << c.path;
        EXPECT_EQ(status, c.expected.empty() ? 1 : 0) << c.path; // complete -p: none registered
    }
    int status = 0;
    run("command -v zsh >/dev/null", &status);
    // The bash half has already run by here; only the zsh half is left out.
    if (status != 0) GTEST_SKIP() << "no zsh here";
    const std::string script = "compadd() { print -r -- \"compadd $*\"; }; words=(vaultclient "
                               "msg s); CURRENT=${#words}; source " +
                               shellQuote(zsh);
    const std::string out =
        run("env -u LD_LIBRARY_PATH PATH=" + shellQuote(folder + ":/usr/bin:/bin") + " zsh -f -c " +
                shellQuote(script),
            &status);
    EXPECT_EQ(status, 0);
    // These words come from the tool's own script, so seeing them proves that the loader fetched
    // and ran it.
    EXPECT_EQ(out, "compadd -- show request reply\n");
}
