#pragma once

/// \file
/// Symbol visibility of the two libraries. Both are built with hidden visibility; only what is
/// marked with VAULTCLIENT_API or VAULTPLATFORM_API is part of their dynamic interface.

#if defined(_WIN32)
/// Marks a declaration as part of the dynamic interface of the library being built.
#define VAULT_EXPORT_ATTR __declspec(dllexport)
/// Marks a declaration as part of the dynamic interface of a library being used.
#define VAULT_IMPORT_ATTR __declspec(dllimport)
#else
/// Marks a declaration as part of the dynamic interface of the library being built.
#define VAULT_EXPORT_ATTR __attribute__((visibility("default")))
/// Marks a declaration as part of the dynamic interface of a library being used.
#define VAULT_IMPORT_ATTR __attribute__((visibility("default")))
#endif

#if defined(VAULTCLIENT_STATIC)
/// Marks the interface of libVaultClient (empty for a static build, VAULTCLIENT_STATIC).
#define VAULTCLIENT_API
/// Marks the interface of libVaultClientPlatform (empty for a static build, VAULTCLIENT_STATIC).
#define VAULTPLATFORM_API
#else
#if defined(VAULTCLIENT_BUILDING)
/// Marks the interface of libVaultClient (empty for a static build, VAULTCLIENT_STATIC).
#define VAULTCLIENT_API VAULT_EXPORT_ATTR
#else
/// Marks the interface of libVaultClient (empty for a static build, VAULTCLIENT_STATIC).
#define VAULTCLIENT_API VAULT_IMPORT_ATTR
#endif
#if defined(VAULTPLATFORM_BUILDING)
/// Marks the interface of libVaultClientPlatform (empty for a static build, VAULTCLIENT_STATIC).
#define VAULTPLATFORM_API VAULT_EXPORT_ATTR
#else
/// Marks the interface of libVaultClientPlatform (empty for a static build, VAULTCLIENT_STATIC).
#define VAULTPLATFORM_API VAULT_IMPORT_ATTR
#endif
#endif
