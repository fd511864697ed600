// The installed tool's locate: daemon ports that are numbers from 1 to 65535, and properties
// files read by lines of at most 64 KiB.

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

using vctest::shellQuote;
using namespace vctool_test;

namespace {

const std::string kNamesAndHosts = "VaultClient_A_ReadVaultServerName=r\n"
                                   "VaultClient_A_ReadVaultServerHostName=h\n"
                                   "VaultClient_A_WriteVaultServerName=w\n"
                                   "VaultClient_A_WriteVaultServerHostName=wh\n";

// Takes the ports as text, so that a test can write what no integer type holds, such as an empty
// value, "1 2" or "0x50". They go in as given; a line end inside one would shift the line numbers
// that the tests expect.
std::string properties(const std::string& readPort, const std::string& writePort) {
    return kNamesAndHosts + "VaultClient_A_ReadVaultServerDaemonPort=" + readPort +
           "\nVaultClient_A_WriteVaultServerDaemonPort=" + writePort + "\n";
}

} // namespace

TEST(LocateTool, PortsAreNumbersFrom1To65535NamedByTheirKey) {
    vctest::TempDir dir;
    const std::string file = dir.file("p");
    struct Good {
        const char *read, *write, *out;
    } good[] = {
        {"1", "65535", "read:  r h 1\nwrite: w wh 65535\n"},
        {"8080", " 443 ", "read:  r h 8080\nwrite: w wh 443\n"}, // blanks around values drop
        {"00080", "2", "read:  r h 80\nwrite: w wh 2\n"},
    };
    // The expected output holds the port as a number and not as written: "00080" must come out as
    // 80.
    for (const Good& g : good) {
        vctest::writeFile(file, properties(g.read, g.write));
        Result r = tool("locate A --properties " + shellQuote(file));
        EXPECT_EQ(r.status, 0) << g.read << " " << g.write << ": " << r.err;
        EXPECT_EQ(r.out, g.out);
    }
    // `key` is the part of the property's name that tells the two ports apart, and `value` is the
    // text the error must quote back unchanged.
    struct Bad {
        const char *read, *write, *key, *value;
    } bad[] = {
        {"abc", "2", "Read", "abc"},
        {"99999999999", "2", "Read", "99999999999"},
        {"8080junk", "2", "Read", "8080junk"},
        {"0", "2", "Read", "0"},
        {"65536", "2", "Read", "65536"},
        {"-1", "2", "Read", "-1"},
        {"+80", "2", "Read", "+80"},
        {"", "2", "Read", ""},
        {"0x50", "2", "Read", "0x50"},
        {"80", "1 2", "Write", "1 2"},
        {"80", "4294967377", "Write", "4294967377"}, // 81 in 32 bits
    };
    for (const Bad& b : bad) {
        vctest::writeFile(file, properties(b.read, b.write));
        Result r = tool("locate A --properties " + shellQuote(file));
        EXPECT_EQ(r.status, 1) << b.read << " " << b.write;
        // Nothing may be printed even where the read port is good, as with "80" and "1 2": a bad
        // write port must also hold back the "read:" line.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("vaultclient: locate: alias 'A': property VaultClient_A_") +
                             b.key + "VaultServerDaemonPort: not a port number: '" + b.value +
                             "' (allowed: 1 to 65535)\n");
    }
}

// A line of 64 KiB is read; a longer one, or a file without line ends, is refused by its number.
TEST(LocateTool, PropertiesLinesOfAtMost64KiB) {
    vctest::TempDir dir;
    const std::size_t longest = std::size_t{64} * 1024;
    const std::string good = properties("1", "2");
    // The '#' counts towards the length and the line end does not: 1 + 65535 bytes make 65536, the
    // most allowed. The properties follow it, so the run also shows that reading goes on after a
    // line of full length.
    vctest::writeFile(dir.file("at-limit"), "#" + std::string(longest - 1, 'c') + "\n" + good);
    Result r = tool("locate A --properties " + shellQuote(dir.file("at-limit")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "read:  r h 1\nwrite: w wh 2\n");

#ifdef __SANITIZE_ADDRESS__
    const std::string limit;
#else
    const std::string limit = "ulimit -v 2000000; "; // an input held whole cannot fill memory
#endif
    // One byte too long: '#' and 65536 bytes make 65537.
    vctest::writeFile(dir.file("long"), good + "#" + std::string(longest, 'c') + "\n");
    // 65538 bytes that the end of the file closes instead of a line end, so the limit must hold
    // without one.
    vctest::writeFile(dir.file("unended"), good + "x=" + std::string(longest, 'v'));
    struct Case {
        std::string file, err;
    } cases[] = {
        {dir.file("long"), "'" + dir.file("long") + "': line 7: longer than 65536 bytes"},
        {dir.file("unended"), "'" + dir.file("unended") + "': line 7: longer than 65536 bytes"},
        {"/dev/zero", "'/dev/zero': line 1: longer than 65536 bytes"},
    };
    for (const Case& c : cases) {
        // ulimit binds the shell that runs it and what that shell starts afterwards, so it has to
        // stand before the tool in the same command.
        Result bad = shell(limit + kQuotedTool + " locate A --properties " + shellQuote(c.file));
        EXPECT_EQ(bad.status, 1) << c.file;
        EXPECT_EQ(bad.err, "vaultclient: locate: " + c.err + "\n");
    }
}

// Five of the six properties are there at first, and the error must name the sixth. Adding just
// that line makes the same command succeed, which shows that nothing else was wrong with the file.
TEST(Tool, LocateNamesTheMissingProperty) {
    vctest::TempDir dir;
    std::string props =
        "VaultClient_A_ReadVaultServerName=r\nVaultClient_A_ReadVaultServerHostName=h\n"
        "VaultClient_A_ReadVaultServerDaemonPort=1\nVaultClient_A_WriteVaultServerName=w\n"
        "VaultClient_A_WriteVaultServerHostName=wh\n";
    vctest::writeFile(dir.file("p"), props);
    Result missing = tool("locate A --properties " + shellQuote(dir.file("p")));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("VaultClient_A_WriteVaultServerDaemonPort"), std::string::npos)
        << missing.err;
    vctest::writeFile(dir.file("p"), props + "VaultClient_A_WriteVaultServerDaemonPort=2\n");
    Result ok = tool("locate A --properties " + shellQuote(dir.file("p")));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "read:  r h 1\nwrite: w wh 2\n");
    vctest::writeFile(dir.file("bad"), "no equals\n");
    Result bad = tool("locate A --properties " + shellQuote(dir.file("bad")));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("line 1"), std::string::npos) << bad.err;
}
