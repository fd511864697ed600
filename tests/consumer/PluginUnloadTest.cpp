// A host that loads and unloads a plug-in of the library again and again: the plug-in, which
// includes the umbrella header and reads messages, goes at each dlclose (nothing of Xerces-C is
// compiled into it for Xerces-C to bind to).

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <link.h>

namespace {
bool mapped(const char* what) {
    struct Find {
        const char* what;
        bool found;
    } find{what, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* f = static_cast<Find*>(data);
            if (info->dlpi_name && std::strstr(info->dlpi_name, f->what)) f->found = true;
            return 0;
        },
        &find);
    return find.found;
}
} // namespace

TEST(PluginHost, APluginThatReadsMessagesUnloadsAtEveryClose) {
    for (int round = 0; round < 20; ++round) {
        void* plugin = dlopen(VAULTCLIENT_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(plugin, nullptr) << dlerror();
        auto work = reinterpret_cast<int (*)()>(dlsym(plugin, "plugin_round_trip"));
        ASSERT_NE(work, nullptr);
        EXPECT_EQ(work(), 1) << "round " << round;
        ASSERT_EQ(dlclose(plugin), 0);
        ASSERT_FALSE(mapped(VAULTCLIENT_TEST_PLUGIN_NAME)) << "still mapped after round " << round;
    }
}
