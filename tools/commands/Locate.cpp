// locate: the read and write servers of an alias.

#include "tools/commands/Common.h"
#include "tools/commands/FileIo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace vctool {
namespace {

// The properties of a file of key=value lines into props, each line at most kMaxLineBytes long;
// false with the reason in why.
bool loadProperties(const std::string& file, PRAXIVaultProperties& props, std::string& why) {
    io::Descriptor fd(io::open(file, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        why = quote(file) + ": " + std::strerror(errno);
        return false;
    }
    LineReader lines(fd.get());
    std::string text, line;
    for (;;) {
        LineReader::Status got = lines.next(line);
        if (got == LineReader::kEnd) break;
        if (got == LineReader::kReadError) {
            why = quote(file) + ": " + std::strerror(lines.error());
            return false;
        }
        if (got == LineReader::kTooLong) {
            why = quote(file) + ": line " + std::to_string(lines.number()) + ": longer than " +
                  std::to_string(kMaxLineBytes) + " bytes";
            return false;
        }
        text += line;
        text += '\n';
    }
    QORUnicodeString error;
    if (props.loadText(text, file.c_str(), &error) != 0) {
        why = quote(file) + ": " + error.str();
        return false;
    }
    return true;
}

// A daemon port: a number from 1 to 65535, digits only.
bool isPort(const std::string& text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long port = std::stoul(text);
    return port >= 1 && port <= 65535;
}

// locate ALIAS --properties FILE: "read:  NAME HOST PORT" and "write: NAME HOST PORT".
int locateAlias(const std::string& alias, const std::string& propertiesFile) {
    PRAXIVaultProperties props;
    std::string why;
    if (!loadProperties(propertiesFile, props, why)) {
        std::cerr << "vaultclient: locate: " << why << std::endl;
        return kFailed;
    }
    QORUnicodeString missing;
    if (VaultLocator::findMissingProperty(alias.c_str(), props, missing) != 0)
        return fail("locate", "alias " + quote(alias), "missing property: " + missing.str());
    // The locator takes any text as a port; a port that is not one fails here, by its key.
    for (const char* which : {"_ReadVaultServerDaemonPort", "_WriteVaultServerDaemonPort"}) {
        const std::string key = "VaultClient_" + alias + which;
        QORUnicodeString value;
        props.getProperty(key.c_str(), value);
        if (!isPort(value.str()))
            return fail("locate", "alias " + quote(alias),
                        "property " + key + ": not a port number: " + quote(value.str()) +
                            " (allowed: 1 to 65535)");
    }
    VaultLocator locator;
    if (int32_t r = locator.init(alias.c_str(), props); r < 0)
        return fail("locate", "alias " + quote(alias), "the locator failed", r);
    QORUnicodeString name, host;
    int32_t port = 0;
    locator.getVaultNameHostPortForRead("", name, host, port);
    // A name or host with control characters is shown quoted: a properties file may plant them.
    auto shown = [](const QORUnicodeString& s) {
        return hasControls(s.str()) ? shellEscaped(s.str()) : s.str();
    };
    std::cout << "read:  " << shown(name) << " " << shown(host) << " " << port << "\n";
    locator.getVaultNameHostPortForWrite("", name, host, port);
    std::cout << "write: " << shown(name) << " " << shown(host) << " " << port << "\n";
    return kOk;
}

} // namespace

void addLocateCommand(CLI::App& app, Actions& actions) {
    struct State {
        std::string alias, propertiesFile;
    };
    auto s = std::make_shared<State>();
    auto* locate = app.add_subcommand("locate", "Print the read and write server of an alias");
    locate->add_option("ALIAS", s->alias, "Vault alias")->type_name("")->required();
    locate->add_option("--properties", s->propertiesFile, "Client properties file (key=value)")
        ->type_name("FILE")
        ->required();
    actions.emplace_back(locate, [s] { return locateAlias(s->alias, s->propertiesFile); });
}

} // namespace vctool
