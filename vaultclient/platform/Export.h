#pragma once

// Symbol visibility. Both libraries are built with hidden visibility; only what is marked here is
// part of their dynamic interface.
#if defined(_WIN32)
#define VAULT_EXPORT_ATTR __declspec(dllexport)
#define VAULT_IMPORT_ATTR __declspec(dllimport)
#else
#define VAULT_EXPORT_ATTR __attribute__((visibility("default")))
#define VAULT_IMPORT_ATTR __attribute__((visibility("default")))
#endif

#if defined(VAULTCLIENT_STATIC)
#define VAULTCLIENT_API
#define VAULTPLATFORM_API
#else
#if defined(VAULTCLIENT_BUILDING)
#define VAULTCLIENT_API VAULT_EXPORT_ATTR
#else
#define VAULTCLIENT_API VAULT_IMPORT_ATTR
#endif
#if defined(VAULTPLATFORM_BUILDING)
#define VAULTPLATFORM_API VAULT_EXPORT_ATTR
#else
#define VAULTPLATFORM_API VAULT_IMPORT_ATTR
#endif
#endif
