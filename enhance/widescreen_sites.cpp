// The title's culling sites: guest instructions, by kind, whose result the
// widescreen engine widens when the interpreter runs them. Addresses are
// kept physical (masked with 0x1FFFFFFF), so the KUSEG, KSEG0 and KSEG1
// views of one instruction are one site. The interpreter asks for every
// instruction of a matching class, so each kind is a sorted array searched
// by bisection, and nothing is asked at all while no list holds an entry.
//
// A list keeps the first 256 addresses in configuration order and only then
// sorts them: sorting first would keep the lowest addresses instead of the
// ones the title listed first.
#include <algorithm>
#include <cstdio>

#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"

namespace {

constexpr uint32_t k_phys = 0x1FFFFFFFu;
constexpr int32_t k_list_cap = 256;
constexpr int32_t k_signed_bound_cap = 64;
constexpr int32_t k_imm_cap = 8;

struct SiteList {
    const char* name;  // the configuration key, for the cap line
    uint32_t addr[k_list_cap];
    int32_t count;
};

// ---- sorted lists -----------------------------------------------------------------------------
SiteList s_bias{"bias_sites", {}, 0};
SiteList s_bias_lower{"bias_lower_sites", {}, 0};
SiteList s_range{"range_sites", {}, 0};
SiteList s_slti{"slti_sites", {}, 0};
SiteList s_slti_lower{"slti_lower_sites", {}, 0};
SiteList s_negsub{"negsub_sites", {}, 0};
SiteList s_vxrange{"vxrange_sites", {}, 0};
SiteList s_depth{"depth_sites", {}, 0};
SiteList s_plane_nx{"plane_nx_sites", {}, 0};
SiteList s_xclip_load{"xclip_load_sites", {}, 0};
SiteList s_bltz{"bltz_sites", {}, 0};
SiteList s_bgez{"bgez_sites", {}, 0};
SiteList s_branch_keep{"branch_keep_sites", {}, 0};
SiteList s_clip_edge{"clip_edge_x_load_sites", {}, 0};
SiteList* const k_lists[] = {&s_bias,    &s_bias_lower, &s_range, &s_slti,     &s_slti_lower,
                             &s_negsub,  &s_vxrange,    &s_depth, &s_plane_nx, &s_xclip_load,
                             &s_bltz,    &s_bgez,       &s_branch_keep,        &s_clip_edge};
uint32_t s_clip_edge_width = 320;

// ---- signed screen-edge rows (address and the word expected there) -------------------------------
uint32_t s_sxb_addr[k_signed_bound_cap], s_sxb_word[k_signed_bound_cap];
int32_t s_sxb_count = 0;

// ---- screen immediates of the automatic detector ---------------------------------------------------
uint32_t s_w_imms[k_imm_cap] = {320, 321};
int32_t s_w_imm_count = 2;
uint32_t s_h_imms[k_imm_cap] = {224, 241};
int32_t s_h_imm_count = 2;

int32_t store(SiteList& l, const uint32_t* sites, int32_t count)
{
    if (!sites || count < 0)
        count = 0;
    if (count > k_list_cap) {
        std::fprintf(stderr,
                     "[widescreen] %s: %d sites exceed the interpreter cap of %d; sites past the cap stay vanilla in "
                     "interpreted code\n",
                     l.name, count, k_list_cap);
        count = k_list_cap;
    }
    for (int32_t i = 0; i < count; i++)
        l.addr[i] = sites[i] & k_phys;
    std::sort(l.addr, l.addr + count);
    l.count = static_cast<int32_t>(std::unique(l.addr, l.addr + count) - l.addr);
    ws_refresh_interp_hooks();
    return l.count;
}

inline int find(const SiteList& l, uint32_t pc)
{
    const uint32_t a = pc & k_phys;
    int32_t lo = 0, hi = l.count;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (l.addr[mid] < a)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < l.count && l.addr[lo] == a;
}

void store_imms(uint32_t* table, int32_t* n, const uint32_t* imms, int32_t count)
{
    if (!imms || count < 1)
        return;
    *n = std::min(count, k_imm_cap);
    for (int32_t i = 0; i < *n; i++)
        table[i] = imms[i];
}

}  // namespace

extern "C" {

int32_t g_ws_interp_hooks = 0;

void ws_refresh_interp_hooks(void)
{
    int32_t any = s_sxb_count > 0 || ws_auto_cull_on_cfg != 0 || ws_auto_backdrop_on_cfg != 0 || ws_row_sites_any() ||
                  ws_local_viewport_width_sites_any() || ws_backdrop_sites_any();
    for (const SiteList* l : k_lists)
        any |= l->count > 0;
    g_ws_interp_hooks = any;
}

// ---- setters ------------------------------------------------------------------------------------------

int32_t gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int32_t nbias, const uint32_t* slti, int32_t nslti,
                                       const uint32_t* range, int32_t nrange)
{
    return store(s_bias, bias, nbias) + store(s_slti, slti, nslti) + store(s_range, range, nrange);
}
int32_t gpu_ws_set_bias_lower_cull_sites(const uint32_t* s, int32_t n) { return store(s_bias_lower, s, n); }
int32_t gpu_ws_set_slti_lower_cull_sites(const uint32_t* s, int32_t n) { return store(s_slti_lower, s, n); }
int32_t gpu_ws_set_negsub_cull_sites(const uint32_t* s, int32_t n) { return store(s_negsub, s, n); }
int32_t gpu_ws_set_vxrange_cull_sites(const uint32_t* s, int32_t n) { return store(s_vxrange, s, n); }
int32_t gpu_ws_set_depth_cull_sites(const uint32_t* s, int32_t n) { return store(s_depth, s, n); }
int32_t gpu_ws_set_plane_nx_sites(const uint32_t* s, int32_t n) { return store(s_plane_nx, s, n); }
int32_t gpu_ws_set_xclip_load_sites(const uint32_t* s, int32_t n) { return store(s_xclip_load, s, n); }

int32_t gpu_ws_set_branch_cull_sites(const uint32_t* bltz, int32_t nbltz, const uint32_t* bgez, int32_t nbgez,
                                     const uint32_t* keep, int32_t nkeep)
{
    return store(s_bltz, bltz, nbltz) + store(s_bgez, bgez, nbgez) + store(s_branch_keep, keep, nkeep);
}

int32_t gpu_ws_set_clip_edge_x_load_sites(const uint32_t* sites, int32_t count, uint32_t width)
{
    store(s_clip_edge, sites, count);
    s_clip_edge_width = width != 0 ? width : 320;
    return static_cast<int32_t>(s_clip_edge_width);
}

int32_t gpu_ws_set_signed_x_bound_sites(const uint32_t* sites, const uint32_t* words, int32_t count)
{
    if (!sites || !words || count < 0)
        count = 0;
    s_sxb_count = std::min(count, k_signed_bound_cap);
    for (int32_t i = 0; i < s_sxb_count; i++) {
        s_sxb_addr[i] = sites[i] & k_phys;
        s_sxb_word[i] = words[i];
    }
    ws_refresh_interp_hooks();
    return s_sxb_count;
}

void gpu_ws_set_cull_imms(const uint32_t* widths, int32_t nwidths, const uint32_t* heights, int32_t nheights)
{
    store_imms(s_w_imms, &s_w_imm_count, widths, nwidths);
    store_imms(s_h_imms, &s_h_imm_count, heights, nheights);
}

// ---- predicates -----------------------------------------------------------------------------------------

int psx_ws_is_cull_bias_site(uint32_t pc) { return find(s_bias, pc); }
int psx_ws_is_cull_bias_lower_site(uint32_t pc) { return find(s_bias_lower, pc); }
int psx_ws_is_cull_range_site(uint32_t pc) { return find(s_range, pc); }
int psx_ws_is_cull_slti_site(uint32_t pc) { return find(s_slti, pc); }
int psx_ws_is_cull_slti_lower_site(uint32_t pc) { return find(s_slti_lower, pc); }
int psx_ws_is_cull_negsub_site(uint32_t pc) { return find(s_negsub, pc); }
int psx_ws_is_cull_vxrange_site(uint32_t pc) { return find(s_vxrange, pc); }
int psx_ws_is_cull_depth_site(uint32_t pc) { return find(s_depth, pc); }
int psx_ws_is_cull_plane_nx_site(uint32_t pc) { return find(s_plane_nx, pc); }
int psx_ws_is_cull_xclip_load_site(uint32_t pc) { return find(s_xclip_load, pc); }
int psx_ws_is_cull_bltz_site(uint32_t pc) { return find(s_bltz, pc); }
int psx_ws_is_cull_bgez_site(uint32_t pc) { return find(s_bgez, pc); }
int psx_ws_is_cull_branch_keep_site(uint32_t pc) { return find(s_branch_keep, pc); }
int psx_ws_is_cull_clip_edge_x_load_site(uint32_t pc) { return find(s_clip_edge, pc); }
int32_t psx_ws_clip_edge_width(void) { return static_cast<int32_t>(s_clip_edge_width); }

// The word must still be the one configured: code loaded over the site
// since is not the instruction the row was written for.
int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t insn)
{
    const uint32_t a = pc & k_phys;
    for (int32_t i = 0; i < s_sxb_count; i++)
        if (s_sxb_addr[i] == a && s_sxb_word[i] == insn)
            return 1;
    return 0;
}

int psx_ws_is_cull_w_imm(uint32_t imm16)
{
    for (int32_t i = 0; i < s_w_imm_count; i++)
        if (s_w_imms[i] == imm16)
            return 1;
    return 0;
}

int ws_is_cull_h_imm(uint32_t imm16)
{
    for (int32_t i = 0; i < s_h_imm_count; i++)
        if (s_h_imms[i] == imm16)
            return 1;
    return 0;
}

}  // extern "C"
