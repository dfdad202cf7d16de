// Value helpers every loader and writer of the configuration library shares:
// hexadecimal fields, output stems, path resolution, the project root of a
// configuration file, paths relative to a folder, quoted texts, and the
// register test of draw-distance clamp sites.
#include "config/config_internal.h"

#include <cctype>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "config/hex_digit.h"
#include "platform/host_path.h"

namespace KestravinV4 {

namespace {

// The marker that a shipped port's own directory is its project root.
constexpr const char* k_license_dir = "licenses";
constexpr const char* k_license_file = "kestravin-LICENSE";
// Entries that mark a source checkout, tested in this order in each directory.
constexpr const char* k_root_markers[] = {".gitignore", ".git", "CMakeLists.txt"};
// The configuration file's own directory and up to seven ancestors.
constexpr int k_root_search_depth = 8;

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

[[noreturn]] void throw_hex(const std::string& field, const std::string& text, const char* why)
{
    throw std::runtime_error(
        fmt::format("config field '{}': expected hex string, got '{}' ({})", field, text, why));
}

bool ends_with_ci(const std::string& s, const char* suffix4)
{
    const size_t off = s.size() - 4;
    for (size_t i = 0; i < 4; ++i) {
        const int a = std::tolower(static_cast<unsigned char>(s[off + i]));
        const int b = std::tolower(static_cast<unsigned char>(suffix4[i]));
        if (a != b)
            return false;
    }
    return true;
}

}  // namespace

uint32_t parse_hex(const std::string& text, const std::string& field)
{
    // By hand rather than through strtoul: unsigned long is 64 bits here, and
    // a value above 32 bits must be refused, not truncated.
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && is_c_space(text[i]))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // "0x" is a prefix only when a digit follows; otherwise the 0 is the value.
    if (i + 2 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hex_digit(text[i + 2]) >= 0)
        i += 2;
    uint64_t value = 0;
    bool any = false;
    bool overflow = false;
    for (; i < n; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0)
            break;
        any = true;
        if (!overflow) {
            value = value * 16 + uint64_t(d);
            overflow = value > 0xFFFFFFFFull;
        }
    }
    if (!any)
        throw_hex(field, text, "stoul: no conversion");
    if (overflow)
        throw_hex(field, text, "stoul: out of range");
    const uint32_t v = static_cast<uint32_t>(value);
    return negative ? static_cast<uint32_t>(0u - v) : v;
}

std::string derive_out_stem(const std::string& name)
{
    if (name.size() < 4)
        return name;
    if (ends_with_ci(name, ".bin") || ends_with_ci(name, ".exe"))
        return name.substr(0, name.size() - 4);
    return name;
}

std::filesystem::path resolve_config_path(const std::filesystem::path& base,
                                          const std::filesystem::path& p)
{
    if (host_path_is_absolute(p))
        return p;
    std::filesystem::path joined = base / p;
    if (!host_path_is_absolute(joined))
        joined = std::filesystem::absolute(joined);
    return joined;
}

std::filesystem::path find_project_root(const std::filesystem::path& config_path)
{
    namespace fs = std::filesystem;
    const fs::path abs = host_path_is_absolute(config_path) ? config_path
                                                             : fs::absolute(config_path);
    const fs::path start = abs.parent_path();
    if (fs::exists(start / k_license_dir / k_license_file))
        return start;
    fs::path dir = start;
    for (int depth = 0; depth < k_root_search_depth; ++depth) {
        for (const char* marker : k_root_markers)
            if (fs::exists(dir / marker))
                return dir;
        fs::path parent = dir.parent_path();
        if (parent == dir)
            break;
        dir = std::move(parent);
    }
    return start;
}

std::filesystem::path relative_to_folder(const std::filesystem::path& p, const std::filesystem::path& folder)
{
    namespace fs = std::filesystem;
    if (p.empty() || folder.empty() || !host_path_is_absolute(p))
        return p;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec)
        return p;
    const fs::path full = fs::weakly_canonical(p, ec);
    if (ec)
        return p;
    const fs::path rel = full.lexically_relative(base);
    if (rel.empty() || host_path_is_absolute(rel) || *rel.begin() == "..")
        return p;
    return rel;
}

std::string quoted_text(std::string_view text)
{
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (u < 0x20 || u == 0x7F) {
                out += "\\u00";
                out += k_hex[u >> 4];
                out += k_hex[u & 15];
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

bool draw_distance_clamp_reads(uint32_t insn, uint32_t reg)
{
    if (reg == 0 || reg > 31)
        return false;
    const uint32_t opcode = insn >> 26;
    const uint32_t rs = (insn >> 21) & 31;
    const uint32_t rt = (insn >> 16) & 31;
    if (opcode >= 0x08 && opcode <= 0x0E)  // ADDI .. XORI: rs in, rt out
        return rs == reg;
    if (opcode != 0)
        return false;
    const uint32_t funct = insn & 0x3F;
    switch (funct) {
    case 0x00: case 0x02: case 0x03:  // shifts by an immediate read rt alone
        return rt == reg;
    case 0x04: case 0x06: case 0x07:
    case 0x20: case 0x21: case 0x22: case 0x23:
    case 0x24: case 0x25: case 0x26: case 0x27:
    case 0x2A: case 0x2B:
        return rs == reg || rt == reg;
    default:
        return false;
    }
}

}  // namespace KestravinV4
