#include "tools/TreeOutput.h"

#include <cstdio>
#include <vector>

namespace vctool {
namespace {

const char* kindName(int16_t kind) {
    switch (kind) {
    case VaultNode::Instance:
        return "Instance";
    case VaultNode::Attr:
        return "Attr";
    case VaultNode::Sequence:
        return "Sequence";
    default:
        return "Unknown";
    }
}

std::string nameOf(VaultNode* n) {
    QORUnicodeString s;
    n->getName(s);
    return s.str();
}

bool valueOf(VaultNode* n, std::string& out) {
    QORUnicodeString s;
    if (n->getStringValue(s) < 0) return false;
    out = s.str();
    return true;
}

// Visits the tree in document order without recursion: enter(node, depth) before the children,
// leave(node, depth) after them.
template <typename Enter, typename Leave> void walk(VaultNode* root, Enter enter, Leave leave) {
    struct Frame {
        VaultNode* node;
        int32_t next;
    };
    std::vector<Frame> stack{{root, 1}};
    enter(root, 0);
    while (!stack.empty()) {
        Frame& top = stack.back();
        VaultNode* child = top.node->getElemtentAt(top.next++);
        if (!child) {
            VaultNode* done = top.node;
            stack.pop_back();
            leave(done, static_cast<int>(stack.size()));
            continue;
        }
        enter(child, static_cast<int>(stack.size()));
        stack.push_back({child, 1});
    }
}

// Shows control characters of a value so that every node stays on one line.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// JSON string, valid UTF-8: bytes that are not UTF-8 become U+FFFD.
void appendJsonString(std::string& out, const std::string& s) {
    out += '"';
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        std::size_t len = (c >= 0xC2 && c <= 0xDF)   ? 2
                          : (c >= 0xE0 && c <= 0xEF) ? 3
                          : (c >= 0xF0 && c <= 0xF4) ? 4
                                                     : 0;
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len == 3 && ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] > 0x9F)))
            ok = false;
        if (ok && len == 4 && ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] > 0x8F)))
            ok = false;
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out += '"';
}

} // namespace

std::string treeAsOutline(VaultNode* root) {
    std::string out;
    walk(
        root,
        [&](VaultNode* n, int depth) {
            out.append(static_cast<std::size_t>(depth) * 2, ' ');
            out += kindName(n->getType());
            out += ' ';
            out += printable(nameOf(n));
            std::string v;
            if (n->getType() == VaultNode::Attr) {
                valueOf(n, v);
                out += " = " + printable(v);
            }
            out += '\n';
        },
        [](VaultNode*, int) {});
    return out;
}

std::string treeAsJson(VaultNode* root) {
    std::string out;
    std::vector<bool> first{true}; // per open children array: nothing written yet
    walk(
        root,
        [&](VaultNode* n, int) {
            if (!first.back()) out += ',';
            first.back() = false;
            out += "{\"kind\":";
            appendJsonString(out, kindName(n->getType()));
            out += ",\"name\":";
            appendJsonString(out, nameOf(n));
            if (n->getType() == VaultNode::Attr) {
                std::string v;
                valueOf(n, v);
                out += ",\"value\":";
                appendJsonString(out, v);
            }
            out += ",\"children\":[";
            first.push_back(true);
        },
        [&](VaultNode*, int) {
            out += "]}";
            first.pop_back();
        });
    out += '\n';
    return out;
}

} // namespace vctool
