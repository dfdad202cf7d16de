// GTE register file: canonical forms in CPUState, the register moves with
// their side effects, and command execution on the file's own words: the
// console's commands as they are, or, while an enhancement is on, each in
// its full sequence (gte_enhance.h).
#include "runtime/core/gte.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "enhance/pgxp_hooks.h"
#include "runtime/core/gte_enhance_internal.h"
#include "runtime/core/gte_fixed.h"
#include "runtime/core/psx_stall.h"

using namespace Kestravin::GTE;

extern "C" {
GteProjectionCommandFn g_psx_projection_command = nullptr;
uint32_t g_gte_enhance = 0;
}

static inline uint32_t sext16(uint32_t v)
{
    return (uint32_t)(int32_t)(int16_t)v;
}

static inline uint32_t zext16(uint32_t v)
{
    return v & 0xFFFFu;
}

// IRGB/ORGB: each IR component as 5 bits, IR >> 7 clamped to 0..31.
static inline uint32_t irgb_component(uint32_t ir_word)
{
    int32_t c = (int16_t)ir_word >> 7;
    return c < 0 ? 0u : c > 31 ? 31u : (uint32_t)c;
}

static inline uint32_t irgb_of(const uint32_t* data)
{
    return irgb_component(data[9]) | (irgb_component(data[10]) << 5) | (irgb_component(data[11]) << 10);
}

static inline uint32_t flag_of(uint32_t v)
{
    v &= GTE_FLAG_WRITABLE;
    return (v & GTE_FLAG_SUMMARY) ? v | GTE_FLAG_ERROR : v;
}

// Rewrites the registers with a canonical form other than their raw word
// that neither a projection nor the usual one's write-back writes: OTZ,
// the sign-extended control words but RT33 and DQA, and LZCR. Written out
// register by register, with the leading bit count inline.
static inline __attribute__((always_inline)) void canonicalize_unread(uint32_t* __restrict d, uint32_t* __restrict c)
{
    d[7] = zext16(d[7]);
    c[12] = sext16(c[12]);
    c[20] = sext16(c[20]);
    c[26] = sext16(c[26]);
    c[29] = sext16(c[29]);
    c[30] = sext16(c[30]);
    const uint32_t v = (d[30] & 0x80000000u) ? ~d[30] : d[30];
    d[31] = v == 0 ? 32u : (uint32_t)__builtin_clz(v);
}

// The same and VZ0-VZ2, RT33 and DQA: what no projection writes.
static inline __attribute__((always_inline)) void canonicalize_unprojected(uint32_t* __restrict d,
                                                                           uint32_t* __restrict c)
{
    d[1] = sext16(d[1]);
    d[3] = sext16(d[3]);
    d[5] = sext16(d[5]);
    c[4] = sext16(c[4]);
    c[27] = sext16(c[27]);
    canonicalize_unread(d, c);
}

// Rewrites every register that has a canonical form other than its raw word.
static inline __attribute__((always_inline)) void canonicalize_all(uint32_t* __restrict d, uint32_t* __restrict c)
{
#if defined(__SSE2__)
    // IR0-IR3 and SZ0-SZ3 four at a time, IRGB from the IR lanes.
    const __m128i ir = _mm_srai_epi32(_mm_slli_epi32(_mm_loadu_si128((const __m128i*)(d + 8)), 16), 16);
    _mm_storeu_si128((__m128i*)(d + 8), ir);
    const __m128i sz = _mm_loadu_si128((const __m128i*)(d + 16));
    _mm_storeu_si128((__m128i*)(d + 16), _mm_srli_epi32(_mm_slli_epi32(sz, 16), 16));
    const __m128i c5 = _mm_srai_epi32(ir, 7);
    const __m128i q = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(c5, c5), _mm_setzero_si128()), _mm_set1_epi16(31));
    d[28] = d[29] = (uint32_t)_mm_extract_epi16(q, 1) | ((uint32_t)_mm_extract_epi16(q, 2) << 5) |
                    ((uint32_t)_mm_extract_epi16(q, 3) << 10);
#else
    d[16] = zext16(d[16]);
    d[17] = zext16(d[17]);
    d[18] = zext16(d[18]);
    d[19] = zext16(d[19]);
    d[8] = sext16(d[8]);
    d[9] = sext16(d[9]);
    d[10] = sext16(d[10]);
    d[11] = sext16(d[11]);
    d[28] = d[29] = irgb_of(d);
#endif
    d[15] = d[14];
    canonicalize_unprojected(d, c);
}

// The same out of line, for the moves.
static __attribute__((noinline, optimize("no-tree-slp-vectorize"))) void gte_cpu_canonicalize_backing(
    uint32_t* __restrict d, uint32_t* __restrict c)
{
    canonicalize_all(d, c);
}

// The register moves, on a register file in canonical form.
static uint32_t read_data(const uint32_t* d, uint32_t reg)
{
    switch (reg) {
    case 1: case 3: case 5: case 8: case 9: case 10: case 11:
        return sext16(d[reg]);
    case 7: case 16: case 17: case 18: case 19:
        return zext16(d[reg]);
    case 15:
        return d[14];
    case 28: case 29:
        return irgb_of(d);
    case 31:
        return psx_cpu_lzcr_of(d[30]);
    default:
        return reg < 32 ? d[reg] : 0;
    }
}

static uint32_t read_ctrl(const uint32_t* c, uint32_t reg)
{
    if (reg > 31)
        return 0;
    return ((GTE_CTRL_S16_MASK >> reg) & 1u) ? sext16(c[reg]) : c[reg];
}

// The precision tracker follows the screen FIFO's words that the CPU
// writes (not a record's moves).
static inline void note_screen_written(uint32_t reg, uint32_t v)
{
    if (__builtin_expect(g_gte_enhance & GTE_ENH_PGXP, 0) && !s_gte_replay_sandbox)
        pgxp_gte_reg_written(reg, v);
}

template <bool Noted = false>
static __attribute__((noinline)) void write_data(uint32_t* d, uint32_t reg, uint32_t v)
{
    switch (reg) {
    case 1: case 3: case 5: case 8:
        d[reg] = sext16(v);
        break;
    case 9: case 10: case 11:
        d[reg] = sext16(v);
        d[28] = d[29] = irgb_of(d);
        break;
    case 7: case 16: case 17: case 18: case 19:
        d[reg] = zext16(v);
        break;
    case 14:
        d[14] = d[15] = v;
        if (Noted)
            note_screen_written(reg, v);
        break;
    case 15:
        // SXYP pushes the screen FIFO.
        d[12] = d[13];
        d[13] = d[14];
        d[14] = d[15] = v;
        if (Noted)
            note_screen_written(reg, v);
        break;
    case 28:
        d[9] = (v & 0x1Fu) << 7;
        d[10] = ((v >> 5) & 0x1Fu) << 7;
        d[11] = ((v >> 10) & 0x1Fu) << 7;
        d[28] = d[29] = v & 0x7FFFu;
        break;
    case 29:
        d[28] = d[29] = irgb_of(d);
        break;
    case 30:
        d[30] = v;
        d[31] = psx_cpu_lzcr_of(v);
        break;
    case 31:
        d[31] = psx_cpu_lzcr_of(d[30]);
        break;
    default:
        d[reg] = v;
        if (Noted && reg - 12u < 2u)
            note_screen_written(reg, v);
        break;
    }
}

static void write_ctrl(uint32_t* c, uint32_t reg, uint32_t v)
{
    if (reg == 31)
        c[31] = flag_of(v);
    else
        c[reg] = ((GTE_CTRL_S16_MASK >> reg) & 1u) ? sext16(v) : v;
}

namespace Kestravin::GTE {

void gte_unpack(const CPUState* ctx, GTEState& s)
{
    std::memcpy(&s, ctx->gte_data, sizeof s);
    uint32_t* w = reinterpret_cast<uint32_t*>(&s);
    gte_cpu_canonicalize_backing(w, w + 32);
}

void gte_pack(const GTEState& s, CPUState* ctx)
{
    std::memcpy(ctx->gte_data, &s, sizeof s);
    gte_cpu_canonicalize_backing(ctx->gte_data, ctx->gte_ctrl);
}

// The moves on a record go through its words in canonical form.
namespace {
struct Words {
    uint32_t w[64];
    explicit Words(const GTEState& s)
    {
        std::memcpy(w, &s, sizeof w);
        gte_cpu_canonicalize_backing(w, w + 32);
    }
    void store(GTEState& s) const { std::memcpy(&s, w, sizeof w); }
};
}  // namespace

void gte_mtc2(GTEState& s, uint32_t reg, uint32_t value)
{
    if (reg > 31)
        return;
    Words f(s);
    write_data(f.w, reg, value);
    f.store(s);
}

uint32_t gte_mfc2(GTEState& s, uint32_t reg)
{
    return read_data(Words(s).w, reg);
}

void gte_ctc2(GTEState& s, uint32_t reg, uint32_t value)
{
    if (reg > 31)
        return;
    Words f(s);
    write_ctrl(f.w + 32, reg, value);
    f.store(s);
}

uint32_t gte_cfc2(GTEState& s, uint32_t reg)
{
    return read_ctrl(Words(s).w + 32, reg);
}

}  // namespace Kestravin::GTE

using CommandFn = void (*)(GTEState&, uint32_t);

// Function codes without an entry are not GTE commands: the console runs
// on past them, and so do we. An entry says that it is one in a flag of its
// own: under -fsanitize=undefined gcc no longer folds a function's address
// compared with null into a constant.
struct CommandEntry {
    bool defined;
    CommandFn fn;
};
static constexpr CommandEntry command_for(uint32_t f)
{
    switch (f) {
    case 0x01: return {true, gte_rtps};
    case 0x06: return {true, gte_nclip};
    case 0x0C: return {true, gte_op};
    case 0x10: return {true, gte_dpcs};
    case 0x11: return {true, gte_intpl};
    case 0x12: return {true, gte_mvmva};
    case 0x13: return {true, gte_ncds};
    case 0x14: return {true, gte_cdp};
    case 0x16: return {true, gte_ncdt};
    case 0x1B: return {true, gte_nccs};
    case 0x1C: return {true, gte_cc};
    case 0x1E: return {true, gte_ncs};
    case 0x20: return {true, gte_nct};
    case 0x28: return {true, gte_sqr};
    case 0x29: return {true, gte_dpcl};
    case 0x2A: return {true, gte_dpct};
    case 0x2D: return {true, gte_avsz3};
    case 0x2E: return {true, gte_avsz4};
    case 0x30: return {true, gte_rtpt};
    case 0x3D: return {true, gte_gpf};
    case 0x3E: return {true, gte_gpl};
    case 0x3F: return {true, gte_ncct};
    default: return {false, nullptr};
    }
}

// One function code's whole run. A command computes on the file's own
// words. Every field it reads is the half or whole word a conversion would
// take, so a word in any form reads as it would in canonical form;
// afterwards the whole file is brought to canonical form, which rewrites the
// upper halves of the half-word fields it wrote (and of any raw word a host
// left, as a full conversion would). RTPS and RTPT write every word they
// write in canonical form, so after them only the words they do not write
// are rewritten. Charged, the command then starts on the GTE's clock.
namespace {
template <uint32_t F, bool Charge>
__attribute__((optimize("no-tree-slp-vectorize"))) void run_command(CPUState* ctx, uint32_t command)
{
    constexpr CommandEntry entry = command_for(F);
    if constexpr (!entry.defined) {
        return;
    } else {
        constexpr CommandFn fn = entry.fn;
        if constexpr (F == 0x01 || F == 0x30) {
            constexpr int N = F == 0x30 ? 3 : 1;
            // A hook's camera comes with the full sequence.
            if (__builtin_expect(g_psx_projection_command != nullptr, 0))
                return gte_project_full<N, Charge>(ctx, command);
            GTEState& s = gte_state_of(ctx);
            if (__builtin_expect(gte_project_is_usual(s, command), 1)) {
                if (command & (1u << 10))
                    gte_project_usual<N, true>(s);
                else
                    gte_project_usual<N, false>(s);
                if constexpr (N == 1) {  // VZ1 and VZ2 are not read
                    ctx->gte_data[3] = sext16(ctx->gte_data[3]);
                    ctx->gte_data[5] = sext16(ctx->gte_data[5]);
                }
                canonicalize_unread(ctx->gte_data, ctx->gte_ctrl);
            } else {
                gte_project_general<N>(s, command);
                canonicalize_unprojected(ctx->gte_data, ctx->gte_ctrl);
            }
        } else {
            fn(gte_state_of(ctx), command);
            canonicalize_all(ctx->gte_data, ctx->gte_ctrl);
        }
        if constexpr (Charge) {
            if (__builtin_expect(!psx_gte_set_quiet(ctx, PSX_GTE_LAT_M1[F]), 0))
                psx_gte_set(ctx, PSX_GTE_LAT_M1[F]);
        }
    }
}

// MVMVA with its record for the precision tracker: the operands as the
// command reads them (the vector may be IR, which it overwrites), then its
// results.
template <bool Charge>
void run_mvmva_full(CPUState* ctx, uint32_t command)
{
    const GTEState& s = gte_state_of(ctx);
    const bool report = (g_gte_enhance & GTE_ENH_PGXP) && !s_gte_replay_sandbox;
    PgxpMvmvaRecord r{};
    if (report) {
        r.mx = (command >> 17) & 3u;
        r.v = (command >> 15) & 3u;
        r.cv = (command >> 13) & 3u;
        r.shift = (command & (1u << 19)) ? 12 : 0;
        int16_t garbage[3][3];
        detail::mvmva_garbage_matrix(s, garbage);
        const int16_t(*m)[3] = r.mx == 0 ? s.RT : r.mx == 1 ? s.L : r.mx == 2 ? s.LC : garbage;
        for (int i = 0; i < 9; i++)
            r.matrix[i] = m[i / 3][i % 3];
        const int16_t ir[3] = {s.IR1, s.IR2, s.IR3};
        for (int i = 0; i < 3; i++)
            r.vector[i] = r.v == 3 ? ir[i] : (&s.V[r.v].x)[i];
        const int32_t* t = r.cv == 0 ? &s.TRX : r.cv == 1 ? &s.RBK : r.cv == 2 ? &s.RFC : nullptr;
        for (int i = 0; i < 3; i++)
            r.translation[i] = t ? (int64_t)t[i] * 0x1000 : 0;
    }
    run_command<0x12, Charge>(ctx, command);
    if (report) {
        const int32_t mac[3] = {s.MAC1, s.MAC2, s.MAC3};
        const int16_t ir[3] = {s.IR1, s.IR2, s.IR3};
        for (int i = 0; i < 3; i++) {
            r.mac[i] = mac[i];
            r.ir[i] = ir[i];
        }
        r.flag = s.FLAG;
        pgxp_gte_mvmva(&r);
    }
    if (g_gte_enhance & GTE_ENH_PGXP)
        pgxp_gte_op_end(0x12);
}

// A function code's full sequence: the enhanced projections and NCLIP, the
// other commands as they are, each ended for the precision tracker.
template <uint32_t F, bool Charge>
void run_full(CPUState* ctx, uint32_t command)
{
    if constexpr (F == 0x01 || F == 0x30) {
        gte_project_full<F == 0x30 ? 3 : 1, Charge>(ctx, command);
    } else if constexpr (F == 0x06) {
        gte_nclip_full<Charge>(ctx, command);
    } else if constexpr (F == 0x12) {
        run_mvmva_full<Charge>(ctx, command);
    } else {
        run_command<F, Charge>(ctx, command);
        if (g_gte_enhance & GTE_ENH_PGXP)
            pgxp_gte_op_end(F);
    }
}

using RunFn = void (*)(CPUState*, uint32_t);
template <bool Charge, uint32_t... F>
constexpr std::array<RunFn, 64> run_table(std::integer_sequence<uint32_t, F...>)
{
    return {run_command<F, Charge>...};
}
template <bool Charge, uint32_t... F>
constexpr std::array<RunFn, 64> run_full_table(std::integer_sequence<uint32_t, F...>)
{
    return {run_full<F, Charge>...};
}
constexpr std::array<RunFn, 64> k_run_charged = run_table<true>(std::make_integer_sequence<uint32_t, 64>());
constexpr std::array<RunFn, 64> k_run_for_host = run_table<false>(std::make_integer_sequence<uint32_t, 64>());
constexpr std::array<RunFn, 64> k_run_full_charged = run_full_table<true>(std::make_integer_sequence<uint32_t, 64>());
constexpr std::array<RunFn, 64> k_run_full_for_host = run_full_table<false>(std::make_integer_sequence<uint32_t, 64>());

// The tables commands run through: the console's while nothing is
// enhanced, so a neutral command costs no test of its own.
constinit const RunFn* s_run_charged = k_run_charged.data();
constinit const RunFn* s_run_for_host = k_run_for_host.data();
}  // namespace

extern "C" {

void gte_execute(CPUState* ctx, uint32_t command)
{
    s_run_charged[command & 0x3Fu](ctx, command);
}

void psx_hle_gte_execute(CPUState* ctx, uint32_t command)
{
    s_run_for_host[command & 0x3Fu](ctx, command);
}

void gte_enhance_set(uint32_t reasons, int on)
{
    const uint32_t was = g_gte_enhance;
    g_gte_enhance = on ? was | reasons : was & ~reasons;
    const bool full = g_gte_enhance != 0;
    s_run_charged = full ? k_run_full_charged.data() : k_run_charged.data();
    s_run_for_host = full ? k_run_full_for_host.data() : k_run_for_host.data();
    // The console's NCLIP keeps no record: a precise sign taken before
    // would outlive the NCLIPs that follow.
    if (was && !full)
        gte_nclip_forget();
}

uint32_t gte_read_data(CPUState* ctx, uint8_t reg)
{
    return read_data(ctx->gte_data, reg);
}

uint32_t gte_read_ctrl(CPUState* ctx, uint8_t reg)
{
    return read_ctrl(ctx->gte_ctrl, reg);
}

// A move writes its register and what follows from it. Every entry point
// leaves the file canonical and a restore canonicalizes what it loads, so
// the rest of the file is canonical already; a raw word a host stores
// directly comes back canonical at the next command.
void gte_write_data(CPUState* ctx, uint8_t reg, uint32_t value)
{
    if (reg > 31)
        return;
    write_data<true>(ctx->gte_data, reg, value);
}

void gte_write_ctrl(CPUState* ctx, uint8_t reg, uint32_t value)
{
    if (reg > 31)
        return;
    write_ctrl(ctx->gte_ctrl, reg, value);
}

// A stored screen word takes its precise position along.
void gte_precision_store_word(uint32_t addr, uint8_t reg)
{
    if (__builtin_expect(g_gte_enhance & GTE_ENH_PGXP, 0) && reg - 12u < 4u && !s_gte_replay_sandbox)
        pgxp_store_gte_reg(addr, reg);
}

// A restored machine has no precise value that belongs to it.
void gte_canonicalize_cpu_state(CPUState* ctx)
{
    gte_cpu_canonicalize_backing(ctx->gte_data, ctx->gte_ctrl);
    gte_precision_timeline_invalidate();
}

}  // extern "C"

void Kestravin::GTE::gte_canonicalize_file(CPUState* ctx)
{
    gte_cpu_canonicalize_backing(ctx->gte_data, ctx->gte_ctrl);
}
