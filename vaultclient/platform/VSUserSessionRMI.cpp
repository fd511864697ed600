/*
 * Hands out small integers for texts from one process-wide map, with each method holding the
 * registry's mutex while it works. Numbers come from a counter that only clear sets back.
 */
#include "vaultclient/platform/VSUserSessionRMI.h"

#include <map>
#include <mutex>
#include <string>

namespace {
struct Registry {
    std::mutex mutex;
    std::map<std::string, int32_t> byName;
    int32_t next = 1;
};
Registry& registry() {
    static Registry* r = new Registry; // never destroyed: usable during unload
    return *r;
}
} // namespace

int32_t VSUserSessionRMI::registerVaultClient(const QORUnicodeString& name) {
    if (name.IsEmpty()) return -1;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Lookup and insertion share one lock, so two threads registering the same new text get the
    // same number.
    auto it = r.byName.find(name.str());
    if (it != r.byName.end()) return it->second;
    int32_t fd = r.next++;
    r.byName.emplace(name.str(), fd);
    return fd;
}

int32_t VSUserSessionRMI::getVaultClientFD(const QORUnicodeString& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byName.find(name.str());
    return it == r.byName.end() ? -1 : it->second;
}

uint8_t VSUserSessionRMI::isVaultClientFD(int32_t fd) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& kv : r.byName)
        if (kv.second == fd) return 1;
    return 0;
}

void VSUserSessionRMI::clear() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.byName.clear();
    // Numbers start again, so a descriptor kept from before may later stand for another text.
    r.next = 1;
}
