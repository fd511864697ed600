/*
 * Wraps stat, which follows symbolic links, and access, giving -1 for a null path or a failed
 * call.
 */
#include "vaultclient/platform/QORFileInfo.h"

#include <sys/stat.h>
#include <unistd.h>

int32_t QORGetFileInfo(const char* path, QORFileInfo& info) {
    info = QORFileInfo{};
    struct stat st {};
    if (!path || ::stat(path, &st) != 0) return -1;
    info.fullSize = static_cast<uint64_t>(st.st_size);
    // Keeps the low 32 bits: a length of 4294967301 gives 5 here.
    info.size = static_cast<uint32_t>(info.fullSize);
    info.mode = st.st_mode;
    info.accessTime = st.st_atime;
    info.modifyTime = st.st_mtime;
    info.changeTime = st.st_ctime;
    return 0;
}

int32_t QORFileAccess(const char* path, int32_t mode) {
    if (!path) return -1;
    return ::access(path, mode) == 0 ? 0 : -1;
}
