#pragma once

/// \file
/// The XML parser factory of the platform: QORXMLParser.
///
/// This header brings Xerces-C's headers, so the umbrella header leaves it out. Its code lives
/// in libVaultClientXml with Xerces-C (see vaultclient/message/VaultHandler.h).

#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax/Parser.hpp>

/// Factory of the XML parser objects. Xerces-C is initialised once per process on first use.
/// The parsers are hardened for text from outside: a DOCTYPE is a fatal error (so no DTD, no
/// entity declaration and no external entity is ever read), external DTDs are not loaded, the
/// default entity resolution is off and entity expansion is bounded.
class VAULTPLATFORM_API QORXMLParser {
public:
    /// Stores a new SAX1 parser in parser (null on failure). Option 0 is the hardened parser.
    /// Returns 0, or -1 on failure.
    static int32_t CreateSAXParser(xercesc::Parser*& parser, int32_t option);
    /// Stores a new input source over count bytes in source (null on failure). With adopt 0 the
    /// caller keeps the bytes, which must outlive the source. Returns 0, or -1 on failure.
    static int32_t CreateMemBufInputSource(const uint8_t* bytes, uint32_t count,
                                           const QORUnicodeString& id, uint8_t adopt,
                                           xercesc::InputSource*& source);
    /// Initialises Xerces-C (once, thread-safe). Returns 0, or -1 when it cannot be initialised.
    static int32_t Initialize();
};
