// The precision tracker's side of the GTE: where precise screen positions
// are born (each projected vertex pushes its sub-pixel position into the
// shadows of the SXY FIFO) and how the GTE register shadows stay honest
// (CPU writes of a data register, the scalars a command overwrites, SWC2 of
// an SXY register). SXYP's shadow is always a copy of SXY2's.
//
// Not built yet, and answering "no precise value": re-projection from the
// unrounded sums, projection records, MVMVA, precise NCLIP, precise loads
// and the GPU's per-vertex lookup.
#include "enhance/pgxp_shadow.h"
#include "runtime/core/psx_cyc.h"

using namespace pgxp;

namespace {

constexpr unsigned k_sxy0 = 12, k_sxy1 = 13, k_sxy2 = 14, k_sxyp = 15;
constexpr unsigned k_ir0 = 8, k_mac0 = 24, k_mac1 = 25;

void fifo_shift()
{
    s_gte[k_sxy0] = s_gte[k_sxy1];
    s_gte[k_sxy1] = s_gte[k_sxy2];
}

}  // namespace

extern "C" {

// ---- what the GTE reports -------------------------------------------------------------------

void pgxp_gte_push_sxy(int32_t x, int32_t y, uint32_t z, uint32_t sxy)
{
    if (!g_pgxp_active)
        return;
    count(k_stat_produced);
    fifo_shift();
    PGXPValue& v = s_gte[k_sxy2];
    v = PGXPValue{};
    v.x = x;
    v.y = y;
    v.z = static_cast<uint16_t>(z);
    v.flags = static_cast<uint16_t>(PGXP_X | PGXP_Y | (z != 0 ? PGXP_Z : 0));
    v.value = sxy;
    v.generation = s_gen;
    s_gte[k_sxyp] = v;
}

// Acts while tracking is off too: shadows made before stay consistent with
// the registers. Ignored only while suppressed.
void pgxp_gte_reg_written(uint32_t reg, uint32_t value)
{
    if (reg > 31 || s_suppress > 0)
        return;
    if (reg == k_sxyp) {
        fifo_shift();
        set_imprecise(s_gte[k_sxy2], value);
        s_gte[k_sxyp] = s_gte[k_sxy2];
        return;
    }
    set_imprecise(s_gte[reg], value);
    if (reg == k_sxy2)
        s_gte[k_sxyp] = s_gte[k_sxy2];
}

// A command's results replace the scalars of MAC0 and, unless it leaves
// them as they were (NCLIP, MVMVA, AVSZ3, AVSZ4), of IR0-IR3 and MAC1-MAC3.
void pgxp_gte_op_end(uint32_t funct)
{
    s_gte_s[k_mac0].generation = 0;
    if (funct == 0x06 || funct == 0x12 || funct == 0x2D || funct == 0x2E)
        return;
    for (unsigned r = k_ir0; r < k_ir0 + 4; r++)
        s_gte_s[r].generation = 0;
    for (unsigned r = k_mac1; r < k_mac1 + 3; r++)
        s_gte_s[r].generation = 0;
}

void pgxp_store_gte_reg(uint32_t addr, uint32_t reg)
{
    if (!g_pgxp_active || reg > 31)
        return;
    PGXPValue* w = ptr_w(addr);
    if (!w || !current(s_gte[reg]))
        return;
    count(k_stat_swc2_stores);
    *w = s_gte[reg];
}

void pgxp_gte_set_projection(const PgxpProjection*) {}
int pgxp_project_precise(int64_t, int64_t, int64_t, int32_t, int32_t, int32_t, uint32_t, uint32_t, int32_t, int32_t,
                         int32_t, int32_t, int32_t*, int32_t*)
{
    return 0;
}
int pgxp_ppp_accept(int32_t, int32_t, uint32_t) { return 0; }
void pgxp_gte_mvmva(const PgxpMvmvaRecord*) {}

// ---- what the GTE and the GPU ask ----------------------------------------------------------------

int pgxp_gte_nclip_precise(uint32_t, uint32_t, uint32_t, int64_t*) { return 0; }
int pgxp_get_gte_sxy_checked(int, uint32_t, int, int32_t*, int32_t*) { return 0; }
int pgxp_load_precise_word(uint32_t, uint32_t, int32_t*, int32_t*, uint16_t*) { return 0; }
void pgxp_note_nclip(int, int) {}
int pgxp_get_precise_vertex(uint32_t, uint32_t, int32_t, int32_t, int32_t*, int32_t*, uint16_t*) { return 0; }
void pgxp_note_triangle(int) {}
void pgxp_note_triangle_detail(const PgxpTriangleDetail*) {}

// Render passes roll every shadow back with the machine; until checkpoints
// are kept, a pass's shadow changes stay.
void pgxp_checkpoint_begin(void) {}
void pgxp_checkpoint_rollback(void) {}

}  // extern "C"
