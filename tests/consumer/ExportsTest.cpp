// The shared library's dynamic interface: exactly the exported classes, static operations, data
// and the marker; nothing else of the library. VaultHandler, whose code names Xerces-C, is
// exported by the module libVaultClientXml, with QORXMLParser and the module's entry.

#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "vaultclient/VaultClient.h"

namespace {
// Runs nm over the library's dynamic symbol table and returns the defined names, demangled. If the
// command cannot be started or prints nothing the list is empty, so callers assert that it is not
// empty before they judge its contents; otherwise a loop over no names would pass.
std::vector<std::string> dynamicSymbols(const char* library) {
    std::vector<std::string> out;
    FILE* p = popen((std::string("nm -D --defined-only -C ") + library).c_str(), "r");
    if (!p) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        // "ADDRESS TYPE NAME"
        std::size_t a = l.find(' '), b = l.find(' ', a + 1);
        // Only the first two spaces separate fields, so spaces inside a name survive:
        // "0000000000001a20 T f(unsigned int)" has them at 16 and 18, and the name starts at 19. A
        // line without a second space is skipped. When there is no space at all, a + 1 wraps to 0
        // and the second search fails as well.
        if (b != std::string::npos) out.push_back(l.substr(b + 1));
    }
    pclose(p);
    return out;
}
} // namespace

// Checks the interface from both sides: each name the library exports must fit a pattern, and each
// name on a fixed list must be exported by the library or by the parser module.
TEST(ExportedInterface, OnlyThePublicInterfaceIsExported) {
    auto symbols = dynamicSymbols(VAULTCLIENT_LIBRARY);
    ASSERT_FALSE(symbols.empty());
    const auto moduleSymbols = dynamicSymbols(VAULTCLIENT_XML_LIBRARY);
    ASSERT_FALSE(moduleSymbols.empty());
    // regex_match compares the whole name, so a helper in another namespace or class fails.
    // VaultHandler is let through by this pattern, but the next test requires that the library
    // itself exports nothing with that name.
    const std::regex allowed(
        "^((VaultNode|QORListPtrVaultNode|VaultString|VaultHandler|VaultDic|VaultLocator|"
        "PRAXVaultServices|VaultCksum|PRAXVaultTransfer)::.*|(vtable|typeinfo|typeinfo name) for "
        "(VaultNode|QORListPtrVaultNode|VaultHandler|PRAXVaultTransfer::Observer|"
        "PRAXVaultTransfer::Callbacks)|_VaultDic|PRAXIVaultTrace|"
        "HALVERN_MOL2_INTERNAL_Carrowby)$");
    for (const auto& s : symbols) EXPECT_TRUE(std::regex_match(s, allowed)) << s;

    // Both symbol lists are merged because the VaultHandler entries below come from the module,
    // while the others belong to the library.
    std::set<std::string> have(symbols.begin(), symbols.end());
    have.insert(moduleSymbols.begin(), moduleSymbols.end());
    // The entries are compared letter by letter with the demangler's spelling, so fixed-width
    // types appear as the types beneath them, such as "unsigned int" for uint32_t. Changing a
    // parameter's type makes its entry count as missing. Data members such as beforeBindCB stand
    // without a parameter list.
    const char* required[] = {
        "HALVERN_MOL2_INTERNAL_Carrowby",
        "_VaultDic",
        "PRAXIVaultTrace",
        "PRAXVaultServices::beforeBindCB",
        "PRAXVaultServices::afterBindCB",
        "VaultNode::fromString(QORUnicodeString const&)",
        "VaultNode::DeleteTree(VaultNode*)",
        "VaultNode::initReturn()",
        "VaultNode::endReturn(VaultNode*)",
        "VaultNode::toStringFromTree(VaultNode*, VaultString&)",
        "VaultNode::encodeString(QORUnicodeString&)",
        "VaultNode::UENCString(QORUnicodeString&)",
        "VaultString::GetString() const",
        "VaultHandler::VaultHandler()",
        "VaultDic::VaultDic(VaultDic const&)",
        "VaultDic::operator=(VaultDic const&)",
        "VaultLocator::init(QORUnicodeString const&, PRAXIVaultProperties&)",
        "VaultLocator::findMissingProperty(QORUnicodeString const&, PRAXIVaultProperties&, "
        "QORUnicodeString&)",
        "PRAXVaultServices::DownloadFile(QORHttpClient*, QORUnicodeString&, unsigned long, "
        "QORUnicodeString const&, PRAXIVaultError&, int, unsigned long)",
        "QORListPtrVaultNode::QuickSort(int (*)(VaultNode*, VaultNode*))",
        "PRAXVaultServices::FileErrorMsg()",
        "PRAXVaultServices::GetFileSize(QORUnicodeString const&, unsigned int&, PRAXIVaultError&)",
        "PRAXVaultServices::GetFileSize(QORUnicodeString const&, unsigned long&, "
        "PRAXIVaultError&)",
        "PRAXVaultServices::returnError(QORUnicodeString const&, int, PRAXIVaultError&)",
        "PRAXVaultServices::returnCerrError(QORUnicodeString const&, int)",
        "PRAXVaultServices::CheckFileRead(QORUnicodeString const&, std::basic_ifstream<char, "
        "std::char_traits<char> >&, PRAXIVaultError&)",
        "PRAXVaultServices::GetstatvfsInfos(QORUnicodeString const&, unsigned int&, unsigned "
        "int&, unsigned int&)",
        "PRAXVaultServices::getCKSum(QORUnicodeString const&, unsigned int&, unsigned int&, "
        "PRAXIVaultError&)",
        "PRAXVaultServices::getCKSum(QORUnicodeString const&, unsigned int&, unsigned long&, "
        "PRAXIVaultError&)",
        "PRAXVaultServices::getCKSum(int, unsigned int&, unsigned long&, PRAXIVaultError&)",
        "VaultCksum::update(void const*, unsigned long)",
        "VaultCksum::updateZeroes(unsigned long)",
        "VaultCksum::combine(VaultCksum const&)",
        "VaultCksum::finish() const",
        "PRAXVaultServices::toHexa(_SEQUENCE_SEQUENCE_octet const&, QORUnicodeString&)",
        "PRAXVaultServices::fromHexa(QORUnicodeString const&, _SEQUENCE_SEQUENCE_octet&)",
        "PRAXVaultServices::encrypt(QORUnicodeString const&, QORUnicodeString const&, "
        "QORUnicodeString&)",
        "PRAXVaultServices::decrypt(QORUnicodeString const&, QORUnicodeString const&, "
        "QORUnicodeString&)",
        "PRAXVaultServices::getVaultSessionOId(ServerTokenProvider const*, "
        "_SEQUENCE_SEQUENCE_octet&, PRAXIVaultError&)",
        "PRAXVaultServices::getQORCtxtOId(ServerTokenProvider const*, _SEQUENCE_SEQUENCE_octet&, "
        "PRAXIVaultError&)",
        "PRAXVaultServices::getVaultClientFD(QORUnicodeString const&)",
        "PRAXVaultServices::isVaultClientFD(int)",
        "PRAXVaultServices::SystemCallTable()",
        "PRAXVaultServices::IsSameFile(QORUnicodeString const&, QORUnicodeString const&)",
        "vtable for VaultNode",
        "vtable for VaultHandler",
    };
    // EXPECT rather than ASSERT, so a single run names every missing entry.
    for (const char* r : required) EXPECT_TRUE(have.count(r)) << "missing: " << r;
    int copies = 0;
    // Counts overloads by their common beginning, whatever their parameters. Adding or dropping a
    // CopyFile overload means changing the 3 below.
    for (const auto& s : symbols) copies += s.rfind("PRAXVaultServices::CopyFile(", 0) == 0;
    EXPECT_EQ(copies, 3);
}

TEST(ExportedInterface, TheParserModuleExportsOnlyWhatNamesXercesC) {
    const auto symbols = dynamicSymbols(VAULTCLIENT_XML_LIBRARY);
    ASSERT_FALSE(symbols.empty());
    // Narrower than the library's pattern: even a VaultNode member exported by the module would
    // fail here.
    const std::regex allowed(
        "^((VaultHandler|QORXMLParser)::.*|(vtable|typeinfo|typeinfo name) for "
        "VaultHandler|vaultclient_xml_module)$");
    for (const auto& s : symbols) EXPECT_TRUE(std::regex_match(s, allowed)) << s;
    const std::set<std::string> have(symbols.begin(), symbols.end());
    // A short list of names that must be present, since the pattern alone would accept a module
    // that had lost one of them.
    for (const char* r : {"vaultclient_xml_module", "QORXMLParser::Initialize()",
                          "VaultHandler::getRoot() const", "typeinfo for VaultHandler"})
        EXPECT_TRUE(have.count(r)) << "missing: " << r;
    // and the library, which every program loads, exports nothing of them
    for (const auto& s : dynamicSymbols(VAULTCLIENT_LIBRARY))
        EXPECT_EQ(s.find("VaultHandler"), std::string::npos) << s;
}

// The library loads, answers and closes cleanly through dlopen, twice. Once it has read a
// message it stays loaded: the parser's module, never unloaded (Xerces-C is initialised once per
// process and never terminated), holds it.
TEST(ExportedInterface, LoadsAndUnloadsWithDlopen) {
    for (int round = 0; round < 2; ++round) {
        // RTLD_NOW resolves all function references at once, so an unresolved one fails here and
        // not at some later call. RTLD_LOCAL keeps the library's names out of the global scope,
        // which is why everything below is fetched through the handle.
        void* lib = dlopen(VAULTCLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto marker = reinterpret_cast<int (*)()>(dlsym(lib, "HALVERN_MOL2_INTERNAL_Carrowby"));
        ASSERT_NE(marker, nullptr);
        EXPECT_EQ(marker(), 1);
        // For a variable dlsym gives the address of the object itself, so the result is cast to a
        // pointer and not dereferenced once more. The values read from it below show that the
        // object was initialised by the load.
        auto* dic = static_cast<VaultDic*>(dlsym(lib, "_VaultDic"));
        ASSERT_NE(dic, nullptr);
        EXPECT_EQ(dic->attr_LocationPath.str(), "LocationPath");
        EXPECT_EQ(dic->num_DefaultBlock2096000, 2096000);
        auto* trace = static_cast<QORTrace*>(dlsym(lib, "PRAXIVaultTrace"));
        ASSERT_NE(trace, nullptr);
        EXPECT_STREQ(trace->GetName(), "VaultClient");
        EXPECT_STREQ(trace->GetComment(), "Traces : Veltrane");
        // Parse once, so that the parser is initialised before the unload.
        using FromString = VaultNode* (*)(const QORUnicodeString&);
        using DeleteTree = void (*)(VaultNode*);
        // dlsym knows only mangled names. The numbers in them are the lengths of the identifiers
        // that follow, as in 9VaultNode, and the parameter types are encoded at the end, so a
        // changed signature yields null here. Both functions are static members, so plain function
        // pointers can call them.
        auto fromString = reinterpret_cast<FromString>(
            dlsym(lib, "_ZN9VaultNode10fromStringERK16QORUnicodeString"));
        auto deleteTree = reinterpret_cast<DeleteTree>(dlsym(lib, "_ZN9VaultNode10DeleteTreeEPS_"));
        ASSERT_NE(fromString, nullptr);
        ASSERT_NE(deleteTree, nullptr);
        VaultNode* n = fromString("<?xml version=\"1.0\" ?><Attr Name=\"a\" Val=\"1\"/>");
        ASSERT_NE(n, nullptr);
        // The tree has to go before dlclose, because pointers obtained through the handle must not
        // be used after it is closed.
        deleteTree(n);
        // A result of 0 means that this handle was released, not that the library left memory. The
        // second round must therefore work on a library that may still be loaded.
        EXPECT_EQ(dlclose(lib), 0);
    }
}
