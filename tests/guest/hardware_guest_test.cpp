// The published hardware test programs (tests/data/ps1-tests, see its
// README): each PS-X EXE boots on our BIOS from a test image, headless, and
// runs until it has printed the last line a console printed, or for a fixed
// number of frames. Its console text is then compared with the console's
// log line by line and its VRAM with the console's picture pixel by pixel.
// Every program runs interpreted from its EXE, and translated from the same
// EXE alone (no symbols, whole-image discovery), its module built by gcc and
// by tcc.
//
// The runner takes any EXE that fits in main RAM (one too large for a test
// image's slot is side-loaded, see the harness), keeps every line of
// console text a program prints, however long its log, and can play the
// user's hand on the drive's lid for a program that asks for it: open at one
// frame, closed at a later one, another disc put in meanwhile. A program of
// ours (guest/tests/runner) checks all three.
//
// A program that cannot match yet is listed in k_pending with the first
// mismatch it shows and the issue it waits for; its test then checks that
// it still fails there, so the list stays true. An entry that names a way
// (interpreted or translated) holds for that way only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/cdrom/cdrom_internal.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_guest_tty.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/gpu/gpu.h"
#include "tests/harness/guest_harness.h"
#include "tests/support/png.h"

namespace {

// The user's hand on the lid, for a program that asks for it: opened at
// frame `open` (another disc put in meanwhile when `swap` names one) and
// held open until frame `close`; untouched when `open` is 0.
struct Lid {
    int open = 0, close = 0;
    std::string swap;  // a disc image's path
};

struct Program {
    const char* path;  // under tests/data/ps1-tests
    int frames;        // the run's length, or its bound when it stops at its last line
    bool disc = false; // a disc that boots the program is in the drive
    // Whether the picture's alpha is the mask bit. texture-flip's picture
    // is opaque everywhere although its program writes texels with bit 15
    // both set and clear: its alpha says nothing about the mask.
    bool mask_in_alpha = true;
    Lid lid = {};
};

const Program k_programs[] = {
    {"cpu/access-time", 300},
    {"cpu/cop", 300},
    {"dma/otc-test", 300},
    {"dma/chopping", 600},
    {"gpu/triangle", 20},
    {"gpu/lines", 20},
    {"gpu/rectangles", 20},
    {"gpu/transparency", 20},
    {"gpu/texture-flip", 60, false, false},
    {"gpu/gpustat", 300},
    {"gpu/gp0-e1", 300},
    {"mdec/4bit", 300},
    {"spu/memory-transfer", 120},
    {"timers", 600},
    {"cdrom/getloc", 200, true},
};

// Lines of a log that are not what the program prints, each with the
// reason. kind values: the line differs only in numbers (cycle counts,
// addresses, BIOS words), compared with every number masked; positions: it
// differs only in the disc positions it prints ([mm:ss:ff]), compared with
// those masked and everything else (track, index, mode) as it is; printed:
// the program prints text where the log has this line; extra: the program
// prints text before this line of the log, which the log lacks. Lines are
// counted in psx.log from 1.
enum class Note { values, positions, printed, extra };
struct LineNote {
    const char* program;
    int line;
    Note kind;
    const char* text;
    const char* why;
};

const LineNote k_line_notes[] = {
    // The log comes from an earlier build of the program: its source and
    // EXE run these two tests, which the log has no line for.
    {"dma/otc-test", 3, Note::extra, "pass - testOtcBigTransfer", "a test newer than the log"},
    {"dma/otc-test", 14, Note::extra, "pass - testOtcControlBitsAfterTransferWithChopping", "a test newer than the log"},
    // The log comes from an earlier build with misspelt texts and test
    // names; the source and EXE print these.
    {"gpu/gpustat", 2, Note::printed, "Bits in GPUSTAT description:", "typo in the log"},
    {"gpu/gpustat", 7, Note::printed, "  - When DMA Direction == 3 (GPUREADtoCPU) - same as Bit 27", "typo in the log"},
    {"gpu/gpustat", 14, Note::printed, "pass - testGpustat_CPU_duringRender", "test renamed"},
    {"gpu/gpustat", 18, Note::printed, "pass - testGpustat_LinkedListDMA_afterRender", "test renamed"},
    {"gpu/gpustat", 19, Note::printed, "pass - testGpustat_SyncModeDMA_dir1_beforeRender", "test renamed"},
    {"gpu/gpustat", 20, Note::printed, "pass - testGpustat_SyncModeDMA_dir1_duringRender", "test renamed"},
    {"gpu/gpustat", 21, Note::printed, "pass - testGpustat_SyncModeDMA_dir1_afterRender", "test renamed"},
    {"gpu/gpustat", 22, Note::printed, "pass - testGpustat_SyncModeDMA_dir2_beforeRender", "test renamed"},
    {"gpu/gpustat", 23, Note::printed, "pass - testGpustat_SyncModeDMA_dir2_duringRender", "test renamed"},
    {"gpu/gpustat", 24, Note::printed, "pass - testGpustat_SyncModeDMA_dir2_afterRender", "test renamed"},
    {"spu/memory-transfer", 10, Note::extra, "pass - testDMAWriteToRamSyncMode0", "a test newer than the log"},
    {"spu/memory-transfer", 10, Note::extra, "pass - testDMAReadToRamSyncMode0", "a test newer than the log"},
    // Addresses of the program's data, and a DMA block size, of an earlier
    // build (the source prints a block size of 0x20).
    {"mdec/4bit", 3, Note::values, nullptr, "address"},
    {"mdec/4bit", 4, Note::values, nullptr, "address"},
    {"mdec/4bit", 7, Note::values, nullptr, "address"},
    {"mdec/4bit", 8, Note::values, nullptr, "address and block size"},
    // Where the drive's head stands after a seek, a read or a reset: the
    // console's lands a few sectors off where it aims (5 before to 4 past
    // in this log), ours on it. And the log's build read eight bytes of a
    // GetlocP answer; this EXE's library reads seven, so its absolute
    // frame always prints 00.
    {"cdrom/getloc", 8, Note::positions, nullptr, "GetlocP's eighth byte"},
    {"cdrom/getloc", 15, Note::positions, nullptr, "head position, GetlocP's eighth byte"},
    {"cdrom/getloc", 21, Note::positions, nullptr, "head position"},
    {"cdrom/getloc", 22, Note::positions, nullptr, "head position, GetlocP's eighth byte"},
    {"cdrom/getloc", 27, Note::positions, nullptr, "head position"},
    {"cdrom/getloc", 28, Note::positions, nullptr, "head position, GetlocP's eighth byte"},
    {"cdrom/getloc", 32, Note::positions, nullptr, "head position"},
    {"cdrom/getloc", 33, Note::positions, nullptr, "head position, GetlocP's eighth byte"},
    {"cdrom/getloc", 37, Note::positions, nullptr, "head position"},
    {"cdrom/getloc", 38, Note::positions, nullptr, "head position, GetlocP's eighth byte"},
};

// Programs that cannot match yet: where their first mismatch lies ("line N"
// or "pixel (X, Y)"), what it shows, and the issue it waits for.
struct Pending {
    const char* program;
    const char* first;
    const char* shows;
    int issue;
    const char* way = nullptr;   // "interpreted" or "translated"; both when absent
};

const Pending k_pending[] = {
    {"cpu/access-time", "line 6",
     "main-RAM loads read 5.10, 5.9, 5.4 (four wait states) where the console's read 5.21, 5.3, 5.14, and no "
     "timing rule we know gives those three. The console's figures are not set by where the loops lie in the "
     "cache: its scratchpad row's 16- and 32-bit loops make no RAM access and have the same instructions and "
     "the same refilled cache lines at the same places in the timed and in the empty loop, and read 1.1 and "
     "0.94; its cache-control row reads 0.95, fewer cycles than the 101 instructions that loop adds; in every "
     "I/O row but GPUSTAT's the 8- and 16-bit loops, which lie differently, read alike, while loops that lie "
     "alike (the DMA row's 8-bit, SIO's 16-bit and RAM_SIZE's 32-bit) read 3.8, 3.2 and 3.18. Over the three "
     "sizes the console's RAM loads cost 4.06 cycles more than its scratchpad loads, ours 4.02. Past that line "
     "every figure comes within about a cycle a read but few are exact: the console's own I/O registers give "
     "2.92 to 3.18 for one read every five instructions (ours 2.98 or 3.5: the register answers at once and "
     "the bus is busy for six cycles), the CD-ROM drive's port 8.0, 14.0, 25.93 (ours 8.3, 14.0, 26.9), the "
     "SPU's 17.99, 17.99, 38.94 (ours 17.4, 17.9, 38.2), BIOS ROM and the expansion regions within half a "
     "cycle",
     35},
    {"dma/chopping", "line 2",
     "cycle counts: GPU block transfers take a word a cycle and one more after every 16 words (2048 at once: 2198 "
     "cycles, the console's 2196), ten more a block in sync mode 1, where a block also waits until the GPU has "
     "started every word it holds, and with chopping the CPU window and six more between windows. Chopped "
     "transfers come within 1.5 percent but where a window and its gap make 9 or 39 cycles (the console's "
     "take one more: 20595 for our 18578 with 1-word windows and 2-cycle gaps); sync mode 1 comes within 0.5 "
     "(22698 where the console took 22819) to 7.5 percent, the most at blocks of 10 to 63 words, where the "
     "console's cost grows with the block (about ten cycles and 0.06 a word) and ours stays ten. The upload's "
     "words pass the GPU's 16-word FIFO, which it empties at a pixel a GPU cycle; words that find it full are "
     "lost and the GPU then waits for pixels (busy): so the \"(GPU busy)\" marks match on all 65 sync-mode-1 "
     "lines, at once and on 58 of the 64 chopped lines; where the console's marks do not follow the window and "
     "gap (64-word windows busy with 4-cycle gaps but not 1 or 2, 128-word windows not with 8, 16 and 32-word "
     "windows busy with 1-cycle gaps) ours differ",
     35},
    {"gpu/lines", "pixel (150, 140)",
     "only the last segment of the program's shaded four-point polylines: their fourth colour is never set, and "
     "this EXE reads it from a stack word (sp + 44 in main) that nothing in the program writes, 0 here; the "
     "console's picture shows there (210, 100), the first vertex of the flat polyline drawn just before, which "
     "this build keeps at sp + 24 and sp + 36: the picture comes from another build",
     35},
    {"gpu/transparency", "pixel (320, 0)",
     "every pixel of the strips matches; the 447488 outside them are 0x7FFF on the console, the white every other "
     "picture's program clears VRAM to first (clearScreenColor(0xff, 0xff, 0xff)), and black here because this "
     "source and EXE clear black (four GP0 0x02 fills of colour 0; our fills do that, also over a white VRAM): "
     "the picture comes from another build, as several logs do",
     35},
    {"gpu/gpustat", "line 13",
     "this EXE's drawRect never draws: its compiler kept only the TILE's colour stores, so the CPU sends "
     "0x00000080 (code 0, a no-op), 0x80010000 (opens a VRAM copy) and the BIOS's s3 (0 with ours), the words "
     "the white fill before left in those stack slots: s1 = 0 and s2 = 0x80010000 as the start code sets them, "
     "so a console gets the same no-op and copy. 13 cycles later GPUSTAT shows bit 26 clear: the last white fill "
     "(1024 x 256, about 250000 cycles here), sent before the vblank the program waits for, runs on a few "
     "thousand cycles past it and past the check; where the fill ends against that vblank follows from how long "
     "the boot took (our BIOS copies its kernel from the ROM word by word, the pad/card block laid out at the "
     "console's offsets with it). The log comes from a build that drew the rectangle (its test names are not "
     "this source's)",
     35},
    {"gpu/gp0-e1", "stop", "GP1 0x09 (allow texture disable) stops the process, a fail-fast diagnostic kept by decision",
     35},
    {"cdrom/getloc", "line 45",
     "every check passes, but this EXE's CD library keeps the result pointer of its last GetStat (a stack "
     "slot) and its interrupt handler writes the read's and the Pause's answers there while CdReadSync, which "
     "waits for the Pause, has saved the program's verdict in that very slot: it ends with a stat byte and "
     "the program prints \"Test failed\"; the log comes from another build (it read eight GetlocP bytes where "
     "this one reads seven)",
     35},
    {"timers", "line 8",
     "the counted delays match (1011 and 5011: a timer read costs its issue, the register answering within the "
     "load's delay slot); the frame delays do not: our NTSC frame is 564480 cycles (a 60th of a second of the "
     "CPU clock, the frame the host's pacing, the speed figure and the CD-ROM timing are built on), the "
     "console's about 571200 (263 lines of 3413 GPU clocks at 11/7 of the CPU clock, 59.29 frames a second), "
     "and its frame figures vary from run to run. Past that line counter 0 on the dot clock counts whole dots "
     "each line as the console's does, but its 198/199 and 983/982 patterns fall at other phases (ours 198 "
     "throughout and 983/984); the sync-mode tables step 123 cycles a sample as the console's (123 "
     "instructions, the second read six after the first and not waiting), but the blanks fall at other phases "
     "(our line is 2146.3 cycles, the console's about 2172) and the first sample of each table carries four "
     "instruction-cache line refills (28 cycles: the loop's lines, which our BIOS's printf evicts between "
     "tables) where the console's carries 13 (263 against 248 on the free-running counter 2)",
     35},
};

// ---- the run ---------------------------------------------------------------------------------

std::string data_dir() { return KV_HW_DATA; }
std::string image_dir() { return KV_HW_IMAGES; }
std::string name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The lines of console text that are start-up chatter of the programs'
// library, left out on both sides.
bool dropped(const std::string& line) { return line.rfind("ResetGraph:", 0) == 0 || line.rfind("psxcd:", 0) == 0; }

int s_frames = 0, s_frame_limit = 0;
std::string s_stop_line;  // the run ends when the guest completes this line
std::string s_line;
std::vector<std::string> s_lines;  // every line the guest completed
Lid s_lid;
std::string s_disc;

void open_lid()
{
    if (!s_lid.swap.empty()) {
        const char* roster[] = {s_disc.c_str(), s_lid.swap.c_str()};
        cdrom_disc_roster_set(roster, 2, 1);
        cdrom_disc_select(2);
    } else {
        debug_force_cd_reinsert();
    }
    // Held open until the close frame, not the two seconds a reinsert lasts.
    g_cdrom_drive_state.lid_close_due = UINT64_MAX;
}

// Closes at the controller's next step.
void close_lid() { g_cdrom_drive_state.lid_close_due = psx_cycle_count; }

void on_vblank()
{
    ++s_frames;
    if (s_lid.open && s_frames == s_lid.open)
        open_lid();
    if (s_lid.open && s_frames == s_lid.close)
        close_lid();
    if (s_frames >= s_frame_limit)
        psx_request_return_to_lobby();
}

}  // namespace

// Every character the guest sends to its console passes here on its way to
// the capture, so that the run ends on the very line it waits for (some
// programs fault right after their last line).
extern "C" void __real_psx_guest_tty_putchar(uint32_t ch);
extern "C" void __wrap_psx_guest_tty_putchar(uint32_t ch)
{
    __real_psx_guest_tty_putchar(ch);
    const char c = static_cast<char>(ch & 0xFF);
    if (c == '\r')
        return;
    if (c != '\n') {
        s_line.push_back(c);
        return;
    }
    const bool stop = !s_stop_line.empty() && s_line == s_stop_line;
    s_lines.push_back(std::move(s_line));
    s_line.clear();
    if (stop)
        psx_request_return_to_lobby();
}

namespace {

struct Line {
    int number;  // in psx.log, from 1; 0 for a line the program adds
    std::string text;
    bool values = false;     // compared with its numbers masked
    bool positions = false;  // compared with its disc positions masked
};

std::vector<Line> expected_lines(const std::string& program)
{
    std::ifstream f(data_dir() + "/" + program + "/psx.log");
    std::vector<Line> lines;
    std::string s;
    for (int n = 1; std::getline(f, s); n++) {
        if (!s.empty() && s.back() == '\r')
            s.pop_back();
        if (s.rfind("% ", 0) == 0)
            s.erase(0, 2);
        if (!dropped(s))
            lines.push_back({n, s});
    }
    while (!lines.empty() && lines.back().text.empty())
        lines.pop_back();
    for (const LineNote& note : k_line_notes) {
        if (!note.program || program != note.program)
            continue;
        auto at = std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return l.number == note.line; });
        if (at == lines.end())
            throw std::runtime_error(program + ": a note names line " + std::to_string(note.line) +
                                     ", which the log does not have");
        switch (note.kind) {
        case Note::values: at->values = true; break;
        case Note::positions: at->positions = true; break;
        case Note::printed: at->text = note.text; break;
        case Note::extra: lines.insert(at, {0, note.text}); break;
        }
    }
    return lines;
}

// Numbers (decimal, and hexadecimal after 0x) become one mark, and runs of
// spaces one space, since printed widths follow the numbers.
std::string masked(const std::string& s)
{
    static const std::regex number("0[xX][0-9a-fA-F]+|[0-9]+");
    static const std::regex spaces(" +");
    return std::regex_replace(std::regex_replace(s, number, "#"), spaces, " ");
}

std::string positions_masked(const std::string& s)
{
    static const std::regex position("\\[[0-9a-fA-F]{2}:[0-9a-fA-F]{2}:[0-9a-fA-F]{2}\\]");
    return std::regex_replace(s, position, "[mm:ss:ff]");
}

struct Verdict {
    bool match = true;
    std::string where;   // "line N" or "pixel (X, Y)"
    std::string detail;  // both values
};

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

Verdict compare_text(const std::vector<Line>& want, const std::vector<std::string>& got)
{
    for (size_t i = 0; i < want.size(); i++) {
        const Line& w = want[i];
        const std::string where = w.number ? "line " + std::to_string(w.number) : "added line " + std::to_string(i + 1);
        if (i >= got.size())
            return {false, where, "expected " + quoted(w.text) + ", the program printed only " +
                                      std::to_string(got.size()) + " lines"};
        const bool same = w.values      ? masked(w.text) == masked(got[i])
                          : w.positions ? positions_masked(w.text) == positions_masked(got[i])
                                        : w.text == got[i];
        if (!same)
            return {false, where, "expected " + quoted(w.text) + ", the program printed " + quoted(got[i])};
    }
    return {};
}

// The logs begin at the first line of text; the programs start with a line
// feed. An unfinished last line counts.
std::vector<std::string> printed_lines()
{
    std::vector<std::string> all = s_lines, kept;
    if (!s_line.empty())
        all.push_back(s_line);
    for (std::string& l : all)
        if (!dropped(l) && !(kept.empty() && l.empty()))
            kept.push_back(std::move(l));
    return kept;
}

// Each VRAM word against the picture's colour reduced to 5 bits a channel;
// where the picture has alpha (and it is the mask), 255 is the mask bit.
Verdict compare_vram(const kv_test::PngImage& png, bool mask_in_alpha, const uint16_t* vram)
{
    char buf[160];
    if (png.width != 1024 || png.height != 512) {
        std::snprintf(buf, sizeof buf, "the picture is %d x %d, not 1024 x 512", png.width, png.height);
        return {false, "size", buf};
    }
    Verdict v;
    size_t differing = 0;
    for (int y = 0; y < 512; y++) {
        for (int x = 0; x < 1024; x++) {
            const uint8_t* p = &png.rgba[(size_t(y) * 1024 + x) * 4];
            const uint16_t mask = png.has_alpha && mask_in_alpha ? 0xFFFF : 0x7FFF;
            const uint16_t want = static_cast<uint16_t>(p[0] >> 3 | (p[1] >> 3) << 5 | (p[2] >> 3) << 10 |
                                                        (p[3] == 255 ? 0x8000 : 0)) & mask;
            const uint16_t got = vram[y * 1024 + x] & mask;
            if (want == got)
                continue;
            if (differing++ == 0) {
                std::snprintf(buf, sizeof buf, "pixel (%d, %d)", x, y);
                v.where = buf;
                std::snprintf(buf, sizeof buf, "expected 0x%04X, VRAM holds 0x%04X", want, got);
                v.detail = buf;
            }
        }
    }
    if (differing) {
        v.match = false;
        v.detail += " (" + std::to_string(differing) + " pixels differ)";
    }
    return v;
}

// The VRAM as a picture beside the test's log: colours only.
std::string write_vram_png(const std::string& name, const uint16_t* vram)
{
    std::vector<uint8_t> rgba(1024 * 512 * 4);
    for (size_t i = 0; i < 1024 * 512; i++) {
        for (int c = 0; c < 3; c++) {
            const uint8_t v = static_cast<uint8_t>((vram[i] >> (5 * c)) & 31u);
            rgba[i * 4 + c] = static_cast<uint8_t>(v << 3 | v >> 2);
        }
        rgba[i * 4 + 3] = 255;
    }
    const std::string path = (std::filesystem::current_path() / (name + ".vram.png")).string();
    return kv_test::png_write(path, 1024, 512, rgba, false) ? path : "(could not be written)";
}

const char* way_of(const char* variant) { return std::string(variant) == guest::k_interp ? "interpreted" : "translated"; }

// An entry for the way the program runs wins over one for both ways.
const Pending* pending(const std::string& program, const char* variant)
{
    const Pending* both = nullptr;
    for (const Pending& p : k_pending) {
        if (!p.program || program != p.program)
            continue;
        if (p.way && std::string(p.way) == way_of(variant))
            return &p;
        if (!p.way && !both)
            both = &p;
    }
    return both;
}

struct Case {
    const Program* program;
    const char* variant;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.program->path << " " << c.variant; }

std::vector<Case> all_cases()
{
    std::vector<Case> v;
    for (const Program& p : k_programs)
        for (const char* variant : {guest::k_interp, "gcc", "tcc"})
            v.push_back({&p, variant});
    return v;
}

class Hardware : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Programs, Hardware, ::testing::ValuesIn(all_cases()), [](const auto& info) {
    std::string n = std::string(info.param.program->path) + "_" + info.param.variant;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
});

// One run of a booted machine, with a disc in the drive unless `disc` is
// empty, for `frames` frames or until the program completes `stop_line`.
struct RunPlan {
    std::string disc;
    int frames;
    std::string stop_line;
    Lid lid;
};

Verdict run(guest::BiosMachine& m, const RunPlan& r)
{
    s_frames = 0;
    s_frame_limit = r.frames;
    s_stop_line = r.stop_line;
    s_line.clear();
    s_lines.clear();
    s_lid = r.lid;
    s_disc = r.disc;
    if (cdrom_init(r.disc.c_str()) != (r.disc.empty() ? 0 : 1))
        return {false, "disc", "cannot mount " + r.disc};
    gpu_set_vblank_callback(on_vblank);
    m.run();
    gpu_set_vblank_callback(nullptr);
    psx_clear_return_to_lobby();
    cdrom_disc_roster_set(nullptr, 0, 0);
    return {};
}

// Boots the program, runs it and compares; the first mismatch, if any.
Verdict run_and_compare(const Program& prog, const char* variant)
{
    const std::string program = prog.path, name = name_of(program);
    const std::string dir = data_dir() + "/" + program;
    const bool has_log = std::filesystem::exists(dir + "/psx.log");
    const bool has_png = std::filesystem::exists(dir + "/vram.png");
    if (!has_log && !has_png)
        return {false, "files", program + " has neither psx.log nor vram.png"};

    const std::vector<Line> want = has_log ? expected_lines(program) : std::vector<Line>{};
    guest::BiosMachine m(image_dir() + "/" + name + ".rom", name, variant);
    const RunPlan r = {prog.disc ? image_dir() + "/" + name + ".cue" : "", prog.frames,
                       want.empty() ? std::string() : want.back().text, prog.lid};
    if (Verdict v = run(m, r); !v.match)
        return v;

    if (has_log) {
        Verdict v = compare_text(want, printed_lines());
        if (!v.match)
            return v;
    }
    if (has_png) {
        kv_test::PngImage png;
        std::string error;
        if (!kv_test::png_read(dir + "/vram.png", png, error))
            return {false, "vram.png", error};
        Verdict v = compare_vram(png, prog.mask_in_alpha, gpu_get_vram());
        if (!v.match) {
            v.detail += "; the VRAM is in " + write_vram_png(name + "." + variant, gpu_get_vram());
            return v;
        }
    }
    return {};
}

TEST_P(Hardware, MatchesTheConsole)
{
    const Program& prog = *GetParam().program;
    const char* variant = GetParam().variant;
    const Pending* p = pending(prog.path, variant);
    if (p && std::string(p->first) == "stop") {
        // The machine stops the process: the run goes in a child.
        EXPECT_EXIT(
            {
                run_and_compare(prog, variant);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(1), "")
            << prog.path << " waits for issue " << p->issue << " (" << p->shows << ")";
        return;
    }
    const Verdict v = run_and_compare(prog, variant);
    const std::string after = " (after " + std::to_string(s_frames) + " frames)";
    if (!p) {
        if (!v.match)
            ADD_FAILURE() << prog.path << " differs from the console at " << v.where << ": " << v.detail << after;
    } else if (v.match) {
        ADD_FAILURE() << prog.path << " now matches the console: remove its entry from k_pending";
    } else if (v.where != p->first) {
        ADD_FAILURE() << prog.path << " waits for issue " << p->issue << " (" << p->shows << ") at " << p->first
                      << ", but now differs first at " << v.where << ": " << v.detail << after;
    }
}

// ---- the runner's own check ----------------------------------------------------------------

// What guest/tests/runner/runner_check.c prints: its table's hash, a
// thousand numbered lines, and the lid it asks for, before and after which
// it counts the disc's tracks.
std::vector<Line> runner_check_lines()
{
    std::vector<std::string> text = {"table: 81920 words, hash 1b735dc5"};
    char buf[128];
    for (uint32_t i = 1; i <= 1000; i++) {
        std::snprintf(buf, sizeof buf, "line %04u of 1000: the quick brown fox jumps over the lazy dog %08x", i,
                      i * 0x9E3779B9u);
        text.push_back(buf);
    }
    for (const char* t : {"tracks: 1", "open the shell", "the shell is open", "close the shell",
                          "the shell is closed", "tracks: 3"})
        text.push_back(t);
    std::vector<Line> lines;
    for (std::string& t : text)
        lines.push_back({int(lines.size()) + 1, std::move(t)});
    return lines;
}

std::string fixture(const char* name) { return std::string(KV_CDROM_FIXTURES) + "/" + name; }

class RunnerCheck : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Ways, RunnerCheck, ::testing::Values(guest::k_interp, "gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

// The program is larger than a test image's slot and its log than the TTY
// capture's ring; it asks for the lid to be opened and closed, and the disc
// in the drive meanwhile becomes one of three tracks.
TEST_P(RunnerCheck, ALargeProgramItsLongLogAndTheLidItAsksForAllReachTheComparison)
{
    ASSERT_GT(std::filesystem::file_size(guest::program_dir() + "/runner_check.exe"), 0x40000u)
        << "no larger than the slot";
    const std::vector<Line> want = runner_check_lines();
    size_t chars = 0;
    for (const Line& l : want)
        chars += l.text.size() + 1;
    ASSERT_GT(chars, PSX_GUEST_TTY_RING) << "no longer than the ring";

    guest::BiosMachine m("runner_check", "runner_check", GetParam());
    const RunPlan r = {fixture("game.cue"), 120, want.back().text, {40, 70, fixture("multi.cue")}};
    const Verdict ran = run(m, r);
    ASSERT_TRUE(ran.match) << ran.where << ": " << ran.detail;
    const Verdict v = compare_text(want, printed_lines());
    EXPECT_TRUE(v.match) << v.where << ": " << v.detail << " (after " << s_frames << " frames)";
    EXPECT_GE(s_frames, r.lid.close) << "the program went on before the lid closed";
}

}  // namespace
