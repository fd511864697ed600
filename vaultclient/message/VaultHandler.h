#pragma once

/// \file
/// The SAX handler that builds message trees: VaultHandler.
///
/// This header brings Xerces-C's headers, so the umbrella header leaves it out: include it
/// where VaultHandler is named. VaultHandler's code lives in libVaultClientXml, the module that
/// links Xerces-C; the package's link line (CMake's VaultClient::VaultClient, pkg-config's
/// vaultclient) records that module only in a program that names VaultHandler or
/// QORXMLParser.

#include "vaultclient/platform/Export.h"

#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/HandlerBase.hpp>

class VaultNode;

/// SAX1 document handler that builds a message tree from message text: each element becomes a
/// node ("Instance" 1, "Attr" 2, "Sequence" 3, any other name 0) named by its Name attribute;
/// an Attr's Val becomes its value, decoded from hexadecimal UTF-8 when the attribute before it
/// names one of the hex-coded names. Errors are HandlerBase's: a fatal error throws.
class VAULTCLIENT_API VaultHandler : public xercesc::HandlerBase {
public:
    /// A handler with no tree yet.
    VaultHandler();
    /// Not copyable.
    VaultHandler(const VaultHandler&) = delete;
    /// Not copyable.
    VaultHandler& operator=(const VaultHandler&) = delete;
    /// The tree is not deleted (take it with getRoot).
    virtual ~VaultHandler();

    /// Adds a node for the element under the current node and makes it current.
    void startElement(const XMLCh* const name, xercesc::AttributeList& attributes) override;
    /// Makes the current node's parent current (a root stays current).
    void endElement(const XMLCh* const name) override;

    /// The node that the next element becomes a child of; the root after the last end tag.
    VaultNode* getCurrentNode() const { return currentNode; }
    /// The root of the tree built so far (null before the first element).
    VaultNode* getRoot() const;

private:
    VaultNode* currentNode;
};
