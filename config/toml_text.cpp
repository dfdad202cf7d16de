// The bytes of a TOML file before any TOML library sees them. The library
// decodes UTF-8 on trust and reads past its buffer on a truncated or stray
// multi-byte sequence, so every reader of a TOML file takes its text from
// here: only a regular file is read, and only well-formed UTF-8 comes back,
// nested no deeper than the library's recursion can take.
#include "config/config_internal.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace KestravinV4 {

namespace fs = std::filesystem;

size_t utf8_sequence_length(std::string_view bytes)
{
    if (bytes.empty())
        return 0;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80)
        return 1;
    // Lead byte: the sequence length and the range its second byte must
    // fall in (which rules out overlong forms, surrogates and code
    // points above U+10FFFF).
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() < len)
        return 0;
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b1 < lo || b1 > hi)
        return 0;
    for (size_t k = 2; k < len; ++k) {
        const auto b = static_cast<unsigned char>(bytes[k]);
        if (b < 0x80 || b > 0xBF)
            return 0;
    }
    return len;
}

size_t utf8_invalid_offset(std::string_view bytes)
{
    for (size_t i = 0; i < bytes.size();) {
        const size_t len = utf8_sequence_length(bytes.substr(i));
        if (len == 0)
            return i;
        i += len;
    }
    return std::string_view::npos;
}

size_t toml_nesting_overflow_offset(std::string_view text)
{
    const size_t n = text.size();
    size_t depth = 0;
    size_t i = 0;
    auto starts = [&](size_t at, const char* token) { return text.substr(at, 3) == token; };
    while (i < n) {
        const char c = text[i];
        if (c == '#') {
            while (i < n && text[i] != '\n')
                ++i;
        } else if (c == '"' || c == '\'') {
            // Basic strings take backslash escapes, literal ones do not;
            // three quotes open a multi-line string closed by three more.
            const bool basic = c == '"';
            const bool multi = starts(i, basic ? "\"\"\"" : "'''");
            i += multi ? 3 : 1;
            while (i < n) {
                if (basic && text[i] == '\\') {
                    i += 2;
                } else if (text[i] == c && (!multi || starts(i, basic ? "\"\"\"" : "'''"))) {
                    i += multi ? 3 : 1;
                    break;
                } else if (!multi && text[i] == '\n') {
                    break;  // an unclosed one-line string ends with its line
                } else {
                    ++i;
                }
            }
            continue;
        } else if (c == '[' || c == '{') {
            if (++depth > k_toml_max_nesting)
                return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        ++i;
    }
    return std::string_view::npos;
}

std::string read_toml_text(const fs::path& path, const char* what)
{
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // A directory or a missing file fails the way the TOML library's own
    // open fails; a FIFO or a device would block the read or never end it.
    if (!ec && fs::exists(st) && !fs::is_directory(st) && !fs::is_regular_file(st))
        throw std::runtime_error(fmt::format("{} is not a regular file: {}", what, path.string()));
    std::ifstream in;
    if (!ec && fs::is_regular_file(st))
        in.open(path, std::ios::binary);
    if (!in.is_open())
        throw std::runtime_error("toml::parse: file open error -> " + path.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        throw std::runtime_error(fmt::format("{}: read error", path.string()));
    std::string text = std::move(bytes).str();
    const size_t bad = utf8_invalid_offset(text);
    if (bad != std::string_view::npos)
        throw std::runtime_error(
            fmt::format("{}: invalid UTF-8 at byte offset {}", path.string(), bad));
    const size_t deep = toml_nesting_overflow_offset(text);
    if (deep != std::string_view::npos)
        throw std::runtime_error(fmt::format("{}: arrays and inline tables nest deeper than {} levels at byte offset {}",
                                             path.string(), k_toml_max_nesting, deep));
    return text;
}

toml::value parse_toml_file(const fs::path& path, const char* what)
{
    std::istringstream in(read_toml_text(path, what));
    return toml::parse(in, path.string());
}

}  // namespace KestravinV4
