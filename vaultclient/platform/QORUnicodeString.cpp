/*
 * Keeps text as UTF-8 bytes in one std::string while callers count in characters. charLength
 * decides what a character is: a valid sequence, or a single byte where the bytes are malformed,
 * so a walk over the text always moves forward. ByteOffsetOf and CharPositionOf translate between
 * the two counts by walking from the start; searches and replacements work on bytes between such
 * translations. Number formatting checks the format before it reaches snprintf.
 */
#include "vaultclient/platform/QORUnicodeString.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Length of the character that starts at p: the length of a valid UTF-8 sequence, or 1 for a
// byte that does not start one.
std::size_t charLength(const unsigned char* p, std::size_t avail) {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t n;
    // These bound the second byte only. The narrowed cases refuse overlong forms (E0 needs A0 or
    // more, F0 needs 90 or more), surrogates (ED stops at 9F) and values above U+10FFFF (F4 stops
    // at 8F).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    // Must come before p[1] is read; a sequence cut off by the end of the text counts byte by
    // byte.
    if (avail < n) return 1;
    if (p[1] < lo || p[1] > hi) return 1;
    for (std::size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 1;
    return n;
}

// Accepts a printf/scanf format with exactly one integer conversion out of `allowed`, with
// optional flags and width; "%%" is allowed anywhere.
bool oneIntConversion(const char* format, const char* allowed) {
    if (!format) return false;
    int conversions = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p && std::strchr("-+ #0", *p)) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        // Precision, '*' and length modifiers end up here and are refused; a '*' or 'l' would make
        // snprintf expect other arguments than the one passed. The zero test is needed because
        // strchr also matches the terminator.
        if (!*p || !std::strchr(allowed, *p)) return false;
        ++conversions;
    }
    return conversions == 1;
}

} // namespace

QORUnicodeChar::QORUnicodeChar(const char* bytes, std::size_t count) {
    if (count > 4) count = 4;
    std::memcpy(bytes_, bytes, count);
}

uint32_t QORUnicodeChar::CodePoint() const {
    auto b = reinterpret_cast<const unsigned char*>(bytes_);
    std::size_t n = std::strlen(bytes_);
    if (n <= 1) return b[0];
    // The shifted mask leaves the payload bits of the lead byte: for C3 A9, n is 2, C3 & 1F is 3,
    // and (3 << 6) | 29 gives E9. As n comes from strlen, the bytes after the character must be
    // zero.
    uint32_t cp = b[0] & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (b[i] & 0x3F);
    return cp;
}

bool QORUnicodeChar::operator==(const QORUnicodeChar& o) const {
    return std::memcmp(bytes_, o.bytes_, sizeof bytes_) == 0;
}

QORUnicodeString::QORUnicodeString(const char* text) : text_(text ? text : "") {}

QORUnicodeString::QORUnicodeString(const char* bytes, uint64_t count) {
    if (bytes) text_.assign(bytes, static_cast<std::size_t>(count));
}

QORUnicodeString& QORUnicodeString::operator=(const char* text) {
    if (text)
        text_.assign(text);
    else
        text_.clear();
    return *this;
}

QORUnicodeString& QORUnicodeString::Append(const QORUnicodeString& s) {
    text_.append(s.text_);
    return *this;
}

QORUnicodeString QORUnicodeString::operator+(const char* right) const {
    std::string r = text_;
    if (right) r.append(right);
    return QORUnicodeString(std::move(r));
}

QORUnicodeString QORUnicodeString::operator+(const QORUnicodeString& right) const {
    return QORUnicodeString(text_ + right.text_);
}

QORUnicodeString operator+(const char* left, const QORUnicodeString& right) {
    std::string r = left ? left : "";
    r.append(right.str());
    return QORUnicodeString(std::move(r));
}

int32_t QORUnicodeString::GetLengthInChar() const {
    auto p = reinterpret_cast<const unsigned char*>(text_.data());
    std::size_t n = text_.size(), i = 0;
    int32_t chars = 0;
    while (i < n) {
        i += p[i] < 0x80 ? 1 : charLength(p + i, n - i);
        ++chars;
    }
    return chars;
}

std::size_t QORUnicodeString::ByteOffsetOf(int32_t charPos) const {
    auto p = reinterpret_cast<const unsigned char*>(text_.data());
    std::size_t n = text_.size(), i = 0;
    for (int32_t c = 0; c < charPos && i < n; ++c) i += charLength(p + i, n - i);
    return i;
}

int32_t QORUnicodeString::CharPositionOf(std::size_t byteOffset) const {
    auto p = reinterpret_cast<const unsigned char*>(text_.data());
    std::size_t i = 0;
    int32_t c = 0;
    while (i < byteOffset) {
        i += charLength(p + i, text_.size() - i);
        ++c;
    }
    return c;
}

QORUnicodeChar QORUnicodeString::operator[](uint64_t index) const {
    // Without this test the cast could wrap: an index of 2^32 would become 0 and return the first
    // character.
    if (index > static_cast<uint64_t>(INT32_MAX)) return {};
    std::size_t off = ByteOffsetOf(static_cast<int32_t>(index));
    if (off >= text_.size()) return {};
    auto p = reinterpret_cast<const unsigned char*>(text_.data());
    return QORUnicodeChar(text_.data() + off, charLength(p + off, text_.size() - off));
}

int32_t QORUnicodeString::ConvertToWChar(char16_t* buffer, std::size_t units) const {
    if (!buffer || units == 0) return 0;
    std::size_t out = 0, i = 0, n = text_.size();
    auto p = reinterpret_cast<const unsigned char*>(text_.data());
    while (i < n) {
        std::size_t len = charLength(p + i, n - i);
        QORUnicodeChar ch(text_.data() + i, len);
        uint32_t cp = ch.CodePoint();
        std::size_t need = cp > 0xFFFF ? 2 : 1;
        // Keeps one unit free for the terminator and never splits a surrogate pair: at the start
        // of the buffer a pair fits with units = 3 but not with units = 2.
        if (out + need >= units) break;
        if (cp > 0xFFFF) {
            // For example, U+1F600 becomes F600; its upper bits, 3D, give D83D and its low ten
            // bits, 200, give DE00.
            cp -= 0x10000;
            buffer[out++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            buffer[out++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            buffer[out++] = static_cast<char16_t>(cp);
        }
        i += len;
    }
    buffer[out] = 0;
    return static_cast<int32_t>(out);
}

template <typename T>
int32_t QORUnicodeString::BuildFromNumAs(T value, const char* format, const char* conversions) {
    // The callers pass conversions that match the signedness of T, so the format agrees with the
    // one argument. A refused format leaves the text as it was.
    if (!oneIntConversion(format, conversions)) return -1;
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, format, value);
    if (n < 0) return -1;
    // snprintf returns the length it needed, not what it stored: "%200d" gives 200, of which the
    // 127 characters in buf are kept.
    text_.assign(buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
    return 0;
}

int32_t QORUnicodeString::BuildFromNum(int32_t value, const char* format) {
    return BuildFromNumAs(value, format, "di");
}

int32_t QORUnicodeString::BuildFromNum(uint32_t value, const char* format) {
    return BuildFromNumAs(value, format, "uxXo");
}

int32_t QORUnicodeString::ConvertToNum(int32_t& target, const char* format) const {
    if (!format || std::strcmp(format, "%d") != 0) return 0;
    const char* s = text_.c_str();
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    const char* d = s + ((*s == '+' || *s == '-') ? 1 : 0);
    // strtol gives 0 both for "0" and for text without digits, so a digit is required first;
    // without one, target stays unchanged.
    if (*d < '0' || *d > '9') return 0;
    errno = 0;
    long v = std::strtol(s, nullptr, 10);
    target = static_cast<int32_t>(v);
    return 1;
}

int32_t QORUnicodeString::ConvertToUTF8(uint8_t* buffer, uint64_t& count) const {
    if (buffer && !text_.empty()) std::memcpy(buffer, text_.data(), text_.size());
    count = text_.size();
    return 0;
}

int32_t QORUnicodeString::BuildFromUTF8(const uint8_t* bytes, uint64_t count) {
    if (!bytes) {
        text_.clear();
        return 0;
    }
    auto b = reinterpret_cast<const char*>(bytes);
    // count is an upper limit: the text ends at the first zero byte if one comes sooner.
    const void* nul = std::memchr(b, 0, static_cast<std::size_t>(count));
    std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - b)
                        : static_cast<std::size_t>(count);
    text_.assign(b, n);
    return 0;
}

int32_t QORUnicodeString::Compare(const QORUnicodeString& other) const {
    int c = text_.compare(other.text_);
    // Less, equal and greater become 1, 2 and 3, so the result cannot be tested against 0 as with
    // strcmp.
    return c == 0 ? 2 : (c < 0 ? 1 : 3);
}

int QORUnicodeString::operator==(const char* text) const {
    return text && text_ == text;
}

int32_t QORUnicodeString::FindPosition(const QORUnicodeString& what, int32_t start) const {
    if (start < 0) start = 0;
    std::size_t from = ByteOffsetOf(start);
    std::size_t at = text_.find(what.text_, from);
    // The byte offset is turned back into characters: in "aéb" the b is at byte 3, which is
    // position 2.
    return at == std::string::npos ? -1 : CharPositionOf(at);
}

int32_t QORUnicodeString::SearchSubString(const QORUnicodeString& what, int32_t start,
                                          QORSearchMode mode) const {
    if (mode == QORSearchForward) return FindPosition(what, start);
    // For the backward search, start is the last character at which a match may begin; a negative
    // one searches from the end of the text.
    std::size_t from = start < 0 ? std::string::npos : ByteOffsetOf(start);
    std::size_t at = text_.rfind(what.text_, from);
    return at == std::string::npos ? -1 : CharPositionOf(at);
}

int32_t QORUnicodeString::ReplaceSubString(int32_t position, int32_t length,
                                           const QORUnicodeString& text) {
    if (position < 0 || length < 0 || position > GetLengthInChar()) return -1;
    std::size_t from = ByteOffsetOf(position);
    // Avoids signed overflow in the sum. ByteOffsetOf stops at the end of the text, so an end that
    // is too large means everything from position on, and length 0 inserts.
    int32_t end = length > INT32_MAX - position ? INT32_MAX : position + length;
    std::size_t to = ByteOffsetOf(end);
    text_.replace(from, to - from, text.text_);
    return 0;
}
