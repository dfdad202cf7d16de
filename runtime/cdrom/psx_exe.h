// PS-X EXE files: the console's executable format, a 2048-byte header
// followed by the code and data that are copied to one address in main RAM.
// The parser reads a file or buffer, checks that the header describes an
// image that fits main RAM, and hands back the header with its payload.
//
// Failures return an empty result or false with the reason in the caller's
// text; nothing throws and nothing is printed. A header whose entry point
// lies outside the loaded bytes still passes, with a warning left in the
// same text for the caller to show or ignore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Kestravin {

// Main RAM as executables see it: the 8 MiB window, reachable through KUSEG,
// KSEG0 and KSEG1 (address bits 23-28 clear).
constexpr uint32_t kPsxExeHeaderSize = 2048;
constexpr uint32_t kPsxExeRamWindow = 0x800000;

// The header exactly as stored (little-endian). Its layout is the published
// file format and cannot change; only the fields marked "read" matter here.
struct PS1ExeHeader {
    char magic[8];            // read: "PS-X EXE"
    uint8_t zero[8];
    uint32_t initial_pc;      // read: entry point
    uint32_t initial_gp;
    uint32_t load_address;    // read: where the payload goes
    uint32_t text_size;       // read: payload bytes after the header
    uint32_t data_address;
    uint32_t data_size;
    uint32_t bss_address;     // read
    uint32_t bss_size;        // read
    uint32_t stack_base;
    uint32_t stack_offset;
    uint8_t reserved[1960];
    char guard_tag[8];        // read: "VANTGRD1" when an analysis guard is recorded
    uint32_t guard_bytes;     // read
    uint8_t reserved_tail[20];
};
static_assert(sizeof(PS1ExeHeader) == kPsxExeHeaderSize, "PS-X EXE header is 2048 bytes");

struct PS1Executable {
    PS1ExeHeader header{};
    std::vector<uint8_t> payload;       // exactly header.text_size bytes once valid
    uint32_t analysis_guard_bytes = 0;  // 0 when absent or invalid

    // The header check, then the payload length and the BSS placement.
    bool validate(std::string& error) const;
};

class PS1ExeParser {
public:
    static std::optional<PS1Executable> parse_file(const std::filesystem::path& path,
                                                   std::string& error);
    static std::optional<PS1Executable> parse_buffer(const std::vector<uint8_t>& bytes,
                                                     std::string& error);
    // True when the header describes a loadable image; may leave a warning.
    static bool validate_header(const PS1ExeHeader& header, std::string& error);
};

// The guard byte count the header records for an image of text_size bytes:
// taken when tagged, 1..4096, word-aligned and leaving at least one word of
// code before it; otherwise 0.
uint32_t decode_analysis_guard_bytes(const PS1ExeHeader& header, uint32_t text_size);

// Bounds the image to the text size the title's configuration gives: a
// larger size is accepted only as the page-rounded reservation of the image,
// a smaller one cuts the payload at a page boundary.
bool apply_static_analysis_bound(PS1Executable& executable, uint32_t text_size,
                                 std::string& error);

}  // namespace Kestravin
