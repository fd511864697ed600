#pragma once

// Shell completion scripts made from the tool's own definitions: its subcommands, their options
// and which options take a value, so that the scripts cannot drift from the tool.

#include <CLI/CLI.hpp>

#include <string>

namespace vctool {

// The script for bash (programmable completion: `complete -F _vaultclient vaultclient`).
std::string bashCompletion(const CLI::App& app);

// The script for zsh (a `#compdef vaultclient` function file, `_vaultclient`).
std::string zshCompletion(const CLI::App& app);

} // namespace vctool
