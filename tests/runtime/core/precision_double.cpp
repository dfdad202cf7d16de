// The precision tracker, widened view, netplay and allocator the GTE's
// tests put in place of the real ones (see precision_double.h).
#include "tests/runtime/core/precision_double.h"

#include <cstdlib>

#include "runtime/core/gte_enhance.h"

namespace precisiondouble {

// Built on the first call, so a wrapped function can use it however early it runs. The wraps and
// the tests share this one object.
State& state()
{
    static State s;
    return s;
}

// Only these two switches are copied into the GTE, so changing pgxp or precise_nclip needs another
// apply(). The other fields are read when a wrap is called and take effect at once. The GTE's
// widescreen switch follows precise_nclip, not wide.
void apply()
{
    gte_enhance_set(GTE_ENH_PGXP, state().pgxp);
    gte_enhance_set(GTE_ENH_WIDESCREEN, state().precise_nclip);
}

void reset()
{
    // Assigned in place, so a reference from state() stays good. It must come before apply(),
    // which would otherwise hand the GTE the last test's switches.
    state() = State{};
    apply();
    gte_set_fov_scale(1, 1);
    gte_set_display_aspect(4, 3);
    gte_ws_set_far_threshold(900);
    gte_ws_set_suppress(0);
    gte_ws_set_dome_expand(0, 0, 0);
    gte_ws_configure_dome_sites(nullptr, 0);
    gte_dome_probe(0, 4000);
    gte_render_pose_set(nullptr);
    gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
    gte_geometry_correction_set(0);
    gte_fg_source_set(0);
    gte_nclip_exact_set_enabled(1);
    gte_nclip_stats_reset();
    gte_replay_side_effects_end();
}

}  // namespace precisiondouble

using precisiondouble::state;

extern "C" {

void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t size);

void* __wrap_calloc(size_t n, size_t size)
{
    // Compares the product, so calloc(2, 8) and calloc(1, 16) both match 16. Zero means no failure
    // is wanted, and clearing the field on a match lets the next call of that size succeed.
    if (state().fail_calloc_bytes && n * size == state().fail_calloc_bytes) {
        state().fail_calloc_bytes = 0;
        return nullptr;
    }
    return __real_calloc(n, size);
}

void* __wrap_realloc(void* p, size_t size)
{
    // The size is that of the whole new block, not the amount it grows by.
    if (state().fail_realloc_bytes && size == state().fail_realloc_bytes) {
        state().fail_realloc_bytes = 0;
        return nullptr;
    }
    return __real_realloc(p, size);
}

int __wrap_psx_netplay_active(void) { return state().netplay; }

int __wrap_gpu_ws_present_native_43(void) { return !state().wide; }
void __wrap_psx_ws_note_gte_project(int count) { state().projections_noted += count; }
int __wrap_gpu_ws_precise_nclip_enabled(void) { return state().precise_nclip; }

int __wrap_pgxp_active(void) { return state().pgxp; }
int __wrap_pgxp_culling(void) { return state().culling; }

// Does nothing unless pgxp is set. Two vertices with the same integer word both stay in pushes,
// but the later one replaces the earlier in precise, so a lookup answers with the last.
void __wrap_pgxp_gte_push_sxy(int32_t x, int32_t y, uint32_t z, uint32_t sxy)
{
    if (!state().pgxp)
        return;
    state().pushes.push_back({x, y, z, sxy});
    state().precise[sxy] = {x, y};
}

// Goes by the SXY word alone and ignores the other two inputs. On a miss x and y are left
// untouched.
int __wrap_pgxp_get_gte_sxy_checked(int, uint32_t sxy, int, int32_t* x, int32_t* y)
{
    auto it = state().precise.find(sxy);
    if (it == state().precise.end())
        return 0;
    *x = it->second.x;
    *y = it->second.y;
    return 1;
}

// A set area wins without a look at the vertices. Otherwise all three words need a position, and
// one miss returns 0 with area unwritten. The sum is (x1-x0)(y2-y0) - (x2-x0)(y1-y0): for (0,0),
// (1,0), (0,1) in 16.16 it is 65536 * 65536, or 1.0 in 32.32, and swapping the last two vertices
// flips the sign. Coordinate differences must fit 32 bits, as they are taken before widening.
int __wrap_pgxp_gte_nclip_precise(uint32_t sxy0, uint32_t sxy1, uint32_t sxy2, int64_t* area)
{
    if (state().area) {
        *area = *state().area;
        return 1;
    }
    precisiondouble::Position p[3];
    const uint32_t words[3] = {sxy0, sxy1, sxy2};
    for (int i = 0; i < 3; i++) {
        auto it = state().precise.find(words[i]);
        if (it == state().precise.end())
            return 0;
        p[i] = it->second;
    }
    *area = (int64_t)(p[1].x - p[0].x) * (p[2].y - p[0].y) - (int64_t)(p[2].x - p[0].x) * (p[1].y - p[0].y);
    return 1;
}

void __wrap_pgxp_gte_reg_written(uint32_t reg, uint32_t value) { state().reg_writes.push_back({reg, value}); }
void __wrap_pgxp_store_gte_reg(uint32_t addr, uint32_t reg) { state().stores.push_back({addr, reg}); }
void __wrap_pgxp_gte_op_end(uint32_t funct) { state().op_ends.push_back(funct); }
void __wrap_pgxp_gte_mvmva(const PgxpMvmvaRecord* r) { state().mvmva.push_back(*r); }

void __wrap_pgxp_note_nclip(int used, int culled)
{
    state().nclip_notes += used;
    state().nclip_culled += culled;
}

int __wrap_pgxp_load_precise_word(uint32_t addr, uint32_t value, int32_t* x, int32_t* y, uint16_t* z)
{
    // The value is part of the key, so a record no longer matches once its address holds another
    // word.
    auto it = state().words.find({addr, value});
    if (it == state().words.end())
        return 0;
    *x = it->second.x;
    *y = it->second.y;
    *z = it->second.z;
    return 1;
}

int __wrap_pgxp_get_precise_vertex(uint32_t key, uint32_t word, int32_t, int32_t, int32_t* x16, int32_t* y16,
                                   uint16_t* depth)
{
    // Found by key and word only; the two integers passed after them play no part.
    auto it = state().vertices.find({key, word});
    if (it == state().vertices.end())
        return 0;
    *x16 = it->second.x;
    *y16 = it->second.y;
    *depth = it->second.z;
    return 1;
}

void __wrap_pgxp_note_triangle(int count) { state().triangle_counts.push_back(count); }
uint64_t __wrap_pgxp_note_triangle_detail(const PgxpTriangleDetail* d)
{
    state().triangles.push_back(*d);
    // The index of the note just added: 0 for the first, 1 for the second.
    return state().triangles.size() - 1;
}
// The probe finds what the lookup finds, as a word shadow.
int __wrap_pgxp_probe_precise_vertex(uint32_t key, uint32_t word, int32_t, int32_t)
{
    return state().vertices.count({key, word}) ? 2 : 0;
}
void __wrap_pgxp_note_rect_bypass(int all) { state().rect_bypasses.push_back(all); }
int __wrap_pgxp_set_enabled(int flag)
{
    // Only records the flag. state().pgxp stays as the test set it, so pgxp_active does not follow
    // this call.
    state().switches.push_back(flag);
    return 0;
}
void __wrap_pgxp_set_projection_tracking(int on) { state().projection_tracking = on; }
int32_t __wrap_ws_nw_configured_offset(void) { return state().nw_offset; }

void __wrap_pgxp_invalidate_all(void)
{
    state().invalidations++;
    // Forgets the positions by SXY word. The records in words and vertices, a set area and the
    // list of pushes stay.
    state().precise.clear();
}

}  // extern "C"
