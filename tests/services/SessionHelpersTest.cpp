/*
 * Pins down how the session helpers of PRAXVaultServices behave: two id lookups that fail for
 * every input tried here, and client descriptor calls that must agree with VSUserSessionRMI. The
 * lookups run from a table, each row with a fresh id sequence and trace but one shared error
 * object, which is checked after the last row.
 */
#include "tests/support/TestSupport.h"

TEST(SessionHelpers, LookupsAreNotAvailable) {
    uint8_t buf[8] = {};
    PRAXIVaultError e;
    e.code = 4;
    // The pointer refers to plain bytes, not to a real provider. It serves as a non-null value, so
    // the lookups must not read through it.
    const auto* provider = reinterpret_cast<const ServerTokenProvider*>(buf);
    struct Case {
        bool session;
        bool withProvider;
        std::vector<std::string> lines;
        // The sequence starts with length 8. A lookup with a provider sets it to 0 even though it
        // fails, while the null check returns earlier and leaves the 8.
        uint32_t length;
    } cases[] = {
        {true,
         true,
         {"PRAXVaultServices::getVaultSessionOId",
          "PRAXVaultServices::getVaultSessionOId: NYI NYI NYI NYI NYI NYI!"},
         0},
        {true,
         false,
         {"PRAXVaultServices::getVaultSessionOId", "ERROR: ipServerTokenProvider is NULL!!!"},
         8},
        {false,
         true,
         {"PRAXVaultServices::getQORCtxtOId",
          "PRAXVaultServices::getQORCtxtOId: NYI NYI NYI NYI NYI NYI!"},
         0},
        {false,
         false,
         {"PRAXVaultServices::getQORCtxtOId", "ERROR: ipServerTokenProvider is NULL!!!"},
         8},
    };
    for (const auto& c : cases) {
        _SEQUENCE_SEQUENCE_octet id(8, 8, buf, 0);
        vctest::TraceCapture trace;
        const ServerTokenProvider* p = c.withProvider ? provider : nullptr;
        int32_t r = c.session ? PRAXVaultServices::getVaultSessionOId(p, id, e)
                              : PRAXVaultServices::getQORCtxtOId(p, id, e);
        EXPECT_EQ(r, E_FAIL);
        EXPECT_EQ(id.length(), c.length);
        EXPECT_EQ(trace.lines(), c.lines);
    }
    // Still the 4 set at the start: none of the four failures is recorded in the error object.
    EXPECT_EQ(e.code, 4);
}

TEST(SessionHelpers, ForwardersAndHooks) {
    EXPECT_EQ(PRAXVaultServices::beforeBindCB, nullptr);
    EXPECT_EQ(PRAXVaultServices::afterBindCB, nullptr);
    int32_t fd = VSUserSessionRMI::registerVaultClient("client-a");
    EXPECT_GT(fd, 0);
    // Comparing with the direct call shows that both sides agree; the next check ties the answer
    // to the descriptor that registration returned.
    EXPECT_EQ(PRAXVaultServices::getVaultClientFD("client-a"),
              VSUserSessionRMI::getVaultClientFD("client-a"));
    EXPECT_EQ(PRAXVaultServices::getVaultClientFD("client-a"), fd);
    EXPECT_EQ(PRAXVaultServices::getVaultClientFD("unknown"), -1);
    EXPECT_EQ(PRAXVaultServices::isVaultClientFD(fd), 1);
    EXPECT_EQ(PRAXVaultServices::isVaultClientFD(fd + 1000), 0);
    EXPECT_EQ(PRAXVaultServices::isVaultClientFD(fd), VSUserSessionRMI::isVaultClientFD(fd));
}
