// The redaction of URLs for messages and traces: no user-info and no query is ever shown.

#include "vaultclient/services/detail/UrlRedaction.h"

#include <gtest/gtest.h>

using namespace vaultclient::detail;

TEST(UrlRedaction, HidesTheUserInfoAndTheQuery) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://user:secret@host:8080/path", "http://***@host:8080/path"},
        {"http://TOKEN@host/x", "http://***@host/x"},
        {"/relative/path", "/relative/path"},
        {"http://a:b:c@h", "http://***@h"},
        {"http://host/doc?token=s3cret&id=1", "http://host/doc?\u2026"},
        {"https://u:p@host/doc?sig=x#frag", "https://***@host/doc?\u2026"},
        {"http://host/doc#frag", "http://host/doc#frag"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redactUrl(c.in), c.out) << c.in;
}

// A password may hold any byte: none of it is shown. Where an "@" further on makes the end of
// the user-info ambiguous, the hidden part reaches the last "@".
TEST(UrlRedaction, HidesPasswordsHoldingAnyByte) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://alice:s3/cret@host/doc", "http://***@host/doc"},
        {"http://alice:s3?cret@host/doc", "http://***@host/doc"},
        {"http://alice:s3#cret@host/doc", "http://***@host/doc"},
        {"http://alice:s3@cret@host/doc", "http://***@host/doc"},
        {"http://alice:/?#@@host", "http://***@host"},
        {"http://alice:@host/x", "http://***@host/x"},
        {"http://alice:p%40ss@host/x", "http://***@host/x"},
        {"alice:s3/cret@host/doc", "***@host/doc"},
        {"https://u:p@h/a@b", "https://***@b"},
        {"http://host:8080/p:q@r", "http://***@r"},
        {"http://host:8080/a/b?c#d", "http://host:8080/a/b?\u2026"},
        {"http://host/p?mail=a@b", "http://***@b"},
        {"http://@host", "http://***@host"},
        {"http://alice:s3/cret@", "http://***@"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactUrl(c.in), c.out) << c.in;
}
