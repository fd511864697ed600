// Message reader: fromString's parse, and the input stream that keeps long values out of the
// parser (detail/Reading.h).

#include "vaultclient/core/detail/Kernels.h"
#include "vaultclient/message/VaultHandler.h"
#include "vaultclient/message/VaultNode.h"
#include "vaultclient/message/detail/Reading.h"
#include "vaultclient/message/detail/XmlModule.h"
#include "vaultclient/platform/QORXMLParser.h"

#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/XMLException.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace vaultclient::detail {

thread_local Reading* reading = nullptr;

namespace {

// The five predefined entity references, without their '&', and their characters.
struct Reference {
    std::string_view name;
    char c;
};
constexpr Reference kReferences[] = {
    {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};

// The length of the reference whose name starts at s (0 when none does).
std::size_t referenceAt(const char* s, std::size_t n, char* c) {
    for (const Reference& r : kReferences)
        if (n >= r.name.size() && std::memcmp(s, r.name.data(), r.name.size()) == 0) {
            if (c) *c = r.c;
            return r.name.size();
        }
    return 0;
}

// Whether a value's text needs nothing of the parser but the predefined references: printable
// ASCII only (so no normalisation of white space, no encoding to check) and no '<'.
bool plainValue(const char* s, std::size_t n, bool& references) {
    references = false;
    for (std::size_t k = 0; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[k]);
        if (c < 0x20 || c > 0x7E || c == '<') return false;
        if (c == '&') {
            std::size_t m = referenceAt(s + k + 1, n - k - 1, nullptr);
            if (m == 0) return false;
            references = true;
            k += m;
        }
    }
    return true;
}

} // namespace

void longValueText(const LongValue& v, std::string& out) {
    if (!v.references) {
        out.assign(v.text, v.length);
        return;
    }
    out.clear();
    out.reserve(v.length);
    for (std::size_t k = 0; k < v.length; ++k) {
        char c = v.text[k];
        if (c == '&') k += referenceAt(v.text + k + 1, v.length - k - 1, &c);
        out += c;
    }
}

void decodeLongHex(const LongValue& v, std::string& out) {
    std::string resolved;
    const char* s = v.text;
    std::size_t n = v.length;
    if (v.references) {
        longValueText(v, resolved);
        s = resolved.data();
        n = resolved.size();
    }
    out.clear();
    if (n % 2 != 0) return;
    out.resize(n / 2);
    decodeHex(reinterpret_cast<const uint8_t*>(s), n / 2, reinterpret_cast<uint8_t*>(out.data()));
    std::size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
}

namespace {

// The message text as the parser reads it: every long value of plain characters in a start tag
// left out (the parser sees an empty value) and noted in `values`. A light scanner follows the
// markup from '<' to '<': start tags (read closely where one is long enough to hold a long
// value), end tags, comments, processing instructions and CDATA sections. Where it cannot follow (a
// DOCTYPE, which the parser refuses, or text that is not well-formed), the rest goes to the parser
// as it is; so does a text in an encoding other than UTF-8. The bytes that end a stretch of a start
// tag: a quote opens a value, '>' ends the tag.
struct TagStops {
    bool stop[256] = {};
    constexpr TagStops() {
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('\'')] = true;
        stop[static_cast<unsigned char>('>')] = true;
    }
    constexpr bool operator[](unsigned char c) const { return stop[c]; }
};
constexpr TagStops kEndsTagPart;

class LongValueStream : public xercesc::BinInputStream {
public:
    LongValueStream(const char* text, std::size_t size, Reading& values)
        : text_(text), size_(size), values_(values) {}

    XMLFilePos curPos() const override { return delivered_; }
    const XMLCh* getContentType() const override { return nullptr; }

    XMLSize_t readBytes(XMLByte* const fill, const XMLSize_t room) override {
        XMLSize_t n = 0;
        while (n < room && at_ < size_) {
            if (at_ == cutFrom_) { // a long value: the parser goes on at its closing quote
                at_ = cutTo_;
                cutFrom_ = kNone;
                continue;
            }
            if (cutFrom_ == kNone && scanned_ <= at_) scan(at_ + (room - n));
            std::size_t end = std::min(size_, cutFrom_ != kNone ? cutFrom_ : scanned_);
            std::size_t take = std::min<std::size_t>(end - at_, room - n);
            std::memcpy(fill + n, text_ + at_, take);
            n += take;
            at_ += take;
        }
        delivered_ += n;
        return n;
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    enum class State { Start, Content, Tag, Off };

    // Past the first occurrence of what at or after i; the end of the text without one.
    std::size_t after(std::size_t i, std::string_view what) const {
        std::size_t at = std::string_view(text_, size_).find(what, i);
        return at == std::string_view::npos ? size_ : at + what.size();
    }
    bool startsWith(std::size_t i, std::string_view what) const {
        return std::string_view(text_, size_).substr(i, what.size()) == what;
    }

    // The next '<' at or after i; the end of the text without one.
    std::size_t nextMarkup(std::size_t i) const {
        const void* lt = std::memchr(text_ + i, '<', size_ - i);
        return lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - text_) : size_;
    }

    // Whether the text is UTF-8: no byte-order mark but UTF-8's, no encoding declared but UTF-8.
    bool utf8Text() const {
        std::size_t i = startsWith(0, "\xEF\xBB\xBF") ? 3 : 0;
        if (i >= size_ || text_[i] != '<') return false;
        if (!startsWith(i, "<?xml")) return true;
        std::string_view decl(text_ + i, after(i, "?>") - i);
        std::size_t at = decl.find("encoding");
        if (at == std::string_view::npos) return true;
        std::size_t open = decl.find_first_of("\"'", at);
        if (open == std::string_view::npos) return false;
        std::size_t close = decl.find(decl[open], open + 1);
        if (close == std::string_view::npos) return false;
        std::string name(decl.substr(open + 1, close - open - 1));
        for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name == "UTF-8";
    }

    // Scans on until a long value is found, or up to limit, or to the end of the text.
    void scan(std::size_t limit) {
        std::size_t i = scanned_;
        while (i < size_ && i < limit && cutFrom_ == kNone) {
            switch (state_) {
            case State::Start:
                state_ = utf8Text() ? State::Content : State::Off;
                break;
            case State::Off:
                i = size_;
                break;
            case State::Content: {
                // From '<' to '<': a start tag too short to hold a long value is passed over
                // whole, so that most tags cost one search for the next '<'.
                if (text_[i] != '<') {
                    i = nextMarkup(i);
                    if (i == size_) break;
                }
                ++i;
                if (i == size_) break;
                char c = text_[i];
                if (c == '?') {
                    i = after(i, "?>");
                } else if (c == '/') {
                    i = nextMarkup(i);
                } else if (c == '!') {
                    if (startsWith(i, "!--"))
                        i = after(i + 3, "-->");
                    else if (startsWith(i, "![CDATA["))
                        i = after(i + 8, "]]>");
                    else
                        state_ = State::Off;
                } else {
                    ++element_;
                    attribute_ = 0;
                    std::size_t next = nextMarkup(i);
                    if (next - i > kLongValue)
                        state_ = State::Tag;
                    else
                        i = next;
                }
                break;
            }
            case State::Tag: {
                while (i < size_ && !kEndsTagPart[static_cast<unsigned char>(text_[i])]) ++i;
                if (i == size_) break;
                if (text_[i] == '>') {
                    ++i;
                    state_ = State::Content;
                    break;
                }
                // The closing quote: looked for byte by byte in a short value, else by memchr.
                const char quote = text_[i];
                std::size_t from = i + 1, to = from;
                const std::size_t shortEnd = std::min(size_, from + 32);
                while (to < shortEnd && text_[to] != quote) ++to;
                if (to == shortEnd) {
                    const void* close = std::memchr(text_ + to, quote, size_ - to);
                    if (!close) {
                        state_ = State::Off;
                        break;
                    }
                    to = static_cast<std::size_t>(static_cast<const char*>(close) - text_);
                }
                const std::size_t index = attribute_++;
                bool references = false;
                if (to - from >= kLongValue && plainValue(text_ + from, to - from, references)) {
                    values_.values.push_back(
                        {element_ - 1, index, text_ + from, to - from, references});
                    cutFrom_ = from;
                    cutTo_ = to;
                }
                i = to + 1;
                break;
            }
            }
        }
        scanned_ = i;
    }

    const char* text_;
    std::size_t size_;
    Reading& values_;
    State state_ = State::Start;
    std::size_t scanned_ = 0;                     // the scanner has classified the text up to here
    std::size_t at_ = 0;                          // the next byte for the parser
    std::size_t cutFrom_ = kNone, cutTo_ = kNone; // the long value ahead, not yet passed
    uint64_t element_ = 0;                        // the start tags found so far
    std::size_t attribute_ = 0;                   // the values found so far in the current one
    XMLFilePos delivered_ = 0;
};

const XMLCh kNoId[] = {0};

class LongValueSource : public xercesc::InputSource {
public:
    LongValueSource(const char* text, std::size_t size, Reading& values)
        : xercesc::InputSource(kNoId), text_(text), size_(size), values_(values) {}
    xercesc::BinInputStream* makeStream() const override {
        return new LongValueStream(text_, size_, values_);
    }

private:
    const char* text_;
    std::size_t size_;
    Reading& values_;
};

const XMLCh kParseFailed[] = {'p', 'a', 'r', 's', 'e', ' ', 'f', 'a', 'i', 'l', 'e', 'd', 0};

// The parse names the tree's release as fromString, a member of VaultNode, did.
void DeleteTree(VaultNode* root) {
    VaultNode::DeleteTree(root);
}

// One parse of the message text, into a tree whose nodes come from blocks: through the stream
// that keeps long values out of the parser (cut), or from the text as it is. A text that is not
// well-formed throws the parser's exception, after the partial tree is deleted; except that a
// cut parse returns false instead when it has kept a value out, since the parser then names the
// error in the text it read, not in the whole text.
bool parseText(const std::string& bytes, bool cut, VaultNode*& root) {
    root = nullptr;
    // The parser reads the string's own UTF-8 bytes; the string outlives the parse. The parser
    // goes first, then what it reads and reports to.
    auto handler = std::make_unique<VaultHandler>();
    Reading values; // after the tree: its last block goes with its last node
    values.handler = handler.get();
    std::unique_ptr<xercesc::InputSource> source;
    if (cut) {
        source = std::make_unique<LongValueSource>(bytes.data(), bytes.size(), values);
    } else {
        xercesc::InputSource* made = nullptr;
        QORXMLParser::CreateMemBufInputSource(reinterpret_cast<const uint8_t*>(bytes.data()),
                                              static_cast<uint32_t>(bytes.size()), "", 0, made);
        source.reset(made);
    }
    std::unique_ptr<xercesc::Parser> parser;
    {
        xercesc::Parser* made = nullptr;
        QORXMLParser::CreateSAXParser(made, 0);
        parser.reset(made);
    }
    if (!parser || !source) return true;
    parser->setDocumentHandler(handler.get());
    parser->setErrorHandler(handler.get());
    struct Scope { // the long values are the handler's for the time of the parse only
        explicit Scope(Reading* v) { reading = v; }
        ~Scope() { reading = nullptr; }
    } scope(&values);
    try {
        parser->parse(*source);
    } catch (const xercesc::SAXParseException&) {
        DeleteTree(handler->getRoot());
        if (!values.values.empty()) return false;
        throw;
    } catch (const xercesc::XMLException& e) {
        DeleteTree(handler->getRoot());
        if (!values.values.empty()) return false;
        throw xercesc::SAXParseException(e.getMessage(), nullptr, nullptr, 0, 0);
    } catch (...) {
        DeleteTree(handler->getRoot());
        throw xercesc::SAXParseException(kParseFailed, nullptr, nullptr, 0, 0);
    }
    root = handler->getCurrentNode();
    return true;
}

} // namespace
} // namespace vaultclient::detail

VaultNode* vaultclient::detail::parseMessage(const QORUnicodeString& text) {
    const std::string& bytes = text.str();
    if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
    if (QORXMLParser::Initialize() != 0) return nullptr;
    VaultNode* root = nullptr;
    // A text that fails after a value was kept out of the parser is parsed again as it is, so
    // that the error thrown is the one the parser names in the whole text (errors are rare).
    if (!vaultclient::detail::parseText(bytes, true, root))
        vaultclient::detail::parseText(bytes, false, root);
    return root;
}
