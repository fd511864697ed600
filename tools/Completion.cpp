/*
 * Walks the CLI11 command tree depth-first into a flat list of nodes and prints that list as a
 * shell `case` table inside a bash or zsh function. When the user completes a word, the shell
 * function replays the words before the cursor to find the subcommand path, looks up its row, and
 * offers option names, subcommand names or files. Both generators share the collecting and the
 * table, so the variable names the table assigns must match the locals each script declares.
 */
#include "tools/Completion.h"

#include <sstream>
#include <vector>

namespace vctool {
namespace {

// What a shell needs of one subcommand (or of the tool itself, path ""): its visible
// subcommands, its option names, the options that take a value, and whether that value or a
// positional is a path.
struct Node {
    // Subcommand names joined by single spaces; the scripts build the same key word by word, so
    // the two spellings must agree.
    std::string path;
    // `fileValued` is a subset of `valued`, which is a subset of `options`.
    std::vector<std::string> children, options, valued, fileValued;
    bool filePositionals = false;
};

// Judges by the type text alone. "TEXT:FILE" matches by substring, while a bare "TEXT" or an empty
// type counts as a path because nothing says otherwise; "INT" does not.
bool namesFiles(const CLI::Option* opt) {
    const std::string type = opt->get_type_name();
    return type.empty() || type.find("FILE") != std::string::npos ||
           type.find("DIR") != std::string::npos || type == "TEXT";
}

void collect(const CLI::App& app, const std::string& path, std::vector<Node>& out) {
    Node node;
    node.path = path;
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->get_positional()) {
            // One path-like positional is enough to offer files for the whole node.
            node.filePositionals |= namesFiles(opt);
            continue;
        }
        std::vector<std::string> names;
        for (const auto& s : opt->get_snames()) names.push_back("-" + s);
        for (const auto& l : opt->get_lnames()) names.push_back("--" + l);
        for (const auto& n : names) {
            node.options.push_back(n);
            // A flag expects no items, so it stays out of `valued`; otherwise the scripts would
            // skip the word after it as if it were its value.
            if (opt->get_items_expected_max() > 0) {
                node.valued.push_back(n);
                if (namesFiles(opt)) node.fileValued.push_back(n);
            }
        }
    }
    // A subcommand in the empty group is hidden.
    const std::vector<const CLI::App*> subs =
        app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
    // Only visible subcommands are listed and descended into, so a hidden one and everything below
    // it is absent from the table.
    for (const CLI::App* sub : subs) node.children.push_back(sub->get_name());
    out.push_back(node);
    for (const CLI::App* sub : subs)
        collect(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
}

std::string join(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// One pattern of a shell `case` that matches any of the words (none: "---", which no word is).
std::string pattern(const std::vector<std::string>& words) {
    // {"-o", "--out"} gives "-o|--out". An empty string would leave `case $word in )` in the
    // evaluated text, which is a syntax error.
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : "|") + w;
    return s.empty() ? "---" : s;
}

std::vector<Node> nodesOf(const CLI::App& app) {
    std::vector<Node> nodes;
    collect(app, "", nodes);
    return nodes;
}

// The shell function that sets a node's words (bash and zsh read it alike): its subcommands,
// options, options that take a value, those whose value is a file, and whether it takes files.
void nodeTable(std::ostream& s, const std::vector<Node>& nodes) {
    // Each row is one branch keyed by the exact path. The single quotes keep the `|` of the
    // patterns as plain text until the scripts pass them to `eval`.
    for (const Node& n : nodes)
        s << "        '" << n.path << "') children='" << join(n.children) << "' options='"
          << join(n.options) << "' valued='" << pattern(n.valued) << "' filevalued='"
          << pattern(n.fileValued) << "' files=" << (n.filePositionals ? 1 : 0) << " ;;\n";
    // Also closes the `case` and the inner function, which both callers must have opened just
    // before this call.
    s << "        *) children='' options='' valued='' filevalued='' files=1 ;;\n"
      << "        esac\n"
      << "    }\n";
}

} // namespace

std::string bashCompletion(const CLI::App& app) {
    const std::vector<Node> nodes = nodesOf(app);
    // The inner function assigns the locals of `_vaultclient` through the shell's dynamic scoping,
    // so those must be declared before its first call.
    std::ostringstream s;
    s << "# bash completion for " << app.get_name() << "; made by `" << app.get_name()
      << " completion bash` from the tool's own definitions.\n"
      << "_vaultclient() {\n"
      << "    local cur=${COMP_WORDS[COMP_CWORD]} prev='' path='' i word\n"
      << "    local children options valued filevalued files\n"
      << "    _vaultclient_node() {\n"
      << "        case $1 in\n";
    nodeTable(s, nodes);
    // `prev` marks an option still waiting for its value. If `get` is a subcommand with a file
    // option `--out`, then `get --out x` with the cursor on `x` sets path to `get`, then prev to
    // 1, and the loop ends with prev set, so files are offered. `eval` is needed because a `|`
    // that comes from a variable does not separate patterns; `$word` stays escaped so that it is
    // expanded as data, not parsed as shell text. Subcommands win over files when a node has both.
    s << "    _vaultclient_node ''\n"
      << "    # The subcommand words so far; the value after an option that takes one is skipped.\n"
      << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "        word=${COMP_WORDS[i]}\n"
      << "        if [[ -n $prev ]]; then prev=''; continue; fi\n"
      << "        if [[ $word == -* ]]; then\n"
      << "            [[ $word != *=* ]] && eval \"case \\$word in $valued) prev=1 ;; esac\"\n"
      << "            continue\n"
      << "        fi\n"
      << "        if [[ \" $children \" == *\" $word \"* ]]; then\n"
      << "            path=${path:+$path }$word\n"
      << "            _vaultclient_node \"$path\"\n"
      << "        fi\n"
      << "    done\n"
      << "    COMPREPLY=()\n"
      << "    if [[ -n $prev ]]; then\n"
      << "        word=${COMP_WORDS[COMP_CWORD-1]}\n"
      << "        eval \"case \\$word in $filevalued) COMPREPLY=(\\$(compgen -f -- "
         "\\\"\\$cur\\\")) ;; "
         "esac\"\n"
      << "    elif [[ $cur == -* ]]; then\n"
      << "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
      << "    elif [[ -n $children ]]; then\n"
      << "        COMPREPLY=($(compgen -W \"$children\" -- \"$cur\"))\n"
      << "    elif [[ $files == 1 ]]; then\n"
      << "        compopt -o filenames 2>/dev/null\n"
      << "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
      << "    fi\n"
      << "}\n"
      << "complete -F _vaultclient " << app.get_name() << "\n";
    return s.str();
}

// Follows the bash script with zsh's differences: `words` counts from 1, so the arguments start at
// 2, and the path is kept in `node` because `path` is tied to PATH in zsh.
std::string zshCompletion(const CLI::App& app) {
    const std::vector<Node> nodes = nodesOf(app);
    std::ostringstream s;
    s << "#compdef " << app.get_name() << "\n"
      << "# zsh completion for " << app.get_name() << "; made by `" << app.get_name()
      << " completion zsh` from the tool's own definitions.\n"
      << "_vaultclient() {\n"
      << "    local cur=${words[CURRENT]} node='' prev='' i word\n"
      << "    local children options valued filevalued files\n"
      << "    _vaultclient_node() {\n"
      << "        case $1 in\n";
    nodeTable(s, nodes);
    // zsh does not split an unquoted variable, hence `${=options}` and `${=children}`. `compadd`
    // matches against the current word itself, so `cur` is not passed. The closing call is there
    // because an autoloaded file's body runs on the first completion and must then complete too.
    s << "    _vaultclient_node ''\n"
      << "    for ((i = 2; i < CURRENT; i++)); do\n"
      << "        word=${words[i]}\n"
      << "        if [[ -n $prev ]]; then prev=''; continue; fi\n"
      << "        if [[ $word == -* ]]; then\n"
      << "            [[ $word != *=* ]] && eval \"case \\$word in ($valued) prev=1 ;; esac\"\n"
      << "            continue\n"
      << "        fi\n"
      << "        if [[ \" $children \" == *\" $word \"* ]]; then\n"
      << "            node=${node:+$node }$word\n"
      << "            _vaultclient_node \"$node\"\n"
      << "        fi\n"
      << "    done\n"
      << "    if [[ -n $prev ]]; then\n"
      << "        word=${words[CURRENT-1]}\n"
      << "        eval \"case \\$word in ($filevalued) _files ;; esac\"\n"
      << "    elif [[ $cur == -* ]]; then\n"
      << "        compadd -- ${=options}\n"
      << "    elif [[ -n $children ]]; then\n"
      << "        compadd -- ${=children}\n"
      << "    elif [[ $files == 1 ]]; then\n"
      << "        _files\n"
      << "    fi\n"
      << "}\n"
      << "_vaultclient \"$@\"\n";
    return s.str();
}

} // namespace vctool
