// A plug-in host loads the library, checks a file and unloads it: nothing of the checksum keeps
// the library mapped afterwards (the thread that called it still runs).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "vaultclient/VaultClient.h"

namespace {

// Whether /proc/self/maps names the file.
bool mapped(const std::filesystem::path& file) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= file.native().size() &&
            line.compare(line.size() - file.native().size(), std::string::npos, file.native()) == 0)
            return true;
    return false;
}

} // namespace

TEST(ExportedInterface, UnmappedAfterDlcloseOnceAFileWasChecked) {
    const std::filesystem::path library = std::filesystem::canonical(VAULTCLIENT_LIBRARY);
    std::string folder = (std::filesystem::temp_directory_path() / "vaultclient-unload-XXXXXX");
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::string file = folder + "/data";
    { // past one read of each of the checksum's buffers
        std::ofstream out(file, std::ios::binary);
        out << std::string(std::size_t{3} << 20, 'u');
    }
    ASSERT_FALSE(mapped(library)) << "loaded before the test";
    void* lib = dlopen(VAULTCLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using GetCKSum = int32_t (*)(const QORUnicodeString&, uint32_t&, uint32_t&, PRAXIVaultError&);
    auto getCKSum = reinterpret_cast<GetCKSum>(
        dlsym(lib, "_ZN17PRAXVaultServices8getCKSumERK16QORUnicodeStringRjS3_R15PRAXIVaultError"));
    ASSERT_NE(getCKSum, nullptr);
    uint32_t crc = 0, length = 0;
    PRAXIVaultError error;
    EXPECT_EQ(getCKSum(QORUnicodeString(file.c_str()), crc, length, error), 0);
    EXPECT_EQ(length, 3u << 20);
    EXPECT_TRUE(mapped(library));
    EXPECT_EQ(dlclose(lib), 0);
    EXPECT_FALSE(mapped(library)) << library << " is still mapped after dlclose";
    std::filesystem::remove_all(folder);
}
