// GTE register file: canonical forms in CPUState, the register moves with
// their side effects, and command execution on an unpacked working record.
#include "runtime/core/gte.h"

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/core/psx_stall.h"

using namespace Kestravin::GTE;

extern "C" {
GteProjectionCommandFn g_psx_projection_command = nullptr;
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

// Rewrites every register that has a canonical form other than its raw word.
// Every move runs it: written out register by register, with the leading
// bit count inline.
static void gte_cpu_canonicalize_backing(uint32_t* __restrict d, uint32_t* __restrict c)
{
    d[7] = zext16(d[7]);
    d[16] = zext16(d[16]);
    d[17] = zext16(d[17]);
    d[18] = zext16(d[18]);
    d[19] = zext16(d[19]);
    d[1] = sext16(d[1]);
    d[3] = sext16(d[3]);
    d[5] = sext16(d[5]);
    d[8] = sext16(d[8]);
    d[9] = sext16(d[9]);
    d[10] = sext16(d[10]);
    d[11] = sext16(d[11]);
    c[4] = sext16(c[4]);
    c[12] = sext16(c[12]);
    c[20] = sext16(c[20]);
    c[26] = sext16(c[26]);
    c[27] = sext16(c[27]);
    c[29] = sext16(c[29]);
    c[30] = sext16(c[30]);
    d[15] = d[14];
    d[28] = d[29] = irgb_of(d);
    const uint32_t v = (d[30] & 0x80000000u) ? ~d[30] : d[30];
    d[31] = v == 0 ? 32u : (uint32_t)__builtin_clz(v);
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

static void write_data(uint32_t* d, uint32_t reg, uint32_t v)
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
        break;
    case 15:
        // SXYP pushes the screen FIFO.
        d[12] = d[13];
        d[13] = d[14];
        d[14] = d[15] = v;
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

static inline uint32_t pair(int16_t lo, int16_t hi)
{
    return (uint16_t)lo | ((uint32_t)(uint16_t)hi << 16);
}

// A matrix is five words: nine s16 entries, row by row, two to a word.
static inline void unpack_matrix(const uint32_t* w, int16_t m[3][3])
{
    m[0][0] = (int16_t)w[0];
    m[0][1] = (int16_t)(w[0] >> 16);
    m[0][2] = (int16_t)w[1];
    m[1][0] = (int16_t)(w[1] >> 16);
    m[1][1] = (int16_t)w[2];
    m[1][2] = (int16_t)(w[2] >> 16);
    m[2][0] = (int16_t)w[3];
    m[2][1] = (int16_t)(w[3] >> 16);
    m[2][2] = (int16_t)w[4];
}

static inline void pack_matrix(const int16_t m[3][3], uint32_t* w)
{
    w[0] = pair(m[0][0], m[0][1]);
    w[1] = pair(m[0][2], m[1][0]);
    w[2] = pair(m[1][1], m[1][2]);
    w[3] = pair(m[2][0], m[2][1]);
    w[4] = (uint32_t)(int32_t)m[2][2];
}

static void unpack_data(const uint32_t* d, GTEState& s);

// The control words but FLAG.
static void unpack_ctrl(const uint32_t* c, GTEState& s)
{
    unpack_matrix(c, s.RT);
    unpack_matrix(c + 8, s.L);
    unpack_matrix(c + 16, s.LC);
    s.TRX = (int32_t)c[5];
    s.TRY = (int32_t)c[6];
    s.TRZ = (int32_t)c[7];
    s.RBK = (int32_t)c[13];
    s.GBK = (int32_t)c[14];
    s.BBK = (int32_t)c[15];
    s.RFC = (int32_t)c[21];
    s.GFC = (int32_t)c[22];
    s.BFC = (int32_t)c[23];
    s.OFX = (int32_t)c[24];
    s.OFY = (int32_t)c[25];
    s.H = (uint16_t)c[26];
    s.DQA = (int16_t)c[27];
    s.DQB = (int32_t)c[28];
    s.ZSF3 = (int16_t)c[29];
    s.ZSF4 = (int16_t)c[30];
}

// Every field is assigned, so the record needs no clearing first.
static void unpack(const uint32_t* d, const uint32_t* c, GTEState& s)
{
    unpack_data(d, s);
    unpack_ctrl(c, s);
    s.FLAG = c[31] & GTE_FLAG_WRITABLE;
}

static void pack_data(const GTEState& s, uint32_t* d)
{
    for (int i = 0; i < 3; i++) {
        d[2 * i] = pair(s.V[i].x, s.V[i].y);
        d[2 * i + 1] = (uint32_t)(int32_t)s.V[i].z;
    }
    d[6] = s.RGBC;
    d[7] = s.OTZ;
    d[8] = (uint32_t)(int32_t)s.IR0;
    d[9] = (uint32_t)(int32_t)s.IR1;
    d[10] = (uint32_t)(int32_t)s.IR2;
    d[11] = (uint32_t)(int32_t)s.IR3;
    d[12] = s.SXY0;
    d[13] = s.SXY1;
    d[14] = s.SXY2;
    d[15] = s.SXY2;
    d[16] = s.SZ0;
    d[17] = s.SZ1;
    d[18] = s.SZ2;
    d[19] = s.SZ3;
    d[20] = s.RGB0;
    d[21] = s.RGB1;
    d[22] = s.RGB2;
    d[23] = s.RES1;
    d[24] = (uint32_t)s.MAC0;
    d[25] = (uint32_t)s.MAC1;
    d[26] = (uint32_t)s.MAC2;
    d[27] = (uint32_t)s.MAC3;
    d[28] = d[29] = irgb_of(d);
    d[30] = (uint32_t)s.LZCS;
    d[31] = s.LZCR;
}

// The control words but FLAG.
static void pack_ctrl(const GTEState& s, uint32_t* c)
{
    pack_matrix(s.RT, c);
    pack_matrix(s.L, c + 8);
    pack_matrix(s.LC, c + 16);
    c[5] = (uint32_t)s.TRX;
    c[6] = (uint32_t)s.TRY;
    c[7] = (uint32_t)s.TRZ;
    c[13] = (uint32_t)s.RBK;
    c[14] = (uint32_t)s.GBK;
    c[15] = (uint32_t)s.BBK;
    c[21] = (uint32_t)s.RFC;
    c[22] = (uint32_t)s.GFC;
    c[23] = (uint32_t)s.BFC;
    c[24] = (uint32_t)s.OFX;
    c[25] = (uint32_t)s.OFY;
    // H reads back sign-extended (a console quirk); the projection divides
    // with it unsigned.
    c[26] = sext16(s.H);
    c[27] = (uint32_t)(int32_t)s.DQA;
    c[28] = (uint32_t)s.DQB;
    c[29] = (uint32_t)(int32_t)s.ZSF3;
    c[30] = (uint32_t)(int32_t)s.ZSF4;
}

static void pack(const GTEState& s, uint32_t* d, uint32_t* c)
{
    pack_data(s, d);
    pack_ctrl(s, c);
    c[31] = s.FLAG;
}

namespace Kestravin::GTE {

void gte_unpack(const CPUState* ctx, GTEState& s)
{
    unpack(ctx->gte_data, ctx->gte_ctrl, s);
}

void gte_pack(const GTEState& s, CPUState* ctx)
{
    pack(s, ctx->gte_data, ctx->gte_ctrl);
}

void gte_mtc2(GTEState& s, uint32_t reg, uint32_t value)
{
    if (reg > 31)
        return;
    uint32_t d[32], c[32];
    pack(s, d, c);
    write_data(d, reg, value);
    unpack(d, c, s);
}

uint32_t gte_mfc2(GTEState& s, uint32_t reg)
{
    uint32_t d[32], c[32];
    pack(s, d, c);
    return read_data(d, reg);
}

void gte_ctc2(GTEState& s, uint32_t reg, uint32_t value)
{
    if (reg > 31)
        return;
    uint32_t d[32], c[32];
    pack(s, d, c);
    write_ctrl(c, reg, value);
    unpack(d, c, s);
}

uint32_t gte_cfc2(GTEState& s, uint32_t reg)
{
    uint32_t d[32], c[32];
    pack(s, d, c);
    return read_ctrl(c, reg);
}

}  // namespace Kestravin::GTE

using CommandFn = void (*)(GTEState&, uint32_t);

// The data words a command may change, in groups.
enum : uint8_t {
    k_out_mac_ir = 1,  // MAC1-3, IR1-3 and the IRGB/ORGB view of them
    k_out_rgb = 2,     // the colour FIFO
    k_out_screen = 4,  // the screen XY and Z FIFOs
    k_out_mac0 = 8,
    k_out_ir0 = 16,
    k_out_otz = 32,
};

struct Command {
    CommandFn fn;
    uint8_t out;
};

// Function codes without an entry are not GTE commands: the console runs
// on past them, and so do we.
static constexpr Command command_for(uint32_t f)
{
    constexpr uint8_t light = k_out_mac_ir | k_out_rgb;
    switch (f) {
    case 0x01: return {gte_rtps, k_out_mac_ir | k_out_screen | k_out_mac0 | k_out_ir0};
    case 0x06: return {gte_nclip, k_out_mac0};
    case 0x0C: return {gte_op, k_out_mac_ir};
    case 0x10: return {gte_dpcs, light};
    case 0x11: return {gte_intpl, light};
    case 0x12: return {gte_mvmva, k_out_mac_ir};
    case 0x13: return {gte_ncds, light};
    case 0x14: return {gte_cdp, light};
    case 0x16: return {gte_ncdt, light};
    case 0x1B: return {gte_nccs, light};
    case 0x1C: return {gte_cc, light};
    case 0x1E: return {gte_ncs, light};
    case 0x20: return {gte_nct, light};
    case 0x28: return {gte_sqr, k_out_mac_ir};
    case 0x29: return {gte_dpcl, light};
    case 0x2A: return {gte_dpct, light};
    case 0x2D: return {gte_avsz3, k_out_mac0 | k_out_otz};
    case 0x2E: return {gte_avsz4, k_out_mac0 | k_out_otz};
    case 0x30: return {gte_rtpt, k_out_mac_ir | k_out_screen | k_out_mac0 | k_out_ir0};
    case 0x3D: return {gte_gpf, light};
    case 0x3E: return {gte_gpl, light};
    case 0x3F: return {gte_ncct, light};
    default: return {nullptr, 0};
    }
}

namespace {
struct CommandTable {
    Command c[64];
};
constexpr CommandTable build_command_table()
{
    CommandTable t{};
    for (uint32_t f = 0; f < 64; f++)
        t.c[f] = command_for(f);
    return t;
}
constexpr CommandTable k_command_table = build_command_table();
}  // namespace

// The words a command writes back, group by group.
static void pack_outputs(const GTEState& s, uint8_t out, uint32_t* d)
{
    if (out & k_out_mac_ir) {
        d[9] = (uint32_t)(int32_t)s.IR1;
        d[10] = (uint32_t)(int32_t)s.IR2;
        d[11] = (uint32_t)(int32_t)s.IR3;
        d[25] = (uint32_t)s.MAC1;
        d[26] = (uint32_t)s.MAC2;
        d[27] = (uint32_t)s.MAC3;
        d[28] = d[29] = irgb_of(d);
    }
    if (out & k_out_rgb) {
        d[20] = s.RGB0;
        d[21] = s.RGB1;
        d[22] = s.RGB2;
    }
    if (out & k_out_screen) {
        d[12] = s.SXY0;
        d[13] = s.SXY1;
        d[14] = d[15] = s.SXY2;
        d[16] = s.SZ0;
        d[17] = s.SZ1;
        d[18] = s.SZ2;
        d[19] = s.SZ3;
    }
    if (out & k_out_mac0)
        d[24] = (uint32_t)s.MAC0;
    if (out & k_out_ir0)
        d[8] = (uint32_t)(int32_t)s.IR0;
    if (out & k_out_otz)
        d[7] = s.OTZ;
}

// Data word r into the record: the fields it holds (the derived words 15,
// 28, 29 and 31 hold none).
static void unpack_data_word(const uint32_t* d, uint32_t r, GTEState& s)
{
    switch (r) {
    case 0: case 2: case 4:
        s.V[r >> 1].x = (int16_t)d[r];
        s.V[r >> 1].y = (int16_t)(d[r] >> 16);
        break;
    case 1: case 3: case 5: s.V[r >> 1].z = (int16_t)d[r]; break;
    case 6: s.RGBC = d[6]; break;
    case 7: s.OTZ = (uint16_t)d[7]; break;
    case 8: s.IR0 = (int16_t)d[8]; break;
    case 9: s.IR1 = (int16_t)d[9]; break;
    case 10: s.IR2 = (int16_t)d[10]; break;
    case 11: s.IR3 = (int16_t)d[11]; break;
    case 12: s.SXY0 = d[12]; break;
    case 13: s.SXY1 = d[13]; break;
    case 14: s.SXY2 = s.SXYP = d[14]; break;
    case 16: s.SZ0 = (uint16_t)d[16]; break;
    case 17: s.SZ1 = (uint16_t)d[17]; break;
    case 18: s.SZ2 = (uint16_t)d[18]; break;
    case 19: s.SZ3 = (uint16_t)d[19]; break;
    case 20: s.RGB0 = d[20]; break;
    case 21: s.RGB1 = d[21]; break;
    case 22: s.RGB2 = d[22]; break;
    case 23: s.RES1 = d[23]; break;
    case 24: s.MAC0 = (int32_t)d[24]; break;
    case 25: s.MAC1 = (int32_t)d[25]; break;
    case 26: s.MAC2 = (int32_t)d[26]; break;
    case 27: s.MAC3 = (int32_t)d[27]; break;
    case 30:
        s.LZCS = (int32_t)d[30];
        s.LZCR = psx_cpu_lzcr_of(d[30]);
        break;
    default: break;
    }
}

// The data words.
static void unpack_data(const uint32_t* d, GTEState& s)
{
    for (uint32_t r = 0; r < 32; r++)
        unpack_data_word(d, r, s);
}

// Whether the words of mask (bit r: data word r) are in canonical form,
// the derived words checked whenever a word they follow is among them.
static bool data_words_canonical(const uint32_t* d, uint32_t mask)
{
    constexpr uint32_t s16 = 1u << 1 | 1u << 3 | 1u << 5 | 1u << 8 | 1u << 9 | 1u << 10 | 1u << 11;
    constexpr uint32_t u16 = 1u << 7 | 0xFu << 16;
    for (uint32_t m = mask & (s16 | u16); m; m &= m - 1) {
        const uint32_t r = (uint32_t)__builtin_ctz(m);
        if (d[r] != ((s16 >> r & 1u) ? sext16(d[r]) : zext16(d[r])))
            return false;
    }
    if ((mask & (3u << 14)) && d[15] != d[14])
        return false;
    if ((mask & (0x7u << 9 | 3u << 28)) && (d[28] != irgb_of(d) || d[29] != d[28]))
        return false;
    if ((mask & (3u << 30)) && d[31] != psx_cpu_lzcr_of(d[30]))
        return false;
    return true;
}

// Whether words a[i] and b[i] (i < 32) are all equal; a is 16-byte aligned.
static inline bool words_equal(const uint32_t* a, const uint32_t* b)
{
#if defined(__SSE2__)
    const __m128i* va = (const __m128i*)a;
    __m128i any = _mm_setzero_si128();
    #pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        any = _mm_or_si128(any, _mm_xor_si128(_mm_loadu_si128((const __m128i*)(b + 4 * i)), va[i]));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) == 0xFFFF;
#else
    return std::memcmp(a, b, 32 * sizeof(uint32_t)) == 0;
#endif
}

// Bit i set where words a[i] and b[i] (i < 32) differ; a is 16-byte aligned.
static __attribute__((noinline)) uint32_t words_differing(const uint32_t* a, const uint32_t* b)
{
#if defined(__SSE2__)
    const __m128i* va = (const __m128i*)a;
    uint32_t same = 0;
    #pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        const __m128i eq = _mm_cmpeq_epi32(va[i], _mm_loadu_si128((const __m128i*)(b + 4 * i)));
        same |= (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(eq)) << (4 * i);
    }
    return ~same;
#else
    uint32_t m = 0;
    for (int i = 0; i < 32; i++)
        m |= (uint32_t)(a[i] != b[i]) << i;
    return m;
#endif
}

// Registers change far less often than commands run: the unpacked record
// is kept with the words it came from, and a command converts only the
// words that changed since (a move, a raw store, another context). No
// command writes a control register but FLAG, and a command packs back only
// the data words it may change, which keeps the file as a full pack would
// while the file is in canonical form; a file that is not (raw words, as a
// restore leaves them before it canonicalizes) gets the full pack.
namespace {
struct Record {
    // Control words 0-30 the record was unpacked from, FLAG as the last
    // command left it.
    alignas(16) uint32_t ctrl[32];
    alignas(16) uint32_t data[32];  // the data words, as the last command left them
    bool ctrl_valid;
    bool data_valid;
    bool canonical;      // packing the control fields gives their words back
    GTEState s;
};
thread_local Record t_rec;
}  // namespace

// The record for ctx's registers; false when the data words are not all in
// canonical form.
static bool working_record(const CPUState* ctx, Record& r)
{
    const uint32_t* c = ctx->gte_ctrl;
    if (!r.ctrl_valid || (!words_equal(r.ctrl, c) && (words_differing(r.ctrl, c) & 0x7FFFFFFFu) != 0)) {
        std::memcpy(r.ctrl, c, sizeof r.ctrl);
        unpack_ctrl(c, r.s);
        uint32_t back[32];
        pack_ctrl(r.s, back);
        r.canonical = std::memcmp(back, r.ctrl, 31 * sizeof(uint32_t)) == 0;
        r.ctrl_valid = true;
    }
    r.s.FLAG = c[31] & GTE_FLAG_WRITABLE;

    const uint32_t* d = ctx->gte_data;
    if (!r.data_valid) {
        unpack_data(d, r.s);
        r.data_valid = true;
        return data_words_canonical(d, ~0u);
    }
    if (words_equal(r.data, d))
        return true;
    const uint32_t changed = words_differing(r.data, d);
    // New vertices are the usual change: their six words at once.
    if (changed & 0x3Fu) {
        for (int i = 0; i < 3; i++) {
            r.s.V[i].x = (int16_t)d[2 * i];
            r.s.V[i].y = (int16_t)(d[2 * i] >> 16);
            r.s.V[i].z = (int16_t)d[2 * i + 1];
        }
    }
    for (uint32_t m = changed & ~0x3Fu; m; m &= m - 1)
        unpack_data_word(d, (uint32_t)__builtin_ctz(m), r.s);
    return data_words_canonical(d, changed);
}

static void gte_execute_impl(CPUState* ctx, uint32_t command, int charge)
{
    uint32_t f = command & 0x3Fu;
    const Command& cmd = k_command_table.c[f];
    if (!cmd.fn)
        return;

    // A substituted camera lasts one projection command.
    uint32_t saved_camera[8];
    int camera_replaced = 0;
    if (g_psx_projection_command && (f == 0x01 || f == 0x30)) {
        std::memcpy(saved_camera, ctx->gte_ctrl, sizeof saved_camera);
        camera_replaced = g_psx_projection_command(ctx, command, charge) != 0;
    }

    Record& r = t_rec;
    const bool canonical = working_record(ctx, r);
    cmd.fn(r.s, command);
    if (canonical)
        pack_outputs(r.s, cmd.out, ctx->gte_data);
    else
        pack_data(r.s, ctx->gte_data);
    std::memcpy(r.data, ctx->gte_data, sizeof r.data);
    if (!r.canonical)
        pack_ctrl(r.s, ctx->gte_ctrl);
    ctx->gte_ctrl[31] = r.ctrl[31] = r.s.FLAG;

    if (camera_replaced)
        std::memcpy(ctx->gte_ctrl, saved_camera, sizeof saved_camera);
    if (charge)
        psx_gte_set(ctx, psx_gte_cmd_latency(f));
}

extern "C" {

void gte_execute(CPUState* ctx, uint32_t command)
{
    gte_execute_impl(ctx, command, 1);
}

void psx_hle_gte_execute(CPUState* ctx, uint32_t command)
{
    gte_execute_impl(ctx, command, 0);
}

uint32_t gte_read_data(CPUState* ctx, uint8_t reg)
{
    return read_data(ctx->gte_data, reg);
}

uint32_t gte_read_ctrl(CPUState* ctx, uint8_t reg)
{
    return read_ctrl(ctx->gte_ctrl, reg);
}

void gte_write_data(CPUState* ctx, uint8_t reg, uint32_t value)
{
    if (reg > 31)
        return;
    gte_cpu_canonicalize_backing(ctx->gte_data, ctx->gte_ctrl);
    write_data(ctx->gte_data, reg, value);
}

void gte_write_ctrl(CPUState* ctx, uint8_t reg, uint32_t value)
{
    if (reg > 31)
        return;
    gte_cpu_canonicalize_backing(ctx->gte_data, ctx->gte_ctrl);
    write_ctrl(ctx->gte_ctrl, reg, value);
}

// Precise screen positions have no shadow to follow the stored word until
// precision tracking exists; the integer word is all there is.
void gte_precision_store_word(uint32_t, uint8_t) {}

void gte_canonicalize_cpu_state(CPUState* ctx)
{
    gte_cpu_canonicalize_backing(ctx->gte_data, ctx->gte_ctrl);
}

}  // extern "C"
