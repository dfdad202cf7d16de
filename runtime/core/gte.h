/* The GTE: the geometry coprocessor (COP2).
 *
 * Its register file lives in CPUState (32 data words, then 32 control words),
 * always in canonical form, the value MFC2 or CFC2 returns, so translated code
 * may load full-word registers directly. A command computes on those words in
 * place with the console's fixed-point rules (44-bit accumulation with
 * overflow flags, saturation, the reciprocal-table division of the
 * perspective transform), then brings the file back to canonical form.
 * Translated code, the interpreter and savestate load reach it through the
 * C entry points; the command functions work on a GTEState.
 */
#ifndef KV_GTE_H
#define KV_GTE_H

#include <stddef.h>
#include <stdint.h>
#if defined(__cplusplus) && defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- FLAG (control register 31): guest-visible bits ------------------------ */

#define GTE_FLAG_WRITABLE 0x7FFFF000u /* bits 0-11 read as 0 */
#define GTE_FLAG_ERROR    0x80000000u /* set when any bit of GTE_FLAG_SUMMARY is */
#define GTE_FLAG_SUMMARY  0x7F87E000u /* bits 30-23 and 18-13 */

/* Control registers held sign-extended from 16 bits: 4, 12, 20, 26, 27, 29, 30. */
#define GTE_CTRL_S16_MASK 0x6C101010u

/* ---- commands --------------------------------------------------------------- */

/* Runs a COP2 command (the instruction's low 25 bits) and marks the GTE busy
 * for its latency. A function code that is no command changes nothing and
 * charges nothing, as the console runs on past it. While an enhancement is
 * on (gte_enhance.h) the command takes its full sequence. */
void gte_execute(CPUState* ctx, uint32_t command);
/* The same without charging cycles. */
void psx_hle_gte_execute(CPUState* ctx, uint32_t command);

/* Consulted before RTPS and RTPT (installed by render passes): may rewrite
 * RT and TR (control words 0-7) in ctx for this one command, returning
 * nonzero when it did; the command restores them afterwards. charge is the
 * command's charge flag. The projection then takes its full sequence. */
typedef int (*GteProjectionCommandFn)(CPUState* ctx, uint32_t command, int charge);
extern GteProjectionCommandFn g_psx_projection_command;

/* ---- register moves ---------------------------------------------------------- */

/* MFC2 / SWC2 view of a data register; CFC2 view of a control register.
 * Indices above 31 read as 0. */
uint32_t gte_read_data(CPUState* ctx, uint8_t reg);
uint32_t gte_read_ctrl(CPUState* ctx, uint8_t reg);
/* MTC2 / LWC2 and CTC2, with each register's side effects (FIFO pushes, the
 * IRGB expansion, LZCR). Indices above 31 are ignored. */
void gte_write_data(CPUState* ctx, uint8_t reg, uint32_t value);
void gte_write_ctrl(CPUState* ctx, uint8_t reg, uint32_t value);
/* After SWC2 stored data register reg at addr: a screen word (12-15) takes
 * its precise position to the stored word. */
void gte_precision_store_word(uint32_t addr, uint8_t reg);

/* ---- savestate ---------------------------------------------------------------- */

/* After a savestate load: brings the register file into canonical form and
 * invalidates every precise value (gte_precision_timeline_invalidate). */
void gte_canonicalize_cpu_state(CPUState* ctx);

#ifdef __cplusplus
}

namespace Kestravin::GTE {

/* A vertex: the two words of VXY and VZ. */
struct Vec3 {
    int16_t x, y, z, pad;
};

/* The register file as the commands see it: the 32 data words, then the 32
 * control words, each field at the half or whole word it occupies. A command
 * works on the CPUState words themselves (gte_data is followed by gte_ctrl),
 * so nothing is unpacked or compared before it; the half-word fields it
 * writes leave their upper halves for the canonical form to rewrite after. */
struct __attribute__((may_alias)) GTEState {
    Vec3 V[3];
    uint32_t RGBC;
    uint16_t OTZ, pad7;
    int16_t IR0, pad8, IR1, pad9, IR2, pad10, IR3, pad11;
    uint32_t SXY0, SXY1, SXY2, SXYP;
    uint16_t SZ0, pad16, SZ1, pad17, SZ2, pad18, SZ3, pad19;
    uint32_t RGB0, RGB1, RGB2, RES1;
    int32_t MAC0, MAC1, MAC2, MAC3;
    uint32_t IRGB, ORGB;
    int32_t LZCS;
    uint32_t LZCR;

    int16_t RT[3][3], pad_c4;
    int32_t TRX, TRY, TRZ;
    int16_t L[3][3], pad_c12;
    int32_t RBK, GBK, BBK;
    int16_t LC[3][3], pad_c20; /* LR1 LR2 LR3 / LG1 LG2 LG3 / LB1 LB2 LB3 */
    int32_t RFC, GFC, BFC;
    int32_t OFX, OFY;
    uint16_t H, pad_c26;
    int16_t DQA, pad_c27;
    int32_t DQB;
    int16_t ZSF3, pad_c29, ZSF4, pad_c30;
    uint32_t FLAG;
};
static_assert(sizeof(GTEState) == 64 * sizeof(uint32_t), "one field per register half or word");
static_assert(offsetof(CPUState, gte_ctrl) == offsetof(CPUState, gte_data) + 32 * sizeof(uint32_t),
              "control words follow the data words");

/* The words of ctx as the commands see them. */
inline GTEState& gte_state_of(CPUState* ctx)
{
    return *reinterpret_cast<GTEState*>(ctx->gte_data);
}

/* Register file <-> a record of its own (the words, canonical on the way
 * back). */
void gte_unpack(const CPUState* ctx, GTEState& s);
void gte_pack(const GTEState& s, CPUState* ctx);

/* Register moves on a GTEState of its own, with the CPUState rules. */
void gte_mtc2(GTEState& s, uint32_t reg, uint32_t value);
uint32_t gte_mfc2(GTEState& s, uint32_t reg);
void gte_ctc2(GTEState& s, uint32_t reg, uint32_t value);
uint32_t gte_cfc2(GTEState& s, uint32_t reg);

/* The commands: each clears FLAG, computes, and sets FLAG bit 31 last. */
void gte_rtps(GTEState& s, uint32_t cmd);
void gte_rtpt(GTEState& s, uint32_t cmd);
void gte_nclip(GTEState& s, uint32_t cmd);
void gte_avsz3(GTEState& s, uint32_t cmd);
void gte_avsz4(GTEState& s, uint32_t cmd);
void gte_nccs(GTEState& s, uint32_t cmd);
void gte_ncct(GTEState& s, uint32_t cmd);
void gte_ncds(GTEState& s, uint32_t cmd);
void gte_ncdt(GTEState& s, uint32_t cmd);
void gte_ncs(GTEState& s, uint32_t cmd);
void gte_nct(GTEState& s, uint32_t cmd);
void gte_dpcs(GTEState& s, uint32_t cmd);
void gte_dpct(GTEState& s, uint32_t cmd);
void gte_dpcl(GTEState& s, uint32_t cmd);
void gte_intpl(GTEState& s, uint32_t cmd);
void gte_cdp(GTEState& s, uint32_t cmd);
void gte_cc(GTEState& s, uint32_t cmd);
void gte_mvmva(GTEState& s, uint32_t cmd);
void gte_op(GTEState& s, uint32_t cmd);
void gte_sqr(GTEState& s, uint32_t cmd);
void gte_gpf(GTEState& s, uint32_t cmd);
void gte_gpl(GTEState& s, uint32_t cmd);

/* Shared steps. */
void gte_rtps_internal(GTEState& s, const Vec3& v, bool last, uint32_t cmd);
void gte_nccs_internal(GTEState& s, const Vec3& v, uint32_t cmd);
void gte_ncds_internal(GTEState& s, const Vec3& v, uint32_t cmd);
void gte_ncs_internal(GTEState& s, const Vec3& v, uint32_t cmd);
void light_transform(GTEState& s, const Vec3& v, uint32_t cmd);
void light_color(GTEState& s, uint32_t cmd);
void color_output(GTEState& s, uint32_t cmd);
void depth_cue_from_mac(GTEState& s, int64_t a, int64_t b, int64_t c, uint32_t cmd);
/* MAC n (1-3) = value checked against 44 bits, shifted by sf; IR n saturated. */
void gte_store_mac_ir(GTEState& s, int n, int64_t value, uint32_t cmd);

/* The projections of N (1 or 3) vertices: the usual form (sf set and TR
 * below 2^30 in size, so that no partial sum can leave 44 bits), for lm
 * clear and set, and the general one. Each writes its words canonical; the
 * usual one also writes back the words it reads that have a canonical form
 * of their own (the vertices' VZ, RT33, DQA). */
template <int N, bool LM>
void gte_project_usual(GTEState& s);
template <int N>
void gte_project_general(GTEState& s, uint32_t cmd);
/* Whether the usual form applies: sf set and TRX, TRY, TRZ each within
 * -2^30..2^30-1. */
inline __attribute__((always_inline)) bool gte_project_is_usual(const GTEState& s, uint32_t cmd)
{
#if defined(__SSE2__)
    // The three sums' signs at once (the fourth word is RT11/RT12).
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s.TRX));
    t = _mm_add_epi32(t, _mm_set1_epi32(0x40000000));
    const bool small_tr = (_mm_movemask_ps(_mm_castsi128_ps(t)) & 7) == 0;
#else
    const bool small_tr = (((uint32_t)s.TRX + 0x40000000u) | ((uint32_t)s.TRY + 0x40000000u) |
                           ((uint32_t)s.TRZ + 0x40000000u)) < 0x80000000u;
#endif
    return small_tr && (cmd & (1u << 19));
}
template <int N>
inline __attribute__((always_inline)) void gte_project(GTEState& s, uint32_t cmd)
{
    if (__builtin_expect(gte_project_is_usual(s, cmd), 1))
        return cmd & (1u << 10) ? gte_project_usual<N, true>(s) : gte_project_usual<N, false>(s);
    gte_project_general<N>(s, cmd);
}

/* The perspective division: H / SZ3 as 1.16 fixed point from the reciprocal
 * table, 0x1FFFF with FLAG bit 17 on overflow. */
uint32_t gte_divide(GTEState& s, uint32_t h, uint32_t sz3);
/* Entry i of the 257-byte reciprocal table (built on first use). */
uint8_t gte_div_table_entry(uint32_t i);

}  // namespace Kestravin::GTE
#endif

#endif
