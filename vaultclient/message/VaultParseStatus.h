#pragma once

/// \file
/// What the exception-free form of VaultNode::fromString reports: VaultParseStatus.

#include "vaultclient/platform/QORUnicodeString.h"

#include <cstdint>

/// Why VaultNode::fromString(text, status) gave no tree. A program that reads messages this way
/// names nothing of the XML parser, so it neither links nor loads Xerces-C before its first
/// message.
struct VaultParseStatus {
    /// 0 when there was no error (a tree, or null for an empty text); VAULT_E_ERROR when the text
    /// is not well-formed XML or holds a DOCTYPE; E_FAIL when the XML parser could not be
    /// loaded or made.
    int32_t code = 0;
    /// The parser's message (UTF-8), or why the parser could not be had; empty without an error.
    QORUnicodeString message;
    /// The line of the error in the text, from 1; 0 when the parser names none.
    uint64_t line = 0;
    /// The column of the error on that line, from 1; 0 when the parser names none.
    uint64_t column = 0;
};
