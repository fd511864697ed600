// The message reader's entry, VaultNode::fromString. The parse itself needs Xerces-C (and with it
// ICU): in the shared build it lives in the module libVaultClientXml, installed beside this
// library and loaded on the first fromString from this library's own folder, so that a process
// that reads no message loads neither. The static build (VAULTCLIENT_XML_LINKED) calls it
// directly.

#include "vaultclient/core/ResultCodes.h"
#include "vaultclient/core/detail/TraceLine.h"
#include "vaultclient/message/VaultNode.h"
#include "vaultclient/message/VaultParseStatus.h"
#include "vaultclient/message/detail/XmlModule.h"

#if !defined(VAULTCLIENT_XML_LINKED)
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#endif

namespace vaultclient::detail {
namespace {

#if defined(VAULTCLIENT_XML_LINKED)

struct Reader {
    VaultNode* parse(const QORUnicodeString& text) const { return parseMessage(text); }
    VaultNode* parse(const QORUnicodeString& text, VaultParseStatus& status) const {
        return parseMessage(text, status);
    }
};
// The parse is linked in: there is nothing to load.
const char* readerMissing(Reader&) {
    return nullptr;
}

#else

struct Reader {
    const XmlModule* module = nullptr;
    VaultNode* parse(const QORUnicodeString& text) const { return module->parse(text); }
    VaultNode* parse(const QORUnicodeString& text, VaultParseStatus& status) const {
        return module->parseWithStatus(text, status);
    }
};

// Loaded once per process, on the first call that needs it; never unloaded (Xerces-C is
// initialised once and never terminated). Plain data only: nothing runs at load or unload.
std::once_flag loadOnce;
const XmlModule* loaded = nullptr;
char notLoaded[1024]; // why the module could not be had

void say(const char* what, const char* detail) {
    std::snprintf(notLoaded, sizeof notLoaded, "%s%s%s", what, detail ? ": " : "",
                  detail ? detail : "");
}

// The module from this library's own folder (its file name as the build names it), checked to
// be of this library's version and table layout.
void load() {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&load), &self) == 0 || !self.dli_fname) {
        say("cannot locate libVaultClient to load " VAULTCLIENT_XML_MODULE, nullptr);
        return;
    }
    std::string path = self.dli_fname;
    const std::size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
           "/" VAULTCLIENT_XML_MODULE;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        say("cannot load the XML parser module", dlerror());
        return;
    }
    using Entry = const XmlModule* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "vaultclient_xml_module"));
    const XmlModule* module = entry ? entry() : nullptr;
    if (!module || module->layout != kXmlModuleLayout || !module->version ||
        std::strcmp(module->version, VAULTCLIENT_XML_VERSION) != 0) {
        say("the XML parser module is not of this build of libVaultClient", path.c_str());
        return;
    }
    loaded = module;
}

// Null with the module loaded into reader; else why it cannot be.
const char* readerMissing(Reader& reader) {
    std::call_once(loadOnce, load);
    reader.module = loaded;
    return loaded ? nullptr : notLoaded;
}

#endif

} // namespace
} // namespace vaultclient::detail

VaultNode* VaultNode::fromString(const QORUnicodeString& text) {
    if (text.str().empty()) return nullptr; // before anything of the parser exists
    vaultclient::detail::Reader reader;
    if (const char* why = vaultclient::detail::readerMissing(reader)) {
        vaultclient::detail::trace("ERROR: fromString failed: ", why);
        return nullptr;
    }
    return reader.parse(text);
}

VaultNode* VaultNode::fromString(const QORUnicodeString& text, VaultParseStatus& status) {
    status = VaultParseStatus();
    if (text.str().empty()) return nullptr;
    vaultclient::detail::Reader reader;
    if (const char* why = vaultclient::detail::readerMissing(reader)) {
        vaultclient::detail::trace("ERROR: fromString failed: ", why);
        status.code = E_FAIL;
        status.message = why;
        return nullptr;
    }
    return reader.parse(text, status);
}
