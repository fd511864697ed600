#pragma once

// Internal: the message reader's parse, which needs Xerces-C. In the shared build it lives in
// the module libVaultClientXml beside libVaultClient, which loads it on the first fromString
// (ReaderEntry.cpp), so that a process that reads no message never loads Xerces-C or ICU; the
// static build links it in.

#include "vaultclient/platform/Export.h"

#include <cstdint>

class QORUnicodeString;
class VaultNode;
struct VaultParseStatus;

namespace vaultclient::detail {

// The reader's parse (VaultReader.cpp): fromString's documented behaviour, the parser's
// SAXParseException included.
VaultNode* parseMessage(const QORUnicodeString& text);
// The same with the parser's errors reported in status instead of thrown (XmlModule.cpp).
VaultNode* parseMessage(const QORUnicodeString& text, VaultParseStatus& status);

// What the module hands the library: its build's version (VAULTCLIENT_XML_VERSION, the
// project's) and the layout of this table, checked before use (a module of another version is
// refused), and its two parses.
constexpr uint32_t kXmlModuleLayout = 1;
struct XmlModule {
    uint32_t layout;
    const char* version;
    VaultNode* (*parse)(const QORUnicodeString& text);
    VaultNode* (*parseWithStatus)(const QORUnicodeString& text, VaultParseStatus& status);
};

} // namespace vaultclient::detail

// The module's one entry of its own (the others are VaultHandler's and QORXMLParser's).
extern "C" VAULT_EXPORT_ATTR const vaultclient::detail::XmlModule* vaultclient_xml_module();
