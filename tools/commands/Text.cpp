// Message text (msg show, request, reply) and the filters hex, scramble and unscramble.

#include "tools/TreeOutput.h"
#include "tools/commands/Common.h"
#include "vaultclient/core/detail/Kernels.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLString.hpp>

namespace vctool {
namespace {

std::string chompNewline(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

bool isHexDigit(char c) {
    return vaultclient::detail::isHexDigit(static_cast<unsigned char>(c));
}

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string byteText(unsigned char c) {
    if (c >= 0x20 && c < 0x7F) return quote(std::string(1, static_cast<char>(c)));
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", c);
    return buf;
}

// Decodes hexadecimal text of any length; ASCII white space is skipped when skipSpace is set.
bool decodeHexText(const std::string& text, std::string& bytes, std::string& why,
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
std::string encodeHexText(const std::string& bytes) {
    std::string text;
    text.reserve(2 * bytes.size());
    for (std::size_t at = 0; at < bytes.size(); at += 512) {
        std::string piece = bytes.substr(at, 512);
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

std::string xmlText(const XMLCh* s) {
    char* c = xercesc::XMLString::transcode(s);
    std::string out = c ? c : "";
    xercesc::XMLString::release(&c);
    return out;
}

// Standard input, whole; false after reporting a read error.
bool readInput(const std::string& sub, std::string& text) {
    int err = 0;
    if (!readAll(STDIN_FILENO, text, err)) {
        fail(sub, "reading standard input", std::strerror(err));
        return false;
    }
    return true;
}

} // namespace

void addTextCommands(CLI::App& app, Actions& actions) {
    struct State {
        std::string showFile = "-";
        bool json = false;
        std::string interfaceName, methodName, contextHex, oidHex;
        std::vector<std::string> requestArgs, replyArgs;
        std::string direction, key;
    };
    auto s = std::make_shared<State>();

    auto* msg = app.add_subcommand("msg", "Read and write message text");
    msg->require_subcommand(1);
    auto* show = msg->add_subcommand("show", "Print message text as an outline (or JSON)");
    show->add_option("FILE", s->showFile, "Message text file, or - for standard input");
    show->add_flag("--json", s->json, "Print the tree as JSON");
    actions.emplace_back(show, [s] {
        const std::string sub = "msg show";
        std::string text;
        const bool in = s->showFile == "-";
        const std::string name = in ? "standard input" : quote(s->showFile);
        int fd = in ? STDIN_FILENO : ::open(s->showFile.c_str(), O_RDONLY);
        if (fd < 0) return fail(sub, "cannot open " + name, std::strerror(errno));
        int err = 0;
        bool ok = readAll(fd, text, err); // a directory: EISDIR
        if (!in) ::close(fd);
        if (!ok) return fail(sub, "cannot read " + name, std::strerror(err));
        text = chompNewline(std::move(text));
        VaultNode* root = nullptr;
        try {
            root = VaultNode::fromString(QORUnicodeString(std::move(text)));
        } catch (const xercesc::SAXParseException& e) {
            std::cerr << "vaultclient: " << sub << ": " << (in ? "<stdin>" : s->showFile) << ":"
                      << e.getLineNumber() << ":" << e.getColumnNumber()
                      << ": not well-formed: " << xmlText(e.getMessage()) << std::endl;
            return kFailed;
        }
        if (!root) return fail(sub, name, "empty message text");
        if (s->json)
            writeJson(root, std::cout);
        else
            writeOutline(root, std::cout);
        VaultNode::DeleteTree(root);
        return kOk;
    });

    auto* request = msg->add_subcommand("request", "Print the text of a request");
    request->add_option("--interface", s->interfaceName, "Interface name, such as IVSDocument")
        ->required();
    request->add_option("--method", s->methodName, "Method name, such as getDocContent")
        ->required();
    request->add_option("--context", s->contextHex, "Context bytes, in hexadecimal");
    request->add_option("--oid", s->oidHex, "Object identifier bytes, in hexadecimal");
    request->add_option("ARG", s->requestArgs, "Arguments, NAME=VALUE");
    actions.emplace_back(request, [s] {
        const std::string sub = "msg request";
        std::string ctx, oid, why;
        if (!decodeHexText(s->contextHex, ctx, why)) return usage(sub, "--context: " + why);
        if (!decodeHexText(s->oidHex, oid, why)) return usage(sub, "--oid: " + why);
        if (ctx.size() > 512 || oid.size() > 512)
            return usage(sub, "--context and --oid hold at most 512 bytes");
        _SEQUENCE_SEQUENCE_octet c(static_cast<uint32_t>(ctx.size()),
                                   static_cast<uint32_t>(ctx.size()),
                                   reinterpret_cast<uint8_t*>(ctx.data()), 0);
        _SEQUENCE_SEQUENCE_octet o(static_cast<uint32_t>(oid.size()),
                                   static_cast<uint32_t>(oid.size()),
                                   reinterpret_cast<uint8_t*>(oid.data()), 0);
        VaultNode* params =
            VaultNode::initInput(c, o, s->interfaceName.c_str(), s->methodName.c_str());
        bool ok = addAttributes(sub, params, s->requestArgs);
        QORUnicodeString text;
        params->toString(text);
        VaultNode::DeleteTree(params);
        if (!ok) return kUsage;
        std::cout << text.str() << "\n";
        return kOk;
    });

    auto* reply = msg->add_subcommand("reply", "Print the text of a reply");
    reply->add_option("RESULT", s->replyArgs, "Results, NAME=VALUE");
    actions.emplace_back(reply, [s] {
        VaultNode* root = VaultNode::initReturn();
        bool ok = addAttributes("msg reply", root, s->replyArgs);
        VaultNode::endReturn(root);
        QORUnicodeString text;
        root->toString(text);
        VaultNode::DeleteTree(root);
        if (!ok) return kUsage;
        std::cout << text.str() << "\n";
        return kOk;
    });

    auto* hex = app.add_subcommand(
        "hex", "Hexadecimal text from standard input to output (decode skips white space)");
    hex->add_option("DIRECTION", s->direction, "encode or decode")
        ->required()
        ->check(CLI::IsMember({"encode", "decode"}));
    actions.emplace_back(hex, [s] {
        const std::string sub = "hex " + s->direction;
        std::string in;
        if (!readInput(sub, in)) return kFailed;
        if (s->direction == "encode") {
            std::cout << encodeHexText(in) << "\n";
            return kOk;
        }
        std::string bytes, why;
        if (!decodeHexText(in, bytes, why, true)) return fail(sub, "invalid input", why);
        std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return kOk;
    });

    auto* scramble = app.add_subcommand(
        "scramble", "Scramble text (at most 512 bytes, no NUL) from standard input with a "
                    "two-character key; prints hexadecimal (reversible; NOT encryption)");
    auto* unscramble = app.add_subcommand(
        "unscramble", "Reverse scramble: hexadecimal text from standard input back to text");
    for (auto* sc : {scramble, unscramble})
        sc->add_option("--key", s->key, "Two-character key")->required();
    actions.emplace_back(scramble, [s] {
        std::string text;
        if (!readInput("scramble", text)) return kFailed;
        text = chompNewline(std::move(text));
        std::size_t nul = text.find('\0');
        if (nul != std::string::npos)
            return fail("scramble", "invalid input",
                        "a NUL byte at byte " + std::to_string(nul + 1) +
                            ": scramble takes text (use hex encode for bytes)");
        if (s->key.size() < 2) return usage("scramble", "--key needs two characters");
        if (text.size() > 512)
            return fail("scramble", "invalid input",
                        std::to_string(text.size()) + " bytes: scramble takes at most 512");
        QORUnicodeString out;
        if (PRAXVaultServices::encrypt(s->key.c_str(), text.c_str(), out) < 0)
            return fail("scramble", "cannot scramble", "the library refused the text", E_FAIL);
        std::cout << out.str() << "\n";
        return kOk;
    });
    actions.emplace_back(unscramble, [s] {
        std::string text;
        if (!readInput("unscramble", text)) return kFailed;
        text = chompNewline(std::move(text));
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!isHexDigit(text[i]))
                return fail("unscramble", "invalid input",
                            "not hexadecimal: " + byteText(static_cast<unsigned char>(text[i])) +
                                " at byte " + std::to_string(i + 1));
        if (text.size() % 2 != 0)
            return fail("unscramble", "invalid input", "odd number of hexadecimal digits");
        if (s->key.size() < 2) return usage("unscramble", "--key needs two characters");
        QORUnicodeString out;
        if (PRAXVaultServices::decrypt(s->key.c_str(), text.c_str(), out) < 0)
            return fail("unscramble", "cannot unscramble", "the library refused the text", E_FAIL);
        std::cout << out.str() << "\n";
        return kOk;
    });
}

} // namespace vctool
