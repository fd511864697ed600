#pragma once

/// \file
/// The message node tree: VaultNode.

#include "vaultclient/message/QORListPtrVaultNode.h"
#include "vaultclient/message/VaultParseStatus.h"
#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/OctetSequence.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <atomic>
#include <cstdint>

class VaultString;
namespace vaultclient::detail {
struct NodeWriter;
}

/// A node of a message tree: a kind code (1 Instance, 2 Attr, 3 Sequence), a name, a value held
/// as text, a parent link and an owned list of children.
///
/// Nodes live on the heap. A node owns its children: deleting a node deletes its whole subtree
/// (without recursion, so any depth is fine). A node's destructor starts while its children are
/// still there; they are deleted after it, last child first and depth first, each with its
/// parent link already cleared. No operation unlinks a node, so a node with a parent is deleted
/// only with its tree, through DeleteTree or by deleting the root.
///
/// Reads and writes: getType, getName, the five getters (getIntValue, getLongValue,
/// getByteValue, getStringValue, getBooleanValue), getNextSibling, getFirstChild,
/// getSecondChild, getElemtentAt, getChildNodes, getParent and childCount are reads: several
/// threads may call them on one tree at once, as long as no thread writes it meanwhile. Every
/// other call writes: create, the setters, toString (rendering replaces each Attr value by the
/// text written for it), deleting a node or DeleteTree, and any change made through the list
/// that getChildNodes hands out. A tree that one thread writes is not read by another meanwhile.
/// Separate trees may be used on separate threads without care, and a node taken out of its
/// tree may be deleted on one thread while the tree is deleted on another.
class VAULTCLIENT_API VaultNode {
public:
    /// The kinds of node: an Instance or a Sequence holds children, an Attr holds a value.
    enum Kind : int16_t {
        Unknown = 0,  ///< Not one of the three (an element of another name).
        Instance = 1, ///< A structure: named children.
        Attr = 2,     ///< A named value.
        Sequence = 3  ///< A list: children in order.
    };

    /// A root node of that kind and name, without value or children. Delete a whole tree with
    /// DeleteTree.
    VaultNode(int16_t type, const QORUnicodeString& name);
    /// Not copyable: a node belongs to one tree.
    VaultNode(const VaultNode&) = delete;
    /// Not copyable: a node belongs to one tree.
    VaultNode& operator=(const VaultNode&) = delete;

    /// Deletes the node's children, depth first without recursion (any depth).
    virtual ~VaultNode();
    /// The node's kind (Kind).
    virtual int16_t getType();
    /// Copies the name; always 0.
    virtual int32_t getName(QORUnicodeString& name);
    /// Creates a child of that kind and name as the last child, and returns it.
    virtual VaultNode* create(int16_t type, const QORUnicodeString& name);

    /// Getters: -1 (argument untouched) when the value is empty, else 0; getByteValue returns
    /// the hex decoder's result.
    ///
    /// getIntValue reads the value as C's strtol does and checks nothing more: the leading
    /// decimal number, cut to 32 bits, so that "05.07.02" gives 5 and "abc" gives 0, both with
    /// the result 0. Where the value must be a number and nothing else, check its text
    /// (getStringValue).
    virtual int32_t getIntValue(int32_t& value);
    /// As getIntValue: the value read as a 32-bit decimal number.
    virtual int32_t getLongValue(int32_t& value);
    /// The value decoded from hexadecimal into the caller's sequence, as
    /// PRAXVaultServices::fromHexa.
    virtual int32_t getByteValue(_SEQUENCE_SEQUENCE_octet& value);
    /// The value's text.
    virtual int32_t getStringValue(QORUnicodeString& value);
    /// 1 for the value "true", 0 for any other.
    virtual int32_t getBooleanValue(uint8_t& value);

    /// The node after this one in its parent's list; null for the last child and for a root.
    virtual VaultNode* getNextSibling();
    /// The first child; null without children.
    virtual VaultNode* getFirstChild();
    /// The second child; null with fewer than two.
    virtual VaultNode* getSecondChild();
    /// The child at a 1-based position; null outside 1 to the number of children.
    virtual VaultNode* getElemtentAt(int32_t position);
    /// Writes the node's own list (not a copy) into *list and returns 0; returns -1 and writes
    /// nothing when the node has no list.
    virtual int32_t getChildNodes(QORListPtrVaultNode** list);

    /// Setters: -1 (value untouched) unless the node is an Attr node, else 0; setByteValue
    /// returns the hex encoder's result (E_FAIL beyond 512 bytes).
    virtual int32_t setIntValue(int32_t value);
    /// As setIntValue: the value in decimal.
    virtual int32_t setLongValue(int32_t value);
    /// The bytes in hexadecimal, as PRAXVaultServices::toHexa (at most 512 bytes).
    virtual int32_t setByteValue(const _SEQUENCE_SEQUENCE_octet& value);
    /// The text as it is; the writer escapes it.
    virtual int32_t setStringValue(const QORUnicodeString& value);
    /// "true" for 1, "false" for any other value.
    virtual int32_t setBooleanValue(const uint8_t& value);

    /// Renders the whole tree of this node, from its root, as one line of message text; always
    /// 0. Each Attr node's value is replaced by the text written for it. The text is written
    /// into out's own buffer when that has the room, so that rendering many messages into one
    /// string touches no fresh memory.
    virtual int32_t toString(QORUnicodeString& out);

    /// Deletes the whole tree that holds node; a null node does nothing.
    static void DeleteTree(VaultNode* node);
    /// Parses message text into a new tree that the caller deletes with DeleteTree. Null for an
    /// empty text; a text that is not well-formed XML (or holds a DOCTYPE) throws the parser's
    /// xercesc::SAXParseException, after everything built for it has been released, with the
    /// line and column that the parser names in the whole text. The tree's nodes share blocks
    /// of storage (up to 64 KiB each), each given back with the last of its nodes: a node taken
    /// out of the tree keeps its whole block until it is deleted.
    ///
    /// Only well-formedness is checked, not the vocabulary: every element becomes a node, of
    /// kind Unknown unless it is an Attr, Instance or Sequence element, named by its Name
    /// attribute (else ""); only an Attr keeps its Val, and element text is dropped. XML of
    /// another vocabulary thus parses, with no error, into a tree of nameless Unknown nodes
    /// without values: check what the caller expects (a reply's root is an Instance named
    /// "parameters").
    static VaultNode* fromString(const QORUnicodeString& text);
    /// As fromString(text), with the parser's error as a value instead of the exception, for a
    /// program that names nothing of the XML parser: null with status.code VAULT_E_ERROR and the
    /// parser's message, line and column for a text that is not well-formed; null with E_FAIL
    /// when the XML parser cannot be loaded or made. status is reset first.
    ///
    /// Both forms load the XML parser (Xerces-C, from the library's module libVaultClientXml)
    /// on the first non-empty text; when it cannot be loaded they trace why and give null.
    static VaultNode* fromString(const QORUnicodeString& text, VaultParseStatus& status);

    /// Request envelope: returns its "parameters" node, under which the arguments go.
    static VaultNode* initInput(const _SEQUENCE_SEQUENCE_octet& context,
                                const _SEQUENCE_SEQUENCE_octet& oid,
                                const QORUnicodeString& interfaceName,
                                const QORUnicodeString& methodName);
    /// Reply envelope: a root "parameters" node for the results.
    static VaultNode* initReturn();
    /// Closes a reply: adds the Attr "version" as the node's last child.
    static void endReturn(VaultNode* node);

    /// The parent; null for a root.
    VaultNode* getParent() const { return parent; }
    /// The number of children (0 without a list).
    int32_t childCount() const { return children ? children->Size() : 0; }

protected:
    /// Writes the text of the tree under node (with the XML declaration when node is a root) into
    /// buffer, encoding each Attr value in place. Always 0; nothing for a null node.
    static int32_t toStringFromTree(VaultNode* node, VaultString& buffer);
    /// Escapes text for an attribute value: &, <, >, " and ', and tab, line feed and carriage
    /// return as character references.
    static void encodeString(QORUnicodeString& text);
    /// Replaces text by the upper-case hexadecimal form of its UTF-8 bytes.
    static void UENCString(QORUnicodeString& text);

private:
    friend class VaultHandler;
    friend struct vaultclient::detail::NodeWriter;

    int16_t type;
    QORUnicodeString name;
    QORUnicodeString value;
    VaultNode* parent = nullptr;
    QORListPtrVaultNode* children = nullptr;
    std::atomic<int32_t> positionHint{0}; // last known position in the parent's list
};
