// One boolean of game.toml's [controller] table set on disk, the file edited
// as text line by line so that comments, blank lines, the other tables and
// the order of everything survive (a parse and serialise through the TOML
// library would keep none of them). A missing key is added at the end of the
// table's body, a missing table appended to the file, a missing file created
// holding the table alone.
//
// The edit is refused (false, the file untouched) wherever it would leave a
// file the loader refuses or lose one: an existing file that cannot be read;
// a key that is not a bare TOML key; a multi-line value in the table's body,
// whose continuation lines the body scan would take for keys or headers;
// and the forms TOML takes for the same table or key that the line rules do
// not match (blanks or quotes in the header, [[controller]], a controller
// key or dotted key before the first table, a quoted, dotted or otherwise
// spaced form of the key in the table), beside which a second definition
// would be written. Lines inside multi-line strings and arrays are never
// taken for headers. The file is replaced whole (host_file_replace).
#include "config/config_internal.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/file_replace.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_table = "controller";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_bare_key_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string_view trim_leading(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && is_blank(s[i]))
        ++i;
    return s.substr(i);
}

// The text as read; false for a file that exists and cannot be read (a
// missing one is empty text).
bool read_existing(const fs::path& path, std::string& text)
{
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found)
        return true;
    if (ec || !fs::is_regular_file(st))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        return false;
    text = std::move(bytes).str();
    return true;
}

// Lines as the standard line reader splits them (no empty last line after
// a final line feed), each without one trailing carriage return.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        at = end + 1;
    }
    return lines;
}

// Where each line starts and ends in the TOML text: inside a multi-line
// string or an open array or inline table, or at the top.
struct LineState {
    bool starts_open = false;
    bool ends_open = false;
};

std::vector<LineState> line_states(const std::vector<std::string>& lines)
{
    std::vector<LineState> states(lines.size());
    enum { k_none, k_basic, k_literal } multi = k_none;  // an open """ or ''' string
    size_t depth = 0;                                     // open [ and { of values
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& l = lines[n];
        states[n].starts_open = multi != k_none || depth > 0;
        // A header line's brackets are the header's own.
        const bool header = !states[n].starts_open && trim_leading(l).substr(0, 1) == "[";
        for (size_t i = 0; i < l.size() && !header;) {
            const std::string_view rest = std::string_view(l).substr(i);
            if (multi != k_none) {
                const std::string_view close = multi == k_basic ? "\"\"\"" : "'''";
                if (multi == k_basic && l[i] == '\\') {
                    i += 2;
                } else if (rest.substr(0, 3) == close) {
                    multi = k_none;
                    i += 3;
                } else {
                    ++i;
                }
                continue;
            }
            const char c = l[i];
            if (c == '#')
                break;
            if (rest.substr(0, 3) == "\"\"\"" || rest.substr(0, 3) == "'''") {
                multi = c == '"' ? k_basic : k_literal;
                i += 3;
            } else if (c == '"' || c == '\'') {
                // A one-line string ends at its closing quote or the line's end.
                for (++i; i < l.size() && l[i] != c; ++i)
                    if (c == '"' && l[i] == '\\')
                        ++i;
                ++i;
            } else {
                if (c == '[' || c == '{')
                    ++depth;
                else if ((c == ']' || c == '}') && depth > 0)
                    --depth;
                ++i;
            }
        }
        states[n].ends_open = multi != k_none || depth > 0;
    }
    return states;
}

bool is_header(const std::string& line, const LineState& st)
{
    return !st.starts_open && trim_leading(line).substr(0, 1) == "[";
}

// The table name a header names, with blanks and quotes taken away, and
// whether it is an array of tables.
std::string header_name(const std::string& line, bool& array)
{
    std::string_view s = trim_leading(line).substr(1);
    array = !s.empty() && s[0] == '[';
    if (array)
        s.remove_prefix(1);
    std::string name;
    for (size_t i = 0; i < s.size() && s[i] != ']'; ++i) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            for (++i; i < s.size() && s[i] != c; ++i)
                name += s[i];
        } else if (!is_blank(c)) {
            name += c;
        }
    }
    return name;
}

// The exact form the line rules match: "[controller]" from the first '['.
bool is_table_header(const std::string& line)
{
    const size_t open = line.find('[');
    const size_t close = line.find(']');
    return open != std::string::npos && close != std::string::npos && close > open + 1 &&
           std::string_view(line).substr(open + 1, close - open - 1) == k_table;
}

// The first part of a key line's key (before any dot), unquoted; empty for
// a comment, a blank line or a line without a key.
std::string first_key_part(const std::string& line)
{
    const std::string_view s = trim_leading(line);
    if (s.empty() || s[0] == '#')
        return {};
    if (s[0] == '"' || s[0] == '\'') {
        const size_t end = s.find(s[0], 1);
        return std::string(s.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    size_t i = 0;
    while (i < s.size() && is_bare_key_char(s[i]))
        ++i;
    return std::string(s.substr(0, i));
}

// "key =" or "key=" at the start of the line, blanks before it aside.
bool sets_key(const std::string& line, std::string_view key)
{
    const std::string_view s = trim_leading(line);
    if (s.substr(0, key.size()) != key)
        return false;
    const std::string_view after = s.substr(key.size());
    return after.substr(0, 2) == " =" || after.substr(0, 1) == "=";
}

// The new text, or false where the edit is refused.
bool edit(const std::string& text, std::string_view key, const std::string& new_line, std::string& out)
{
    std::vector<std::string> lines = split_lines(text);
    const std::vector<LineState> states = line_states(lines);

    size_t header = lines.size();
    bool before_first_table = true;
    for (size_t n = 0; n < lines.size(); ++n) {
        if (states[n].starts_open)
            continue;
        if (is_header(lines[n], states[n])) {
            before_first_table = false;
            bool array = false;
            if (header_name(lines[n], array) != k_table)
                continue;
            if (array || !is_table_header(lines[n]))
                return false;  // another form of the table
            if (header == lines.size())
                header = n;
        } else if (before_first_table && first_key_part(lines[n]) == k_table) {
            return false;  // controller bound or dotted at the top level
        }
    }

    if (header == lines.size()) {
        out = text;
        if (!out.empty() && out.back() != '\n')
            out += '\n';
        out += "\n[controller]\n" + new_line + "\n";
        return true;
    }

    size_t end = header + 1;
    while (end < lines.size() && !is_header(lines[end], states[end]))
        ++end;
    size_t last_filled = header;
    bool replaced = false;
    for (size_t n = header + 1; n < end; ++n) {
        if (states[n].ends_open)
            return false;  // a multi-line value in the body
        const std::string_view t = trim_leading(lines[n]);
        if (!t.empty())
            last_filled = n;
        if (t.substr(0, 1) == "#")
            continue;
        if (sets_key(lines[n], key)) {
            lines[n] = new_line;
            replaced = true;
            break;
        }
        if (first_key_part(lines[n]) == key)
            return false;  // the key in a form the rule does not match
    }
    if (!replaced)
        lines.insert(lines.begin() + std::ptrdiff_t(last_filled) + 1, new_line);

    out.clear();
    for (size_t n = 0; n < lines.size(); ++n) {
        if (n > 0)
            out += '\n';
        out += lines[n];
    }
    if (text.back() == '\n')
        out += '\n';
    return true;
}

}  // namespace

bool upsert_game_toml_controller_bool(const fs::path& path, const char* key, bool value)
{
    if (!key || !*key)
        return false;
    const std::string_view k(key);
    for (const char c : k)
        if (!is_bare_key_char(c))
            return false;
    std::string text;
    if (!read_existing(path, text))
        return false;
    std::string out;
    if (!edit(text, k, std::string(k) + " = " + (value ? "true" : "false"), out))
        return false;
    return host_file_replace(path, out);
}

}  // namespace KestravinV4
