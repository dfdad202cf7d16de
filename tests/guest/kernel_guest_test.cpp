// Our BIOS's kernel as programs built against the console's documented
// calls see it, their results printed and read back from the TTY capture:
// console text, the library calls, the heap, events on the vblank and a
// root counter, threads switched from an interrupt and from normal code,
// the interrupt chains and exit buffers, and the unresolved-exception path.
// Every program runs from the reset vector on the built-in BIOS, against
// the gcc and the tcc build of its translation and interpreted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/core/psx_bios_hle.h"
#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"
#include "tests/harness/guest_harness.h"

using guest::BiosMachine;

// Pads that fail, made from the SIO model's pads on their way to the bus:
// the acknowledges of a port's bytes swallowed from one byte on, or the ID
// it answers replaced. The exchange under way is followed from the
// program's own CTRL and data writes.
namespace padfault {
enum Kind { k_none, k_no_ack_from, k_id };
struct Fault {
    Kind kind = k_none;
    int port = 0;
    int byte = 0;     // k_no_ack_from: the first byte left unacknowledged
    uint8_t id = 0;   // k_id: the ID answered
};
Fault s_fault;
int s_port = -1, s_byte = -1;  // the selected port and the index of the byte last sent
}  // namespace padfault

extern "C" {
uint32_t __real_sio_read(uint32_t addr);
void __real_sio_write(uint32_t addr, uint32_t value);
void __real_psx_irq_raise(uint32_t line, uint32_t source);
void __wrap_sio_write(uint32_t addr, uint32_t value)
{
    using namespace padfault;
    if (addr == SIO_CTRL_ADDR && !(value & SIO_CTRL_ACK)) {
        s_port = !(value & SIO_CTRL_SELECT) ? -1 : value & SIO_CTRL_PORT2 ? 1 : 0;
        s_byte = -1;
    } else if (addr == SIO_DATA_ADDR) {
        s_byte++;
    }
    __real_sio_write(addr, value);
}
uint32_t __wrap_sio_read(uint32_t addr)
{
    using namespace padfault;
    const uint32_t v = __real_sio_read(addr);
    return addr == SIO_DATA_ADDR && s_fault.kind == k_id && s_port == s_fault.port && s_byte == 1 ? s_fault.id : v;
}
void __wrap_psx_irq_raise(uint32_t line, uint32_t source)
{
    using namespace padfault;
    if (line == PSX_IRQ_SIO0 && s_fault.kind == k_no_ack_from && s_port == s_fault.port && s_byte >= s_fault.byte)
        return;
    __real_psx_irq_raise(line, source);
}
}

namespace {

class GuestKernel : public ::testing::TestWithParam<const char*> {
protected:
    void boot(const char* program, std::initializer_list<uint32_t> inputs = {})
    {
        m.reset();  // the machine before gives the runtime back first
        m = std::make_unique<BiosMachine>(program, program, GetParam());
        uint32_t i = 1;
        for (uint32_t v : inputs)
            psx_host_write_word(0x801F0000u + 4 * i++, v);
    }
    void run()
    {
        m->run();
        EXPECT_EQ(psx_get_in_exception(), 0);
    }
    // A program's results as it printed them ("result N = X" lines on the
    // console). The console-text program, whose text is its result, and the
    // one that halts print none: theirs are read from guest_out. Result 0 is
    // main's return value, which the start-up code stores.
    uint32_t out(unsigned i) const
    {
        const std::vector<std::string> lines = guest::tty_lines();
        const bool printed = std::any_of(lines.begin(), lines.end(), is_result);
        if (i == 0 || !printed)
            return m->out(i);
        const std::string key = "result " + std::to_string(i) + " = ";
        for (const std::string& l : lines)
            if (l.rfind(key, 0) == 0)
                return static_cast<uint32_t>(std::stoul(l.substr(key.size()), nullptr, 16));
        ADD_FAILURE() << "the program printed no result " << i;
        return 0xDEADBEEFu;
    }
    static bool is_result(const std::string& line) { return line.rfind("result ", 0) == 0; }
    // The console text other than the results.
    static std::vector<std::string> other_lines()
    {
        std::vector<std::string> lines = guest::tty_lines();
        lines.erase(std::remove_if(lines.begin(), lines.end(), is_result), lines.end());
        return lines;
    }
    struct Want {
        unsigned idx;
        uint32_t want;
        const char* what;
    };
    void expect_outs(std::initializer_list<Want> cases) const
    {
        for (const Want& c : cases)
            EXPECT_EQ(out(c.idx), c.want) << "guest_out[" << c.idx << "]: " << c.what;
    }

    std::unique_ptr<BiosMachine> m;
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestKernel, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

// Console text, and console input: fd 0 has none to give, and a device the
// program puts on fd 0 types the lines gets edits (its echo is on the TTY).
TEST_P(GuestKernel, PrintfFormatsEveryFormOfTheConsolesPrintfAndGetsEditsALine)
{
    boot("kernel_print");
    run();
    EXPECT_EQ(out(0), 0u);
    const std::vector<std::string> want = {
        "int 42 -7 3000000000|",
        "hex beef BEEF 0xff 0XFF 00001234 80010000|",
        "oct 10 010 0|",
        "width [   42] [42   ] [-0042] [+42] [ 42] [+42  ]",
        "str [abc] [     abc] [abc     ] [ab] [(null)]",
        "chr [x] [  y] [z  ] %",
        "long -1 ffffffff 4000000000",
        "star [   7] [7   ] [abc] [1  ]",
        "prec [005] [    -005] [] [    03]",
        "late flag [3 ] [a  ] [ab   ] [007]",
        "min -2147483648 max 2147483647",
        "n|",
        "count 1",
        "abcret 3",
        "half -32768 2345 65535",
        "many 1 2 3 4 5 6 7 8",
        "puts without a line feed",
        "<NULL>",
        "a       b       c",
        "1234567 x",
        "no input: getchar 0 0, gets 1 []",
        "no input: A0 gets []",
        "ab c\b \b\b \bd\x01" "e\a\b \b\b \bq",
        "edited: 61 62 64 71",
        "getchar after the line: l, then 3",
        std::string(127, 'x') + std::string(73, '\a'),
        "bound: 127, then 7a 7a",
        "cut",
        "unended [cut]",
        "end",
    };
    EXPECT_EQ(guest::tty_lines(), want);
}

TEST_P(GuestKernel, LibraryCallsGiveTheDocumentedResults)
{
    boot("kernel_lib");
    run();
    ASSERT_EQ(out(0), 0x600Du);
    expect_outs({
        {1, 0xFFFFFFFFu, "strcmp abc < abd"}, {2, 1, "strcmp b > a"}, {3, 0xFFFFFFFFu, "strcmp null first"},
        {4, 1, "strcmp null second"}, {5, static_cast<uint32_t>(-128 - 'a'), "strcmp on signed bytes"},
        {6, 0, "strncmp within n"}, {7, static_cast<uint32_t>(-'c'), "strncmp at the shorter end"},
        {8, 0, "strcpy to null"}, {9, 1, "strncpy pads with zeros to n"}, {10, 1, "strncpy leaves a long copy open"},
        {11, 1, "strcat"}, {12, 0, "strcat to null"}, {13, 1, "strncat"}, {14, 0, "strlen of null"},
        {15, 5, "strlen"}, {16, 2, "index"}, {17, 3, "rindex"}, {18, 5, "index finds the terminator"},
        {19, 0, "index without a match"}, {20, 0, "strpbrk without a match"}, {21, 2, "strpbrk"},
        {22, 4, "strspn"}, {23, 2, "strcspn"}, {24, 'a' | 'b' << 8 | 'c' << 16, "strtok skips separator runs"},
        {25, 0, "strtok at the end"}, {26, 2, "strstr after a partial match"}, {27, 0, "strstr without a match"},
        {28, 1, "strstr of an empty string"}, {29, 'A' | 'A' << 8 | 'q' << 16, "toupper and tolower of c & 0xFF"},
        {30, 7 | 35 << 8 | 11 << 16, "todigit"}, {31, 9999999, "todigit of no digit"}, {32, 1, "bcopy returns src"},
        {33, 1, "bzero"}, {34, 0, "memcpy to null"}, {35, 0, "memcpy of a negative size"},
        {36, 0, "memset of 0 bytes"}, {37, 1, "memmove up over an overlap"}, {38, 1, "memmove down over an overlap"},
        {39, 0xFFFFFFFFu, "memcmp at the first difference"}, {40, 254, "memcmp on unsigned bytes"},
        {41, 0, "memcmp of null"}, {42, 2, "memchr"}, {43, 0, "memchr without a match"},
        {44, static_cast<uint32_t>(-123), "strtol"}, {45, 6, "strtol's end"}, {46, 31, "strtol: 0x overrides the base"},
        {47, 5, "strtol: 0b overrides the base"}, {48, 0xB11, "strtol: b is a digit of base 16"},
        {49, 35 * 36 + 35, "strtol base 36"}, {50, 12, "strtol: a base past 36 is 10"},
        {51, 0xFFFFFFFFu, "strtoul"}, {52, 0, "strtoul stops at a minus"},
        {53, 8 | 16 << 8 | 42 << 16, "atoi: a leading 0 is octal, 0x hex, blanks skipped"},
        {54, static_cast<uint32_t>(-7), "atoi of a negative"}, {55, 3 | 123 << 8, "atob"}, {56, 5, "abs"},
        {57, 16838, "rand after srand(1)"}, {58, 5758, "rand"}, {59, 10113, "rand"}, {60, 1, "qsort"},
        {61, 4, "bsearch"}, {62, 0, "bsearch without a match"}, {63, 2, "lsearch"},
    });
    auto out2 = [&](unsigned i) { return m->word(0x801F0100u + 4 * i); };
    EXPECT_EQ(out2(0), 3u | 7u << 8) << "longjmp returns its value, 0 included";
    EXPECT_EQ(out2(1), 16u) << "GetConf: events";
    EXPECT_EQ(out2(2), 4u) << "GetConf: threads";
    EXPECT_EQ(out2(3), 0x801FFF00u) << "GetConf: stack top";
    EXPECT_EQ(out2(4), 1u) << "GetConf's code names its record as programs decode it";
    EXPECT_EQ(out2(5), 2048u) << "GetSystemInfo: RAM KiB";
    EXPECT_EQ(out2(6), 1u) << "GetSystemInfo: version text";
}

TEST_P(GuestKernel, MallocAndFreeOverASmallHeapLeaveItWhole)
{
    boot("kernel_heap");
    run();
    ASSERT_EQ(out(0), 0x600Du);
    expect_outs({
        {1, 0u, "malloc before InitHeap"},
        {2, 0u, "no block's bytes changed"},
        {3, 0u, "every block aligned and inside the heap"},
        {6, 1u, "all blocks merged back into one"},
        {7, 0u, "a block larger than the heap"},
        {8, 1u, "calloc zeroes"},
        {9, 0u, "calloc's size overflows"},
        {10, 1u, "realloc larger keeps the bytes"},
        {11, 1u, "realloc smaller keeps what fits"},
        {12, 0u, "realloc to 0 frees"},
        {13, 1u, "realloc of null allocates"},
        {14, 1u, "the heap is whole at the end"},
    });
    EXPECT_GT(out(4), 1000u) << "allocations made";
    EXPECT_GT(out(5), 0u) << "the heap filled up at times";
}

// Deliveries the runtime made, oldest first, that carried the line.
std::vector<IrqContextRecord> deliveries_of(uint32_t line)
{
    std::vector<IrqContextRecord> out;
    for (uint64_t s = 0; s < g_irqctx_seq && s < PSX_IRQCTX_RING_SIZE; s++)
        if ((g_irqctx_ring[s].istat & g_irqctx_ring[s].imask) & (1u << line))
            out.push_back(g_irqctx_ring[s]);
    return out;
}

// The event program's results; the same with and without the runtime's
// event shortcuts.
const std::vector<std::pair<unsigned, uint32_t>> k_event_results = {
    {0, 0x600D}, {1, 0xF1000000u}, {2, 0xF1000001u}, {3, 0xF1000002u}, {4, 0xF1000003u}, {5, 0}, {6, 0},
    {7, 0}, {8, 0}, {9, 5}, {10, 5}, {11, 1}, {12, 1}, {13, 1}, {14, 20}, {15, 20}, {16, 0}, {17, 1},
    {18, 21}, {19, 0}, {20, 22}, {21, 1}, {22, 0}, {23, 1}, {24, 0}, {25, 1}, {26, 0}, {27, 1}, {28, 0},
    {29, 0xF1000000u}, {30, 13}, {31, 0xFFFFFFFFu}, {32, 1}, {33, 1}, {34, 0}, {35, 0},
};

TEST_P(GuestKernel, EventsCountEveryVblankAndTimerDelivery)
{
    boot("kernel_events");
    const uint64_t fired_before = g_timer_irq_fired[2];
    run();
    for (const auto& [idx, want] : k_event_results)
        EXPECT_EQ(out(idx), want) << "guest_out[" << idx << "]";
    // Five vblanks, each one delivery a frame apart; twenty timer
    // interrupts, each one delivery at the counter's period.
    const auto vb = deliveries_of(PSX_IRQ_VBLANK);
    ASSERT_EQ(vb.size(), 5u);
    for (size_t i = 1; i < vb.size(); i++)
        EXPECT_NEAR(static_cast<double>(vb[i].cycle - vb[i - 1].cycle), g_psx_vblank_cycles, 64.0) << i;
    const auto t2 = deliveries_of(PSX_IRQ_TIMER2);
    ASSERT_EQ(t2.size(), 20u);
    EXPECT_EQ(g_timer_irq_fired[2] - fired_before, 20u) << "the counter raised exactly what the program counted";
    for (size_t i = 1; i < t2.size(); i++)
        EXPECT_NEAR(static_cast<double>(t2[i].cycle - t2[i - 1].cycle), 0x4001, 64.0) << i;
}

// The runtime's event shortcuts do the event calls natively on the same
// blocks; the program cannot tell.
TEST_P(GuestKernel, EventShortcutsGiveTheKernelsResults)
{
    boot("kernel_events");
    ASSERT_EQ(psx_bios_hle_configure(1, 0), 1) << "our BIOS names its DeliverEvent anchor";
    const uint64_t seq0 = psx_hle_ring_seq();
    run();
    psx_bios_hle_configure(0, 0);
    for (const auto& [idx, want] : k_event_results)
        EXPECT_EQ(out(idx), want) << "guest_out[" << idx << "]";
    // The program's event calls were done natively, the waits passed on.
    unsigned native = 0, passed_wait = 0;
    for (uint64_t s = seq0; s < psx_hle_ring_seq(); s++) {
        const HleCallRecord* r = psx_hle_ring_entry(s);
        ASSERT_NE(r, nullptr);
        if (r->vec == 0xB0 && r->route == PSX_HLE_ROUTE_NATIVE)
            native++;
        if (r->vec == 0xB0 && r->fn == 0x0A)
            passed_wait += r->route == PSX_HLE_ROUTE_PASSED;
    }
    EXPECT_GT(native, 20u);
    EXPECT_GT(passed_wait, 0u);
}

// Our shell's entry is its intro, which has nothing to show: skipping it
// leaves the boot as it was.
TEST_P(GuestKernel, TheBootSkipPassesOverTheShellsIntroOnly)
{
    boot("kernel_print");
    ASSERT_EQ(psx_bios_hle_configure(0, 1), 0);
    EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 1);
    const uint64_t seq0 = psx_hle_ring_seq();
    run();
    psx_bios_hle_configure(0, 0);
    ASSERT_GT(psx_hle_ring_seq(), seq0);
    const HleCallRecord* first = psx_hle_ring_entry(seq0);
    EXPECT_EQ(first->vec, psx_bios_bundled()->image->shell_entry_phys);
    EXPECT_EQ(first->route, PSX_HLE_ROUTE_BOOT_SKIP);
    EXPECT_EQ(guest::tty_lines().back(), "end") << "the program ran";
}

TEST_P(GuestKernel, ThreadsSwitchFromAnInterruptAndFromNormalCode)
{
    boot("kernel_threads");
    run();
    ASSERT_EQ(out(0), 0x600Du);
    const uint32_t want[] = {1, 0x10, 0x20, 2, 0x21, 3, 0x10, 0x22, 4};
    for (unsigned i = 0; i < std::size(want); i++)
        EXPECT_EQ(out(1 + i), want[i]) << "step " << i;
    expect_outs({
        {40, 1u, "ChangeThread inside the handler"},
        {42, 1u, "the thread's ChangeThread back"},
        {43, 1u, "main's ChangeThread"},
        {44, 0x600DF00Du, "main's saved registers survived"},
        {45, 0xFF000001u, "OpenThread"},
        {46, 1u, "main ran on when the thread returned"},
        {47, 2u, "OpenThread until the blocks run out"},
        {48, 1u, "CloseThread of a handle past the table"},
    });
    EXPECT_GT(out(41), 0x80010000u) << "the thread ran on its own stack";
}

TEST_P(GuestKernel, ProgramNodesAndExitBuffersJoinTheChains)
{
    boot("kernel_chains");
    run();
    ASSERT_EQ(out(0), 0x600Du);
    expect_outs({
        {1, 3u, "the program's node acknowledged each vblank"},
        {2, 1u, "its second function ran after each"},
        {3, 0x55u, "with the first one's result"},
        {4, 1u, "the next node of the chain ran too"},
        {5, 1u, "the custom exit ran after each interrupt"},
        {6, 1u, "ResetEntryInt returns the default buffer"},
        {7, 1u, "a node behind the head was unlinked"},
        {8, 1u, "the default exit is back"},
        {9, 1u, "the default handler's event, auto-acknowledged"},
        {10, 6u, "the unlinked node saw nothing"},
        {11, 0u, "a line nobody acknowledges is masked"},
    });
    EXPECT_EQ(other_lines(), std::vector<std::string>{"kernel: interrupt 0 is never acknowledged: masked"});
}

// A pad's state as the kernel's buffer holds it: status, ID and the button
// word's two bytes (buttons active low, as the pad sends them), then the
// right and the left stick.
struct PadLog {
    uint32_t head, sticks;
};
PadLog analog_read(uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry)
{
    return {0x7300u | static_cast<uint32_t>(buttons) << 16, rx | ry << 8 | lx << 16 | static_cast<uint32_t>(ly) << 24};
}

// The host's side of kernel_pads: the pad changes once the program has
// logged three reads, and becomes a digital one while StopPAD holds.
struct PadScript {
    const BiosMachine* m = nullptr;
    uint32_t changed_at = 0;
    bool made_digital = false;
};
PadScript s_pad_script;
constexpr uint16_t k_buttons_first = 0xFFFE, k_buttons_then = 0xBEEF, k_buttons_digital = 0x7FF7;

void pad_script_vblank()
{
    PadScript& p = s_pad_script;
    const uint32_t reads = p.m->word(p.m->symbol("s_reads"));
    if (!p.changed_at && reads == 3) {
        sio_set_pad_state_slot(0, k_buttons_then);
        sio_set_pad_sticks(0, 0x10, 0x20, 0xE0, 0xF0);
        p.changed_at = reads;
    }
    if (!p.made_digital && p.m->word(p.m->symbol("s_phase")) == 1) {
        sio_set_pad_type(0, SIO_PAD_DIGITAL, 0x80, 0x80, 0x80, 0x80);
        sio_set_pad_state_slot(0, k_buttons_digital);
        p.made_digital = true;
    }
}

// The pad node reads both ports at every vblank: an analog pad in port 1,
// nothing in port 2.
TEST_P(GuestKernel, PadsAreReadAtEveryVblankIntoTheProgramsBuffers)
{
    boot("kernel_pads");
    sio_set_pad_type(0, SIO_PAD_ANALOG, 0x80, 0x81, 0x82, 0x83);
    sio_set_pad_connected(0, 1);
    sio_set_pad_state_slot(0, k_buttons_first);
    s_pad_script = {m.get()};
    gpu_set_vblank_callback(pad_script_vblank);
    run();
    gpu_set_vblank_callback(nullptr);
    ASSERT_EQ(out(0), 0x600Du);
    // Each read holds what the pad sent at its vblank: the new state first
    // shows in the read after the host set it.
    ASSERT_EQ(s_pad_script.changed_at, 3u);
    for (unsigned i = 0; i < 8; i++) {
        const PadLog want = i < 3 ? analog_read(k_buttons_first, 0x80, 0x81, 0x82, 0x83)
                                  : analog_read(k_buttons_then, 0x10, 0x20, 0xE0, 0xF0);
        EXPECT_EQ(out(20 + 2 * i), want.head) << "read " << i << ": status, ID and buttons";
        EXPECT_EQ(out(21 + 2 * i), want.sticks) << "read " << i << ": the sticks";
    }
    const uint32_t digital =
        0xFFFF0000u | static_cast<uint32_t>((k_buttons_digital & 0xFF) << 8 | k_buttons_digital >> 8);
    expect_outs({
        {1, 0, "InitPAD zeroes the buffers"},
        {2, 0xFF, "port 2: no pad"},
        {3, 0x55, "StopPAD: no read since"},
        {4, 1, "... and the buffer as the last read left it"},
        {5, 0xFF, "a null buffer for port 1, port 2 still read"},
        {6, 1, "nothing stored at address 0 for the null buffer"},
        {7, 0, "PAD_init of an unknown type"},
        {8, 1, "... leaves the caller's stack words"},
        {9, 2, "PAD_init"},
        {10, 0x1234, "... leaves x at the caller's [sp+8]"},
        {11, 0x5678, "... and y at [sp+0Ch]"},
        {12, digital, "PAD_dr: both pads, bytes swapped; an absent pad's half all ones"},
        {13, digital, "... and at PAD_init's destination at every vblank"},
        {14, 1, "without a destination the vblank stores the word nowhere"},
        {15, digital, "PAD_dr"},
        {16, digital, "... and the word at address 0"},
    });
}

// One read a vblank, timed by the program: pads that answer in full, none,
// and pads that fail, with buffers of any size. A pad that fails reads
// status 0xFF at once, its read ended by the kernel's waits before a full
// one's; nothing is stored past the 0x22 bytes.
struct PadReadCase {
    const char* name;
    bool pads;  // analog pads in both ports
    padfault::Fault fault;
    uint32_t size1, size2;
    uint8_t status1, status2;
};
const PadReadCase k_pad_reads[] = {
    {"two pads", true, {}, 0x22, 0x22, 0x00, 0x00},
    {"no pads", false, {}, 0x22, 0x22, 0xFF, 0xFF},
    {"a pad that never acknowledges", true, {padfault::k_no_ack_from, 0, 0}, 0x22, 0x22, 0xFF, 0x00},
    {"a pad that stops mid-reply", true, {padfault::k_no_ack_from, 1, 5}, 0x22, 0x22, 0x00, 0xFF},
    {"a pad in its configuration mode", true, {padfault::k_id, 0, 0, 0xF3}, 0x22, 0x22, 0xFF, 0x00},
    {"a device of ID 0", true, {padfault::k_id, 1, 0, 0x00}, 0x22, 0x22, 0x00, 0xFF},
    {"buffers of no size", true, {padfault::k_no_ack_from, 1, 3}, 0, 0, 0x00, 0xFF},
    {"buffers of one byte", true, {padfault::k_no_ack_from, 0, 2}, 1, 1, 0xFF, 0x00},
};

TEST_P(GuestKernel, APadThatDoesNotAnswerReadsStatusFFWithinTheKernelsWaits)
{
    uint32_t full = 0, none = 0;
    std::vector<std::pair<const char*, uint32_t>> failed;
    for (const PadReadCase& c : k_pad_reads) {
        SCOPED_TRACE(c.name);
        boot("kernel_padread", {c.size1, c.size2});
        if (c.pads) {
            for (int port = 0; port < 2; port++) {
                sio_set_pad_type(port, SIO_PAD_ANALOG, 0x80, 0x80, 0x80, 0x80);
                sio_set_pad_connected(port, 1);
                sio_set_pad_state_slot(port, 0xFFF0);
            }
        }
        padfault::s_fault = c.fault;
        run();
        padfault::s_fault = {};
        ASSERT_EQ(out(0), 0x600Du);
        EXPECT_EQ(out(10), 6u) << "reads timed";
        EXPECT_EQ(out(3), c.status1) << "port 1's status";
        EXPECT_EQ(out(5), c.status2) << "port 2's status";
        if (c.status1 == 0) {
            EXPECT_EQ(out(4), 0x73u) << "port 1's ID";
        }
        if (c.status2 == 0) {
            EXPECT_EQ(out(6), 0x73u) << "port 2's ID";
        }
        EXPECT_EQ(out(7), 1u) << "the bytes past 0x22 kept";
        if (c.fault.kind != padfault::k_none)
            failed.push_back({c.name, out(8)});
        else
            (c.pads ? full : none) = out(8);
    }
    for (const auto& [name, cycles] : failed)
        EXPECT_LT(cycles, full) << name << ": a failed pad's read ends before a full one's";
    std::printf("vblank pad read (%s): %u guest cycles with two analog pads, %u with none\n", GetParam(), full, none);
    RecordProperty("pad_read_cycles_two_pads", std::to_string(full));
    RecordProperty("pad_read_cycles_no_pads", std::to_string(none));
}

// Patches at the console's offsets from P (ChangeClearPAD) and H (the
// exception handler) take effect; an unknown one is reported once and
// never run; the card sites and the pad output's words, which the kernel
// does not read yet, take anything. No translated kernel code lies under a
// site programs write.
TEST_P(GuestKernel, PatchesAtTheConsolesSitesTakeTheirEffect)
{
    boot("kernel_padsites");
    sio_set_pad_connected(0, 1);
    sio_set_pad_state_slot(0, 0xFFFF);
    run();
    ASSERT_EQ(out(0), 0x600Du);
    const uint32_t p = out(1) & 0x1FFFFFFFu, h = out(2) & 0x1FFFFFFFu;
    EXPECT_EQ(h, 0xC80u);
    expect_outs({
        {3, 0xFF, "as built: a failed read reads 0xFF"},
        {4, 0, "... and the pad node acknowledges the vblank"},
        {6, 0x55, "the failed read's handling removed: the buffer left as it was"},
        {7, 0x00, "... port 1 read as before"},
        {9, 0x55, "the pad enable flag cleared: nothing read"},
        {10, 0x00, "... set again: read"},
        {11, 1, "SetPadOutput returns"},
        {12, 0xFF, "an unknown patch: the site taken as built"},
        {13, 1, "a jal at H+80 is called at every exception"},
        {14, 1, "so is a lui, addiu, jalr"},
        {15, 1, "... which replaced the jal"},
        {16, 1, "NOPs end the calls"},
        {17, 0x00, "words that are no call are never run"},
        {19, 0x00, "the card sites written, port 1 still read"},
        {20, 0xFF, "... and port 2 still fails"},
    });
    EXPECT_GE(out(5), 2u) << "ChangeClearPAD(0): the program's handler finds the vblank pending";
    EXPECT_GE(out(8), 2u) << "the acknowledge removed: the vblank pending as well";
    const uint32_t e = out(18) & 0x1FFFFFFFu;
    EXPECT_GE(e, 0x500u);
    EXPECT_LT(e + 0x3C, 0xDF80u) << "the early card hook lies in the kernel";
    char line[2][64];
    std::snprintf(line[0], sizeof line[0], "kernel: unknown patch at 0x%08X: ignored", p + 0x594);
    std::snprintf(line[1], sizeof line[1], "kernel: unknown patch at 0x%08X: ignored", h + 0x80);
    EXPECT_EQ(other_lines(), (std::vector<std::string>{line[0], line[1]})) << "each reported once";

    const std::pair<uint32_t, uint32_t> written[] = {
        {h + 0x08, h + 0x40}, {h + 0x70, h + 0x90}, {e + 0x28, e + 0x3C}, {p + 0x3D8, p + 0x3E8},
        {p + 0x4E0, p + 0x4F0}, {p + 0x594, p + 0x5C0}, {p + 0x62C, p + 0x650}, {p + 0x9C8, p + 0x9DC},
        {p + 0x1988, p + 0x198C},
    };
    for (uint32_t b = 0; b < psx_bios_kernel_body_count; b++)
        for (const auto& [lo, hi] : written)
            EXPECT_TRUE(psx_bios_kernel_bodies[b].end <= lo || psx_bios_kernel_bodies[b].start >= hi)
                << std::hex << "a kernel body over the site at 0x" << lo;
}

TEST_P(GuestKernel, GpuHelpersReachTheGpuByTheCpuAndByDma)
{
    boot("kernel_gpu");
    run();
    ASSERT_EQ(out(0), 0x600Du);
    expect_outs({
        {1, 1, "SendGP1Command: GPUSTAT shows the width"},
        {2, 0, "GPU_cw: the GPU was ready"},
        {3, 0, "gpu_sync after the fill"},
        {4, 1, "GPU_dw returns the end of what it sent"},
        {5, 0, "gpu_sync after the image"},
        {6, 0x1F801810u, "gpu_send_dma"},
        {7, 0, "gpu_sync waited for the DMA"},
    });
    const uint16_t* vram = gpu_get_vram();
    EXPECT_EQ(vram[0], 0x03E0u) << "the fill, green";
    EXPECT_EQ(vram[15 * 1024 + 15], 0x03E0u);
    EXPECT_EQ(vram[16 * 1024 + 16], 0u) << "outside the fill";
    EXPECT_EQ(vram[32], 0x7C00u) << "GPU_dw's first pixel";
    EXPECT_EQ(vram[3 * 1024 + 35], 0x7C00u) << "and its last";
    EXPECT_EQ(vram[33], 0x7C00u | 0u) << "high half of the first word";
    EXPECT_EQ(vram[64], 0x001Fu) << "gpu_send_dma's image";
    EXPECT_EQ(vram[7 * 1024 + 71], 0x001Fu);
}

TEST_P(GuestKernel, AnUnresolvedExceptionCallsTheA0SlotAndResumesFromTheThreadBlock)
{
    boot("kernel_unresolved", {1});
    run();
    EXPECT_EQ(out(2), 10u) << "the cause in the thread block: reserved instruction";
    EXPECT_EQ(out(3), m->symbol("reserved_word")) << "EPC";
    EXPECT_EQ(out(4), 1u) << "the exception event was delivered first";
    EXPECT_EQ(out(5), 0x600Du) << "resumed where the program's function said";
    EXPECT_EQ(out(6), 0u);
}

TEST_P(GuestKernel, AnUnresolvedExceptionWithoutAHandlerPrintsAndHalts)
{
    EXPECT_EXIT(
        {
            boot("kernel_unresolved");
            m->run();
        },
        ::testing::ExitedWithCode(1), "tty: kernel: unresolved exception 10 \\(CAUSE 0x00000028\\) at 0x8001");
}

}  // namespace
