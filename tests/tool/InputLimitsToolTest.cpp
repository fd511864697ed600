// The installed tool on endless input and on input larger than the memory it may take: a clear
// error and exit 1 from every subcommand that reads one, never an abort.

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

using namespace vctool_test;

TEST(InputLimits, EndlessInputAndExhaustedMemoryEndWithAClearError) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "a limit on address space and the sanitizer's shadow memory do not mix";
#endif
    // A limit on address space, so that an input held whole fails to fit in a second or two.
    const std::string limit = "ulimit -v 1000000; ";
    const std::string exhausted = ": memory exhausted: the input does not fit in memory\n";
    struct Case {
        std::string command, err;
    } cases[] = {
        {"vc msg show /dev/zero",
         "vaultclient: msg show: '/dev/zero': a NUL byte at byte 1: not message text\n"},
        {"vc msg show < /dev/zero",
         "vaultclient: msg show: standard input: a NUL byte at byte 1: not message text\n"},
        {"yes | vc msg show", "vaultclient: msg show" + exhausted},
        {"vc hex decode < /dev/zero",
         "vaultclient: hex decode: invalid input: not a hexadecimal digit at byte 1: 0x00\n"},
        {"yes 00 | vc hex decode", "vaultclient: hex" + exhausted},
        {"vc scramble --key KY < /dev/zero",
         "vaultclient: scramble: invalid input: more than 1048576 bytes: scramble takes at most "
         "512\n"},
        {"yes | vc unscramble --key KY",
         "vaultclient: unscramble: invalid input: more than 1048576 bytes: not the text of a "
         "scramble\n"},
        {"vc cksum --check /dev/zero",
         "vaultclient: cksum: /dev/zero: line 1: longer than 65536 bytes\n"},
        {"vc locate A --properties /dev/zero",
         "vaultclient: locate: '/dev/zero': line 1: longer than 65536 bytes\n"},
        {"yes k=v | vc locate A --properties /dev/stdin", "vaultclient: locate" + exhausted},
    };
    for (const Case& c : cases) {
        std::string command = limit + "vc() { ";
        command += kQuotedTool;
        command += " \"$@\"; }; ";
        command += c.command;
        Result r = shell(command);
        EXPECT_EQ(r.status, 1) << c.command << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.command;
    }
}
