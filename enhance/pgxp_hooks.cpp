// Precision-geometry hooks called by translated code. While PGXP is off each
// costs one test; the shadow tracking itself comes with precision geometry.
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
}
