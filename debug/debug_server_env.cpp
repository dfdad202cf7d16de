// What debug_server_init arms from the environment and the fixed trace
// ranges it sets, and the address-range parsers those settings use.
// Environment texts are outside input: every parser stops at the text's
// end and refuses what it cannot read whole.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"
#include "enhance/pgxp_hooks.h"
#include "platform/host_env.h"
#include "runtime/core/psx_fntrace.h"

namespace KestravinV4::dbg {

// Sets the debug server's starting state in two passes, with the g_ objects below carrying the
// result to the rest of the server. arm_before_listen reads the pad, frame-record, read-watch,
// PC-probe and cycle-watch settings. arm_after_listen allocates the trace buffers, resets the
// history and watchpoints, copies in the preset ranges and then adds ranges from the environment.
// An unset or empty variable leaves its feature alone or at its reset state. The two range parsers
// report failure by a negative result, and their grammars differ: one reads hex lo-hi joined by
// commas, the other lo,hi pairs joined by semicolons.
InputOverrides g_input;
TraceRanges g_ranges;
PcProbe g_pc_probe;
FnFilter g_fn_filter;

namespace {

// Clears the top three address bits, so the same RAM seen through different segments compares
// equal: 0x80010000 and 0xA0010000 both become 0x10000.
constexpr uint32_t k_phys_mask = 0x1FFFFFFFu;

// The write-trace ranges armed at every start: the guest structures the
// traces were made to watch.
constexpr AddrRange k_wtrace_presets[] = {
    {0x79EB0, 0x79EC0},   {0x79DF0, 0x79E04},   {0xE044, 0xE054},     {0x66940, 0x66954},   {0x1B6810, 0x1B6830},
    {0x7514, 0x7518},     {0x7528, 0x7530},     {0x755A, 0x755C},     {0x7520, 0x7524},     {0x74A4, 0x74A8},
    {0x75C0, 0x75C8},     {0x74B8, 0x74C0},     {0x72F0, 0x72F4},     {0xB9D0, 0xB9F0},     {0x66BC0, 0x66BD0},
    {0x97420, 0x97430},   {0xB4E2C, 0xB4E40},   {0xB4E50, 0xB4E68},   {0xB4ECC, 0xB4ED4},   {0xE3880, 0xE3888},
    {0x13AF50, 0x13AF60}, {0x7260, 0x7270},
};
// arm_after_listen sets wtrace_count to a literal 22, so a preset added or removed here must
// change that number too; this assertion stops the build until someone looks.
static_assert(sizeof k_wtrace_presets / sizeof k_wtrace_presets[0] == 22);

// These lists hold physical addresses, as probe_add stores what it is given without masking. They
// overlap on purpose or not without harm: 0x44580 is in four of the five, and probe_add keeps one
// copy.
constexpr uint32_t k_probe_intro[] = {0x44580, 0x44C80, 0x44CB0, 0x44CDC, 0x44D10, 0x44D18, 0x44DA4, 0x44E58, 0x44EC8};
constexpr uint32_t k_probe_ot[] = {0x44580, 0x440A0, 0x44120, 0x44154, 0x441A8, 0x441C0, 0x44268, 0x44DA4};
constexpr uint32_t k_probe_wood[] = {0x6A52C, 0x6A564, 0x6A57C, 0x6A590, 0x6A5B4, 0x6A610, 0x6A69C, 0x6A6B8};
constexpr uint32_t k_probe_depth[] = {0x6A608, 0x23094, 0x53E10, 0x440A0, 0x44580, 0x441A8, 0x52F98, 0x444EC, 0x44DA4};
constexpr uint32_t k_probe_wood_dl[] = {0x6AAF0, 0x6AB58, 0x6ACE0, 0x6A52C, 0x6A608, 0x6AE90, 0x6AD20, 0x44580};

// Zero is dropped because strtoul also yields 0 for a word that is no number. Duplicates are
// dropped as well, and once k_pc_probe_slots are taken further addresses are ignored without a
// message.
void probe_add(uint32_t phys)
{
    PcProbe& p = g_pc_probe;
    if (phys == 0)
        return;
    for (int i = 0; i < p.count; i++)
        if (p.pcs[i] == phys)
            return;
    if (p.count < k_pc_probe_slots)
        p.pcs[p.count++] = phys;
}

template <size_t N>
void probe_add_all(const uint32_t (&list)[N])
{
    for (uint32_t a : list)
        probe_add(a);
}

// An environment value, empty when unset.
bool env(const char* name, char* out, size_t size) { return host_env_copy(name, out, size) && out[0]; }

bool blank(char c) { return c == ' ' || c == '\t'; }

// A hexadecimal number (0x optional) at *p; false when none starts there.
bool hex_at(const char*& p, uint32_t& v)
{
    // strtoul by itself would skip leading white space and accept a sign, turning "-1" into a huge
    // value; requiring a hex digit first rules out both.
    if (!std::isxdigit(static_cast<unsigned char>(*p)))
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long x = std::strtoul(p, &end, 16);
    // Where unsigned long has 64 bits the last test catches values above 32 bits; where it has 32,
    // strtoul reports them through ERANGE, which is why errno is cleared first.
    if (end == p || errno == ERANGE || x > 0xFFFFFFFFul)
        return false;
    v = static_cast<uint32_t>(x);
    p = end;
    return true;
}

void arm_pad_type()
{
    char text[64];
    if (!env("PSX_DEBUG_INITIAL_PAD_TYPE", text, sizeof text))
        return;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 0);
    // The cast turns a negative number into a very large one, so a single comparison refuses both
    // -1 and 3. Text left after the number, as in "1x", is refused too.
    if (*end != '\0' || static_cast<unsigned long>(v) >= 3) {
        std::fprintf(stderr, "kestravin: invalid PSX_DEBUG_INITIAL_PAD_TYPE='%s' (expected 0, 1, or 2)\n", text);
        return;
    }
    InputOverrides& in = g_input;
    // PlayStation pad bits are active low, so all ones means no button is held; 0x80 below is the
    // middle of a stick's 0 to 255 travel.
    in.buttons = 0xFFFF;
    in.frames = 0;
    in.axis = true;
    for (uint8_t& s : in.sticks)
        s = 0x80;
    in.pad_type = static_cast<int>(v);
    std::printf("kestravin: debug cold-boot pad type=%ld\n", v);
}

void arm_record_frame()
{
    char text[64];
    if (!env("PSX_RECORD_FRAME", text, sizeof text))
        return;
    g_read_watch.rec_frame = std::strtoll(text, nullptr, 0);
    g_read_watch.count = 0;
    g_read_watch.overflow = 0;
}

// Expects "lo,hi", for example 0x1000,0x1010. Without a comma nothing changes; with hi not above
// lo the bounds are stored but the active flag is not raised.
void arm_read_watch()
{
    char text[64];  // the first 63 characters
    if (!env("PSX_READ_WATCH", text, sizeof text))
        return;
    char* comma = std::strchr(text, ',');
    if (!comma)
        return;
    *comma = '\0';
    g_read_watch.lo = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
    g_read_watch.hi = static_cast<uint32_t>(std::strtoul(comma + 1, nullptr, 0));
    if (g_read_watch.hi > g_read_watch.lo)
        g_ram_read_watch_active = 1;
}

void arm_pc_probe()
{
    char q[64] = "", p[512] = "";
    // A text starting with the digit 0 counts as off, so it selects no list unless PSX_PC_PROBE is
    // set as well.
    const bool has_q = env("PSX_QV_INTRO_PROBE", q, sizeof q) && q[0] != '0';
    const bool has_p = env("PSX_PC_PROBE", p, sizeof p);
    if (!has_q && !has_p)
        return;
    // The reset comes before either source because both only add to the list. With
    // PSX_QV_INTRO_PROBE=3 and PSX_PC_PROBE=0x8006A52C, the second masks to 0x6A52C, which the
    // wood list already holds, so it takes no second slot.
    g_pc_probe = PcProbe{};
    g_pc_probe.sample_limit = 48;
    if (has_q) {
        switch (std::strtol(q, nullptr, 0)) {
        case 2: pc_probe_arm_qv_intro_ot_defaults(); break;
        case 3: pc_probe_arm_qv_intro_wood_defaults(); break;
        case 4: pc_probe_arm_qv_intro_depth_defaults(); break;
        case 5: pc_probe_arm_qv_intro_wood_dl_defaults(); break;
        default: pc_probe_arm_qv_intro_defaults(); break;
        }
    }
    if (has_p)
        pc_probe_parse_list(p);
    // A list whose words all came out as zero leaves the count at 0, and the probe is then not
    // armed.
    if (g_pc_probe.count > 0) {
        g_pc_probe.armed = true;
        std::printf("kestravin: pc_probe armed (%d pcs)\n", g_pc_probe.count);
    }
}

// Reads "anchor" or "anchor-end" and keeps both the typed and the physical form of each address.
// has_end tells a missing end from an end of 0.
void arm_cyc_watch()
{
    char text[64], n[32];
    if (!env("PSX_CYC_WATCH", text, sizeof text))
        return;
    char* end = nullptr;
    const uint32_t anchor = static_cast<uint32_t>(std::strtoul(text, &end, 0));
    uint32_t stop = 0;
    bool has_end = false;
    if (*end == '-') {
        stop = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 0));
        has_end = true;
    }
    long limit = 16;
    if (env("PSX_CYC_WATCH_N", n, sizeof n)) {
        limit = std::strtol(n, nullptr, 0);
        // Holds the limit within 1 to 1024: 0 or a word that is no number gives 1, and 5000 gives
        // 1024. With PSX_CYC_WATCH_N unset it stays 16.
        limit = limit < 1 ? 1 : limit > 1024 ? 1024 : limit;
    }
    CycleWatch& w = g_cyc_watch;
    w = CycleWatch{};
    w.anchor = anchor;
    w.end = stop;
    w.anchor_phys = anchor & k_phys_mask;
    w.end_phys = stop & k_phys_mask;
    w.has_end = has_end;
    w.limit = static_cast<uint32_t>(limit);
    w.armed = true;
    std::printf("kestravin: cyc_watch armed from boot pc=0x%08X end=0x%08X n=%u\n", anchor, stop, w.limit);
}

void arm_fn_filter()
{
    // Reset before anything is read, so each early return below leaves a default filter and no
    // half-filled one.
    g_fn_filter = FnFilter{};
    char text[96];
    if (!env("PSX_FN_FILTER", text, sizeof text))
        return;
    const char* p = text;
    char* end = nullptr;
    const unsigned long lo = std::strtoul(p, &end, 0);
    if (end == p)
        return;
    p = end;
    while (blank(*p))
        p++;
    // strchr also finds the terminating zero of its own string, so without the second test the end
    // of the text would pass as a separator and p would step beyond it.
    if (!std::strchr(",-:;", *p) || !*p)
        return;
    p++;
    while (blank(*p))
        p++;
    const unsigned long hi = std::strtoul(p, &end, 0);
    if (end == p || hi <= lo)
        return;
    g_fn_filter = {true, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)};
}

void arm_boot_ranges()
{
    g_ranges.env_error[0] = 0;
    g_ranges.env_count = 0;
    char text[1024];
    if (!env("PSX_WTRACE_BOOT_RANGES", text, sizeof text))
        return;
    char message[96];
    AddrRange found[k_wtrace_env_ranges];
    // Parsed into a local array and copied only on success, so a text with a good first range and
    // a bad second one arms neither.
    const int n = parse_wtrace_boot_ranges(text, found, message, sizeof message);
    if (n < 0) {
        std::snprintf(g_ranges.env_error, sizeof g_ranges.env_error, "%s", message);
        std::printf("kestravin: PSX_WTRACE_BOOT_RANGES refused (%s); no extra write-ring ranges armed\n", message);
        std::fflush(stdout);
        return;
    }
    std::memcpy(g_ranges.env, found, sizeof(AddrRange) * static_cast<size_t>(n));
    // Adds to counts the caller has already set; arm_after_listen must therefore assign its
    // starting 1 to both before calling this.
    g_ranges.boot_count += n;
    g_ranges.trans_count += n;
    g_ranges.env_count = n;
}

// Keeps a buffer that already exists, so a repeated start does not leak it. A failed allocation
// leaves the pointer null with no message, and users of the buffer have to test for that.
template <typename T>
void make_if_missing(T*& p, size_t n)
{
    if (!p)
        p = static_cast<T*>(std::calloc(n, sizeof(T)));
}

}  // namespace

void pc_probe_parse_list(const char* text)
{
    if (!text || !*text)
        return;
    char copy[512];
    // strtok_r writes terminators into the text it splits, hence the copy, which keeps at most 511
    // characters. Addresses are added to the current list; nothing is cleared here.
    std::snprintf(copy, sizeof copy, "%s", text);
    char* save = nullptr;
    for (char* tok = strtok_r(copy, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save))
        probe_add(static_cast<uint32_t>(std::strtoul(tok, nullptr, 0)) & k_phys_mask);
}

void pc_probe_arm_qv_intro_defaults() { probe_add_all(k_probe_intro); }
void pc_probe_arm_qv_intro_ot_defaults() { probe_add_all(k_probe_ot); }
void pc_probe_arm_qv_intro_wood_defaults() { probe_add_all(k_probe_wood); }
void pc_probe_arm_qv_intro_depth_defaults() { probe_add_all(k_probe_depth); }
void pc_probe_arm_qv_intro_wood_dl_defaults() { probe_add_all(k_probe_wood_dl); }

// Returns the number of ranges, 0 for a blank text, or -1 with the reason in message. On -1, out
// may already hold the ranges read before the bad one.
int parse_wtrace_boot_ranges(const char* text, AddrRange* out, char* message, size_t size)
{
    int n = 0;
    const char* p = text;
    for (;;) {
        while (blank(*p))
            p++;
        // Blank text is accepted only before the first range. After a comma another range must
        // follow, so "1000-1010," is refused.
        if (n == 0 && !*p)
            return 0;
        // Tested before a range is read, which keeps out[n++] inside the k_wtrace_env_ranges
        // entries the caller provides.
        if (n == k_wtrace_env_ranges) {
            std::snprintf(message, size, "more than %d ranges", k_wtrace_env_ranges);
            return -1;
        }
        const int number = n + 1;
        AddrRange r{};
        bool ok = hex_at(p, r.lo);
        while (ok && blank(*p))
            p++;
        ok = ok && *p == '-';
        if (ok)
            p++;
        while (ok && blank(*p))
            p++;
        ok = ok && hex_at(p, r.hi);
        if (!ok) {
            std::snprintf(message, size, "range %d: expected hex lo-hi", number);
            return -1;
        }
        // Only the comparison is masked; the stored range keeps the typed bits. 80002000-80002040
        // compares as 0x2000 and 0x2040 and passes.
        if ((r.hi & k_phys_mask) <= (r.lo & k_phys_mask)) {
            std::snprintf(message, size, "range %d: hi must exceed lo (physical)", number);
            return -1;
        }
        out[n++] = r;
        while (blank(*p))
            p++;
        if (!*p)
            return n;
        if (*p != ',') {
            // n already counts the good range, so n + 1 names the one after it: "1000-1010
            // 2000-2010" reports range 2.
            std::snprintf(message, size, "range %d: expected hex lo-hi", n + 1);
            return -1;
        }
        p++;
    }
}

void arm_before_listen()
{
    arm_pad_type();
    arm_record_frame();
    arm_read_watch();
    arm_pc_probe();
    arm_cyc_watch();
    std::fflush(stdout);
}

void arm_after_listen()
{
    // The marker in slot 0 is written only for a fresh allocation, so a buffer kept from an
    // earlier call is not altered, though the history count still restarts at 0.
    if (!g_frame_history) {
        make_if_missing(g_frame_history, k_history_frames);
        // A zero-filled slot 0 would read as a recorded frame 0 that failed
        // its verification; frames before the first record are not held.
        if (g_frame_history)
            g_frame_history[0].frame = ~0u;
    }
    g_history_count = 0;
    make_if_missing(g_fp_ring, k_fp_ring);
    TraceBuffers& t = g_traces;
    for (TraceBuffer* b : {&t.wtrace, &t.wtrace_boot, &t.wtrace_all, &t.wtrace_trans})
        trace_make(*b);
    g_ranges.boot_count = 0;
    g_ranges.trans_count = 0;
    fntrace_arm_from_env("PSX_FNTRACE_ARM");
    trace_make(t.fn_entry);
    trace_make(t.fn_exit);
    arm_fn_filter();
    trace_make(t.call_focus);
    pgxp_set_trace_sources(&g_debug_last_store_pc, &s_frame_count);
    trace_make(t.evcb);
    std::memcpy(g_ranges.wtrace, k_wtrace_presets, sizeof k_wtrace_presets);
    g_ranges.wtrace_count = 22;
    g_ranges.boot_count = 1;
    g_ranges.trans_count = 1;
    // Must follow the preset counts above, since it adds to them; with two environment ranges both
    // counts go from 1 to 3.
    arm_boot_ranges();
    for (TraceBuffer* b : {&t.mmio_write, &t.gp1, &t.mmio_read})
        trace_make(*b);
    g_ranges.mmio_read[0] = {0x1F801800, 0x1F801804};
    g_ranges.mmio_read[1] = {0x1F801070, 0x1F801078};
    g_ranges.mmio_read_count = 2;
    std::memset(g_watchpoints, 0, sizeof g_watchpoints);
    // Runs after the write ranges, the environment additions and the cleared watchpoints are all
    // in place.
    wtrace_refresh_attention();
    g_snapshots = RamSnapshots{};
}

}  // namespace KestravinV4::dbg

// Reads "lo,hi;lo,hi" with numbers in C notation, so 0x10 is 16 and 010 is 8. Returns the count, 0
// for blank text, -1 for bad arguments or text, and -2 when a valid pair finds no room; pairs
// before a failure stay written in ranges.
extern "C" int psx_debug_parse_trace_ranges(const char* text, PsxTraceRange* ranges, int capacity)
{
    if (!text || !ranges || capacity < 0)
        return -1;
    const char* p = text;
    auto space = [&] {
        while (std::isspace(static_cast<unsigned char>(*p)))
            p++;
    };
    auto number = [&](uint32_t& v) {
        if (*p == '-' || *p == '+' || !std::isdigit(static_cast<unsigned char>(*p)))
            return false;
        char* end = nullptr;
        errno = 0;
        const unsigned long x = std::strtoul(p, &end, 0);
        if (end == p || errno == ERANGE || x > 0xFFFFFFFFul)
            return false;
        // Masked before the caller compares and stores, so 0x80001000,0x80001010 is returned as
        // 0x1000 and 0x1010, unlike the boot-range parser, which keeps the upper bits.
        v = static_cast<uint32_t>(x) & 0x1FFFFFFFu;
        p = end;
        return true;
    };
    space();
    if (!*p)
        return 0;
    int n = 0;
    for (;;) {
        uint32_t lo = 0, hi = 0;
        if (!number(lo))
            return -1;
        space();
        if (*p != ',')
            return -1;
        p++;
        space();
        if (!number(hi) || lo >= hi)
            return -1;
        // Checked after the pair has been read whole, so a malformed pair beyond the capacity
        // gives -1, not -2.
        if (n == capacity)
            return -2;
        ranges[n] = {lo, hi};
        n++;
        space();
        if (!*p)
            return n;
        if (*p != ';')
            return -1;
        p++;
        space();
        // A semicolon promises another pair, so a trailing one is an error.
        if (!*p)
            return -1;
    }
}
