// vaultclient locate, run as a user runs it: on a real properties file.

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolRunner.h"

#include <string>

using vctest::run;
using vctest::shellQuote;
using namespace vctool_test;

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
