// vaultclient: the library's services from the command line.
//
// Exit status: 0 on success, 1 when the operation fails (the reason on standard error), 2 on bad
// usage. --trace switches the library's trace channel on (to standard error).

#include "vaultclient/VaultClient.h"
#include "tools/TreeOutput.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLString.hpp>

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

// "E_FAIL (0x80004005)" for a code.
std::string codeText(int32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(code));
    const char* name = VaultResultName(code);
    return name ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

// Reports a failed service call: the error record's message when it has one, else the code.
int failed(const std::string& what, int32_t code, const PRAXIVaultError* error = nullptr) {
    std::string detail = error && !error->message.IsEmpty() ? error->message.str() : codeText(code);
    std::cerr << "vaultclient: " << what << ": " << detail << "\n";
    return kFailed;
}

std::string readAll(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string chompNewline(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

bool isHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Decodes hexadecimal text of any length, 512 bytes at a time.
bool decodeHexText(const std::string& text, std::string& bytes, std::string& why) {
    if (text.size() % 2 != 0) {
        why = "odd number of hexadecimal digits";
        return false;
    }
    for (char c : text) {
        if (!isHexDigit(c)) {
            why = "not a hexadecimal digit: '" + std::string(1, c) + "'";
            return false;
        }
    }
    bytes.clear();
    for (std::size_t at = 0; at < text.size(); at += 1024) {
        std::string piece = text.substr(at, 1024);
        std::vector<uint8_t> out(piece.size() / 2);
        _SEQUENCE_SEQUENCE_octet seq(static_cast<uint32_t>(out.size()),
                                     static_cast<uint32_t>(out.size()), out.data(), 0);
        PRAXVaultServices::fromHexa(piece.c_str(), seq);
        bytes.append(reinterpret_cast<const char*>(out.data()), out.size());
    }
    return true;
}

std::string encodeHexText(const std::string& bytes) {
    std::string text;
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
bool addAttributes(VaultNode* parent, const std::vector<std::string>& pairs) {
    for (const auto& p : pairs) {
        std::size_t eq = p.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::cerr << "vaultclient: expected NAME=VALUE, got '" << p << "'\n";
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

std::string isoTime(int32_t t) {
    time_t v = t;
    struct tm tm {};
    gmtime_r(&v, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// A client that draws a progress bar on standard error as segments arrive.
class ProgressClient : public QORHttpClient {
public:
    ProgressClient(uint32_t total, bool show) : QORHttpClient(""), total_(total), show_(show) {
        start_ = std::chrono::steady_clock::now();
    }
    int32_t GetSegment(const char* address, int32_t mode, int32_t flags, int32_t offset,
                       uint64_t length, uint8_t*& buffer, int32_t& dataLength,
                       void* last) override {
        int32_t r = QORHttpClient::GetSegment(address, mode, flags, offset, length, buffer,
                                              dataLength, last);
        if (r >= 0 && show_)
            draw(static_cast<uint64_t>(offset) + static_cast<uint64_t>(dataLength));
        return r;
    }
    void finish() {
        if (show_) std::fputc('\n', stderr);
    }

private:
    void draw(uint64_t done) {
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        double pct = total_ ? 100.0 * static_cast<double>(done) / total_ : 100.0;
        int width = 30, filled = static_cast<int>(pct / 100.0 * width);
        double rate = seconds > 0 ? static_cast<double>(done) / seconds / (1024.0 * 1024.0) : 0;
        std::fprintf(stderr, "\r[%-*s] %3.0f%% %llu/%u bytes %.1f MiB/s", width,
                     std::string(static_cast<std::size_t>(filled), '#').c_str(), pct,
                     static_cast<unsigned long long>(done), total_, rate);
        std::fflush(stderr);
    }
    uint32_t total_;
    bool show_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"vaultclient: message text, checksums, copies and downloads of a document vault "
                 "client"};
    app.require_subcommand(1);
    bool trace = false;
    app.add_flag("--trace", trace, "Write the library's trace lines to standard error");

    app.fallthrough();
    // Each subcommand's work, run after parsing (so that --trace is in force everywhere).
    std::vector<std::pair<CLI::App*, std::function<int()>>> actions;
    auto on = [&actions](CLI::App* sub, std::function<int()> body) {
        actions.emplace_back(sub, std::move(body));
    };

    // cksum
    std::vector<std::string> cksumFiles;
    auto* cksum = app.add_subcommand("cksum", "Print the POSIX cksum line of each file");
    cksum->add_option("FILE", cksumFiles, "Files to check")->required();
    on(cksum, [&] {
        int rc = kOk;
        for (const auto& f : cksumFiles) {
            uint32_t crc = 0, len = 0;
            PRAXIVaultError e;
            if (PRAXVaultServices::getCKSum(f.c_str(), crc, len, e) < 0) {
                std::cerr << "vaultclient: " << f << ": " << std::strerror(errno ? errno : EIO)
                          << "\n";
                rc = kFailed;
                continue;
            }
            struct stat st {};
            uint64_t length = len;
            if (::stat(f.c_str(), &st) == 0 && static_cast<uint32_t>(st.st_size) == len)
                length = static_cast<uint64_t>(st.st_size);
            std::cout << crc << ' ' << length << ' ' << f << '\n';
        }
        return rc;
    });

    // msg show / request / reply
    auto* msg = app.add_subcommand("msg", "Read and write message text");
    msg->require_subcommand(1);
    std::string showFile = "-";
    bool json = false;
    auto* show = msg->add_subcommand("show", "Print message text as an outline (or JSON)");
    show->add_option("FILE", showFile, "Message text file, or - for standard input");
    show->add_flag("--json", json, "Print the tree as JSON");
    on(show, [&] {
        std::string text;
        if (showFile == "-") {
            text = readAll(std::cin);
        } else {
            std::ifstream in(showFile, std::ios::binary);
            if (!in) {
                std::cerr << "vaultclient: " << showFile << ": " << std::strerror(errno) << "\n";
                return kFailed;
            }
            text = readAll(in);
        }
        text = chompNewline(text);
        VaultNode* root = nullptr;
        try {
            root = VaultNode::fromString(QORUnicodeString(std::move(text)));
        } catch (const xercesc::SAXParseException& e) {
            std::cerr << "vaultclient: " << (showFile == "-" ? "<stdin>" : showFile) << ":"
                      << e.getLineNumber() << ":" << e.getColumnNumber()
                      << ": not well-formed: " << xmlText(e.getMessage()) << "\n";
            return kFailed;
        }
        if (!root) {
            std::cerr << "vaultclient: empty message text\n";
            return kFailed;
        }
        std::cout << (json ? vctool::treeAsJson(root) : vctool::treeAsOutline(root));
        VaultNode::DeleteTree(root);
        return kOk;
    });

    std::string interfaceName, methodName, contextHex, oidHex;
    std::vector<std::string> requestArgs, replyArgs;
    auto* request = msg->add_subcommand("request", "Print the text of a request");
    request->add_option("--interface", interfaceName, "Interface name, such as IVSDocument")
        ->required();
    request->add_option("--method", methodName, "Method name, such as getDocContent")->required();
    request->add_option("--context", contextHex, "Context bytes, in hexadecimal");
    request->add_option("--oid", oidHex, "Object identifier bytes, in hexadecimal");
    request->add_option("ARG", requestArgs, "Arguments, NAME=VALUE");
    on(request, [&] {
        std::string ctx, oid, why;
        if (!decodeHexText(contextHex, ctx, why) || !decodeHexText(oidHex, oid, why)) {
            std::cerr << "vaultclient: " << why << "\n";
            return kUsage;
        }
        if (ctx.size() > 512 || oid.size() > 512) {
            std::cerr << "vaultclient: --context and --oid hold at most 512 bytes\n";
            return kUsage;
        }
        _SEQUENCE_SEQUENCE_octet c(static_cast<uint32_t>(ctx.size()),
                                   static_cast<uint32_t>(ctx.size()),
                                   reinterpret_cast<uint8_t*>(ctx.data()), 0);
        _SEQUENCE_SEQUENCE_octet o(static_cast<uint32_t>(oid.size()),
                                   static_cast<uint32_t>(oid.size()),
                                   reinterpret_cast<uint8_t*>(oid.data()), 0);
        VaultNode* params = VaultNode::initInput(c, o, interfaceName.c_str(), methodName.c_str());
        bool ok = addAttributes(params, requestArgs);
        QORUnicodeString text;
        params->toString(text);
        VaultNode::DeleteTree(params);
        if (!ok) return kUsage;
        std::cout << text.str() << "\n";
        return kOk;
    });

    auto* reply = msg->add_subcommand("reply", "Print the text of a reply");
    reply->add_option("RESULT", replyArgs, "Results, NAME=VALUE");
    on(reply, [&] {
        VaultNode* root = VaultNode::initReturn();
        bool ok = addAttributes(root, replyArgs);
        VaultNode::endReturn(root);
        QORUnicodeString text;
        root->toString(text);
        VaultNode::DeleteTree(root);
        if (!ok) return kUsage;
        std::cout << text.str() << "\n";
        return kOk;
    });

    // hex
    std::string hexDirection;
    auto* hex = app.add_subcommand("hex", "Hexadecimal text from standard input to output");
    hex->add_option("DIRECTION", hexDirection, "encode or decode")
        ->required()
        ->check(CLI::IsMember({"encode", "decode"}));
    on(hex, [&] {
        std::string in = readAll(std::cin);
        if (hexDirection == "encode") {
            std::cout << encodeHexText(in) << "\n";
            return kOk;
        }
        std::string bytes, why;
        if (!decodeHexText(chompNewline(in), bytes, why)) {
            std::cerr << "vaultclient: " << why << "\n";
            return kFailed;
        }
        std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return kOk;
    });

    // scramble / unscramble
    std::string key;
    auto* scramble = app.add_subcommand(
        "scramble",
        "Scramble standard input with a two-character key (reversible; NOT encryption)");
    auto* unscramble = app.add_subcommand("unscramble", "Reverse scramble");
    for (auto* sc : {scramble, unscramble})
        sc->add_option("--key", key, "Two-character key")->required();
    on(scramble, [&] {
        std::string text = chompNewline(readAll(std::cin));
        QORUnicodeString out;
        if (PRAXVaultServices::encrypt(key.c_str(), text.c_str(), out) < 0) {
            std::cerr << "vaultclient: cannot scramble: the key needs two characters and the "
                         "text at most 512 bytes\n";
            return kFailed;
        }
        std::cout << out.str() << "\n";
        return kOk;
    });
    on(unscramble, [&] {
        std::string text = chompNewline(readAll(std::cin));
        QORUnicodeString out;
        if (PRAXVaultServices::decrypt(key.c_str(), text.c_str(), out) < 0) {
            std::cerr << "vaultclient: cannot unscramble: the key needs two characters and the "
                         "text must be hexadecimal\n";
            return kFailed;
        }
        std::cout << out.str() << "\n";
        return kOk;
    });

    // copy / download
    std::string src, dst, url, target;
    int32_t blockSize = 1 << 20;
    uint32_t size = 0;
    auto* copy = app.add_subcommand("copy", "Copy a file in blocks, keeping its times");
    copy->add_option("SRC", src, "Source file")->required();
    copy->add_option("DST", dst, "Target file")->required();
    copy->add_option("--block-size", blockSize, "Bytes per block (default 1 MiB)")
        ->check(CLI::PositiveNumber);
    on(copy, [&] {
        PRAXIVaultError e;
        int32_t r = PRAXVaultServices::CopyFile(src.c_str(), dst.c_str(), e, blockSize);
        return r < 0 ? failed("copy " + src + " to " + dst, r, &e) : kOk;
    });

    auto* download = app.add_subcommand("download", "Download a document in segments over HTTP");
    download->add_option("URL", url, "http:// or https:// address of the content")->required();
    download->add_option("TARGET", target, "Target file")->required();
    download->add_option("--size", size, "Content length in bytes")->required();
    download->add_option("--block-size", blockSize, "Bytes per segment (default 1 MiB)")
        ->check(CLI::PositiveNumber);
    on(download, [&] {
        bool bar = isatty(STDERR_FILENO) != 0;
        ProgressClient client(size, bar);
        PRAXIVaultError e;
        QORUnicodeString address = url.c_str();
        int32_t r =
            PRAXVaultServices::CopyFile(&client, address, size, target.c_str(), e, blockSize);
        client.finish();
        if (r < 0) {
            std::string detail = client.GetLastError();
            failed("download to " + target, r, &e);
            if (!detail.empty()) std::cerr << "vaultclient: HTTP: " << detail << "\n";
            return kFailed;
        }
        return kOk;
    });
    (void)download;

    // locate
    std::string alias, propertiesFile;
    auto* locate = app.add_subcommand("locate", "Print the read and write server of an alias");
    locate->add_option("ALIAS", alias, "Vault alias")->required();
    locate->add_option("--properties", propertiesFile, "Client properties file (key=value)")
        ->required();
    on(locate, [&] {
        PRAXIVaultProperties props;
        QORUnicodeString why;
        if (props.load(propertiesFile.c_str(), &why) != 0) {
            std::cerr << "vaultclient: " << why.str() << "\n";
            return kFailed;
        }
        // The locator names a missing key on the trace channel: listen there for it.
        std::string missing;
        bool wasOn = PRAXIVaultTrace.IsEnabled();
        PRAXIVaultTrace.SetSink([&](std::string_view line) {
            const std::string_view mark = "Mandatory property missing: <";
            std::size_t at = line.find(mark);
            if (at != std::string_view::npos) {
                missing = std::string(line.substr(at + mark.size()));
                if (!missing.empty() && missing.back() == '>') missing.pop_back();
            }
            if (wasOn) std::cerr << line << "\n";
        });
        PRAXIVaultTrace.SetEnabled(true);
        VaultLocator locator;
        int32_t r = locator.init(alias.c_str(), props);
        PRAXIVaultTrace.SetEnabled(wasOn);
        PRAXIVaultTrace.SetSink({});
        if (r < 0) {
            std::cerr << "vaultclient: missing property: " << missing << "\n";
            return kFailed;
        }
        QORUnicodeString name, host;
        int32_t port = 0;
        locator.getVaultNameHostPortForRead("", name, host, port);
        std::cout << "read:  " << name.str() << " " << host.str() << " " << port << "\n";
        locator.getVaultNameHostPortForWrite("", name, host, port);
        std::cout << "write: " << name.str() << " " << host.str() << " " << port << "\n";
        return kOk;
    });

    // metadata services
    std::string path, modeText;
    auto* df = app.add_subcommand("df", "Free space of the file system that holds PATH");
    auto* statCmd = app.add_subcommand("stat", "Size and times of a file");
    auto* touch = app.add_subcommand("touch", "Create a file, or empty it");
    auto* rm = app.add_subcommand("rm", "Remove a file");
    auto* chmodCmd = app.add_subcommand("chmod", "Change a file's permission bits");
    chmodCmd->add_option("MODE", modeText, "Octal mode, such as 640")->required();
    for (auto* sc : {df, statCmd, touch, rm, chmodCmd})
        sc->add_option("PATH", path, "Path")->required();
    on(df, [&] {
        uint32_t a = 0, b = 0, freeKiB = 0;
        int32_t r = PRAXVaultServices::GetstatvfsInfos(path.c_str(), a, b, freeKiB);
        if (r < 0) return failed("df " + path, r);
        std::cout << freeKiB << " KiB free\n";
        return kOk;
    });
    on(statCmd, [&] {
        PRAXIVaultError e;
        uint32_t bytes = 0;
        int32_t at = 0, mt = 0, ct = 0;
        int32_t r = PRAXVaultServices::FileTimeInfo(path.c_str(), at, mt, ct, e);
        if (r < 0) return failed("stat " + path, r, &e);
        PRAXVaultServices::GetFileSize(path.c_str(), bytes, e);
        std::cout << "size:   " << bytes << "\naccess: " << isoTime(at)
                  << "\nmodify: " << isoTime(mt) << "\nchange: " << isoTime(ct) << "\n";
        return kOk;
    });
    on(touch, [&] {
        PRAXIVaultError e;
        int32_t r = PRAXVaultServices::TouchFile(path.c_str(), e);
        return r < 0 ? failed("touch " + path, r, &e) : kOk;
    });
    on(rm, [&] {
        PRAXIVaultError e;
        errno = 0;
        int32_t r = PRAXVaultServices::RemoveFile(path.c_str(), e);
        if (r < 0) {
            std::cerr << "vaultclient: rm " << path << ": " << std::strerror(errno) << "\n";
            return kFailed;
        }
        return kOk;
    });
    on(chmodCmd, [&] {
        char* end = nullptr;
        long mode = std::strtol(modeText.c_str(), &end, 8);
        if (modeText.empty() || *end || mode < 0 || mode > 07777) {
            std::cerr << "vaultclient: not an octal mode: " << modeText << "\n";
            return kUsage;
        }
        PRAXIVaultError e;
        int32_t r = PRAXVaultServices::ChangeMod(path.c_str(), static_cast<int32_t>(mode), e);
        if (r < 0) return failed("chmod " + path, r);
        return kOk;
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kUsage;
    }
    if (trace) PRAXIVaultTrace.SetEnabled(true);
    for (auto& [sub, body] : actions)
        if (sub->parsed()) return body();
    return kUsage;
}
