// The module side of the message reader (detail/XmlModule.h): the parse that reports its errors
// as values, and the module's entry.

#include "vaultclient/message/detail/XmlModule.h"

#include "vaultclient/core/ResultCodes.h"
#include "vaultclient/message/VaultParseStatus.h"

#include <string>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>

namespace vaultclient::detail {

namespace {

// The parser's UTF-16 message as UTF-8, with an explicit transcoder (not the local code page).
std::string utf8Of(const XMLCh* text) {
    if (!text) return {};
    try {
        xercesc::TranscodeToStr bytes(text, xercesc::XMLString::stringLen(text), "UTF-8");
        return std::string(reinterpret_cast<const char*>(bytes.str()), bytes.length());
    } catch (...) {
        return "the parser's message cannot be converted";
    }
}

} // namespace

VaultNode* parseMessage(const QORUnicodeString& text, VaultParseStatus& status) {
    status = VaultParseStatus();
    try {
        VaultNode* root = parseMessage(text);
        if (!root && !text.str().empty()) {
            status.code = E_FAIL;
            status.message = "the XML parser could not be made";
        }
        return root;
    } catch (const xercesc::SAXParseException& e) {
        status.code = VAULT_E_ERROR;
        status.message = QORUnicodeString(utf8Of(e.getMessage()));
        status.line = e.getLineNumber();
        status.column = e.getColumnNumber();
    } catch (...) { // what parseMessage lets through is the parser's exception; nothing else
        status.code = E_FAIL;
        status.message = "the message could not be read";
    }
    return nullptr;
}

} // namespace vaultclient::detail

#if !defined(VAULTCLIENT_STATIC)
const vaultclient::detail::XmlModule* vaultclient_xml_module() {
    using namespace vaultclient::detail;
    static constexpr XmlModule kModule = {
        kXmlModuleLayout, VAULTCLIENT_XML_VERSION,
        static_cast<VaultNode* (*)(const QORUnicodeString&)>(&parseMessage),
        static_cast<VaultNode* (*)(const QORUnicodeString&, VaultParseStatus&)>(&parseMessage)};
    return &kModule;
}
#endif
