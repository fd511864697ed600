// Message text (msg show, request, reply) and the filters hex, scramble and unscramble.

#include "tools/TreeOutput.h"
#include "tools/commands/Common.h"
#include "tools/commands/FileIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vctool {
namespace {

// Takes off one line end at most: "\n", "\r\n" or a lone "\r". The "\n" has to go first, since
// only then is the "\r" before it the last character. Of two newlines at the end, one stays.
std::string chompNewline(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A fixed set instead of std::isspace, whose answer depends on the locale and which is undefined
// for negative char values.
bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Shows a byte for an error message: printable ASCII in quotes, anything else as its number, such
// as 0x0A for a newline, so that control bytes never reach the terminal raw.
std::string byteText(unsigned char c) {
    if (c >= 0x20 && c < 0x7F) return quote(std::string(1, static_cast<char>(c)));
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", c);
    return buf;
}

// Decodes hexadecimal text of any length; ASCII white space is skipped when skipSpace is set.
bool fromHexaText(const std::string& text, std::string& bytes, std::string& why,
                  bool skipSpace = false) {
    std::string digits;
    digits.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (skipSpace && isAsciiSpace(c)) continue;
        if (!isHexDigit(c)) {
            why = "not a hexadecimal digit at byte " + std::to_string(i + 1) + ": " +
                  byteText(static_cast<unsigned char>(c));
            return false;
        }
        digits += c;
    }
    if (digits.size() % 2 != 0) {
        why = "odd number of hexadecimal digits (" + std::to_string(digits.size()) + ")";
        return false;
    }
    bytes.assign(digits.size() / 2, '\0');
    _SEQUENCE_SEQUENCE_octet seq(static_cast<uint32_t>(bytes.size()),
                                 static_cast<uint32_t>(bytes.size()),
                                 reinterpret_cast<uint8_t*>(bytes.data()), 0);
    PRAXVaultServices::fromHexa(QORUnicodeString(std::move(digits)), seq);
    return true;
}

// The codec takes at most 512 bytes at a time.
std::string toHexaText(std::string_view bytes) {
    std::string text;
    text.reserve(2 * bytes.size());
    for (std::size_t at = 0; at < bytes.size(); at += 512) {
        std::string piece(bytes.substr(at, 512));
        _SEQUENCE_SEQUENCE_octet seq(static_cast<uint32_t>(piece.size()),
                                     static_cast<uint32_t>(piece.size()),
                                     reinterpret_cast<uint8_t*>(piece.data()), 0);
        QORUnicodeString hex;
        PRAXVaultServices::toHexa(seq, hex);
        text += hex.str();
    }
    return text;
}

// NAME=VALUE arguments as Attr nodes under parent.
bool addAttributes(const std::string& sub, VaultNode* parent,
                   const std::vector<std::string>& pairs) {
    for (const auto& p : pairs) {
        // Splits at the first "=", so "a=b=c" is the name a with the value "b=c", and "a=" is an
        // empty value; "=b" has no name and is refused. Nodes made before a bad pair stay under
        // parent, and the caller frees them with the tree.
        std::size_t eq = p.find('=');
        if (eq == std::string::npos || eq == 0) {
            usage(sub, "expected NAME=VALUE, got " + quote(p));
            return false;
        }
        parent->create(VaultNode::Attr, p.substr(0, eq).c_str())
            ->setStringValue(p.substr(eq + 1).c_str());
    }
    return true;
}

// Standard input up to limit bytes; false after reporting a read error or a longer input (with
// what the subcommand takes).
bool readInput(const std::string& sub, std::string& text, std::size_t limit,
               const std::string& takes) {
    char buf[65536];
    for (;;) {
        ssize_t n = io::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            fail(sub, "reading standard input", std::strerror(errno));
            return false;
        }
        if (n == 0) return true;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > limit) {
            fail(sub, "invalid input", "more than " + std::to_string(limit) + " bytes: " + takes);
            return false;
        }
    }
}

// The text of a message file: in one allocation of its size. A regular file's size is known
// up front; any other input is read in pieces that are joined once at the end, so that the text
// never takes more than twice its size, even while it grows. A NUL byte (which message text
// never holds: /dev/zero) or more than 4 GiB (more than the reader takes) ends the reading.
bool readMessage(int fd, const std::string& name, std::string& text, std::string& why) {
    constexpr std::size_t kPiece = 1 << 20;
    constexpr uint64_t kMost = UINT32_MAX;
    struct stat st {};
    const bool sized = io::fstat(fd, st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                       static_cast<uint64_t>(st.st_size) <= kMost;
    std::vector<std::string> pieces; // the full pieces of an input of unknown size
    std::string piece;
    // One byte more than the size, for the read that finds the end.
    piece.reserve(sized ? static_cast<std::size_t>(st.st_size) + 1 : kPiece);
    uint64_t total = 0;
    for (;;) {
        if (!sized && piece.size() == kPiece) {
            pieces.push_back(std::move(piece));
            piece = std::string();
            piece.reserve(kPiece);
        }
        const std::size_t at = piece.size();
        const std::size_t room =
            sized ? std::max<std::size_t>(piece.capacity() - at, 1) : kPiece - at;
        piece.resize(at + room);
        ssize_t n = io::read(fd, &piece[at], room);
        const int err = errno;
        piece.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0) {
            why = "cannot read " + name + ": " + std::strerror(err); // a directory: EISDIR
            return false;
        }
        if (n == 0) break;
        const std::size_t nul = piece.find('\0', at);
        if (nul != std::string::npos) {
            why = name + ": a NUL byte at byte " + std::to_string(total + (nul - at) + 1) +
                  ": not message text";
            return false;
        }
        total += static_cast<uint64_t>(n);
        if (total > kMost) {
            why = name + ": more than " + std::to_string(kMost) +
                  " bytes, more than the message reader takes";
            return false;
        }
    }
    if (pieces.empty()) {
        text = std::move(piece);
        return true;
    }
    text.clear();
    text.reserve(static_cast<std::size_t>(total));
    for (auto& p : pieces) {
        text += p;
        std::string().swap(p);
    }
    text += piece;
    return true;
}

// msg show [FILE]: the message as an outline, or as JSON.
int showMessage(const std::string& file, bool json) {
    const std::string sub = "msg show";
    const bool in = file == "-";
    const std::string name = in ? "standard input" : quote(file);
    io::Descriptor opened(in ? -1 : io::open(file, O_RDONLY | O_CLOEXEC));
    if (!in && !opened.valid()) return fail(sub, "cannot open " + name, std::strerror(errno));
    std::string text, why;
    bool ok = readMessage(in ? STDIN_FILENO : opened.get(), name, text, why);
    opened.reset();
    if (!ok) {
        std::cerr << "vaultclient: " << sub << ": " << why << std::endl;
        return kFailed;
    }
    text = chompNewline(std::move(text));
    // The form without the parser's exception: the tool names nothing of Xerces-C, which the
    // library loads here, for the first message, and not for the tool's other subcommands.
    VaultParseStatus status;
    VaultNode* root = VaultNode::fromString(QORUnicodeString(std::move(text)), status);
    if (status.code == VAULT_E_ERROR) {
        std::cerr << "vaultclient: " << sub << ": " << (in ? "<stdin>" : file);
        if (status.line > 0)
            std::cerr << ":" << status.line << ":" << status.column << ": not well-formed";
        std::cerr << ": " << status.message.str() << std::endl;
        return kFailed;
    }
    if (status.code != 0) return fail(sub, "cannot read messages", status.message.str());
    if (!root) return fail(sub, name, "empty message text");
    if (json)
        writeJson(root, std::cout);
    else
        writeOutline(root, std::cout);
    VaultNode::DeleteTree(root);
    return kOk;
}

// The parsed options of msg request. The hexadecimal strings stay empty when their options are
// left out, and an empty one decodes to no bytes.
struct RequestArgs {
    std::string interfaceName, methodName, contextHex, oidHex;
    std::vector<std::string> args;
};

// msg request: the text of a request with its arguments.
int printRequest(const RequestArgs& a) {
    const std::string sub = "msg request";
    std::string ctx, oid, why;
    if (!fromHexaText(a.contextHex, ctx, why)) return usage(sub, "--context: " + why);
    if (!fromHexaText(a.oidHex, oid, why)) return usage(sub, "--oid: " + why);
    if (ctx.size() > 512 || oid.size() > 512)
        return usage(sub, "--context and --oid hold at most 512 bytes");
    _SEQUENCE_SEQUENCE_octet c(static_cast<uint32_t>(ctx.size()), static_cast<uint32_t>(ctx.size()),
                               reinterpret_cast<uint8_t*>(ctx.data()), 0);
    _SEQUENCE_SEQUENCE_octet o(static_cast<uint32_t>(oid.size()), static_cast<uint32_t>(oid.size()),
                               reinterpret_cast<uint8_t*>(oid.data()), 0);
    VaultNode* params = VaultNode::initInput(c, o, a.interfaceName.c_str(), a.methodName.c_str());
    bool ok = addAttributes(sub, params, a.args);
    QORUnicodeString text;
    params->toString(text);
    VaultNode::DeleteTree(params);
    if (!ok) return kUsage;
    std::cout << text.str() << "\n";
    return kOk;
}

// msg reply: the text of a reply with its results.
int printReply(const std::vector<std::string>& results) {
    VaultNode* root = VaultNode::initReturn();
    // The results have to go in between initReturn and endReturn, and the text is made only after
    // both. As in printRequest, a bad pair is acted on only once the tree is freed.
    bool ok = addAttributes("msg reply", root, results);
    VaultNode::endReturn(root);
    QORUnicodeString text;
    root->toString(text);
    VaultNode::DeleteTree(root);
    if (!ok) return kUsage;
    std::cout << text.str() << "\n";
    return kOk;
}

// hex encode: standard input to hexadecimal text, piece by piece, in memory of one piece.
int hexEncode() {
    char buf[65536];
    for (;;) {
        ssize_t n = io::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) return fail("hex encode", "reading standard input", std::strerror(errno));
        if (n == 0) break;
        std::cout << toHexaText(std::string_view(buf, static_cast<std::size_t>(n)));
        if (!std::cout) return kFailed; // the write error, reported at the end
    }
    std::cout << "\n";
    return kOk;
}

// hex decode: hexadecimal text (white space skipped) from standard input to its bytes, written
// only when all of it decodes; a byte that is not a digit ends the reading.
int hexDecode() {
    const std::string sub = "hex decode";
    std::string bytes, digits, why;
    uint64_t at = 0, count = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = io::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) return fail(sub, "reading standard input", std::strerror(errno));
        for (ssize_t i = 0; i < n; ++i, ++at) {
            const char c = buf[i];
            if (isAsciiSpace(c)) continue;
            if (!isHexDigit(c))
                return fail(sub, "invalid input",
                            "not a hexadecimal digit at byte " + std::to_string(at + 1) + ": " +
                                byteText(static_cast<unsigned char>(c)));
            digits += c;
            ++count;
        }
        if (n == 0 || digits.size() >= 1024) {
            // Whole pairs to the codec; an odd digit waits for its partner.
            const std::size_t whole = n == 0 ? digits.size() : digits.size() & ~std::size_t{1};
            if (n == 0 && whole % 2 != 0)
                return fail(sub, "invalid input",
                            "odd number of hexadecimal digits (" + std::to_string(count) + ")");
            std::string piece;
            if (whole > 0 && !fromHexaText(digits.substr(0, whole), piece, why))
                return fail(sub, "invalid input", why);
            bytes += piece;
            digits.erase(0, whole);
        }
        if (n == 0) break;
    }
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return kOk;
}

// The most that scramble and unscramble read: far above what they take (512 bytes of text).
constexpr std::size_t kMaxScrambleInput = 1 << 20;

// scramble --key KEY: text (at most 512 bytes, no NUL) to its scrambled hexadecimal form.
int scrambleText(const std::string& key) {
    std::string text;
    if (!readInput("scramble", text, kMaxScrambleInput, "scramble takes at most 512"))
        return kFailed;
    text = chompNewline(std::move(text));
    // The text goes on as a C string, which ends at the first NUL: without this check the rest
    // would be dropped silently.
    std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        return fail("scramble", "invalid input",
                    "a NUL byte at byte " + std::to_string(nul + 1) +
                        ": scramble takes text (use hex encode for bytes)");
    // Only a shorter key is refused here; a longer one is passed on whole.
    if (key.size() < 2) return usage("scramble", "--key needs two characters");
    QORUnicodeString out;
    if (PRAXVaultServices::encrypt(key.c_str(), text.c_str(), out) < 0) // with a good key: too long
        return fail("scramble", "invalid input",
                    std::to_string(text.size()) + " bytes: scramble takes at most 512");
    std::cout << out.str() << "\n";
    return kOk;
}

// unscramble --key KEY: scrambled hexadecimal text back to its text.
int unscrambleText(const std::string& key) {
    std::string text;
    if (!readInput("unscramble", text, kMaxScrambleInput, "not the text of a scramble"))
        return kFailed;
    text = chompNewline(std::move(text));
    // No white space is skipped: after the one line end taken off above, a blank or a second
    // newline is refused with its position, counted from 1.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!isHexDigit(text[i]))
            return fail("unscramble", "invalid input",
                        "not hexadecimal: " + byteText(static_cast<unsigned char>(text[i])) +
                            " at byte " + std::to_string(i + 1));
    // Two digits stand for one byte, so an odd number means that the text was cut or mistyped.
    if (text.size() % 2 != 0)
        return fail("unscramble", "invalid input", "odd number of hexadecimal digits");
    if (key.size() < 2) return usage("unscramble", "--key needs two characters");
    QORUnicodeString out;
    if (PRAXVaultServices::decrypt(key.c_str(), text.c_str(), out) < 0)
        return fail("unscramble", "cannot unscramble", "the library refused the text", E_FAIL);
    std::cout << out.str() << "\n";
    return kOk;
}

} // namespace

// Declares the subcommands and pairs each runnable one with an action in actions, for the caller
// to run after parsing. Nothing is read or printed here: the options fill the fields of State
// during the parse, and the actions use them afterwards.
void addTextCommands(CLI::App& app, Actions& actions) {
    struct State {
        std::string showFile = "-";
        bool json = false;
        RequestArgs request;
        std::vector<std::string> replyArgs;
        std::string direction, key;
    };
    // The options keep references to these fields after this function returns, and the lambdas'
    // copies of s keep the fields alive. The actions must therefore exist until parsing is over.
    auto s = std::make_shared<State>();

    auto* msg = app.add_subcommand("msg", "Read and write message text");
    // msg does nothing by itself, so leaving out show, request or reply is a parse error.
    msg->require_subcommand(1);
    auto* show = msg->add_subcommand("show", "Print message text as an outline (or JSON)");
    show->add_option("FILE", s->showFile, "Message text file, or - for standard input")
        ->type_name("");
    show->add_flag("--json", s->json, "Print the tree as JSON");
    actions.emplace_back(show, [s] { return showMessage(s->showFile, s->json); });

    auto* request = msg->add_subcommand("request", "Print the text of a request");
    request
        ->add_option("--interface", s->request.interfaceName, "Interface name, such as IVSDocument")
        ->type_name("NAME")
        ->required();
    request->add_option("--method", s->request.methodName, "Method name, such as getDocContent")
        ->type_name("NAME")
        ->required();
    request->add_option("--context", s->request.contextHex, "Context bytes, in hexadecimal")
        ->type_name("HEX");
    request->add_option("--oid", s->request.oidHex, "Object identifier bytes, in hexadecimal")
        ->type_name("HEX");
    request->add_option("ARG", s->request.args, "Arguments")->type_name("NAME=VALUE");
    actions.emplace_back(request, [s] { return printRequest(s->request); });

    auto* reply = msg->add_subcommand("reply", "Print the text of a reply");
    reply->add_option("RESULT", s->replyArgs, "Results")->type_name("NAME=VALUE");
    actions.emplace_back(reply, [s] { return printReply(s->replyArgs); });

    auto* hex = app.add_subcommand(
        "hex", "Hexadecimal text from standard input to output (decode skips white space)");
    hex->add_option("DIRECTION", s->direction, "encode or decode")
        ->type_name("")
        ->required()
        ->check(CLI::IsMember({"encode", "decode"}).description(""));
    // The IsMember check lets only the two words through, so whatever is not "encode" here is
    // "decode".
    actions.emplace_back(hex, [s] { return s->direction == "encode" ? hexEncode() : hexDecode(); });

    auto* scramble = app.add_subcommand(
        "scramble", "Scramble text (at most 512 bytes, no NUL) from standard input with a "
                    "two-character key; prints hexadecimal (reversible; NOT encryption)");
    auto* unscramble = app.add_subcommand(
        "unscramble", "Reverse scramble: hexadecimal text from standard input back to text");
    // Both options write to the same key field, which either action then reads.
    for (auto* sc : {scramble, unscramble})
        sc->add_option("--key", s->key, "Two-character key")->type_name("KEY")->required();
    actions.emplace_back(scramble, [s] { return scrambleText(s->key); });
    actions.emplace_back(unscramble, [s] { return unscrambleText(s->key); });
}

} // namespace vctool
