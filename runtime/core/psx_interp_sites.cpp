// Interpreter site detectors: windows of guest code around a PC, the cull
// predicates of the widescreen engine, the backdrop pattern (a camera value
// from the scratchpad divided by a reciprocal multiply and added to two
// different offsets), and the draw-distance clamp table.
#include "runtime/core/psx_interp_sites.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enhance/widescreen_hooks.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"

// ---- the three detector caches and their windows ------------------------------------------
namespace {
// One slot of a cull cache. pc, gen and word are the tag that cached() compares, and result is the
// detector's answer, 0 or 1. A 0 is stored as well, so a PC that is no site is not scanned again
// on every visit.
struct CullEntry {
    uint32_t pc, gen, word;
    uint8_t result;
};
// The same tag with a backdrop answer. kind is 0 for no site, 1 for the site with the smaller
// offset of a pair and 2 for the one with the larger; delta is the distance between the two
// offsets.
struct BackdropEntry {
    uint32_t pc, gen, word;
    uint8_t kind;
    int16_t delta;
};
}  // namespace
static CullEntry s_cull_cache[PSX_SITE_CACHE_SLOTS];
// Kept apart from s_cull_cache because the BLTZ question is stricter: the same pc can be 1 there
// and 0 here, and the tag does not say which question was asked.
static CullEntry s_bltz_cache[PSX_SITE_CACHE_SLOTS];
static BackdropEntry s_bd_cache[PSX_SITE_CACHE_SLOTS];
// Scratch windows, refilled on each cache miss. The cull windows hold at most 128 words before pc
// and 128 from it on (256), the backdrop window one more (257), so a larger span passed to
// fill_window needs larger arrays here. Being static, they make the detectors non-reentrant.
static uint32_t s_cull_words[258], s_bltz_words[258], s_bd_words[259];

// ---- draw-distance clamp sites --------------------------------------------------------------
static KestravinV4::DrawDistanceClampSite s_sites[PSX_CLAMP_SITES_MAX];
// Entries in use at the front of s_sites. They stay sorted by masked address, which the binary
// search in psx_draw_distance_clamp_find relies on.
static int32_t s_site_count = 0;

extern "C" {
int32_t g_psx_draw_distance_clamp = 1;
// Derived: the switch above is on and at least one site is loaded. Both functions that change
// either input recompute it.
int32_t g_psx_draw_distance_clamp_live = 0;
}

namespace {

// Drops the segment bits, so 0x80012340 and 0xA0012340 both become 0x00012340.
constexpr uint32_t k_phys = 0x1FFFFFFFu;
constexpr uint32_t k_camera_half = 0x1F800176u;   // the camera half-word in the scratchpad
constexpr uint32_t k_reciprocal = 0x66666667u;    // the divide-by-5 multiply
constexpr uint32_t k_max_records = 32;

uint32_t op_of(uint32_t w) { return w >> 26; }
uint32_t rs_of(uint32_t w) { return (w >> 21) & 31u; }
uint32_t rt_of(uint32_t w) { return (w >> 16) & 31u; }
uint32_t rd_of(uint32_t w) { return (w >> 11) & 31u; }
uint32_t sa_of(uint32_t w) { return (w >> 6) & 31u; }
uint32_t fn_of(uint32_t w) { return w & 63u; }
// The immediate is sign-extended: 0xFFF8 gives -8.
int32_t simm_of(uint32_t w) { return static_cast<int16_t>(w & 0xFFFFu); }

// There is no bounds check: phys must come from ram_phys or lie inside a window clipped to the RAM
// size. memcpy keeps the read free of alignment and aliasing trouble.
uint32_t word_at(uint32_t phys)
{
    uint32_t w;
    std::memcpy(&w, memory_get_ram_ptr() + phys, 4);
    return w;
}

// The RAM offset of pc, or ~0 outside RAM.
uint32_t ram_phys(uint32_t pc)
{
    const uint32_t p = pc & k_phys;
    return p < g_psx_ram_size ? (p & ~3u) : ~0u;
}

// Guest words from max(phys - 512, 0) to min(phys + after, RAM size); the
// window's first address in *base, pc's index in *index.
int32_t fill_window(uint32_t phys, uint32_t after, uint32_t* words, uint32_t* base, int32_t* index)
{
    // Near the bottom of RAM the window is cut short, so pc's index is not always 128: phys 0x100
    // starts at 0 and gives index 64.
    const uint32_t start = phys >= 512 ? phys - 512 : 0;
    const uint32_t end = phys + after < g_psx_ram_size ? phys + after : g_psx_ram_size;
    int32_t n = 0;
    for (uint32_t a = start; a + 4 <= end; a += 4)
        words[n++] = word_at(a);
    *base = start;
    *index = static_cast<int32_t>((phys - start) / 4);
    return n;
}

template <class Entry>
Entry* cached(Entry* cache, uint32_t pc, uint32_t phys, bool& hit)
{
    // Direct mapped. The mask only works if PSX_SITE_CACHE_SLOTS is a power of two. On a miss the
    // caller must overwrite the whole entry, since the old occupant's answer is still in it.
    Entry& e = cache[(pc >> 2) & (PSX_SITE_CACHE_SLOTS - 1u)];
    // Only the word at pc itself is compared. A change elsewhere in the window is noticed solely
    // through g_dirty_ram_code_gen, so that counter has to move when code changes.
    hit = e.pc == pc && e.gen == g_dirty_ram_code_gen && e.word == word_at(phys);
    return &e;
}

bool is_control_transfer(uint32_t w)
{
    const uint32_t op = op_of(w);
    return (op >= 1 && op <= 7) || (op == 0 && (fn_of(w) == 8 || fn_of(w) == 9));
}

bool is_jal_or_jalr(uint32_t w) { return op_of(w) == 3 || (op_of(w) == 0 && fn_of(w) == 9); }

bool is_branch(uint32_t w)
{
    const uint32_t op = op_of(w);
    return op == 1 || (op >= 4 && op <= 7);
}

// The general register w writes, or -1.
int32_t written_reg(uint32_t w)
{
    const uint32_t op = op_of(w);
    if (op == 0) {
        const uint32_t f = fn_of(w);
        // Shifts, JALR, MFHI, MFLO and the ALU group write rd. A NOP is a shift into register 0
        // and so reports 0, which is harmless because both tracers settle register 0 before they
        // walk.
        if (f <= 7 || f == 9 || f == 16 || f == 18 || (f >= 32 && f <= 43))
            return static_cast<int32_t>(rd_of(w));
        return -1;
    }
    if (op == 3)
        return 31;
    if ((op >= 8 && op <= 15) || (op >= 32 && op <= 38))
        return static_cast<int32_t>(rt_of(w));
    // Moves from COP0 and COP2 (MFC and CFC forms) write a general register; the other coprocessor
    // forms do not.
    if ((op == 16 || op == 18) && (rs_of(w) == 0 || rs_of(w) == 2))
        return static_cast<int32_t>(rt_of(w));
    return -1;
}

// The backward walk both tracers share: the index of the last writer of reg
// before idx (-1 when the trace fails). A jump before the position means it
// is reached only by a branch: exactly one branch landing there continues
// the walk from its delay slot, with one level of depth less.
int32_t find_writer(const uint32_t* words, uint32_t base, int32_t idx, int32_t lo, int32_t reg, int32_t& depth)
{
    int32_t pos = idx;
    for (;;) {
        // A J two words back means words[pos - 1] is its delay slot and control never falls
        // through to pos. Only branches earlier in the window are searched, so pos always
        // decreases and the walk ends.
        if (pos - 2 >= lo && op_of(words[pos - 2]) == 2) {
            const uint32_t here = base + 4u * static_cast<uint32_t>(pos);
            int32_t found = -1, count = 0;
            for (int32_t k = lo; k < pos - 2; k++) {
                if (is_branch(words[k]) &&
                    base + 4u * static_cast<uint32_t>(k) + 4u + (static_cast<uint32_t>(simm_of(words[k])) << 2) == here) {
                    found = k;
                    count++;
                }
            }
            // With no branch landing here, or several, the register's source is unknown or
            // ambiguous. depth is the caller's own copy taken by reference, so a level spent here
            // also shortens the recursion that follows.
            if (count != 1 || depth <= 0)
                return -1;
            depth--;
            // Sets pos just past the branch's delay slot, so the next word examined is that slot,
            // which runs before the target is reached.
            pos = found + 2;
        }
        const int32_t k = pos - 1;
        if (k < lo)
            return -1;
        const uint32_t w = words[k];
        if (is_jal_or_jalr(w)) {
            // A call may clobber any register but the saved ones. Only s0 to s7 (16 to 23) are
            // followed across it, by the calling convention.
            if (reg < 16 || reg > 23)
                return -1;
            pos = k;
            continue;
        }
        if (written_reg(w) == reg)
            return k;
        pos = k;
    }
}

// ---- the backdrop pattern -------------------------------------------------------------

struct BackdropRecord {
    uint32_t addr;
    uint8_t kind;
    int16_t delta;
};

// One use of the quotient: the address of the instruction that adds imm to it, or that copies it,
// which counts as imm 0.
struct Site {
    bool known = false;
    uint32_t addr = 0;
    int32_t imm = 0;
};

void add_record(BackdropRecord* recs, uint32_t& n, uint32_t addr, uint8_t kind, int16_t delta)
{
    // The first record for an address wins. Neighbouring MULTs can reach the same instruction, and
    // the limit of k_max_records is enforced by dropping further ones.
    for (uint32_t i = 0; i < n; i++)
        if (recs[i].addr == addr)
            return;
    if (n < k_max_records)
        recs[n++] = {addr, kind, delta};
}

void evaluate(const Site& a, const Site& b, BackdropRecord* recs, uint32_t& n)
{
    // Two equal offsets, or a single use, are not a pair and leave no record. Offsets -8 and 24
    // give both sites delta 32, with kind 1 for the -8 site and kind 2 for the 24 site.
    if (!a.known || !b.known || a.imm == b.imm)
        return;
    const int32_t d = b.imm > a.imm ? b.imm - a.imm : a.imm - b.imm;
    add_record(recs, n, a.addr, a.imm < b.imm ? 1 : 2, static_cast<int16_t>(d));
    add_record(recs, n, b.addr, b.imm < a.imm ? 1 : 2, static_cast<int16_t>(d));
}

enum class Scan { done, give_up };

// Steps 2-4 for the MULT at j; returns whether to retry with the operands
// swapped.
Scan follow_mult(const uint32_t* words, uint32_t base, int32_t n, int32_t j, BackdropRecord* recs, uint32_t& nrec)
{
    // 2. The high result into a register, then divided by 32.
    int32_t hq = -1, s = -1;
    // Looks at up to 16 instructions after the MULT. The high half of v * 0x66666667 is about 0.4
    // v, and the shift right by 5 makes it v / 80: 800 gives 320, then 10.
    const int32_t stop = j + 17 < n ? j + 17 : n;
    for (int32_t i = j + 1; i < stop; i++) {
        const uint32_t w = words[i];
        if (is_control_transfer(w))
            return Scan::done;
        if (op_of(w) == 0 && fn_of(w) == 16) {
            hq = static_cast<int32_t>(rd_of(w));
            continue;
        }
        if (hq >= 0 && op_of(w) == 0 && fn_of(w) == 3 && sa_of(w) == 5 && static_cast<int32_t>(rt_of(w)) == hq) {
            s = i;
            break;
        }
    }
    if (s < 0)
        return Scan::done;

    // 3. The uses of the quotient.
    uint32_t q = rd_of(words[s]);
    // t is the register that received the first use, A. A later write to t or to q ends the scan,
    // as the values no longer belong to this quotient.
    int32_t t = -1;
    Site A, B;
    int32_t end = s + 9 < n ? s + 9 : n;
    for (int32_t i = s + 1; i < end; i++) {
        const uint32_t w = words[i];
        const uint32_t op = op_of(w), f = fn_of(w);
        const uint32_t addr = base + 4u * static_cast<uint32_t>(i);
        if (A.known && B.known)
            break;
        if (op == 2) {
            // The delay slot of a J still executes, so the scan is cut to end right after it: a J
            // at index 20 leaves index 21 to be read.
            end = end < i + 2 ? end : i + 2;
            continue;
        }
        if (op == 3 || (op >= 4 && op <= 7) || op == 1 || (op == 0 && (f == 8 || f == 9)))
            break;
        const bool addu_or = op == 0 && (f == 33 || f == 37);
        const uint32_t rs = rs_of(w), rt = rt_of(w), rd = rd_of(w);
        if (addu_or && ((rs == q && rt == 0) || (rs == 0 && rt == q))) {
            if (rd == q)
                break;
            if (A.known && static_cast<int32_t>(rd) != t) {
                B = {true, addr, 0};
                continue;
            }
            // The clamp test below reads five words past this move. Too near the window's end, the
            // move is taken as a plain use with offset 0.
            if ((!A.known && B.known) || n - (i + 1) <= 5) {
                A = {true, addr, 0};
                t = static_cast<int32_t>(rd);
                continue;
            }
            const uint32_t sll = words[i + 1], bgez = words[i + 2], addiu = words[i + 3], clr = words[i + 4],
                           again = words[i + 5];
            // Matches a clamp of a negative quotient: move rd,q; sll q,q,16; bgez q over the next
            // two; addiu q,rd,imm in the delay slot; move rd,0; the same addiu again. Either way q
            // ends as the clamped value plus imm.
            const bool skip = sll == ((q << 16) | (q << 11) | (16u << 6)) &&
                              bgez == ((1u << 26) | (q << 21) | (1u << 16) | 3u) && op_of(addiu) == 9 &&
                              rt_of(addiu) == q && rs_of(addiu) == rd && clr == ((rd << 11) | 33u) && again == addiu;
            if (skip) {
                // The loop's own increment then lands on the bgez target. Neither the move nor the
                // addiu is recorded; q names the same register, and the scan gets a fresh eight
                // instructions.
                i += 5;
                end = i + 9 < n ? i + 9 : n;
                continue;
            }
            A = {true, addr, 0};
            t = static_cast<int32_t>(rd);
            continue;
        }
        if (op == 0 && ((f == 33 && rs != 0 && rt != 0) || f == 35) && (rs == q || rt == q)) {
            if (A.known)
                break;
            if (B.known)
                return Scan::give_up;
            // The quotient was combined with another register before any use was found, so the sum
            // takes its place and its uses are looked for instead.
            q = rd;
            continue;
        }
        if ((op == 8 || op == 9) && rs == q && !(A.known && static_cast<int32_t>(rt) == t)) {
            if (A.known) {
                if (!B.known)
                    B = {true, addr, simm_of(w)};
                continue;
            }
            // An add onto itself destroys the quotient before there is a first use to pair it
            // with, so the caller may try the operands the other way round.
            if (rt == q)
                return Scan::give_up;
            A = {true, addr, simm_of(w)};
            t = static_cast<int32_t>(rt);
            continue;
        }
        if (op == 0 && (rd == q || static_cast<int32_t>(rd) == t))
            break;
        if (op >= 8 && op <= 15 && (rt == q || static_cast<int32_t>(rt) == t))
            break;
    }
    evaluate(A, B, recs, nrec);
    return Scan::done;
}

// The backdrop records of a whole window.
uint32_t backdrop_records(const uint32_t* words, uint32_t base, int32_t n, BackdropRecord* recs)
{
    uint32_t nrec = 0;
    for (int32_t j = 0; j < n; j++) {
        const uint32_t w = words[j];
        if (op_of(w) != 0 || fn_of(w) != 0x18 || rs_of(w) == rt_of(w))
            continue;
        // The tracers look at most 48 instructions back from the MULT.
        const int32_t lo = j - 48 > 0 ? j - 48 : 0;
        const int32_t pairs[2][2] = {{static_cast<int32_t>(rs_of(w)), static_cast<int32_t>(rt_of(w))},
                                     {static_cast<int32_t>(rt_of(w)), static_cast<int32_t>(rs_of(w))}};
        // MULT is commutative, so either operand may be the constant. The pair order is {constant,
        // camera}.
        for (const auto& p : pairs) {
            int32_t v = 0;
            if (!psx_ws_bd_constant(words, base, j, lo, p[0], 4, &v) || static_cast<uint32_t>(v) != k_reciprocal ||
                !psx_ws_bd_camera(words, base, j, lo, p[1], 8) || j + 1 >= n)
                continue;
            if (follow_mult(words, base, n, j, recs, nrec) == Scan::done)
                break;
        }
    }
    return nrec;
}

// The two cull detectors: the window has a screen cull (and, for a BLTZ,
// the BLTZ at pc tests a screen x).
int cull_detect(CullEntry* cache, uint32_t* words, uint32_t pc, bool bltz)
{
    const uint32_t phys = ram_phys(pc);
    if (phys == ~0u)
        return 0;
    bool hit;
    CullEntry* e = cached(cache, pc, phys, hit);
    if (!hit) {
        uint32_t base;
        int32_t index;
        const int32_t n = fill_window(phys, 512, words, &base, &index);
        // The BLTZ check needs pc's index in the window; the plain check asks about the window as
        // a whole, so nearby PCs tend to share an answer.
        const bool yes = psx_ws_func_has_screen_cull(words, n) && (!bltz || psx_ws_cull_bltz_at(words, n, index));
        *e = {pc, g_dirty_ram_code_gen, word_at(phys), static_cast<uint8_t>(yes)};
    }
    return e->result;
}

}  // namespace

extern "C" {

// ---- tracers ----------------------------------------------------------------------------------

int psx_ws_bd_constant(const uint32_t* words, uint32_t base, int32_t idx, int32_t lo, int32_t reg, int32_t depth,
                       int32_t* out)
{
    if (reg == 0) {
        *out = 0;
        return 1;
    }
    if (depth <= 0 || idx <= lo)
        return 0;
    // The walk restarts from k, the writer just found, at each level. That lets a register be
    // built in place: lui r,0x6666 then ori r,r,0x6667 yields 0x66666667.
    const int32_t k = find_writer(words, base, idx, lo, reg, depth);
    if (k < 0)
        return 0;
    const uint32_t w = words[k];
    const uint32_t op = op_of(w);
    int32_t v = 0;
    if (op == 15) {
        *out = static_cast<int32_t>((w & 0xFFFFu) << 16);
        return 1;
    }
    if (op == 13 && psx_ws_bd_constant(words, base, k, lo, static_cast<int32_t>(rs_of(w)), depth - 1, &v)) {
        *out = static_cast<int32_t>(static_cast<uint32_t>(v) | (w & 0xFFFFu));
        return 1;
    }
    if (op == 9 && psx_ws_bd_constant(words, base, k, lo, static_cast<int32_t>(rs_of(w)), depth - 1, &v)) {
        *out = static_cast<int32_t>(static_cast<uint32_t>(v) + static_cast<uint32_t>(simm_of(w)));
        return 1;
    }
    // An ADDU or OR counts as a move only if exactly one source is register 0; a sum of two live
    // registers is not followed.
    if (op == 0 && (fn_of(w) == 33 || fn_of(w) == 37) && (rs_of(w) == 0) != (rt_of(w) == 0)) {
        const int32_t other = static_cast<int32_t>(rs_of(w) == 0 ? rt_of(w) : rs_of(w));
        if (psx_ws_bd_constant(words, base, k, lo, other, depth - 1, &v)) {
            *out = v;
            return 1;
        }
    }
    return 0;
}

int psx_ws_bd_camera(const uint32_t* words, uint32_t base, int32_t idx, int32_t lo, int32_t reg, int32_t depth)
{
    if (reg == 0 || depth <= 0 || idx <= lo)
        return 0;
    const int32_t k = find_writer(words, base, idx, lo, reg, depth);
    if (k < 0)
        return 0;
    const uint32_t w = words[k];
    const uint32_t op = op_of(w), f = fn_of(w);
    const int32_t rs = static_cast<int32_t>(rs_of(w)), rt = static_cast<int32_t>(rt_of(w));
    // LH or LHU. The base register must trace to a constant, with its own depth of 4, and the sum
    // must be exactly the camera address: 0x1F800000 + 0x176.
    if (op == 33 || op == 37) {
        int32_t v = 0;
        return psx_ws_bd_constant(words, base, k, lo, rs, 4, &v) &&
               static_cast<uint32_t>(v) + static_cast<uint32_t>(simm_of(w)) == k_camera_half;
    }
    if (op == 8 || op == 9)
        return rs != 0 && psx_ws_bd_camera(words, base, k, lo, rs, depth - 1);
    if (op == 0 && (f == 33 || f == 35 || f == 37)) {
        // OR is accepted only as a move. ADDU may carry the camera value in either operand, while
        // SUBU passes it on only from the left one, so a negated camera value does not match.
        if (f == 37 && rs != 0 && rt != 0)
            return 0;
        if (psx_ws_bd_camera(words, base, k, lo, rs, depth - 1))
            return 1;
        if (f == 35)
            return 0;
        return psx_ws_bd_camera(words, base, k, lo, rt, depth - 1);
    }
    return 0;
}

// ---- the detectors --------------------------------------------------------------------------------

int ws_cull_site(uint32_t pc) { return cull_detect(s_cull_cache, s_cull_words, pc, false); }
int ws_cull_bltz_site(uint32_t pc) { return cull_detect(s_bltz_cache, s_bltz_words, pc, true); }

// Returns the kind for pc and fills *delta; both are 0 outside RAM or where no record matches. The
// whole window is analysed, because the MULT that makes pc a site lies before it.
int32_t ws_backdrop_site_kind(uint32_t pc, int16_t* delta)
{
    const uint32_t phys = ram_phys(pc);
    *delta = 0;
    if (phys == ~0u)
        return 0;
    bool hit;
    BackdropEntry* e = cached(s_bd_cache, pc, phys, hit);
    if (!hit) {
        uint32_t base;
        int32_t index;
        const int32_t n = fill_window(phys, 516, s_bd_words, &base, &index);
        BackdropRecord recs[k_max_records];
        const uint32_t nrec = backdrop_records(s_bd_words, base, n, recs);
        *e = {pc, g_dirty_ram_code_gen, word_at(phys), 0, 0};
        for (uint32_t i = 0; i < nrec; i++) {
            // Records hold RAM offsets, so they are compared with phys and not with pc.
            if (recs[i].addr == phys) {
                e->kind = recs[i].kind;
                e->delta = recs[i].delta;
                break;
            }
        }
    }
    *delta = e->delta;
    return e->kind;
}

int32_t ws_clip_edge_load(uint32_t pc, int32_t value)
{
    if (!psx_ws_is_cull_clip_edge_x_load_site(pc))
        return value;
    return psx_ws_clip_edge_x(value, psx_ws_clip_edge_width());
}

// ---- draw-distance clamp sites ---------------------------------------------------------------------

int site_cmp(const void* a, const void* b)
{
    const uint32_t x = static_cast<const KestravinV4::DrawDistanceClampSite*>(a)->address;
    const uint32_t y = static_cast<const KestravinV4::DrawDistanceClampSite*>(b)->address;
    return x < y ? -1 : x > y ? 1 : 0;
}

int32_t psx_draw_distance_set_clamp_sites(const KestravinV4::DrawDistanceClampSite* sites, int32_t n)
{
    // A null or empty list clears the sites and turns clamping off, but leaves the user's switch
    // as it was.
    if (!sites || n <= 0) {
        s_site_count = 0;
        g_psx_draw_distance_clamp_live = 0;
        return 0;
    }
    if (n > PSX_CLAMP_SITES_MAX) {
        std::fprintf(stderr, "kestravin: [[draw_distance.clamp]] lists %d sites; keeping the first %d\n", n,
                     PSX_CLAMP_SITES_MAX);
        n = PSX_CLAMP_SITES_MAX;
    }
    for (int32_t i = 0; i < n; i++) {
        s_sites[i] = sites[i];
        // Addresses are stored masked so that one entry matches the code in any segment; the
        // lookup masks pc the same way.
        s_sites[i].address &= k_phys;
        s_sites[i].reg &= 31u;
    }
    // Must follow the masking, since the order has to be that of the masked addresses.
    if (n > 1)
        std::qsort(s_sites, static_cast<size_t>(n), sizeof s_sites[0], site_cmp);
    s_site_count = n;
    g_psx_draw_distance_clamp_live = g_psx_draw_distance_clamp && s_site_count > 0;
    return s_site_count;
}

const KestravinV4::DrawDistanceClampSite* psx_draw_distance_clamp_find(uint32_t pc, uint32_t insn)
{
    const uint32_t p = pc & k_phys;
    int32_t lo = 0, hi = s_site_count;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (s_sites[mid].address < p)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo is the first entry not below p. The instruction word must match too, so other code loaded
    // at the same address is left alone. Only this first entry is tried when an address is listed
    // twice.
    if (lo < s_site_count && s_sites[lo].address == p && s_sites[lo].expected == insn)
        return &s_sites[lo];
    return nullptr;
}

int32_t psx_draw_distance_clamp_site_count(void) { return s_site_count; }

// Returns whether there are sites to act on, not the new state. The switch is remembered even with
// none, and takes effect when a list is set later.
int psx_mod_set_draw_distance_clamp(int on)
{
    g_psx_draw_distance_clamp = on != 0;
    g_psx_draw_distance_clamp_live = on != 0 && s_site_count > 0;
    return s_site_count > 0;
}

int psx_mod_draw_distance_clamp_enabled(void) { return g_psx_draw_distance_clamp; }

}  // extern "C"
