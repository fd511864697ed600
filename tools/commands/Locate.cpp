// locate: the read and write servers of an alias.

#include "tools/commands/Common.h"

#include <iostream>
#include <memory>

namespace vctool {

void addLocateCommand(CLI::App& app, Actions& actions) {
    struct State {
        std::string alias, propertiesFile;
    };
    auto s = std::make_shared<State>();
    auto* locate = app.add_subcommand("locate", "Print the read and write server of an alias");
    locate->add_option("ALIAS", s->alias, "Vault alias")->required();
    locate->add_option("--properties", s->propertiesFile, "Client properties file (key=value)")
        ->required();
    actions.emplace_back(locate, [s] {
        PRAXIVaultProperties props;
        QORUnicodeString why;
        if (props.load(s->propertiesFile.c_str(), &why) != 0)
            return fail("locate", quote(s->propertiesFile), why.str());
        QORUnicodeString missing;
        if (VaultLocator::findMissingProperty(s->alias.c_str(), props, missing) != 0)
            return fail("locate", "alias " + quote(s->alias), "missing property: " + missing.str());
        VaultLocator locator;
        if (int32_t r = locator.init(s->alias.c_str(), props); r < 0)
            return fail("locate", "alias " + quote(s->alias), "the locator failed", r);
        QORUnicodeString name, host;
        int32_t port = 0;
        locator.getVaultNameHostPortForRead("", name, host, port);
        std::cout << "read:  " << name.str() << " " << host.str() << " " << port << "\n";
        locator.getVaultNameHostPortForWrite("", name, host, port);
        std::cout << "write: " << name.str() << " " << host.str() << " " << port << "\n";
        return kOk;
    });
}

} // namespace vctool
