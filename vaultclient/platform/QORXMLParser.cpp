/*
 * Creates Xerces-C objects with new and hands them out through a reference parameter; nothing here
 * keeps a pointer to them, so freeing them is up to the caller. Both factories call Initialize
 * first, so callers need not, and exceptions end here as -1 with a null result. The parser handed
 * out is a private subclass that makes its settings in its constructor, before a caller can touch
 * it, and throws from its DOCTYPE callback.
 */
#include "vaultclient/platform/QORXMLParser.h"

#include <mutex>
#include <new>
#include <xercesc/framework/XMLBuffer.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/sax/DTDHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

namespace {

// Spelled out unit by unit because XMLCh is the UTF-16 unit type of Xerces, which an ordinary
// string literal does not match; the closing 0 ends the text.
const XMLCh kDoctypeRefused[] = {'D', 'O', 'C', 'T', 'Y', 'P', 'E', ' ', 'i', 's', ' ', 'n',
                                 'o', 't', ' ', 'a', 'l', 'l', 'o', 'w', 'e', 'd', 0};

// Empty DTD handler: registering one makes the scanner report the DOCTYPE to doctypeDecl.
class NoDtdHandler : public xercesc::DTDHandler {
public:
    void notationDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const) override {}
    void unparsedEntityDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const,
                            const XMLCh* const) override {}
    void resetDocType() override {}
};

// SAX1 parser that refuses any DOCTYPE with a fatal parse error.
class HardenedSAXParser : public xercesc::SAXParser {
public:
    HardenedSAXParser() {
        security_.setEntityExpansionLimit(100);
        setValidationScheme(xercesc::SAXParser::Val_Never);
        setDoNamespaces(false);
        setDoSchema(false);
        setLoadExternalDTD(false);
        setDisableDefaultEntityResolution(true);
        // The parser stores only the pointer, so the manager is a member and not a local of this
        // constructor.
        setSecurityManager(&security_);
        // The qualified name is needed: a plain call would pick the empty override below and
        // register nothing.
        SAXParser::setDTDHandler(&dtdHandler_);
    }
    // The DTD handler is part of the hardening; callers cannot replace it.
    void setDTDHandler(xercesc::DTDHandler* const) override {}

    void doctypeDecl(const xercesc::DTDElementDecl&, const XMLCh* const, const XMLCh* const,
                     const bool, const bool) override {
        // The scanner's locator gives the exception the position reached in the document.
        const xercesc::Locator* where = getScanner().getLocator();
        throw xercesc::SAXParseException(kDoctypeRefused, *where);
    }

private:
    xercesc::SecurityManager security_;
    NoDtdHandler dtdHandler_;
};

std::once_flag initOnce;
bool initialised = false;

} // namespace

int32_t QORXMLParser::Initialize() {
    // The lambda catches every exception, so call_once counts a failed start as done: it is not
    // tried again and later calls keep returning -1. Threads that arrive meanwhile wait, so the
    // plain bool is settled when they read it.
    std::call_once(initOnce, [] {
        try {
            // Never terminated: parser objects may be destroyed as late as process exit.
            xercesc::XMLPlatformUtils::Initialize();
            initialised = true;
        } catch (...) {
            initialised = false;
        }
    });
    return initialised ? 0 : -1;
}

int32_t QORXMLParser::CreateSAXParser(xercesc::Parser*& parser, int32_t) {
    parser = nullptr;
    if (Initialize() != 0) return -1;
    try {
        parser = new HardenedSAXParser();
    } catch (...) {
        parser = nullptr;
        return -1;
    }
    return 0;
}

int32_t QORXMLParser::CreateMemBufInputSource(const uint8_t* bytes, uint32_t count,
                                              const QORUnicodeString& id, uint8_t adopt,
                                              xercesc::InputSource*& source) {
    source = nullptr;
    if (Initialize() != 0) return -1;
    try {
        auto* src = new xercesc::MemBufInputSource(reinterpret_cast<const XMLByte*>(bytes), count,
                                                   id.ConvertToChar(), adopt != 0);
        // Streams made from this source read the given bytes directly and not a copy, so the bytes
        // must also stay unchanged during parsing.
        src->setCopyBufToStream(false);
        source = src;
    } catch (...) {
        source = nullptr;
        return -1;
    }
    return 0;
}
