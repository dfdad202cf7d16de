// PS-X EXE parsing: header checks, the RAM-window bound, BSS placement,
// the analysis guard and the configured text-size bound.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include "runtime/cdrom/psx_exe.h"
#include "tests/runtime/cdrom/psx_exe_fixture.h"

using namespace psx_exe_test;
using Kestravin::PS1Executable;
using Kestravin::PS1ExeParser;

namespace {

// One row of the parse table: the image to build, a change to make to its bytes, and the result
// expected. Keeping the payload length apart from the layout lets a row build a buffer that
// disagrees with its own header, such as a text size of 8 with 4 payload bytes.
struct BufferCase {
    const char* name;
    ExeLayout layout;
    int64_t payload;  // -1: the header's text size
    // Runs on the finished image, so offsets count from the start of the header and the payload
    // begins at 2048.
    std::function<void(std::vector<uint8_t>&)> tweak;
    bool ok;
    const char* message;  // the error text, or the warning left on success
};

// Rows that change nothing still need a callable here, because the loop calls tweak
// unconditionally and calling an empty std::function throws.
void no_tweak(std::vector<uint8_t>&) {}

}  // namespace

// Each row runs through parse_buffer and its message is compared in full. Some rows break more
// than one rule, so they also fix the order of the checks: the 0x800004 text size comes with just
// 4 payload bytes, yet the size message is expected and not the mismatch one. Rows with a text
// size of 0 pass 4 payload bytes so that the buffer still reaches the 2052-byte minimum.
TEST(PsxExeParse, EachHeaderAndPayloadFaultGivesItsMessage)
{
    // The BSS rows turn on single bytes. With 8 bytes of text at 0x80010000, a BSS at 0x80010004
    // covers payload bytes 4 to 7: zeroing all four makes the overlap acceptable, while leaving
    // the last at 0xA5 makes it an error. A BSS of 0x10 bytes at 0x8000FFF0 ends exactly where the
    // code starts and is still refused. The last row's end, 0x80000000 + 0xFFFFFFF0, needs more
    // than 32 bits, so its message shows whether the sum wrapped.
    const BufferCase cases[] = {
        {"plain image", {}, -1, no_tweak, true, ""},
        {"bad magic", {}, -1, [](auto& v) { v[7] = 'F'; }, false,
         "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X EXF'"},
        {"magic cut by a NUL", {}, -1, [](auto& v) { v[2] = 0; }, false,
         "Invalid magic identifier. Expected 'PS-X EXE', got 'PS'"},
        {"load beyond the 8 MiB window", {.load = 0x80800000u, .entry = 0x80800000u}, -1,
         no_tweak, false,
         "Invalid load address 0x80800000. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, "
         "KSEG0 0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
        {"load in KSEG2", {.load = 0xC0000000u}, -1, no_tweak, false,
         "Invalid load address 0xC0000000. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, "
         "KSEG0 0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
        {"empty text", {.text_size = 0}, 4, no_tweak, false, "Invalid file size: 0 bytes"},
        {"text above 8 MiB", {.text_size = 0x800004u}, 4, no_tweak, false,
         "Suspicious file size: 8388612 bytes (> 8 MiB main-RAM window)"},
        {"KSEG1 region past RAM", {.load = 0xA0400000u, .entry = 0xA0400000u, .text_size = 0x400004u},
         4, no_tweak, false,
         "Load region overflows RAM: 0xA0400000-0xA0800004 (beyond 0xA0800000)"},
        {"entry outside RAM", {.entry = 0x1FC00000u}, -1, no_tweak, false,
         "Invalid entry point 0x1FC00000. Must be in main RAM (KUSEG, KSEG0 or KSEG1)"},
        {"entry in KSEG1, load in KSEG0", {.entry = 0xA0010000u}, -1, no_tweak, false,
         "Entry point 0xA0010000 (KSEG1) and load address 0x80010000 (KSEG0) are in different "
         "segments; an image has one link segment"},
        {"entry in KUSEG, load in KSEG0", {.entry = 0x00010000u}, -1, no_tweak, false,
         "Entry point 0x00010000 (KUSEG) and load address 0x80010000 (KSEG0) are in different "
         "segments; an image has one link segment"},
        {"entry past the loaded bytes", {.entry = 0x80010004u}, -1, no_tweak, true,
         "Warning: Entry point 0x80010004 is outside loaded range [0x80010000, 0x80010004). "
         "This may indicate overlay-based loading."},
        {"buffer shorter than the header says", {.text_size = 8}, 4, no_tweak, false,
         "File size mismatch: header specifies 2056 bytes total (2048 + 8), got 2052"},
        {"buffer longer than the header says", {.text_size = 4}, 8, no_tweak, false,
         "File size mismatch: header specifies 2052 bytes total (2048 + 4), got 2056"},
        {"BSS after the text", {.text_size = 8, .bss_address = 0x80010008u, .bss_size = 0x100}, -1,
         no_tweak, true, ""},
        {"BSS over trailing zeros", {.text_size = 8, .bss_address = 0x80010004u, .bss_size = 0x100},
         -1, [](auto& v) { std::fill(v.begin() + 2048 + 4, v.end(), 0); }, true, ""},
        {"BSS over a non-zero byte", {.text_size = 8, .bss_address = 0x80010004u, .bss_size = 0x100},
         -1, [](auto& v) { std::fill(v.begin() + 2048 + 4, v.end() - 1, 0); }, false,
         "BSS section [0x80010004, 0x80010104) overlaps non-zero code/data "
         "[0x80010000, 0x80010008)"},
        {"BSS through another segment", {.text_size = 8, .bss_address = 0x00010004u, .bss_size = 4},
         -1, no_tweak, false,
         "BSS section [0x00010004, 0x00010008) overlaps non-zero code/data "
         "[0x80010000, 0x80010008)"},
        {"BSS before the text", {.bss_address = 0x8000FFF0u, .bss_size = 0x10}, -1, no_tweak, false,
         "BSS section [0x8000FFF0, 0x80010000) begins before code [0x80010000, 0x80010004)"},
        {"BSS end shown unwrapped", {.bss_address = 0x80000000u, .bss_size = 0xFFFFFFF0u}, -1,
         no_tweak, false,
         "BSS section [0x80000000, 0x17FFFFFF0) begins before code [0x80010000, 0x80010004)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = make_exe(c.layout, c.payload);
        c.tweak(bytes);
        // Starts non-empty so that a row expecting an empty message proves that a successful parse
        // clears the string and does not leave old text behind.
        std::string error = "stale";
        const auto exe = PS1ExeParser::parse_buffer(bytes, error);
        EXPECT_EQ(exe.has_value(), c.ok);
        EXPECT_EQ(error, c.message);
        // Refused rows hold no value to look into. For accepted ones the payload must exclude the
        // 2048-byte header and match the header's text size.
        if (exe) {
            EXPECT_EQ(exe->payload.size(), c.layout.text_size);
        }
    }
}

// Tests both sides of the upper RAM bound: 0x80010000 + 0x7F0000 is exactly 0x80800000, which is
// allowed because the end is exclusive, and one more word ends at 0x80800004.
TEST(PsxExeParse, AnImageThatFillsRamExactlyIsAcceptedAndOneWordMoreIsNot)
{
    const ExeLayout fits{.load = 0x80010000u, .entry = 0x80010000u, .text_size = 0x7F0000u};
    std::string error;
    const auto exe = PS1ExeParser::parse_buffer(make_exe(fits), error);
    ASSERT_TRUE(exe.has_value()) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(exe->payload.size(), 0x7F0000u);

    // Copies the layout that just passed, so the added word is the sole difference between the
    // accepted and the refused image.
    ExeLayout over = fits;
    over.text_size += 4;
    EXPECT_FALSE(PS1ExeParser::parse_buffer(make_exe(over), error).has_value());
    EXPECT_EQ(error, "Load region overflows RAM: 0x80010000-0x80800004 (beyond 0x80800000)");

    // The same bound from the other end of the window, in KUSEG.
    const ExeLayout kuseg{.load = 0x00000000u, .entry = 0x00000000u, .text_size = 0x800000u};
    // Checks the header by itself, which avoids building 8 MiB of payload: a load at 0 with
    // 0x800000 bytes ends exactly at the top of the KUSEG window.
    Kestravin::PS1ExeHeader header;
    // A payload size of 0 yields just the 2048 header bytes. The temporary vector lives until the
    // end of this statement, so the copy reads valid memory.
    std::memcpy(&header, make_exe(kuseg, 0).data(), sizeof header);
    EXPECT_TRUE(PS1ExeParser::validate_header(header, error));
    EXPECT_EQ(error, "");
}

// The minimum is the 2048-byte header plus one 4-byte word. The 2051-byte buffer also disagrees
// with its header's text size of 4, so the expected message shows that the minimum is tested
// first.
TEST(PsxExeParse, TheBufferMinimumIs2052Bytes)
{
    std::string error;
    EXPECT_FALSE(PS1ExeParser::parse_buffer(make_exe({}, 3), error).has_value());
    EXPECT_EQ(error, "Buffer too small: 2051 bytes (minimum 2052 bytes)");
    EXPECT_TRUE(PS1ExeParser::parse_buffer(make_exe({.text_size = 4}), error).has_value());
}

// Writes the images to a scratch directory and reads them back through parse_file, adding the
// faults that only a path can have: absent, a directory, a FIFO, a device, or a read that yields
// less than the reported size.
TEST(PsxExeParse, EachFileFaultGivesItsMessage)
{
    ScratchDir dir;
    auto bad_magic = make_exe({});
    bad_magic[0] = 'X';
    write_bytes(dir / "bad.exe", bad_magic);
    write_bytes(dir / "short.exe", make_exe({}, 3));
    write_bytes(dir / "min.exe", make_exe({.text_size = 4}));
    // The header asks for more bytes than the file holds: refused from the
    // header alone, with the message the whole-buffer parse gives.
    write_bytes(dir / "cut.exe", make_exe({.text_size = 0x10000}, 0x100));
    // sysfs attributes report a 4096-byte size and yield a few bytes.
    const fs::path sysfs = "/sys/devices/system/cpu/online";
    // On failure file_size returns the largest uintmax_t value, which would pass the size
    // comparison, so the error code must be tested as well. The && makes sure the call has set it
    // before it is read.
    std::error_code ec;
    const bool have_sysfs = fs::file_size(sysfs, ec) >= 2052 && !ec;
    // A FIFO would block the open (no writer) and a device would read
    // without end or as empty: neither is opened.
    ASSERT_EQ(::mkfifo((dir / "pipe.exe").c_str(), 0600), 0);

    // Paths and messages are held by value, since both are put together at run time from the
    // scratch directory. Where the sysfs attribute is missing or reports a smaller size, its row
    // falls back to an empty path and expects the open failure instead.
    const struct {
        fs::path path;
        bool ok;
        std::string message;
    } cases[] = {
        {dir / "min.exe", true, ""},
        {dir / "absent.exe", false, "Failed to open file: " + (dir / "absent.exe").string()},
        // A directory opens on this host; it must not be taken for a huge file.
        {dir.path(), false, "Failed to open file: " + dir.path().string()},
        {dir / "pipe.exe", false, "PS-X EXE is not a regular file: " + (dir / "pipe.exe").string()},
        {"/dev/zero", false, "PS-X EXE is not a regular file: /dev/zero"},
        {dir / "short.exe", false, "File too small: 2051 bytes (minimum 2052 bytes)"},
        {dir / "cut.exe", false,
         "File size mismatch: header specifies 67584 bytes total (2048 + 65536), got 2304"},
        {dir / "bad.exe", false, "Invalid magic identifier. Expected 'PS-X EXE', got 'XS-X EXE'"},
        {have_sysfs ? sysfs : fs::path(), false,
         have_sysfs ? "Failed to read file" : "Failed to open file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error = "stale";
        const auto exe = PS1ExeParser::parse_file(c.path, error);
        EXPECT_EQ(exe.has_value(), c.ok);
        EXPECT_EQ(error, c.message);
    }
    // Both calls see the same bytes, a header asking for 0x10000 with 0x100 present, so the two
    // entry points must word the mismatch identically.
    std::string file_error, buffer_error;
    PS1ExeParser::parse_file(dir / "cut.exe", file_error);
    PS1ExeParser::parse_buffer(make_exe({.text_size = 0x10000}, 0x100), buffer_error);
    EXPECT_EQ(file_error, buffer_error);
}

TEST(PsxExeParse, ValidateChecksThePayloadLength)
{
    std::string error;
    auto exe = PS1ExeParser::parse_buffer(make_exe({.text_size = 8}), error);
    ASSERT_TRUE(exe.has_value());
    // Parsing has already matched payload and header, so the disagreement is made afterwards: 7
    // bytes remain against a header that says 8.
    exe->payload.pop_back();
    EXPECT_FALSE(exe->validate(error));
    EXPECT_EQ(error, "Code data size mismatch: header specifies 8 bytes, got 7");
}

// The count is honoured when it is a nonzero multiple of 4 and at least one 4-byte word of text
// remains before the guard: 4096 of 4100 leaves 4 bytes, while 4096 of 4099 leaves 3 and gives 0.
// A count of 4100 gives 0 even with 8192 bytes of text, so there is an upper limit too. A rejected
// count does not fail the parse.
TEST(PsxExeGuard, TheGuardCountIsTakenOnlyWhenItLeavesCodeBeforeIt)
{
    struct Case {
        const char* tag;
        uint32_t count;
        uint32_t text_size;
        uint32_t want;
    } cases[] = {
        {"VANTGRD1", 4096, 4100, 4096},
        {"VANTGRD1", 4096, 4099, 0},
        {"VANTGRD1", 6, 4100, 0},
        {"VANTGRD1", 0, 4100, 0},
        {"VANTGRD1", 4100, 8192, 0},
        {"VANTGRD1", 4, 8, 4},
        {"VANTGRD2", 4, 8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tag << " count " << c.count << " size " << c.text_size);
        auto bytes = make_exe({.text_size = c.text_size});
        // The tag and the count after it lie in the last 32 bytes of the header, clear of the
        // payload. Exactly 8 characters are copied, without the terminating NUL.
        std::memcpy(bytes.data() + 2016, c.tag, 8);
        put32(bytes, 2024, c.count);
        std::string error;
        const auto exe = PS1ExeParser::parse_buffer(bytes, error);
        ASSERT_TRUE(exe.has_value()) << error;
        EXPECT_EQ(exe->analysis_guard_bytes, c.want);
        // Calling the decoder directly must agree with the value that parse_buffer stored.
        EXPECT_EQ(Kestravin::decode_analysis_guard_bytes(exe->header, c.text_size), c.want);
    }
}

// The image has 0x1234 bytes of text, which rounds up to 0x2000 in 4 KiB pages. A bound of 0x1234
// or 0x2000 leaves it whole, and 0x1000 cuts it. An entry at 0x80011000 is lost by that cut,
// because the range end 0x80010000 + 0x1000 is exclusive.
TEST(PsxExeBound, TheConfiguredTextSizeIsCheckedAndMayCutThePayload)
{
    struct Case {
        const char* name;
        uint32_t entry;
        int64_t payload;  // -1: whole
        uint32_t n;
        bool ok;
        uint32_t size_after;
        const char* message;
    } cases[] = {
        {"page-rounded reservation", 0x80010000u, -1, 0x2000, true, 0x1234, ""},
        {"the image's own size", 0x80010000u, -1, 0x1234, true, 0x1234, ""},
        {"cut at a page", 0x80010000u, -1, 0x1000, true, 0x1000, ""},
        {"zero", 0x80010000u, -1, 0, false, 0x1234, "game.text_size must be nonzero"},
        {"unaligned", 0x80010000u, -1, 0x1002, false, 0x1234,
         "game.text_size 0x1002 is not instruction-aligned"},
        {"past RAM", 0x80010000u, -1, 0x7F0004, false, 0x1234,
         "game.text_size 0x7F0004 extends past PS1 RAM"},
        {"up to the end of RAM but not the reservation", 0x80010000u, -1, 0x7F0000, false, 0x1234,
         "game.text_size 0x7F0000 exceeds PS-X EXE size 0x1234 and is not its canonical "
         "page-rounded reservation"},
        {"entry cut off", 0x80011000u, -1, 0x1000, false, 0x1234,
         "game.text_size 0x1000 excludes entry_pc 0x80011000"},
        {"larger than the reservation", 0x80010000u, -1, 0x3000, false, 0x1234,
         "game.text_size 0x3000 exceeds PS-X EXE size 0x1234 and is not its canonical "
         "page-rounded reservation"},
        {"cut off a page", 0x80010000u, -1, 0x800, false, 0x1234,
         "truncated game.text_size 0x800 must be 4 KiB page-aligned"},
        {"payload shorter than the header", 0x80010000u, 0x100, 0x1000, false, 0x1234,
         "cannot apply analysis bound: EXE payload is 256 bytes, header is 4660"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = make_exe({.entry = c.entry, .text_size = 0x1234});
        PS1Executable exe;
        // The object is filled by hand because parse_buffer refuses a payload that disagrees with
        // the header, which the last row needs.
        std::memcpy(&exe.header, bytes.data(), 2048);
        exe.payload.assign(bytes.begin() + 2048, bytes.end());
        if (c.payload >= 0)
            exe.payload.resize(size_t(c.payload));
        // An arbitrary nonzero count, so that the checks below can tell whether the guard was
        // dropped or kept.
        exe.analysis_guard_bytes = 8;
        // Taken after the resize above, so the shortened row is compared with its 256 bytes and
        // not with 0x1234.
        const size_t payload_before = exe.payload.size();
        std::string error = "stale";
        EXPECT_EQ(Kestravin::apply_static_analysis_bound(exe, c.n, error), c.ok);
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(exe.header.text_size, c.size_after);
        // A successful call need not change anything. Only a real cut shrinks the payload and
        // resets the guard to 0; refused bounds and those that keep the full size must leave the
        // header size, payload and guard as they were.
        const bool cut = c.ok && c.size_after != 0x1234;
        EXPECT_EQ(exe.payload.size(), cut ? c.size_after : payload_before);
        EXPECT_EQ(exe.analysis_guard_bytes, cut ? 0u : 8u);
    }
}
