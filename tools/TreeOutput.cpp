/*
 * Prints a tree of vault nodes either as an indented outline or as one line of JSON. Both writers
 * hand callbacks to the same walk, which keeps its own stack so that a deep tree cannot exhaust
 * the call stack. Each node's text is built in a reused string and streamed at once, so the whole
 * output is never held in memory. Names and values are escaped on the way, by different rules for
 * the two formats but with the same UTF-8 check.
 */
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
    return std::move(s.str());
}

// On failure `out` is left as it was. The writers pass an empty string and ignore the result, so
// an unreadable value is shown as empty.
bool valueOf(VaultNode* n, std::string& out) {
    QORUnicodeString s;
    if (n->getStringValue(s) < 0) return false;
    out = std::move(s.str());
    return true;
}

// Visits the tree in document order without recursion: enter(node, depth) before the children,
// leave(node, depth) after them.
template <typename Enter, typename Leave> void walk(VaultNode* root, Enter enter, Leave leave) {
    // A node whose children are being visited; `next` is the index of the child to fetch, counted
    // from 1. The root must not be null.
    struct Frame {
        VaultNode* node;
        int32_t next;
    };
    std::vector<Frame> stack{{root, 1}};
    enter(root, 0);
    while (!stack.empty()) {
        Frame& top = stack.back();
        // The index advances before anything is pushed, because push_back may move the frames and
        // leave `top` dangling.
        VaultNode* child = top.node->getElemtentAt(top.next++);
        if (!child) {
            VaultNode* done = top.node;
            stack.pop_back();
            // After the pop the stack size equals the depth of the finished node, the same number
            // enter() got for it: 0 for the root.
            leave(done, static_cast<int>(stack.size()));
            continue;
        }
        // Called before the push, when the stack holds exactly the child's ancestors, so a child
        // of the root gets depth 1.
        enter(child, static_cast<int>(stack.size()));
        stack.push_back({child, 1});
    }
}

// The length of the valid UTF-8 sequence at p[i], or 0 when the byte there starts none.
std::size_t utf8Length(const unsigned char* p, std::size_t i, std::size_t n) {
    unsigned char c = p[i];
    std::size_t len = (c >= 0xC2 && c <= 0xDF)   ? 2
                      : (c >= 0xE0 && c <= 0xEF) ? 3
                      : (c >= 0xF0 && c <= 0xF4) ? 4
                                                 : 0;
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    // The second byte alone reveals the bad three-byte forms: E0 below A0 is overlong, and ED
    // above 9F is a surrogate.
    if (ok && len == 3 && ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] > 0x9F)))
        ok = false;
    // Likewise F0 below 90 is overlong, and F4 above 8F lies past U+10FFFF.
    if (ok && len == 4 && ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] > 0x8F)))
        ok = false;
    return ok ? len : 0;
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
        std::size_t len = utf8Length(p, i, n);
        if (len > 0) {
            out.append(s, i, len);
            i += len;
        } else {
            // One replacement for each bad byte, then decoding resumes at the next one: FF FE
            // gives two.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out += '"';
}

} // namespace

// Keeps the text on one line. The backslash is escaped too, so a name holding a backslash and an
// "n" stays distinct from one holding a newline.
std::string printable(const std::string& s) {
    std::string out;
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size();
    char buf[16];
    for (std::size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c == '\\')
                out += "\\\\";
            else if (c < 0x20 || c == 0x7F) {
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = utf8Length(p, i, n);
        if (len == 0) { // not UTF-8
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
            ++i;
            continue;
        }
        // Only the shorter forms are decoded; a four-byte sequence lies above every code point
        // tested below, so 0x10000 is enough for it.
        uint32_t cp = len == 2 ? ((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu)
                      : len == 3
                          ? ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu)
                          : 0x10000;
        if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
            std::snprintf(buf, sizeof buf, "\\u%04X", cp);
            out += buf;
        } else {
            out.append(s, i, len);
        }
        i += len;
    }
    return out;
}

void writeOutline(VaultNode* root, std::ostream& out) {
    std::string line;
    walk(
        root,
        [&](VaultNode* n, int depth) {
            line.clear();
            // Without the cap, indentation would grow with depth and a very deep chain would give
            // output of quadratic size; past it the depth is written as a number.
            if (depth > kOutlineMaxIndent) {
                line.append(static_cast<std::size_t>(kOutlineMaxIndent) * 2, ' ');
                line += "[depth " + std::to_string(depth) + "] ";
            } else {
                line.append(static_cast<std::size_t>(depth) * 2, ' ');
            }
            line += kindName(n->getType());
            line += ' ';
            line += printable(nameOf(n));
            if (n->getType() == VaultNode::Attr) {
                std::string v;
                valueOf(n, v);
                line += " = " + printable(v);
            }
            line += '\n';
            out << line;
        },
        [](VaultNode*, int) {});
}

void writeJson(VaultNode* root, std::ostream& out) {
    std::string piece;
    // Starts with one entry for the level of the root itself, so `back()` is valid on the first
    // call.
    std::vector<bool> first{true}; // per open children array: nothing written yet
    walk(
        root,
        [&](VaultNode* n, int) {
            piece.clear();
            // With children A and B, A finds true and writes no comma, then sets it to false; B
            // finds false and writes one.
            if (!first.back()) piece += ',';
            first.back() = false;
            piece += "{\"kind\":";
            appendJsonString(piece, kindName(n->getType()));
            piece += ",\"name\":";
            appendJsonString(piece, nameOf(n));
            if (n->getType() == VaultNode::Attr) {
                std::string v;
                valueOf(n, v);
                piece += ",\"value\":";
                appendJsonString(piece, v);
            }
            piece += ",\"children\":[";
            // The new entry belongs to this node's own children, and the leave callback removes
            // it, so the parent's flag is on top again for the next sibling.
            first.push_back(true);
            out << piece;
        },
        [&](VaultNode*, int) {
            // Closes the array and the object that the enter callback left open, also for a node
            // without children, which gets "[]".
            out << "]}";
            first.pop_back();
        });
    out << '\n';
}

} // namespace vctool
