// What the transfer reads from an address, through libcurl's URL parser: the saved name, the
// part's digest, the host and where a redirect leads.

#include "vaultclient/services/detail/TransferAddress.h"

#include <gtest/gtest.h>

namespace {

using namespace vaultclient::detail;

TEST(TransferAddress, TheSavedNameIsTheLastSegmentDecoded) {
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://host/dir/doc.bin", "doc.bin"},
        {"http://host/dir/doc.bin?sig=a/b#frag/x", "doc.bin"},
        {"http://host/a%20b%2Bc.txt", "a b+c.txt"},
        {"http://alice:p%40ss:w%3Ard@host/f", "f"},
        {"http://alice:p@ss@host/f", ""}, // libcurl refuses it: so would the request
        {"http://[::1]:8080/v6/name", "name"},
        {"https://u:p@[fe80::1%25eth0]/z", "z"},
        {"http://host/dir/", ""},
        {"http://host", ""},
        {"http://host/.", ""},
        {"http://host/x/..", ""},
        {"http://host/%2e%2e", ""},
        {"http://host/a%2Fb", ""},
        {"http://host/a%00b", ""},
        {"ftp://host/file", ""},
        {"not an address", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(savedName(c.url), c.name) << c.url;
}

TEST(TransferAddress, TheDigestIgnoresUserInfoAndFragmentButNotTheQuery) {
    const std::string plain = addressDigest("http://host:81/doc?x=1");
    EXPECT_EQ(plain.size(), 16u);
    for (const char* same :
         {"http://alice:s3cr3t@host:81/doc?x=1", "http://a%40b:p%3Aq@host:81/doc?x=1",
          "http://alice:pa@ss:w@host:81/doc?x=1", "http://host:81/doc?x=1#frag"})
        EXPECT_EQ(addressDigest(same), plain) << same;
    for (const char* other : {"http://host:81/doc?x=2", "http://host:82/doc?x=1",
                              "https://host:81/doc?x=1", "http://host:81/doc"})
        EXPECT_NE(addressDigest(other), plain) << other;
    EXPECT_EQ(addressDigest("http://[::1]/d"), addressDigest("http://u:p@[::1]/d"));
}

TEST(TransferAddress, HostsAndRedirects) {
    EXPECT_EQ(hostOf("http://Alice:pw@Example.COM:8080/x"), "example.com:8080");
    EXPECT_EQ(hostOf("http://[::1]:9/x"), "[::1]:9");
    EXPECT_EQ(hostOf("nonsense"), "");
    struct Case {
        const char* from;
        const char* location;
        bool followed;
        const char* to; // or what the refusal says
        bool otherHost;
    } cases[] = {
        {"http://u:p@h:1/a/b?q", "c", true, "http://u:p@h:1/a/c", false},
        {"http://u:p@h:1/a/b", "/z#frag", true, "http://u:p@h:1/z", false},
        {"http://u:p@h:1/a", "http://other:2/x?y", true, "http://other:2/x?y", true},
        {"http://u:p@h:1/a", "http://h:2/x", true, "http://h:2/x", true},
        {"http://h/a", "http://evil:pw@other/x", true, "http://other/x", true},
        {"http://h/a", "https://h/a", true, "https://h/a", false},
        {"http://[::1]:5/a", "/b", true, "http://[::1]:5/b", false},
        {"https://h/a", "http://h/a", false, "from https to http", false},
        {"https://h/a", "//h2/x", true, "https://h2/x", true},
        {"http://h/a", "ftp://h/f", false, "only http and https", false},
        {"http://h/a", "", false, "cannot be followed", false},
    };
    for (const Case& c : cases) {
        std::string to, why;
        bool other = false;
        EXPECT_EQ(followLocation(c.from, c.location, to, other, why), c.followed) << c.location;
        if (c.followed) {
            EXPECT_EQ(to, c.to) << c.location;
            EXPECT_EQ(other, c.otherHost) << c.location;
        } else {
            EXPECT_NE(why.find(c.to), std::string::npos) << c.location << ": " << why;
        }
    }
}

} // namespace
