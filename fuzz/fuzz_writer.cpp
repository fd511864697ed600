// Trees of odd shapes rendered: child lists changed through getChildNodes so that a node stands
// twice in a list, in the list of another node or of another tree (which can close a cycle),
// or a slot holds null. The writer must render each exactly as the plain one-pass writer below
// does, encoding an Attr value at each visit, and leave the same values in the nodes.
// Under the sanitizers this also shows that no shape makes the writer step outside its buffer.

#include "vaultclient/VaultClient.h"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Reads the input one byte at a time; zeros once it runs out.
struct Input {
    const uint8_t* p;
    std::size_t n;
    uint8_t next() { return n ? (--n, *p++) : 0; }
    bool done() const { return n == 0; }
};

const char* const kNames[] = {"Name",         "Description",  "OriginalName",
                              "OriginalPath", "OriginalHost", "LocationPath",
                              "note",         "a&b",          "",
                              "size"};
const char* const kValues[] = {"", "a", "&", "x.Vault", "<\"'>", "\t\n\r", "a.Vault/b", "\xC3\xA9"};

// One forest: two trees (the second one "foreign" to the first) and every node in creation
// order, so that two forests built from the same input correspond node by node.
struct Forest {
    std::vector<VaultNode*> nodes;
    std::vector<VaultNode*> containers;
    std::vector<VaultNode*> changed; // nodes whose list got entries that it does not own
    VaultNode* roots[2] = {nullptr, nullptr};

    explicit Forest(const uint8_t* data, std::size_t size) {
        Input in{data, size};
        for (int t = 0; t < 2; ++t) {
            roots[t] = new VaultNode(VaultNode::Instance, t ? "foreign" : "parameters");
            nodes.push_back(roots[t]);
            containers.push_back(roots[t]);
        }
        int extras = 0;
        while (!in.done() && nodes.size() < 200) {
            uint8_t op = in.next();
            VaultNode* owner = containers[in.next() % containers.size()];
            switch (op % 6) {
            case 0:
            case 1:
            case 5: { // a new child: Instance, Sequence or a node of no known kind
                int16_t kind = static_cast<int16_t>(op % 6 == 0     ? VaultNode::Instance
                                                    : op % 6 == 1   ? VaultNode::Sequence
                                                    : in.next() % 2 ? 0
                                                                    : 7);
                VaultNode* n = owner->create(kind, kNames[in.next() % 10]);
                nodes.push_back(n);
                if (kind == VaultNode::Instance || kind == VaultNode::Sequence)
                    containers.push_back(n);
                break;
            }
            case 2: { // a new Attr, possibly with a child of its own (never written)
                VaultNode* n = owner->create(VaultNode::Attr, kNames[in.next() % 10]);
                n->setStringValue(kValues[in.next() % 8]);
                nodes.push_back(n);
                if (in.next() % 8 == 0) nodes.push_back(n->create(VaultNode::Attr, "hidden"));
                break;
            }
            case 3:
            case 4: { // an entry the list does not own: any node, or null. Visits multiply
                // with each, and so do the lengths of values encoded again: keep them few.
                if (extras == 3) break;
                ++extras;
                VaultNode* extra = op % 6 == 3 ? nodes[in.next() % nodes.size()] : nullptr;
                QORListPtrVaultNode* list = nullptr;
                if (owner->getChildNodes(&list) != 0) {
                    owner->create(VaultNode::Attr, "first")->setStringValue("v");
                    nodes.push_back(owner->getElemtentAt(1));
                    owner->getChildNodes(&list);
                }
                int32_t at = 1 + static_cast<int32_t>(in.next() % (list->Size() + 1));
                list->InsertAt(at, extra);
                changed.push_back(owner);
                break;
            }
            }
        }
    }

    ~Forest() {
        // Each changed list keeps only what it owns, in order, so that deletion frees each
        // node once.
        for (VaultNode* owner : changed) {
            QORListPtrVaultNode* list = nullptr;
            if (owner->getChildNodes(&list) != 0) continue;
            std::vector<VaultNode*> own;
            for (int32_t i = 1; i <= list->Size(); ++i) {
                VaultNode* c = (*list)[i];
                bool seen = false;
                for (VaultNode* o : own) seen |= o == c;
                if (c && c->getParent() == owner && !seen) own.push_back(c);
            }
            list->RemoveAll(QORCollec::KeepMemory);
            for (VaultNode* c : own) list->Append(c);
        }
        VaultNode::DeleteTree(roots[0]);
        VaultNode::DeleteTree(roots[1]);
    }
};

std::string valueOf(VaultNode* n) {
    QORUnicodeString v;
    return n->getStringValue(v) == 0 ? v.str() : std::string();
}

std::string nameOf(VaultNode* n) {
    QORUnicodeString v;
    n->getName(v);
    return v.str();
}

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool asHex(const std::string& name, const std::string& value) {
    if (name == "LocationPath") {
        std::size_t at = value.find(".Vault");
        return !(at != std::string::npos && at + 6 == value.size());
    }
    return name == "Name" || name == "Description" || name == "OriginalName" ||
           name == "OriginalPath" || name == "OriginalHost";
}

std::string hex(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        out += "0123456789ABCDEF"[c >> 4];
        out += "0123456789ABCDEF"[c & 15];
    }
    return out;
}

// The plain writer: one recursive pass, encoding each Attr value when it is reached.
void render(VaultNode* n, VaultNode* owner, std::vector<VaultNode*>& open, std::string& out) {
    int16_t t = n->getType();
    std::string name = nameOf(n);
    if (t == VaultNode::Attr) {
        std::string v = valueOf(n);
        v = asHex(name, v) ? hex(v) : escaped(v);
        n->setStringValue(QORUnicodeString(v));
        out += "<Attr Name=\"" + escaped(name) + "\" Val=\"" + v + "\"/>";
        return;
    }
    if (t != VaultNode::Instance && t != VaultNode::Sequence) return;
    if (owner && n->getParent() != owner)
        for (VaultNode* o : open)
            if (o == n) return; // a cycle is not followed again
    const char* tag = t == VaultNode::Instance ? "Instance" : "Sequence";
    out += std::string("<") + tag + " Name=\"" + escaped(name) + "\">";
    open.push_back(n);
    for (int32_t i = 1; i <= n->childCount(); ++i)
        if (VaultNode* c = n->getElemtentAt(i)) render(c, n, open, out);
    open.pop_back();
    out += std::string("</") + tag + ">";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Forest ours(data, size), plain(data, size);
    for (int t = 0; t < 2; ++t) {
        QORUnicodeString text;
        ours.roots[t]->toString(text);
        std::string expected = "<?xml version=\"1.0\" ?>";
        std::vector<VaultNode*> open;
        render(plain.roots[t], nullptr, open, expected);
        if (text.str() != expected) std::abort();
    }
    for (std::size_t i = 0; i < ours.nodes.size(); ++i)
        if (valueOf(ours.nodes[i]) != valueOf(plain.nodes[i])) std::abort();
    return 0;
}
