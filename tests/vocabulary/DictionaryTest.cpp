#include "tests/support/TestSupport.h"

#include <dlfcn.h>

TEST(VaultDic, EntriesInOrderAndNumbers) {
    const VaultDic& d = _VaultDic;
    EXPECT_EQ(d.xfer_Empty.str(), "");
    EXPECT_EQ(d.xfer_IsTransMaster.str(), "IsTransMaster");
    EXPECT_EQ(d.type_IVSUserSessionFactory.str(), "IVSUserSessionFactory");
    EXPECT_EQ(d.alias_VaultServerAliasPrefix.str(), "Vault server alias ");
    EXPECT_EQ(d.attr_oid.str(), "oid");
    EXPECT_EQ(d.attr_OId.str(), "OId");
    EXPECT_EQ(d.attr_size.str(), "size");
    EXPECT_EQ(d.attr_Size.str(), "Size");
    EXPECT_EQ(d.misc_SPENC.str(), "SPENC");
    EXPECT_EQ(d.num_DefaultBlock2096000, 2096000);
    EXPECT_EQ(d.num_DefaultBlock1MiB, 1048576);
    EXPECT_EQ(d.num_DefaultBlock512KiB, 524288);
    EXPECT_EQ(d.num_DefaultBlock256KiB, 262144);
    EXPECT_EQ(d.num_DefaultBlock512KiB2, 524288);

    // The 160 texts and five numbers in declaration order: every text is a string member laid
    // out in sequence, with the numbers between texts 121 and 122.
    std::vector<std::string> texts;
#define VAULT_DIC_TEXT(member, text) texts.push_back(d.member.str());
#define VAULT_DIC_NUMBER(member, value)
#include "vaultclient/vocabulary/VaultDicEntries.def"
#undef VAULT_DIC_TEXT
#undef VAULT_DIC_NUMBER
    ASSERT_EQ(texts.size(), 160u);
    EXPECT_EQ(texts[0], "vault://");
    EXPECT_EQ(texts[16], "");
    EXPECT_EQ(texts[17], "IVSUserSessionFactory");
    EXPECT_EQ(texts[78], "oid");
    EXPECT_EQ(texts[121], "Default alias name");
    EXPECT_EQ(texts[159], "SPENC");
    EXPECT_LT(reinterpret_cast<const char*>(&d.queue_LPQueue),
              reinterpret_cast<const char*>(&d.num_DefaultBlock2096000));
    EXPECT_LT(reinterpret_cast<const char*>(&d.num_DefaultBlock512KiB2),
              reinterpret_cast<const char*>(&d.alias_DefaultAliasNameText));
}

TEST(VaultDic, CopiesHoldTheSameContent) {
    VaultDic copy(_VaultDic);
    VaultDic assigned;
    assigned.attr_Name = "changed";
    assigned.num_DefaultBlock1MiB = 1;
    assigned = copy;
    VaultDic& same = assigned;
    assigned = same; // self-assignment leaves it unchanged
#define VAULT_DIC_TEXT(member, text)                                                               \
    EXPECT_EQ(copy.member, _VaultDic.member);                                                      \
    EXPECT_EQ(assigned.member, _VaultDic.member);
#define VAULT_DIC_NUMBER(member, value)                                                            \
    EXPECT_EQ(copy.member, value);                                                                 \
    EXPECT_EQ(assigned.member, value);
#include "vaultclient/vocabulary/VaultDicEntries.def"
#undef VAULT_DIC_TEXT
#undef VAULT_DIC_NUMBER
}

TEST(VaultDic, MarkerAnswersOne) {
    EXPECT_EQ(HALVERN_MOL2_INTERNAL_Carrowby(), 1);
    EXPECT_EQ(HALVERN_MOL2_INTERNAL_Carrowby(), 1);
    void* self = dlopen(nullptr, RTLD_NOW);
    EXPECT_NE(dlsym(self, "HALVERN_MOL2_INTERNAL_Carrowby"), nullptr); // the plain name
    dlclose(self);
}
