/*
 * Checks how VaultLocator turns six properties per alias into a name, host and port for reading
 * and another set for writing. Helpers build property sets, optionally with one key left out, and
 * read the results back through the two getters. The tests rely on the order in which init takes
 * the keys: it stops at the first missing one and keeps what it has stored so far, so an instance
 * that is initialised twice can hold a mixture of both aliases.
 */
#include "tests/support/TestSupport.h"

namespace {
// The order is the one in which init looks the keys up, and the index is shared with kValues: 0 to
// 2 are name, host and port for reading, 3 to 5 the same for writing. Reordering either array
// breaks the tests that count on the first missing key.
const char* kSuffixes[] = {"_ReadVaultServerName",       "_ReadVaultServerHostName",
                           "_ReadVaultServerDaemonPort", "_WriteVaultServerName",
                           "_WriteVaultServerHostName",  "_WriteVaultServerDaemonPort"};
const char* kValues[] = {"rname", "rhost", "1234", "wname", "whost", "5678"};

// Names and hosts carry the alias; ports are 1234 and 5678 for "A", 11 and 22 otherwise.
PRAXIVaultProperties propsFor(const std::string& alias, int missing = -1) {
    PRAXIVaultProperties p;
    for (int i = 0; i < 6; ++i) {
        // The default of -1 matches no index, so all six keys are set. As an example,
        // propsFor("OLD") stores "OLDrhost" under "VaultClient_OLD_ReadVaultServerHostName".
        if (i == missing) continue;
        std::string v = alias + kValues[i];
        if (i == 2) v = alias == "A" ? "1234" : "11";
        if (i == 5) v = alias == "A" ? "5678" : "22";
        p.setProperty(("VaultClient_" + alias + kSuffixes[i]).c_str(), v.c_str());
    }
    return p;
}
struct Triple {
    std::string name, host;
    int32_t port;
};
Triple read(VaultLocator& l, const char* arg = "ignored") {
    QORUnicodeString n, h;
    // The port starts at -1, so a getter that returned 0 without filling it in would not pass for
    // a real result.
    int32_t p = -1;
    EXPECT_EQ(l.getVaultNameHostPortForRead(arg, n, h, p), 0);
    return {n.str(), h.str(), p};
}
Triple write(VaultLocator& l) {
    QORUnicodeString n, h;
    int32_t p = -1;
    EXPECT_EQ(l.getVaultNameHostPortForWrite("", n, h, p), 0);
    return {n.str(), h.str(), p};
}
} // namespace

TEST(VaultLocator, AllSixPropertiesResolve) {
    PRAXIVaultProperties p;
    for (int i = 0; i < 6; ++i)
        p.setProperty((std::string("VaultClient_A") + kSuffixes[i]).c_str(), kValues[i]);
    VaultLocator l;
    vctest::TraceCapture trace;
    EXPECT_EQ(l.init("A", p), 0);
    EXPECT_EQ(trace.lines(), std::vector<std::string>{
                                 "VaultLocator::init(QORUnicodeString, PRAXIVaultProperties)"});
    // The two reads pass different first arguments and must agree on the port, as that argument
    // does not select anything.
    Triple r = read(l), r2 = read(l, "whatever"), w = write(l);
    EXPECT_EQ(r.name, "rname");
    EXPECT_EQ(r.host, "rhost");
    EXPECT_EQ(r.port, 1234);
    EXPECT_EQ(r2.port, 1234);
    EXPECT_EQ(w.name, "wname");
    EXPECT_EQ(w.host, "whost");
    EXPECT_EQ(w.port, 5678);
    EXPECT_EQ(trace.lines().back(), "VaultLocator::getVaultNameHostPortForWrite(QORUnicodeString, "
                                    "QORUnicodeString, QORUnicodeString, int)");
}

TEST(VaultLocator, EachMissingKeyIsNamedAndLaterMembersKept) {
    for (int missing = 0; missing < 6; ++missing) {
        VaultLocator l;
        // A complete first init gives every member a recognisable value, so it shows afterwards
        // which ones the failed init replaced.
        PRAXIVaultProperties old = propsFor("OLD");
        ASSERT_EQ(l.init("OLD", old), 0);
        PRAXIVaultProperties p = propsFor("A", missing);
        vctest::TraceCapture trace;
        EXPECT_EQ(l.init("A", p), E_FAIL);
        std::string key = std::string("VaultClient_A") + kSuffixes[missing];
        EXPECT_EQ(trace.lines(), (std::vector<std::string>{
                                     "VaultLocator::init(QORUnicodeString, PRAXIVaultProperties)",
                                     "ERROR: VaultLocator::init failed!!!",
                                     "       Mandatory property missing: <" + key + ">"}));
        // The alias changes even though init fails, so it does not tell whose values the other
        // members hold.
        EXPECT_EQ(l.getAlias().str(), "A");
        Triple r = read(l), w = write(l);
        // Keys before the missing one hold A's values, the missing one and later keep OLD's.
        auto from = [&](int i) { return i < missing ? std::string("A") : std::string("OLD"); };
        EXPECT_EQ(r.name, from(0) + "rname");
        EXPECT_EQ(r.host, from(1) + "rhost");
        // Ports carry no alias in their text, so the expected number is chosen by origin. With
        // missing = 2 the read name and host are A's, but the ports are 11 and 22 from OLD.
        EXPECT_EQ(r.port, from(2) == "A" ? 1234 : 11);
        EXPECT_EQ(w.name, from(3) + "wname");
        EXPECT_EQ(w.host, from(4) + "whost");
        EXPECT_EQ(w.port, from(5) == "A" ? 5678 : 22);
    }
}

TEST(VaultLocator, PortsAndASecondAliasFromAFile) {
    vctest::TempDir dir;
    std::string text;
    for (int i = 0; i < 6; ++i)
        text += std::string("VaultClient_B") + kSuffixes[i] + "=" + kValues[i] + "\n";
    // The spaces around "=" must not end up in the key or the value, since "other" is expected
    // exactly.
    text += "VaultClient_C_ReadVaultServerName = other\n";
    vctest::writeFile(dir.file("client.properties"), text);
    PRAXIVaultProperties p;
    ASSERT_EQ(p.load(dir.file("client.properties")), 0);
    VaultLocator l;
    ASSERT_EQ(l.init("B", p), 0);
    EXPECT_EQ(read(l).port, 1234);
    EXPECT_EQ(write(l).port, 5678);
    EXPECT_EQ(l.init("C", p), E_FAIL); // C has only its first key
    EXPECT_EQ(read(l).name, "other");
    // Alias C supplied only the name, so the host is still the one from B.
    EXPECT_EQ(read(l).host, "rhost");
    EXPECT_EQ(write(l).port, 5678);
    VaultLocator copy(l);
    EXPECT_EQ(read(copy).name, "other");
}

// The first missing key, as init would name it, without init's trace; nothing when all six are
// there.
TEST(VaultLocator, FindMissingPropertyNamesTheKeyThatInitNames) {
    for (int missing = 0; missing < 6; ++missing) {
        PRAXIVaultProperties p = propsFor("A", missing);
        // A leftover value shows that the call always writes key: the missing name on failure, an
        // empty text on success.
        QORUnicodeString key = "stale";
        vctest::TraceCapture trace;
        EXPECT_EQ(VaultLocator::findMissingProperty("A", p, key), E_FAIL);
        EXPECT_TRUE(trace.lines().empty());
        EXPECT_EQ(key.str(), std::string("VaultClient_A") + kSuffixes[missing]);
        VaultLocator l;
        EXPECT_EQ(l.init("A", p), E_FAIL);
        EXPECT_EQ(trace.lines().back(), "       Mandatory property missing: <" + key.str() + ">");
    }
    PRAXIVaultProperties all = propsFor("A");
    QORUnicodeString key = "stale";
    EXPECT_EQ(VaultLocator::findMissingProperty("A", all, key), 0);
    EXPECT_EQ(key.str(), "");
    EXPECT_EQ(VaultLocator::findMissingProperty("B", all, key), E_FAIL); // another alias
    EXPECT_EQ(key.str(), "VaultClient_B_ReadVaultServerName");
}
