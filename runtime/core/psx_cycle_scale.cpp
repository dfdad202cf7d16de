// Guest cycle scale: the configured scale, its two gates, and the Q16 factor
// that every CPU charge applies. Device time never passes through here.
#include "runtime/core/psx_cycle_scale.h"

#include "runtime/core/psx_cyc.h"

namespace {

struct RamPredicate {
    uint32_t addr;  // physical
    uint32_t size;
    uint32_t mask;  // cut to size bytes
    uint32_t expected;
};

}  // namespace

extern "C" {
// The remainder the charge helpers read (the factor is one of the modes).
uint32_t g_psx_gcs_frac = 0;
}

// Configuration and gates.
static uint32_t s_psx_gcs_cfg = 1;
static uint32_t s_psx_gcs_live = 1;
static int s_psx_gcs_gated = 0;
static int s_psx_gcs_open = 0;

// RAM predicates, evaluated at each vblank.
static PsxGcsRamReader s_psx_gcs_ram_read = nullptr;
static uint32_t s_psx_gcs_ram_n = 0;
static RamPredicate s_psx_gcs_ram[PSX_GCS_MAX_PREDICATES];
static int s_psx_gcs_ram_open = 0;

// 65536 / L rounded to the nearest integer.
static uint32_t factor_of(uint32_t live)
{
    if (live < 2)
        return PSX_GCS_UNITY;
    uint32_t l = live < PSX_GCS_MAX_SCALE ? live : PSX_GCS_MAX_SCALE;
    return ((l >> 1) | 0x10000u) / l;
}

// A change of the live scale starts the remainder afresh.
static void set_live(uint32_t live)
{
    if (live == s_psx_gcs_live)
        return;
    s_psx_gcs_live = live;
    g_psx_gcs_recip_q16 = factor_of(live);
    g_psx_gcs_frac = 0;
}

static void rederive(void)
{
    uint32_t live;
    if (s_psx_gcs_gated && !s_psx_gcs_open)
        live = 1;
    else if (s_psx_gcs_ram_n > 0 && !s_psx_gcs_ram_open)
        live = 1;
    else
        live = s_psx_gcs_cfg;
    set_live(live);
}

extern "C" {

void psx_guest_cycle_scale_set(uint32_t n)
{
    if (n == 0)
        n = 1;
    s_psx_gcs_cfg = n > PSX_GCS_MAX_SCALE ? PSX_GCS_MAX_SCALE : n;
    rederive();
}

void psx_guest_cycle_scale_set_gated(int flag)
{
    s_psx_gcs_gated = flag != 0;
    rederive();
}

void psx_guest_cycle_scale_gate_open(int flag)
{
    s_psx_gcs_open = flag != 0;
    rederive();
}

int psx_mod_set_guest_cycle_scale_gate(int flag)
{
    psx_guest_cycle_scale_gate_open(flag);
    return 0;
}

void psx_guest_cycle_scale_set_ram_reader(PsxGcsRamReader reader) { s_psx_gcs_ram_read = reader; }

int psx_guest_cycle_scale_ram_gate_add(uint32_t addr, uint32_t size, uint32_t mask, uint32_t value)
{
    if (s_psx_gcs_ram_n >= PSX_GCS_MAX_PREDICATES)
        return 0;
    if (size != 1 && size != 2 && size != 4)
        return 0;
    uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys % size != 0 || phys >= 0x800000u)
        return 0;
    if (size < 4)
        mask &= (1u << (8 * size)) - 1u;
    s_psx_gcs_ram[s_psx_gcs_ram_n++] = {phys, size, mask, value & mask};
    // Closed until the next vblank has evaluated the new predicate.
    s_psx_gcs_ram_open = 0;
    set_live(1);
    return 1;
}

void psx_guest_cycle_scale_ram_gate_clear(void)
{
    s_psx_gcs_ram_n = 0;
    s_psx_gcs_ram_open = 0;
    rederive();
}

void psx_guest_cycle_scale_vblank(void)
{
    if (s_psx_gcs_ram_n == 0 || !s_psx_gcs_ram_read)
        return;
    int open = 1;
    for (uint32_t i = 0; i < s_psx_gcs_ram_n; i++) {
        const RamPredicate& p = s_psx_gcs_ram[i];
        if ((s_psx_gcs_ram_read(p.addr, p.size) & p.mask) != p.expected) {
            open = 0;
            break;
        }
    }
    if (open == s_psx_gcs_ram_open)
        return;
    s_psx_gcs_ram_open = open;
    rederive();
}

uint32_t psx_guest_cycle_scale(void) { return s_psx_gcs_live; }
uint32_t psx_mod_guest_cycle_scale(void) { return s_psx_gcs_live; }
uint32_t psx_guest_cycle_scale_config(void) { return s_psx_gcs_cfg; }

void psx_guest_cycle_scale_snapshot(GuestCycleScaleState* out)
{
    out->frac = g_psx_gcs_frac;
    out->mod_gate_open = static_cast<uint32_t>(s_psx_gcs_open);
    out->ram_gate_open = static_cast<uint32_t>(s_psx_gcs_ram_open);
}

void psx_guest_cycle_scale_restore(const GuestCycleScaleState* in)
{
    s_psx_gcs_open = in->mod_gate_open != 0;
    s_psx_gcs_ram_open = in->ram_gate_open != 0;
    rederive();
    g_psx_gcs_frac = g_psx_gcs_recip_q16 != PSX_GCS_UNITY ? (in->frac & 0xFFFFu) : 0u;
}

}  // extern "C"
