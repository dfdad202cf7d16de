// PS-X EXE parsing and the checks that keep an image inside main RAM.
#include "runtime/cdrom/psx_exe.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace Kestravin {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the header is copied as stored, which needs a little-endian host");

// One 4-byte word of text is the least an image can carry after its 2048-byte header, which gives
// the 2052 bytes the size messages quote.
constexpr uint32_t k_min_file_size = kPsxExeHeaderSize + 4;
constexpr uint32_t k_page = 4096;
constexpr uint32_t k_guard_max = 4096;
constexpr char k_magic[8] = {'P', 'S', '-', 'X', ' ', 'E', 'X', 'E'};
constexpr char k_guard_tag[8] = {'V', 'A', 'N', 'T', 'G', 'R', 'D', '1'};

// KUSEG (000), KSEG0 (100) or KSEG1 (101), inside the 8 MiB window.
bool in_main_ram(uint32_t addr)
{
    // The top three address bits pick the segment: 0x80010000 >> 29 is 4 and 0xA0010000 >> 29 is
    // 5. The mask then demands that bits 23 to 28 are clear, which keeps the offset below
    // 0x800000. So 0x80800000 fails on bit 23, and 0x1F800000 fails although its segment number is
    // 0.
    const uint32_t seg = addr >> 29;
    return (seg == 0 || seg == 4 || seg == 5) && (addr & 0x1F800000u) == 0;
}

// Only meaningful for an address in_main_ram has accepted, because whatever is neither KUSEG nor
// KSEG0 is reported as KSEG1.
const char* segment_name(uint32_t addr)
{
    if (addr < 0x20000000u)
        return "KUSEG";
    if (addr >= 0x80000000u && addr <= 0x9FFFFFFFu)
        return "KSEG0";
    return "KSEG1";
}

// Drops the segment bits so that addresses of the same RAM in different segments compare equal:
// 0x80010000 and 0xA0010000 both become 0x00010000.
uint32_t physical(uint32_t addr) { return addr & 0x1FFFFFFFu; }

// Copies without a length check, so the caller must already hold a full header's worth of bytes.
// The copy also avoids any alignment demand on the buffer.
PS1ExeHeader header_from(const uint8_t* bytes)
{
    PS1ExeHeader h;
    std::memcpy(&h, bytes, sizeof h);
    return h;
}

// The magic as text: up to its first NUL, never past its 8 bytes.
std::string magic_text(const PS1ExeHeader& h)
{
    const char* end = static_cast<const char*>(std::memchr(h.magic, 0, sizeof h.magic));
    return std::string(h.magic, end ? end : h.magic + sizeof h.magic);
}

}  // namespace

// Checks the header fields alone, without needing the payload. The result is the return value, not
// the text: true can come back with a warning left in error, so a caller must not take a non-empty
// error for a refusal. The order matters, since the later sums rely on the address and size limits
// tested before them.
bool PS1ExeParser::validate_header(const PS1ExeHeader& h, std::string& error)
{
    error.clear();
    if (std::memcmp(h.magic, k_magic, sizeof k_magic) != 0) {
        error = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{:.8s}'",
                            magic_text(h));
        return false;
    }
    const uint32_t load = h.load_address;
    if (!in_main_ram(load)) {
        error = fmt::format("Invalid load address 0x{:08X}. Must be in main RAM: "
                            "KUSEG 0x00000000-0x007FFFFF, KSEG0 0x80000000-0x807FFFFF "
                            "or KSEG1 0xA0000000-0xA07FFFFF",
                            load);
        return false;
    }
    const uint32_t size = h.text_size;
    if (size == 0) {
        error = "Invalid file size: 0 bytes";
        return false;
    }
    if (size > kPsxExeRamWindow) {
        error = fmt::format("Suspicious file size: {} bytes (> 8 MiB main-RAM window)", size);
        return false;
    }
    // Both terms are at most 8 MiB here, so neither sum can wrap.
    if (size + (load & 0x7FFFFFu) > kPsxExeRamWindow) {
        error = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x{:08X})",
                            load, load + size, (load & 0xE0000000u) + kPsxExeRamWindow);
        return false;
    }
    const uint32_t entry = h.initial_pc;
    if (!in_main_ram(entry)) {
        error = fmt::format("Invalid entry point 0x{:08X}. Must be in main RAM "
                            "(KUSEG, KSEG0 or KSEG1)",
                            entry);
        return false;
    }
    // The range test below compares unmasked addresses, so both must lie in one segment first. An
    // entry of 0xA0010000 with a load address of 0x80010000 is refused here even though both name
    // the same RAM.
    if ((entry >> 29) != (load >> 29)) {
        error = fmt::format("Entry point 0x{:08X} ({}) and load address 0x{:08X} ({}) are in "
                            "different segments; an image has one link segment",
                            entry, segment_name(entry), load, segment_name(load));
        return false;
    }
    // The range is half-open, so an entry equal to load + size counts as outside. This case only
    // fills in error and still falls through to the successful return.
    if (entry < load || entry >= load + size) {
        error = fmt::format("Warning: Entry point 0x{:08X} is outside loaded range "
                            "[0x{:08X}, 0x{:08X}). This may indicate overlay-based loading.",
                            entry, load, load + size);
    }
    return true;
}

// Adds to the header checks those that need the payload: its length and its overlap with the BSS.
// A warning from validate_header stays in error when this succeeds.
bool PS1Executable::validate(std::string& error) const
{
    if (!PS1ExeParser::validate_header(header, error))
        return false;
    const uint32_t size = header.text_size;
    // The overlap scan below indexes the payload by text offsets, so it depends on this equality
    // to stay within the vector.
    if (payload.size() != size) {
        error = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", size,
                            payload.size());
        return false;
    }
    // With a BSS size of 0 the BSS address is ignored, whatever it holds. Otherwise the
    // comparisons use physical addresses, so a BSS given through another segment is still matched
    // against the text.
    if (header.bss_size != 0) {
        const uint64_t text_start = physical(header.load_address);
        const uint64_t text_end = text_start + size;
        const uint64_t bss_start = physical(header.bss_address);
        // The message shows the true ends: a BSS size near 4 GiB must not
        // print as a wrapped 32-bit address.
        const uint64_t bss_end_shown = uint64_t(header.bss_address) + header.bss_size;
        const uint64_t text_end_shown = uint64_t(header.load_address) + size;
        if (bss_start < text_start) {
            error = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code "
                                "[0x{:08X}, 0x{:08X})",
                                header.bss_address, bss_end_shown, header.load_address,
                                text_end_shown);
            return false;
        }
        // Overlap is accepted as long as the payload is zero from the BSS start to its end. With
        // text at 0x80010000 of 0x1000 bytes and BSS at 0x80010F00, the scan starts at offset
        // 0xF00 and the last 0x100 bytes must all be zero.
        if (bss_start < text_end) {
            const auto first = payload.begin() + static_cast<ptrdiff_t>(bss_start - text_start);
            if (std::any_of(first, payload.end(), [](uint8_t b) { return b != 0; })) {
                error = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero "
                                    "code/data [0x{:08X}, 0x{:08X})",
                                    header.bss_address, bss_end_shown, header.load_address,
                                    text_end_shown);
                return false;
            }
        }
    }
    return true;
}

// Returns the header's guard byte count, or 0 when the tag is absent or the count is unusable; a
// bad count is not an error. A usable count is a multiple of 4 from 4 to 4096 and leaves at least
// one word of text beyond it, so 4096 needs a text of at least 4100 bytes.
uint32_t decode_analysis_guard_bytes(const PS1ExeHeader& h, uint32_t text_size)
{
    if (std::memcmp(h.guard_tag, k_guard_tag, sizeof k_guard_tag) != 0)
        return 0;
    const uint32_t n = h.guard_bytes;
    if (n == 0 || n > k_guard_max || (n & 3) != 0)
        return 0;
    if (uint64_t(text_size) < uint64_t(n) + 4)
        return 0;
    return n;
}

// Builds the executable from a complete image in memory. The length test must precede header_from,
// and the header must pass before its text_size is used to work out the expected total.
std::optional<PS1Executable> PS1ExeParser::parse_buffer(const std::vector<uint8_t>& bytes,
                                                        std::string& error)
{
    error.clear();
    if (bytes.size() < k_min_file_size) {
        error = fmt::format("Buffer too small: {} bytes (minimum 2052 bytes)", bytes.size());
        return std::nullopt;
    }
    PS1Executable exe;
    exe.header = header_from(bytes.data());
    if (!validate_header(exe.header, error))
        return std::nullopt;
    const uint64_t want = uint64_t(kPsxExeHeaderSize) + exe.header.text_size;
    // The match is exact, so trailing bytes are refused as well as missing ones: a text_size of
    // 0x800 demands 4096 bytes in all.
    if (bytes.size() != want) {
        error = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), "
                            "got {}",
                            want, exe.header.text_size, bytes.size());
        return std::nullopt;
    }
    exe.payload.assign(bytes.begin() + kPsxExeHeaderSize, bytes.end());
    exe.analysis_guard_bytes = decode_analysis_guard_bytes(exe.header, exe.header.text_size);
    // This runs the header checks a second time, which clears and refills error, so an entry point
    // warning still reaches the caller along with the parsed image.
    if (!exe.validate(error))
        return std::nullopt;
    return exe;
}

std::optional<PS1Executable> PS1ExeParser::parse_file(const std::filesystem::path& path,
                                                      std::string& error)
{
    error.clear();
    // A directory opens for reading on this host and then reports an absurd
    // size; it is no file to parse. A FIFO or a device would block or read
    // without end, so only a regular file is opened at all.
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    // A missing path or a directory leaves the stream unopened and so ends in the "Failed to open
    // file" message below.
    const bool present = !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
    if (present && !std::filesystem::is_regular_file(st)) {
        error = fmt::format("PS-X EXE is not a regular file: {}", path.string());
        return std::nullopt;
    }
    std::ifstream in;
    if (present)
        in.open(path, std::ios::binary);
    if (!in.is_open()) {
        error = fmt::format("Failed to open file: {}", path.string());
        return std::nullopt;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 on failure, which has to be caught before the size is compared as unsigned
    // further down.
    if (size < 0) {
        error = "Failed to read file";
        return std::nullopt;
    }
    if (size < std::streamoff(k_min_file_size)) {
        error = fmt::format("File too small: {} bytes (minimum 2052 bytes)", size);
        return std::nullopt;
    }
    // The header decides how many bytes a valid image has, so a file of the
    // wrong size (a disc image chosen by mistake) is refused from its header
    // alone, with the messages the whole-buffer parse would give, and is
    // never read into memory.
    std::vector<uint8_t> bytes(kPsxExeHeaderSize);
    in.seekg(0, std::ios::beg);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), kPsxExeHeaderSize)) {
        error = "Failed to read file";
        return std::nullopt;
    }
    const PS1ExeHeader header = header_from(bytes.data());
    if (!validate_header(header, error))
        return std::nullopt;
    const uint64_t want = uint64_t(kPsxExeHeaderSize) + header.text_size;
    if (uint64_t(size) != want) {
        error = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), "
                            "got {}",
                            want, header.text_size, size);
        return std::nullopt;
    }
    // Growing the vector keeps the header already read, and the stream stands just past it, so the
    // second read appends the text without another seek.
    bytes.resize(want);
    if (!in.read(reinterpret_cast<char*>(bytes.data()) + kPsxExeHeaderSize,
                 std::streamsize(header.text_size))) {
        error = "Failed to read file";
        return std::nullopt;
    }
    return parse_buffer(bytes, error);
}

// Sets the text size used for analysis to n. An n equal to the text size or to its page-rounded
// size succeeds and changes nothing; a smaller one truncates the image. Each refusal comes before
// the first write, so a failed call leaves exe as it was.
bool apply_static_analysis_bound(PS1Executable& exe, uint32_t n, std::string& error)
{
    error.clear();
    const uint32_t t = exe.header.text_size;
    const uint32_t a = exe.header.load_address;
    const uint32_t entry = exe.header.initial_pc;
    if (n == 0) {
        error = "game.text_size must be nonzero";
        return false;
    }
    if ((n & 3) != 0) {
        error = fmt::format("game.text_size 0x{:X} is not instruction-aligned", n);
        return false;
    }
    if (uint64_t(physical(a)) + n > kPsxExeRamWindow) {
        error = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", n);
        return false;
    }
    // Taking the smaller of n and t means the entry must lie in bytes that are both kept and
    // present. An image that validate_header passed with the outside-range warning is therefore
    // refused here.
    if (entry < a || uint64_t(entry) >= uint64_t(a) + std::min(n, t)) {
        error = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", n, entry);
        return false;
    }
    if (n > t) {
        // The translator reserves whole pages past the image; that size is
        // the only larger one that names the same image.
        const uint64_t reservation = (uint64_t(t) + k_page - 1) / k_page * k_page;
        if (n == reservation)
            return true;
        error = fmt::format("game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its "
                            "canonical page-rounded reservation",
                            n, t);
        return false;
    }
    if (n == t)
        return true;
    // Only truncation has to meet this page rule: a text of 0x1800 bytes can be cut to 0x1000 but
    // not to 0x800.
    if (n % k_page != 0) {
        error = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", n);
        return false;
    }
    // Guarantees that the resize below can only shrink the payload and never pad it with zeros.
    if (exe.payload.size() < t) {
        error = fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}",
                            exe.payload.size(), t);
        return false;
    }
    // Header and payload change together to keep the size equality that validate demands. The
    // guard count is dropped because it was checked against the former text size.
    exe.header.text_size = n;
    exe.payload.resize(n);
    exe.analysis_guard_bytes = 0;
    return true;
}

}  // namespace Kestravin
