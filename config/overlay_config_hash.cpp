// The overlay code-generation configuration hash: every setting of a loaded
// game.toml that changes how overlay code is translated, fed byte by byte
// into one 32-bit FNV-1a state, so that the overlay cache never serves code
// built under another configuration.
//
// The value names the cache's directories, so this is an on-disk format:
// the start state, the order of the steps, which steps are fed when their
// list is empty, and how each value is encoded cannot change without
// orphaning every cache built before. Every value is fed as four bytes,
// least significant first; a label is its text and a zero byte. Word lists
// are fed sorted without repeats (their order and repeats mean nothing);
// record lists keep every record, sorted by their key; the lists are sorted
// in private copies, never in the configuration.
#include "config/config_internal.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <vector>

namespace KestravinV4 {

namespace {

// Not FNV-1a's offset basis (0x811C9DC5): the cache's own start.
constexpr uint32_t k_hash_start = 0x8FA669A6u;
constexpr uint32_t k_fnv_prime = 16777619u;
// The clip-edge width of a 320-pixel screen, when nothing else gives one.
constexpr uint32_t k_default_clip_edge_width = 320;

class ConfigHash {
public:
    uint32_t value() const { return state_; }

    void label(std::string_view text)
    {
        for (const char c : text)
            byte(static_cast<uint8_t>(c));
        byte(0);
    }
    void number(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            byte(static_cast<uint8_t>(v >> (8 * i)));
    }
    void number(int32_t v) { number(static_cast<uint32_t>(v)); }
    void flag(bool on) { number(on ? 1u : 0u); }
    void count(size_t n) { number(static_cast<uint32_t>(n)); }

    // The label, then the distinct values in ascending order after their count.
    void words(std::string_view name, std::vector<uint32_t> list)
    {
        label(name);
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        count(list.size());
        for (const uint32_t v : list)
            number(v);
    }
    void words_if_any(std::string_view name, const std::vector<uint32_t>& list)
    {
        if (!list.empty())
            words(name, list);
    }

    // The label, the count of every record, then the records in ascending
    // order of `key` (a tuple of unsigned fields), each fed by `fields`.
    template <class Record, class Key, class Fields>
    void records(std::string_view name, std::vector<Record> list, Key key, Fields fields)
    {
        label(name);
        count(list.size());
        std::stable_sort(list.begin(), list.end(),
                         [&key](const Record& a, const Record& b) { return key(a) < key(b); });
        for (const Record& r : list)
            fields(*this, r);
    }

private:
    void byte(uint8_t b) { state_ = (state_ ^ b) * k_fnv_prime; }

    uint32_t state_ = k_hash_start;
};

// clip_edge_width when set, else the first screen-width immediate as the
// file wrote it, else the 320-pixel screen's.
uint32_t effective_clip_edge_width(const GameConfig& c)
{
    if (c.widescreen_cull_clip_edge_width != 0)
        return static_cast<uint32_t>(c.widescreen_cull_clip_edge_width);
    if (!c.widescreen_cull_screen_w_imms.empty())
        return c.widescreen_cull_screen_w_imms.front();
    return k_default_clip_edge_width;
}

}  // namespace

uint32_t overlay_codegen_config_hash(const GameConfig& c)
{
    ConfigHash h;
    h.words("sprite_tag_funcs", c.widescreen_sprite_tag_funcs);
    h.words("mod_function_entry_funcs", c.recompiler_mod_function_entry_funcs);
    if (!c.widescreen_cull_masked_reject.empty())
        h.records(
            "cull_masked_reject", c.widescreen_cull_masked_reject,
            [](const WidescreenMaskedRejectSite& s) { return std::make_tuple(s.address & k_phys_mask); },
            [](ConfigHash& f, const WidescreenMaskedRejectSite& s) {
                f.number(s.address & k_phys_mask);
                f.number(s.expected);
                f.number(s.reject_mask);
            });
    h.words_if_any("mod_instruction_sites", c.recompiler_mod_instruction_sites);
    h.words("cull_bias", c.widescreen_cull_bias_sites);
    h.words_if_any("cull_bias_lower", c.widescreen_cull_bias_lower_sites);
    h.words("cull_range", c.widescreen_cull_range_sites);
    h.words("cull_a1", c.widescreen_cull_a1_sites);
    h.words("cull_screen_x", c.widescreen_cull_screen_x_sites);
    h.words("cull_slti", c.widescreen_cull_slti_sites);
    h.words("cull_slti_lower", c.widescreen_cull_slti_lower_sites);
    h.words("cull_bltz", c.widescreen_cull_bltz_sites);
    h.words("cull_negsub", c.widescreen_cull_negsub_sites);
    h.words("cull_vxrange", c.widescreen_cull_vxrange_sites);
    h.words("cull_depth", c.widescreen_cull_depth_sites);
    h.words("cull_plane_nx", c.widescreen_cull_plane_nx_sites);
    h.words("cull_xclip_load", c.widescreen_cull_xclip_load_sites);
    h.words("cull_nclip_keep", c.widescreen_cull_nclip_keep_sites);
    h.words("cull_nclip_exact", c.widescreen_cull_nclip_exact_sites);
    h.words("cull_branch_keep", c.widescreen_cull_branch_keep_sites);
    h.words("cull_w_imms", c.widescreen_cull_screen_w_imms);
    h.words("cull_h_imms", c.widescreen_cull_screen_h_imms);
    h.words("backdrop_x", c.widescreen_backdrop_x_sites);
    h.words("backdrop_unsquash", c.widescreen_backdrop_unsquash_funcs);
    h.words_if_any("cull_bgez", c.widescreen_cull_bgez_sites);
    if (!c.widescreen_cull_clip_edge_x_load_sites.empty()) {
        h.words("cull_clip_edge_x_load", c.widescreen_cull_clip_edge_x_load_sites);
        h.number(effective_clip_edge_width(c));
    }
    h.words_if_any("local_viewport_width", c.netplay_local_viewport_width_sites);

    h.label("flags");
    h.flag(c.widescreen_cull_auto_screen_x);
    h.flag(c.widescreen_cull_auto_backdrop);
    h.number(c.widescreen_bg2d_init_func);
    h.number(c.widescreen_cull_guard_pixels);
    h.number(c.widescreen_cull_activation_guard_pixels);

    h.records(
        "signed_x_bounds", c.widescreen_signed_x_bound,
        [](const WidescreenSignedBoundSite& s) { return std::make_tuple(s.address, s.expected); },
        [](ConfigHash& f, const WidescreenSignedBoundSite& s) {
            f.number(s.address);
            f.number(s.expected);
        });
    h.records(
        "cull_keep", c.widescreen_cull_keep,
        [](const WidescreenCullKeepSite& s) { return std::make_tuple(s.address, s.expected, s.result); },
        [](ConfigHash& f, const WidescreenCullKeepSite& s) {
            f.number(s.address);
            f.number(s.expected);
            f.number(s.result);
        });
    if (!c.widescreen_cull_scale.empty())
        h.records(
            "cull_scale", c.widescreen_cull_scale,
            [](const WidescreenCullScaleSite& s) { return std::make_tuple(s.address); },
            [](ConfigHash& f, const WidescreenCullScaleSite& s) {
                f.number(s.address);
                f.number(s.expected);
                f.number(s.operand);
                f.number(s.half_extent);
            });
    h.records(
        "cull_angle", c.widescreen_cull_angle,
        [](const WidescreenAngleSite& s) { return std::make_tuple(s.address, s.expected); },
        [](ConfigHash& f, const WidescreenAngleSite& s) {
            f.number(s.address);
            f.number(s.expected);
        });
    const GameConfig::WidescreenAspectCone& cone = c.widescreen_cull_aspect_cone;
    h.records(
        "aspect_cone", cone.sites,
        [](const WidescreenAspectConeSite& s) { return std::make_tuple(s.address, s.expected); },
        [](ConfigHash& f, const WidescreenAspectConeSite& s) {
            f.number(s.address);
            f.number(s.expected);
            f.number(s.cosine_threshold);
            f.number(s.object_reg);
            f.number(s.x_reg);
            f.number(s.z_reg);
            f.number(s.y_reg);
            f.flag(s.queue_guard);
        });
    // The cone's own settings follow its sites without a label.
    for (const uint32_t v : {cone.forward_addr, cone.object_type_offset, cone.object_reg, cone.x_reg, cone.z_reg,
                             cone.y_reg, cone.hysteresis_pixels, cone.queue_reserve})
        h.number(v);
    for (const std::array<uint32_t, 3>* triple : {&cone.queue_count_addrs, &cone.queue_capacities,
                                                  &cone.queue_type_masks})
        for (const uint32_t v : *triple)
            h.number(v);
    h.records(
        "instruction_patches", c.recompiler_patches,
        [](const RecompilerPatch& p) { return std::make_tuple(p.address & k_phys_mask, p.expected, p.replacement); },
        [](ConfigHash& f, const RecompilerPatch& p) {
            f.number(p.address & k_phys_mask);
            f.number(p.expected);
            f.number(p.replacement);
        });

    // Unlike the words lists, the batched functions keep their repeats.
    h.label("load_charge_batch");
    h.flag(c.recompiler_load_charge_batch);
    std::vector<uint32_t> batch = c.recompiler_load_charge_batch_funcs;
    std::sort(batch.begin(), batch.end());
    h.count(batch.size());
    for (const uint32_t v : batch)
        h.number(v);
    return h.value();
}

}  // namespace KestravinV4
