// The precision tracker (PGXP) in its inactive form: the hooks translated
// code calls cost one test while PGXP is off, and the GTE's reports and
// questions (pgxp_hooks.h) find no shadow. The shadow tracking itself comes
// with precision geometry.
#include "enhance/pgxp_hooks.h"

#include "runtime/core/psx_translated.h"

extern "C" {
void psx_pgxp_alu(const CPUState*, uint32_t, uint32_t, uint32_t, uint32_t)
{
    if (!g_pgxp_active)
        return;
}
void psx_pgxp_load(const CPUState*, uint32_t, uint32_t, uint32_t)
{
    if (!g_pgxp_active)
        return;
}
void psx_pgxp_store(const CPUState*, uint32_t, uint32_t, uint32_t)
{
    if (!g_pgxp_active)
        return;
}
void psx_pgxp_muldiv(const CPUState*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)
{
    if (!g_pgxp_active)
        return;
}
void psx_pgxp_cop2(const CPUState*, uint32_t, uint32_t, uint32_t)
{
    if (!g_pgxp_active)
        return;
}

// ---- the GTE's side: nothing is recorded, so nothing is found -------------------
int pgxp_active(void) { return g_pgxp_active != 0; }
int pgxp_set_enabled(int) { return 0; }
int pgxp_culling(void) { return 0; }
int pgxp_position_fallback(void) { return 1; }
int pgxp_preserve_projection(void) { return 0; }
int pgxp_projection_tracking(void) { return 0; }
void pgxp_set_projection_tracking(int) {}

void pgxp_gte_push_sxy(int32_t, int32_t, uint32_t, uint32_t) {}
void pgxp_gte_set_projection(const PgxpProjection*) {}
int pgxp_project_precise(int64_t, int64_t, int64_t, int32_t, int32_t, int32_t, uint32_t, uint32_t, int32_t, int32_t,
                         int32_t, int32_t, int32_t*, int32_t*)
{
    return 0;
}
int pgxp_ppp_accept(int32_t, int32_t, uint32_t) { return 0; }
void pgxp_gte_mvmva(const PgxpMvmvaRecord*) {}
void pgxp_gte_op_end(uint32_t) {}
void pgxp_gte_reg_written(uint32_t, uint32_t) {}
void pgxp_store_gte_reg(uint32_t, uint32_t) {}

int pgxp_gte_nclip_precise(uint32_t, uint32_t, uint32_t, int64_t*) { return 0; }
int pgxp_get_gte_sxy_checked(int, uint32_t, int, int32_t*, int32_t*) { return 0; }
int pgxp_load_precise_word(uint32_t, uint32_t, int32_t*, int32_t*, uint16_t*) { return 0; }
void pgxp_note_nclip(int, int) {}
int pgxp_get_precise_vertex(uint32_t, uint32_t, int32_t, int32_t, int32_t*, int32_t*, uint16_t*) { return 0; }
void pgxp_note_triangle(int) {}
void pgxp_note_triangle_detail(const PgxpTriangleDetail*) {}

void pgxp_invalidate_all(void) {}
void pgxp_suppress_begin(void) {}
void pgxp_suppress_end(void) {}
void pgxp_checkpoint_begin(void) {}
void pgxp_checkpoint_rollback(void) {}
}
