#include "vaultclient/message/VaultHandler.h"

#include "vaultclient/core/detail/CheckedMemory.h"
#include "vaultclient/core/detail/HexTables.h"
#include "vaultclient/message/VaultNode.h"
#include "vaultclient/message/detail/Reading.h"
#include "vaultclient/message/detail/WireNames.h"

#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Whether the 16 bytes at p lie in one page, so that reading them cannot fault even past the
// end of a text. Never under a memory checker, which would see the bytes past the end.
[[gnu::always_inline]] inline bool blockFits(const void* p) {
    return !VAULTCLIENT_CHECKED_MEMORY && (reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - 16;
}

// The number of units before the terminator; `ascii` tells whether all of them are below 0x80.
// Inlined: it runs for every attribute value.
[[gnu::always_inline]] inline std::size_t scanUnits(const XMLCh* s, bool& ascii) {
    std::size_t n = 0;
    unsigned wide = 0;
#if defined(__SSE2__)
    // Eight units at a time while they stay inside one page: units past the terminator are
    // read but not used.
    const __m128i zero = _mm_setzero_si128();
    const __m128i highBits = _mm_set1_epi16(static_cast<short>(0xFF80));
    for (; blockFits(s + n); n += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n));
        unsigned nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)));
        unsigned big = ~static_cast<unsigned>(
                           _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, highBits), zero))) &
                       0xFFFF;
        if (nul) { // only the units before the terminator count
            wide |= big & ((nul & (0u - nul)) - 1);
            ascii = wide == 0;
            return n + static_cast<std::size_t>(__builtin_ctz(nul)) / 2;
        }
        wide |= big;
    }
#endif
    for (; s[n]; ++n) wide |= s[n] >= 0x80;
    ascii = wide == 0;
    return n;
}

// The n units (all below 0x80) as bytes. With room for 8 bytes past n in o, whole blocks are
// narrowed at a time.
[[gnu::always_inline]] inline void narrow(const XMLCh* s, std::size_t n, char* o, bool roomPast) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) // 16 units narrowed to 16 bytes
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(o + i),
            _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 8))));
    if (roomPast)
        for (; i < n && blockFits(s + i); i += 8) // 8 units to 8 bytes, some past n
            _mm_storel_epi64(
                reinterpret_cast<__m128i*>(o + i),
                _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)),
                                 _mm_setzero_si128()));
#else
    (void)roomPast;
#endif
    for (; i < n; ++i) o[i] = static_cast<char>(s[i]);
}

// UTF-16 (as the parser delivers it) to UTF-8. A lone surrogate becomes U+FFFD. An all-ASCII
// text is built at its exact size, in a new string that replaces out.
void toUtf8(const XMLCh* s, std::string& out) {
    if (!s) {
        out.clear();
        return;
    }
    bool ascii = true;
    const std::size_t n = scanUnits(s, ascii);
    if (ascii) { // the common case: one byte per unit
        constexpr std::size_t kShort = 256;
        if (n <= kShort) {
            char bytes[kShort + 8];
            narrow(s, n, bytes, true);
            out = std::string(bytes, n);
        } else {
            std::string text(n, '\0');
            narrow(s, n, text.data(), false);
            out = std::move(text);
        }
        return;
    }
    out.resize(n * 3);
    char* o = out.data();
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c < 0x80) {
            *o++ = static_cast<char>(c);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(s[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x800) {
            *o++ = static_cast<char>(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            *o++ = static_cast<char>(0xE0 | (c >> 12));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        } else {
            *o++ = static_cast<char>(0xF0 | (c >> 18));
            *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
}

// Replaces a hexadecimal UTF-8 value by the text it carries (the text ends at a zero byte, as
// text built from UTF-8 bytes does). An odd length decodes to zero bytes, so the text is empty;
// a pair holding a non-digit gives the byte 0xFF.
void decodeHexValue(QORUnicodeString& value) {
    const std::string& v = value.str();
    std::size_t m = v.size() / 2;
    if (m == 0) return;
    std::string bytes;
    if (v.size() % 2 == 0) {
        bytes.resize(m);
        vaultclient::detail::decodeHex(reinterpret_cast<const uint8_t*>(v.data()), m,
                                       reinterpret_cast<uint8_t*>(bytes.data()));
        std::size_t nul = bytes.find('\0');
        if (nul != std::string::npos) bytes.resize(nul);
    }
    value.str() = std::move(bytes);
}

// The same decoding straight from the parser's text, for an all-ASCII value (whose 8-bit form
// has one byte per unit). Returns false, doing nothing, for any other value.
bool decodeHexDirect(const XMLCh* s, QORUnicodeString& value) {
    bool ascii = true;
    const std::size_t n = scanUnits(s, ascii);
    if (!ascii) return false;
    std::string& out = value.str();
    std::size_t m = n / 2;
    if (m == 0) { // too short to decode: kept as it came
        out.assign(n, n ? static_cast<char>(s[0]) : '\0');
        return true;
    }
    if (n % 2 != 0) { // the decoder refuses it and leaves zero bytes
        out.clear();
        return true;
    }
    const auto& t = vaultclient::detail::hexTables();
    char small[512];
    char* bytes = small;
    if (m > sizeof small) { // decoded straight into the value
        out.resize(m);
        bytes = out.data();
    }
    std::size_t k = 0;
#if defined(__SSE2__)
    // Sixteen digits to eight bytes at a time. A block holding anything but digits, or giving
    // a zero byte, is left to the loop below.
    {
        const __m128i zero = _mm_setzero_si128(), lowByte = _mm_set1_epi16(0x00FF);
        for (; k + 8 <= m; k += 8) {
            const auto* q = reinterpret_cast<const __m128i*>(s + 2 * k);
            __m128i c = _mm_packus_epi16(_mm_loadu_si128(q), _mm_loadu_si128(q + 1));
            __m128i d = _mm_sub_epi8(c, _mm_set1_epi8('0'));
            __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
            __m128i l = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
            __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(5)), l);
            if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xFFFF) break;
            __m128i nibble =
                _mm_or_si128(_mm_and_si128(isDigit, d),
                             _mm_and_si128(isLetter, _mm_add_epi8(l, _mm_set1_epi8(10))));
            // each 16-bit lane holds a pair: the high digit in its low byte
            __m128i pair = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibble, lowByte), 4),
                                        _mm_srli_epi16(nibble, 8));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(pair, zero))) break;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + k), _mm_packus_epi16(pair, zero));
        }
    }
#endif
    for (; k < m; ++k) {
        char b = static_cast<char>(t.hiVal[s[2 * k]] | t.loVal[s[2 * k + 1]]);
        if (b == 0) break; // the text ends at a zero byte
        bytes[k] = b;
    }
    if (bytes == small)
        out.assign(bytes, k);
    else
        out.resize(k);
    return true;
}

// Whether a parser text is exactly that name (the terminator included).
template <std::size_t N>
[[gnu::always_inline]] inline bool isName(const XMLCh* s, const char16_t (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (s[i] != name[i]) return false;
    return true;
}

} // namespace

VaultHandler::VaultHandler() : currentNode(nullptr) {}

VaultHandler::~VaultHandler() {
    currentNode = nullptr;
}

VaultNode* VaultHandler::getRoot() const {
    VaultNode* n = currentNode;
    while (n && n->parent) n = n->parent;
    return n;
}

void VaultHandler::startElement(const XMLCh* const element, xercesc::AttributeList& attributes) {
    int16_t kind = VaultNode::Unknown;
    if (isName(element, u"Attr"))
        kind = VaultNode::Attr;
    else if (isName(element, u"Instance"))
        kind = VaultNode::Instance;
    else if (isName(element, u"Sequence"))
        kind = VaultNode::Sequence;

    // The long values that fromString's stream kept out of the parser: an attribute of this
    // element whose ordinal is the next one's is empty here, its text is in the message.
    using vaultclient::detail::LongValue;
    vaultclient::detail::Reading* state = vaultclient::detail::reading;
    if (state && state->handler != this) state = nullptr;
    const XMLSize_t count = attributes.getLength();
    const uint64_t first = state ? state->nextOrdinal : 0;
    auto longAt = [&](XMLSize_t i) -> const LongValue* {
        if (!state || state->next == state->values.size()) return nullptr;
        const LongValue& v = state->values[state->next];
        return v.ordinal == first + i ? &v : nullptr;
    };
    auto textOf = [&](XMLSize_t i, std::string& out) {
        if (const LongValue* v = longAt(i))
            vaultclient::detail::longValueText(*v, out);
        else
            toUtf8(attributes.getValue(i), out);
    };

    // Only an Attr keeps a value, so for any other kind Val is not read at all.
    QORUnicodeString name, value;
    std::string& nodeName = name.str();
    XMLSize_t nameIndex = count; // index of the last Name attribute seen
    for (XMLSize_t i = 0; i < count; ++i) {
        if (state)
            while (state->next < state->values.size() &&
                   state->values[state->next].ordinal < first + i)
                ++state->next;
        const XMLCh* an = attributes.getName(i);
        if (isName(an, u"Name")) {
            textOf(i, nodeName);
            nameIndex = i;
        } else if (kind == VaultNode::Attr && isName(an, u"Val")) {
            std::string& nodeValue = value.str();
            if (i == 0) {
                textOf(i, nodeValue);
                continue;
            }
            // The value of the attribute just before Val decides, whatever its name.
            using vaultclient::detail::HexRule;
            HexRule rule;
            if (nameIndex == i - 1) {
                rule = vaultclient::detail::hexRuleOf(nodeName);
            } else {
                std::string other;
                textOf(i - 1, other);
                rule = vaultclient::detail::hexRuleOf(other);
            }
            const LongValue* lv = longAt(i);
            if (rule == HexRule::Always) {
                if (lv) {
                    vaultclient::detail::decodeLongHex(*lv, nodeValue);
                    continue;
                }
                if (decodeHexDirect(attributes.getValue(i), value)) continue;
            }
            textOf(i, nodeValue);
            if (vaultclient::detail::travelsAsHex(rule, nodeValue)) decodeHexValue(value);
        }
    }
    if (state) state->nextOrdinal = first + count;

    // Under fromString a node from its blocks, linked as create links a child; else a child
    // through the current node's create, a root of its own, and the value through the new
    // node's setStringValue, which any kind but Attr refuses.
    if (state) {
        VaultNode* parent = currentNode;
        if (parent && !parent->children) parent->children = new QORListPtrVaultNode(0);
        VaultNode* node = state->nodes.make(kind, parent == nullptr);
        node->name = std::move(name);
        if (kind == VaultNode::Attr) node->value = std::move(value);
        if (parent) {
            node->parent = parent;
            try {
                node->positionHint = parent->children->Append(node);
            } catch (...) {
                node->parent = nullptr;
                delete node;
                throw;
            }
        }
        currentNode = node;
        return;
    }
    VaultNode* node = currentNode ? currentNode->create(kind, name) : new VaultNode(kind, name);
    currentNode = node;
    node->setStringValue(value);
}

void VaultHandler::endElement(const XMLCh* const) {
    if (currentNode && currentNode->parent) currentNode = currentNode->parent;
}
