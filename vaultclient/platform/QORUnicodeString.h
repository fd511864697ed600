#pragma once

/// \file
/// Text values of the platform: QORUnicodeString, QORUnicodeChar.

#include "vaultclient/platform/Export.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// Search direction of QORUnicodeString::SearchSubString.
enum QORSearchMode : int32_t {
    QORSearchBackward = 0, ///< Towards the start.
    QORSearchForward = 1   ///< Towards the end.
};

/// One character of a QORUnicodeString: its UTF-8 bytes (one byte for a byte that is not valid
/// UTF-8), zero-terminated.
class VAULTPLATFORM_API QORUnicodeChar {
public:
    /// The null character.
    QORUnicodeChar() = default;
    /// The character of count (1 to 4) UTF-8 bytes; more than 4 are cut to 4.
    QORUnicodeChar(const char* bytes, std::size_t count);

    /// The character's 8-bit (UTF-8) form, zero-terminated; empty for a null character.
    const char* ConvertToChar() const { return bytes_; }
    /// The Unicode code point, or the raw byte value for a byte that is not valid UTF-8.
    uint32_t CodePoint() const;

    /// Same bytes.
    bool operator==(const QORUnicodeChar& o) const;
    /// Different bytes.
    bool operator!=(const QORUnicodeChar& o) const { return !(*this == o); }

private:
    char bytes_[5] = {0, 0, 0, 0, 0};
};

/// Text value. The text is kept as UTF-8 bytes, which is also its 8-bit form. A character is a
/// Unicode code point; a byte that is not part of valid UTF-8 is kept as it is and counts as one
/// character. Positions and lengths in characters are 0-based.
class VAULTPLATFORM_API QORUnicodeString {
public:
    /// The empty text.
    QORUnicodeString() = default;
    /// The text of a zero-terminated 8-bit (UTF-8) string; null gives the empty text.
    QORUnicodeString(const char* text);
    /// The text of count bytes (null bytes: the empty text); a zero byte is kept.
    QORUnicodeString(const char* bytes, uint64_t count);
    /// The text of a std::string's bytes, taken over.
    QORUnicodeString(std::string text) : text_(std::move(text)) {}
    /// A copy.
    QORUnicodeString(const QORUnicodeString&) = default;
    /// Takes other's text over; other is left valid.
    QORUnicodeString(QORUnicodeString&&) noexcept = default;
    /// Releases the text.
    ~QORUnicodeString() = default;

    /// Copies the text.
    QORUnicodeString& operator=(const QORUnicodeString&) = default;
    /// Takes the text over.
    QORUnicodeString& operator=(QORUnicodeString&&) noexcept = default;
    /// Becomes the zero-terminated text (null: empty).
    QORUnicodeString& operator=(const char* text);

    /// Appends s (amortised O(1) per byte); returns this text.
    QORUnicodeString& Append(const QORUnicodeString& s);
    /// Appends s; returns this text.
    QORUnicodeString& operator+=(const QORUnicodeString& s) { return Append(s); }
    /// A new text: this one, then right (null: nothing).
    QORUnicodeString operator+(const char* right) const;
    /// A new text: this one, then right.
    QORUnicodeString operator+(const QORUnicodeString& right) const;

    /// 8-bit (UTF-8) form, zero-terminated, valid while the string is unchanged.
    const char* ConvertToChar() const { return text_.c_str(); }
    /// The same as ConvertToChar.
    const char* CastToCharPtr() const { return text_.c_str(); }
    /// The same as ConvertToChar.
    operator const char*() const { return text_.c_str(); }

    /// Number of characters (code points; a stray byte counts as one).
    int32_t GetLengthInChar() const;
    /// Number of UTF-8 bytes.
    int32_t GetLengthInByte() const { return static_cast<int32_t>(text_.size()); }
    /// Whether the text has no byte.
    bool IsEmpty() const { return text_.empty(); }

    /// Character at a 0-based index; a null character past the end.
    QORUnicodeChar operator[](uint64_t index) const;

    /// UTF-16 units into buffer (at most units - 1 of them, then a terminating 0). Returns the
    /// number of units written, without the terminator.
    int32_t ConvertToWChar(char16_t* buffer, std::size_t units) const;

    /// Content becomes the value formatted by a printf format with one integer conversion
    /// ("%d", "%u", "%x", with flags and width). Returns 0, or -1 for a format that does not
    /// convert exactly one integer (the content is then unchanged).
    int32_t BuildFromNum(int32_t value, const char* format);
    /// The same for an unsigned value.
    int32_t BuildFromNum(uint32_t value, const char* format);
    /// Reads an integer as scanf's "%d" does. Returns 1 when a number was read, else 0 and the
    /// target is unchanged.
    int32_t ConvertToNum(int32_t& target, const char* format) const;

    /// The UTF-8 bytes into buffer, which must hold GetLengthInByte() bytes; count receives
    /// their number. Returns 0.
    int32_t ConvertToUTF8(uint8_t* buffer, uint64_t& count) const;
    /// Content becomes the text of count UTF-8 bytes; a zero byte ends the text. Returns 0.
    int32_t BuildFromUTF8(const uint8_t* bytes, uint64_t count);

    /// 2 when both texts are identical; 1 when this one sorts first, 3 when it sorts last.
    int32_t Compare(const QORUnicodeString& other) const;
    /// 1 when the text equals the zero-terminated text, else 0 (also for null).
    int operator==(const char* text) const;
    /// Same bytes.
    bool operator==(const QORUnicodeString& o) const { return text_ == o.text_; }
    /// Different bytes.
    bool operator!=(const QORUnicodeString& o) const { return text_ != o.text_; }

    /// Character position of the first occurrence at or after start; -1 when absent.
    int32_t FindPosition(const QORUnicodeString& what, int32_t start) const;
    /// Forward mode as FindPosition; backward mode finds the last occurrence that begins at or
    /// before start (or anywhere, for a negative start).
    int32_t SearchSubString(const QORUnicodeString& what, int32_t start, QORSearchMode mode) const;
    /// Replaces length characters from the 0-based position by text. Returns 0, or -1 for a
    /// position outside the text.
    int32_t ReplaceSubString(int32_t position, int32_t length, const QORUnicodeString& text);

    /// The UTF-8 bytes.
    const std::string& str() const { return text_; }
    /// The UTF-8 bytes, to change in place.
    std::string& str() { return text_; }
    /// A view of the UTF-8 bytes, valid while the text is unchanged.
    std::string_view view() const { return text_; }

private:
    template <typename T>
    int32_t BuildFromNumAs(T value, const char* format, const char* conversions);
    std::size_t ByteOffsetOf(int32_t charPos) const;
    int32_t CharPositionOf(std::size_t byteOffset) const;

    std::string text_;
};

/// A new text: left (null: nothing), then right.
VAULTPLATFORM_API QORUnicodeString operator+(const char* left, const QORUnicodeString& right);
