/*
 * Pins the contents and the memory layout of VaultDic against two tables of member pointers, one
 * for texts and one for numbers. The first test reads every entry from the global object and from
 * a newly built one, then walks the record byte by byte to prove that the tables cover it
 * completely and in order. The second uses the same tables to check copying and assignment, and
 * the last checks an exported marker function. The tests share the global _VaultDic and only read
 * it, which they must go on doing, since each expects its initial contents.
 */
#include "tests/support/TestSupport.h"

#include <dlfcn.h>

namespace {

// The vocabulary as client programs read it: every text member in declaration order with its
// text, and the five numbers, which sit between texts 121 and 122.
struct Text {
    // A pointer to member names a field without naming an object, so one table row can be applied
    // to the global, a fresh object or a copy, and can also be turned into an offset.
    QORUnicodeString VaultDic::*member;
    const char* text;
};
// The order of the rows matters as much as their contents, because the layout check expects row i
// to lie directly after row i - 1. A new or moved member of VaultDic therefore needs the same
// change here, at the same place. Some texts are pieces of longer keys, so their underscores and
// trailing spaces count: text 124, an alias "A" and text 127 join to
// "VaultClient_A_ReadVaultServerName".
const Text kTexts[] = {
    {&VaultDic::xfer_VaultUrlPrefix, "vault://"},                                           // 1
    {&VaultDic::xfer_VaultClient_Active_ReadProtocol, "VaultClient_Active_ReadProtocol"},   // 2
    {&VaultDic::xfer_VaultClient_Active_WriteProtocol, "VaultClient_Active_WriteProtocol"}, // 3
    {&VaultDic::xfer_VaultClient_BlockSize, "VaultClient_BlockSize"},                       // 4
    {&VaultDic::xfer_VaultClient_CORBABlockSize, "VaultClient_CORBABlockSize"},             // 5
    {&VaultDic::xfer_VaultClient_NFSBlockSize, "VaultClient_NFSBlockSize"},                 // 6
    {&VaultDic::xfer_VaultClient_HTTPBlockSize, "VaultClient_HTTPBlockSize"},               // 7
    {&VaultDic::xfer_CORBA, "CORBA"},                                                       // 8
    {&VaultDic::xfer_NFS, "NFS"},                                                           // 9
    {&VaultDic::xfer_HTTP, "HTTP"},                                                         // 10
    {&VaultDic::xfer_HTTPServerHost, "HTTPServerHost"},                                     // 11
    {&VaultDic::xfer_HTTPServerPort, "HTTPServerPort"},                                     // 12
    {&VaultDic::xfer_TMSrvMarker, "TMSrvMarker"},                                           // 13
    {&VaultDic::xfer_TMHostName, "TMHostName"},                                             // 14
    {&VaultDic::xfer_TMListenerPort, "TMListenerPort"},                                     // 15
    {&VaultDic::xfer_IsTransMaster, "IsTransMaster"},                                       // 16
    {&VaultDic::xfer_Empty, ""},                                                            // 17
    {&VaultDic::type_IVSUserSessionFactory, "IVSUserSessionFactory"},                       // 18
    {&VaultDic::type_IVSUserSession, "IVSUserSession"},                                     // 19
    {&VaultDic::type_IVSDocument, "IVSDocument"},                                           // 20
    {&VaultDic::type_IVSAdmin, "IVSAdmin"},                                                 // 21
    {&VaultDic::type_PRAXIMandAttHolder, "PRAXIMandAttHolder"},                             // 22
    {&VaultDic::type_SequenceOfPRAXIMandAttHolder, "SequenceOfPRAXIMandAttHolder"},         // 23
    {&VaultDic::type_VaultCacheInfo, "VaultCacheInfo"},                                     // 24
    {&VaultDic::type_SequenceOfVaultCacheInfo, "SequenceOfVaultCacheInfo"},                 // 25
    {&VaultDic::type_VaultClient_MultiUser, "VaultClient_MultiUser"},                       // 26
    {&VaultDic::type_VaultClient_ReadOnly, "VaultClient_ReadOnly"},                         // 27
    {&VaultDic::meth_createIVSUserSession, "createIVSUserSession"},                         // 28
    {&VaultDic::meth_getIVSUserSession, "getIVSUserSession"},                               // 29
    {&VaultDic::meth_removeIVSUserSession, "removeIVSUserSession"},                         // 30
    {&VaultDic::meth_save, "save"},                                                         // 31
    {&VaultDic::meth_close, "close"},                                                       // 32
    {&VaultDic::meth_abort, "abort"},                                                       // 33
    {&VaultDic::meth_undo, "undo"},                                                         // 34
    {&VaultDic::meth_prepare, "prepare"},                                                   // 35
    {&VaultDic::meth_unPrepare, "unPrepare"},                                               // 36
    {&VaultDic::meth_commit, "commit"},                                                     // 37
    {&VaultDic::meth_lock, "lock"},                                                         // 38
    {&VaultDic::meth_unlock, "unlock"},                                                     // 39
    {&VaultDic::meth_createDocumentByOId, "createDocumentByOId"},                           // 40
    {&VaultDic::meth_getDocumentByOId, "getDocumentByOId"},                                 // 41
    {&VaultDic::meth_removeDocumentByOId, "removeDocumentByOId"},                           // 42
    {&VaultDic::meth_createDocument, "createDocument"},                                     // 43
    {&VaultDic::meth_getDocument, "getDocument"},                                           // 44
    {&VaultDic::meth_removeDocument, "removeDocument"},                                     // 45
    {&VaultDic::meth_getDocContent, "getDocContent"},                                       // 46
    {&VaultDic::meth_getDocOpenRead, "getDocOpenRead"},                                     // 47
    {&VaultDic::meth_getDocuments, "getDocuments"},                                         // 48
    {&VaultDic::meth_getUpdatedDocs, "getUpdatedDocs"},                                     // 49
    {&VaultDic::meth_getDeletedDocs, "getDeletedDocs"},                                     // 50
    {&VaultDic::meth_getCurrentTimestamp, "getCurrentTimestamp"},                           // 51
    {&VaultDic::meth_getLockStatus, "getLockStatus"},                                       // 52
    {&VaultDic::meth_getCKSum, "getCKSum"},                                                 // 53
    {&VaultDic::meth_openRead, "openRead"},                                                 // 54
    {&VaultDic::meth_openWrite, "openWrite"},                                               // 55
    {&VaultDic::meth_openReadWrite, "openReadWrite"},                                       // 56
    {&VaultDic::meth_readBlock, "readBlock"},                                               // 57
    {&VaultDic::meth_writeBlock, "writeBlock"},                                             // 58
    {&VaultDic::meth_getReadSupportedProtocols, "getReadSupportedProtocols"},               // 59
    {&VaultDic::meth_getWriteSupportedProtocols, "getWriteSupportedProtocols"},             // 60
    {&VaultDic::meth_copyDocValueFromDoc, "copyDocValueFromDoc"},                           // 61
    {&VaultDic::meth_getMandAttr, "getMandAttr"},                                           // 62
    {&VaultDic::meth_setMandAttr, "setMandAttr"},                                           // 63
    {&VaultDic::meth_shutdown, "shutdown"},                                                 // 64
    {&VaultDic::meth_setVSTraceLevel, "setVSTraceLevel"},                                   // 65
    {&VaultDic::meth_getVSTraceLevel, "getVSTraceLevel"},                                   // 66
    {&VaultDic::meth_reloadProperties, "reloadProperties"},                                 // 67
    {&VaultDic::meth_onLine, "onLine"},                                                     // 68
    {&VaultDic::meth_offLine, "offLine"},                                                   // 69
    {&VaultDic::meth_getProperties, "getProperties"},                                       // 70
    {&VaultDic::meth_connectCache, "connectCache"},                                         // 71
    {&VaultDic::meth_disconnectCache, "disconnectCache"},                                   // 72
    {&VaultDic::meth_getQState, "getQState"},                                               // 73
    {&VaultDic::meth_getMandAttrs, "getMandAttrs"},                                         // 74
    {&VaultDic::meth_getDocsCacheInfo, "getDocsCacheInfo"},                                 // 75
    {&VaultDic::meth_frozeDocImg, "frozeDocImg"},                                           // 76
    {&VaultDic::meth_unfrozeDocImg, "unfrozeDocImg"},                                       // 77
    {&VaultDic::meth_getGMTCreatLastModTimestamp, "getGMTCreatLastModTimestamp"},           // 78
    {&VaultDic::attr_oid, "oid"},                                                           // 79
    {&VaultDic::attr_OId, "OId"},                                                           // 80
    {&VaultDic::attr_EXTOId, "EXTOId"},                                                     // 81
    {&VaultDic::attr_QORCtxtOId, "QORCtxtOId"},                                             // 82
    {&VaultDic::attr_CreationTimestamp, "CreationTimestamp"},                               // 83
    {&VaultDic::attr_CurrentTimestamp, "CurrentTimestamp"},                                 // 84
    {&VaultDic::attr_Timestamp, "Timestamp"},                                               // 85
    {&VaultDic::attr_LockType, "LockType"},                                                 // 86
    {&VaultDic::attr_LockStatus, "LockStatus"},                                             // 87
    {&VaultDic::attr_LastModTimestamp, "LastModTimestamp"},                                 // 88
    {&VaultDic::attr_GMTLastModTimestamp, "GMTLastModTimestamp"},                           // 89
    {&VaultDic::attr_GMTCreationTimestamp, "GMTCreationTimestamp"},                         // 90
    {&VaultDic::attr_offset, "offset"},                                                     // 91
    {&VaultDic::attr_length, "length"},                                                     // 92
    {&VaultDic::attr_size, "size"},                                                         // 93
    {&VaultDic::attr_Size, "Size"},                                                         // 94
    {&VaultDic::attr_FetchSize, "FetchSize"},                                               // 95
    {&VaultDic::attr_CKSum, "CKSum"},                                                       // 96
    {&VaultDic::attr_AttDocVersOId, "AttDocVersOId"},                                       // 97
    {&VaultDic::attr_LastContentAccess, "LastContentAccess"},                               // 98
    {&VaultDic::attr_LastContentModif, "LastContentModif"},                                 // 99
    {&VaultDic::attr_DataRemaining, "DataRemaining"},                                       // 100
    {&VaultDic::attr_VaultAliasName, "VaultAliasName"},                                     // 101
    {&VaultDic::attr_Name, "Name"},                                                         // 102
    {&VaultDic::attr_Description, "Description"},                                           // 103
    {&VaultDic::attr_MimeType, "MimeType"},                                                 // 104
    {&VaultDic::attr_OriginalName, "OriginalName"},                                         // 105
    {&VaultDic::attr_OriginalPath, "OriginalPath"},                                         // 106
    {&VaultDic::attr_OriginalHost, "OriginalHost"},                                         // 107
    {&VaultDic::attr_LocationPath, "LocationPath"},                                         // 108
    {&VaultDic::attr_FullDocWritePlanned, "FullDocWritePlanned"},                           // 109
    {&VaultDic::attr_Status, "Status"},                                                     // 110
    {&VaultDic::attr_NotMutable, "NotMutable"},                                             // 111
    {&VaultDic::attr_ShutdownMode, "ShutdownMode"},                                         // 112
    {&VaultDic::attr_TraceLevel, "TraceLevel"},                                             // 113
    {&VaultDic::attr_set, "set"},                                                           // 114
    {&VaultDic::attr_get, "get"},                                                           // 115
    {&VaultDic::attr_AttributKey, "AttributKey"},                                           // 116
    {&VaultDic::attr_AttributValue, "AttributValue"},                                       // 117
    {&VaultDic::queue_CommitQueue, "CommitQueue"},                                          // 118
    {&VaultDic::queue_HPQueue, "HPQueue"},                                                  // 119
    {&VaultDic::queue_StdQueue, "StdQueue"},                                                // 120
    {&VaultDic::queue_LPQueue, "LPQueue"},                                                  // 121
    {&VaultDic::alias_DefaultAliasNameText, "Default alias name"},                          // 122
    {&VaultDic::alias_VaultClient_DefaultAliasName, "VaultClient_DefaultAliasName"},        // 123
    {&VaultDic::alias_VaultClientPrefix, "VaultClient_"},                                   // 124
    {&VaultDic::alias_VaultServerAliasPrefix, "Vault server alias "},                       // 125
    {&VaultDic::alias_VaultAdministrator, "_VaultAdministrator"},                           // 126
    {&VaultDic::alias_ReadVaultServerName, "_ReadVaultServerName"},                         // 127
    {&VaultDic::alias_ReadVaultServerHostName, "_ReadVaultServerHostName"},                 // 128
    {&VaultDic::alias_ReadVaultServerDaemonPort, "_ReadVaultServerDaemonPort"},             // 129
    {&VaultDic::alias_WriteVaultServerName, "_WriteVaultServerName"},                       // 130
    {&VaultDic::alias_WriteVaultServerHostName, "_WriteVaultServerHostName"},               // 131
    {&VaultDic::alias_WriteVaultServerDaemonPort, "_WriteVaultServerDaemonPort"},           // 132
    {&VaultDic::srv_VaultServer_Name, "VaultServer_Name"},                                  // 133
    {&VaultDic::srv_VaultServer_HostName, "VaultServer_HostName"},                          // 134
    {&VaultDic::srv_VaultServer_DaemonPort, "VaultServer_DaemonPort"},                      // 135
    {&VaultDic::srv_VaultServer_VaultAdministrator, "VaultServer_VaultAdministrator"},      // 136
    {&VaultDic::srv_VaultServer_TimeOut, "VaultServer_TimeOut"},                            // 137
    {&VaultDic::srv_VaultServer_ThreadNumber, "VaultServer_ThreadNumber"},                  // 138
    {&VaultDic::srv_VaultServer_TimeZoneRawOffset, "VaultServer_TimeZoneRawOffset"},        // 139
    {&VaultDic::srv_VaultServer_DBMINPoolSize, "VaultServer_DBMINPoolSize"},                // 140
    {&VaultDic::srv_VaultServer_DBMAXPoolSize, "VaultServer_DBMAXPoolSize"},                // 141
    {&VaultDic::srv_VaultServer_DBName, "VaultServer_DBName"},                              // 142
    {&VaultDic::srv_VaultServer_DBVendor, "VaultServer_DBVendor"},                          // 143
    {&VaultDic::srv_VaultServer_DBSchema, "VaultServer_DBSchema"},                          // 144
    {&VaultDic::srv_VaultServer_DBUser, "VaultServer_DBUser"},                              // 145
    {&VaultDic::srv_VaultServer_DBPassword, "VaultServer_DBPassword"},                      // 146
    {&VaultDic::srv_VaultServer_ReadOnly, "VaultServer_ReadOnly"},                          // 147
    {&VaultDic::srv_VaultServer_LogRemovedFiles, "VaultServer_LogRemovedFiles"},            // 148
    {&VaultDic::srv_VaultServer_RemoveFiles, "VaultServer_RemoveFiles"},                    // 149
    {&VaultDic::srv_VaultServer_AuthorizeNfsAccess, "VaultServer_AuthorizeNfsAccess"},      // 150
    {&VaultDic::srv_VaultServer_Trace, "VaultServer_Trace"},                                // 151
    {&VaultDic::srv_VaultServer_NumOfRepo, "VaultServer_NumOfRepo"},                        // 152
    {&VaultDic::repo_RepoPrefix, "VaultServer_Repo_"},                                      // 153
    {&VaultDic::repo_Name, "_Name"},                                                        // 154
    {&VaultDic::repo_Path, "_Path"},                                                        // 155
    {&VaultDic::repo_TmpDirName, "_TmpDirName"},                                            // 156
    {&VaultDic::repo_NumOfSecDir, "_NumOfSecDir"},                                          // 157
    {&VaultDic::repo_SecDirNamePrefix, "_SecDirName_"},                                     // 158
    {&VaultDic::repo_ReadOnly, "_ReadOnly"},                                                // 159
    {&VaultDic::misc_SPENC, "SPENC"},                                                       // 160
};
// The numbers have their own row type because a member pointer carries the type of its field, so
// int32_t members cannot stand in the table of texts.
struct Number {
    int32_t VaultDic::*member;
    int32_t value;
};
// Listed in declaration order, like the texts. Two members hold 524288, so the value check alone
// would not notice if they changed places; only the offset check tells them apart. The first
// value, 2096000, is not a power of two and lies 1152 below 2 MiB (2097152), so it must not be
// rounded to it.
const Number kNumbers[] = {
    {&VaultDic::num_DefaultBlock2096000, 2096000}, {&VaultDic::num_DefaultBlock1MiB, 1048576},
    {&VaultDic::num_DefaultBlock512KiB, 524288},   {&VaultDic::num_DefaultBlock256KiB, 262144},
    {&VaultDic::num_DefaultBlock512KiB2, 524288},
};
// Counts texts, but also serves as a zero-based index: kTexts[121] is text 122, the first one
// after the numbers.
constexpr std::size_t kTextsBeforeNumbers = 121;

// Gives the distance in bytes from the start of the object to the member. The standard offsetof
// needs a member's name and cannot take a pointer to member held in a table, so the two addresses
// are subtracted as char pointers. T is deduced, which lets the same function serve texts and
// numbers. Only addresses are formed, and the member's value is not read.
template <typename T> std::size_t offsetIn(const VaultDic& d, T VaultDic::*member) {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(&(d.*member)) -
                                    reinterpret_cast<const char*>(&d));
}

} // namespace

TEST(VaultDic, EntriesInOrderAndNumbers) {
    // The loops below use the literal bounds 160 and 5. These assertions tie the bounds to the
    // tables, so a row added without raising them stops the build instead of going unchecked, and
    // a row removed cannot lead to a read past the end.
    static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == 160);
    static_assert(sizeof(kNumbers) / sizeof(kNumbers[0]) == 5);
    // A separately built object shows that the default constructor itself supplies every value,
    // and that the global does not owe its contents to some later setup step.
    const VaultDic fresh;
    // Both elements of a braced list in a range-for must have the same type, or the list's type
    // cannot be deduced. The cast makes the first one a pointer to const, as &fresh already is.
    for (const VaultDic* d : {static_cast<const VaultDic*>(&_VaultDic), &fresh}) {
        // The reported number is i + 1, so a failure on "text 122" leads straight to the row with
        // 122 in its trailing comment.
        for (std::size_t i = 0; i < 160; ++i)
            EXPECT_EQ(((*d).*kTexts[i].member).str(), kTexts[i].text) << "text " << i + 1;
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ((*d).*kNumbers[i].member, kNumbers[i].value) << "number " << i + 1;
    }

    // Declaration order, and no member besides these: the texts follow one another without a
    // gap, the numbers fill the space between texts 121 and 122, and text 160 ends the record.
    const VaultDic& d = _VaultDic;
    // Holds the offset at which the next member must begin. Starting from 0 also proves that
    // nothing precedes text 1: a virtual table pointer or a base class with data would shift every
    // member and fail the first comparison.
    std::size_t at = 0;
    for (std::size_t i = 0; i < 160; ++i) {
        // The numbers are checked just before text 122, when at has advanced past exactly 121
        // texts. They must start there without a gap, and each then moves at on by 4 bytes, 20 in
        // all.
        if (i == kTextsBeforeNumbers) {
            for (std::size_t j = 0; j < 5; ++j) {
                EXPECT_EQ(offsetIn(d, kNumbers[j].member), at) << "number " << j + 1;
                at += sizeof(int32_t);
            }
            // Rounds at up to the next multiple of the string type's alignment, as the compiler
            // does before it places text 122. With an alignment of 8, the 20 bytes of numbers
            // become (20 + 7) / 8 * 8 = 24, so 4 bytes of padding are accepted; with an alignment
            // of 4 the offset stays as it is. This is the one place where padding is allowed for.
            at = (at + alignof(QORUnicodeString) - 1) / alignof(QORUnicodeString) *
                 alignof(QORUnicodeString);
        }
        EXPECT_EQ(offsetIn(d, kTexts[i].member), at) << "text " << i + 1;
        // No rounding is needed between texts, because the size of a type is always a multiple of
        // its alignment. An extra member declared between two texts would make the next offset
        // larger than at and fail there.
        at += sizeof(QORUnicodeString);
    }
    // Catches what the offsets cannot show, a member added after text 160. As an example, if a
    // string took 8 bytes with alignment 8, the texts before the numbers would end at 968, text
    // 122 would start at 992, and the remaining 39 texts would bring the total to 1304.
    EXPECT_EQ(at, sizeof(VaultDic));
}

// Covers the copy constructor, assignment over different contents, and self-assignment. The
// results are examined only at the end, so a later step that damaged an earlier result would show
// up too.
TEST(VaultDic, CopiesHoldTheSameContent) {
    VaultDic copy(_VaultDic);
    VaultDic assigned;
    // One text and one number are changed first, so that the assignment has something to replace.
    // If it skipped either kind of member, "changed" would remain instead of "Name", or 1 instead
    // of 1048576.
    assigned.attr_Name = "changed";
    assigned.num_DefaultBlock1MiB = 1;
    assigned = copy;
    // The reference makes source and target the same object without writing "assigned = assigned",
    // a form compilers can warn about. An assignment that released its old text before copying the
    // new one would lose the contents at this point.
    VaultDic& same = assigned;
    assigned = same; // self-assignment leaves it unchanged
    for (const Text& t : kTexts) {
        // The copy is compared with the global through the string type's own equality, while the
        // assigned object is compared with the literal in the table. An equality operator that
        // accepted everything would thus not hide a bad assignment. This also runs after copy has
        // served as a source, so it shows that assigning from it left it intact.
        EXPECT_EQ(copy.*t.member, _VaultDic.*t.member) << t.text;
        EXPECT_EQ((assigned.*t.member).str(), t.text);
    }
    for (const Number& n : kNumbers) {
        // The expected value comes from the table and not from the global, so a number that was
        // wrong in both objects alike would still be found.
        EXPECT_EQ(copy.*n.member, n.value);
        EXPECT_EQ(assigned.*n.member, n.value);
    }
}

// The second call must give the same answer as the first, which rules out a result that counts
// calls or changes once it has been read.
TEST(VaultDic, MarkerAnswersOne) {
    EXPECT_EQ(HALVERN_MOL2_INTERNAL_Carrowby(), 1);
    EXPECT_EQ(HALVERN_MOL2_INTERNAL_Carrowby(), 1);
    // A null file name asks for a handle on the running program itself. Looking up a symbol
    // through it searches the executable and the shared libraries loaded with it, so the test does
    // not need to know which of them defines the function.
    void* self = dlopen(nullptr, RTLD_NOW);
    // The lookup compares exact symbol names. With C++ linkage the function would be stored under
    // a mangled name and the result would be null, so this fails if the function loses its C
    // linkage or is no longer exported, even though the direct calls above might still compile and
    // link.
    EXPECT_NE(dlsym(self, "HALVERN_MOL2_INTERNAL_Carrowby"), nullptr); // the plain name
    // Gives back the reference taken by dlopen; the program itself stays loaded.
    dlclose(self);
}
