#pragma once

/// \file
/// File information of the platform: QORFileInfo, QORGetFileInfo, QORFileAccess.

#include "vaultclient/platform/Export.h"

#include <cstdint>

/// What QORGetFileInfo knows about one file.
struct QORFileInfo {
    uint32_t size = 0;      ///< Bytes: the low 32 bits of the file's length.
    uint64_t fullSize = 0;  ///< Bytes: the whole length.
    uint32_t mode = 0;      ///< Type and permission bits (st_mode).
    int64_t accessTime = 0; ///< Last access, seconds since the epoch.
    int64_t modifyTime = 0; ///< Last modification, seconds since the epoch.
    int64_t changeTime = 0; ///< Last status change, seconds since the epoch.
};

/// Fills info for the file at path (8-bit text). Returns 0 when the information could be had,
/// -1 otherwise; info is then all zeros.
VAULTPLATFORM_API int32_t QORGetFileInfo(const char* path, QORFileInfo& info);

/// Checks access to path as access() does (mode 0: existence). Returns 0 when allowed, else -1.
VAULTPLATFORM_API int32_t QORFileAccess(const char* path, int32_t mode);
