#pragma once

#include "vaultclient/message/QORListPtrVaultNode.h"
#include "vaultclient/platform/Export.h"
#include "vaultclient/platform/OctetSequence.h"
#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>

class VaultString;
namespace vaultclient::detail {
struct NodeWriter;
}

// A node of a message tree: a kind code (1 Instance, 2 Attr, 3 Sequence), a name, a value held
// as text, a parent link and an owned list of children.
//
// Nodes live on the heap. A node owns its children: deleting a node deletes its whole subtree
// (without recursion, so any depth is fine). A node's destructor starts while its children are
// still there; they are deleted after it, last child first and depth first, each with its
// parent link already cleared. No operation unlinks a node, so a node with a parent is deleted
// only with its tree, through DeleteTree or by deleting the root.
class VAULTCLIENT_API VaultNode {
public:
    enum Kind : int16_t { Unknown = 0, Instance = 1, Attr = 2, Sequence = 3 };

    VaultNode(int16_t type, const QORUnicodeString& name);
    VaultNode(const VaultNode&) = delete;
    VaultNode& operator=(const VaultNode&) = delete;

    virtual ~VaultNode();
    virtual int16_t getType();
    // Copies the name; always 0.
    virtual int32_t getName(QORUnicodeString& name);
    // Creates a child of that kind and name as the last child, and returns it.
    virtual VaultNode* create(int16_t type, const QORUnicodeString& name);

    // Getters: -1 (argument untouched) when the value is empty, else 0; getByteValue returns
    // the hex decoder's result.
    virtual int32_t getIntValue(int32_t& value);
    virtual int32_t getLongValue(int32_t& value);
    virtual int32_t getByteValue(_SEQUENCE_SEQUENCE_octet& value);
    virtual int32_t getStringValue(QORUnicodeString& value);
    virtual int32_t getBooleanValue(uint8_t& value);

    // The node after this one in its parent's list; null for the last child and for a root.
    virtual VaultNode* getNextSibling();
    virtual VaultNode* getFirstChild();
    virtual VaultNode* getSecondChild();
    // The child at a 1-based position; null outside 1 to the number of children.
    virtual VaultNode* getElemtentAt(int32_t position);
    // Writes the node's own list (not a copy) into *list and returns 0; returns -1 and writes
    // nothing when the node has no list.
    virtual int32_t getChildNodes(QORListPtrVaultNode** list);

    // Setters: -1 (value untouched) unless the node is an Attr node, else 0; setByteValue
    // returns the hex encoder's result (E_FAIL beyond 512 bytes).
    virtual int32_t setIntValue(int32_t value);
    virtual int32_t setLongValue(int32_t value);
    virtual int32_t setByteValue(const _SEQUENCE_SEQUENCE_octet& value);
    virtual int32_t setStringValue(const QORUnicodeString& value);
    virtual int32_t setBooleanValue(const uint8_t& value);

    // Renders the whole tree of this node, from its root, as one line of message text; always
    // 0. Each Attr node's value is replaced by the text written for it.
    virtual int32_t toString(QORUnicodeString& out);

    // Deletes the whole tree that holds node; a null node does nothing.
    static void DeleteTree(VaultNode* node);
    // Parses message text into a new tree that the caller deletes with DeleteTree. Null for an
    // empty text; a text that is not well-formed XML (or holds a DOCTYPE) throws the parser's
    // xercesc::SAXParseException, after everything built for it has been released.
    static VaultNode* fromString(const QORUnicodeString& text);

    // Request envelope: returns its "parameters" node, under which the arguments go.
    static VaultNode* initInput(const _SEQUENCE_SEQUENCE_octet& context,
                                const _SEQUENCE_SEQUENCE_octet& oid,
                                const QORUnicodeString& interfaceName,
                                const QORUnicodeString& methodName);
    // Reply envelope: a root "parameters" node for the results.
    static VaultNode* initReturn();
    // Closes a reply: adds the Attr "version" as the node's last child.
    static void endReturn(VaultNode* node);

    VaultNode* getParent() const { return parent; }
    // The number of children (0 without a list).
    int32_t childCount() const { return children ? children->Size() : 0; }

protected:
    static int32_t toStringFromTree(VaultNode* node, VaultString& buffer);
    static void encodeString(QORUnicodeString& text);
    static void UENCString(QORUnicodeString& text);

private:
    friend class VaultHandler;
    friend struct vaultclient::detail::NodeWriter;

    int16_t type;
    QORUnicodeString name;
    QORUnicodeString value;
    VaultNode* parent = nullptr;
    QORListPtrVaultNode* children = nullptr;
    int32_t positionHint = 0; // last known position in the parent's list
};
