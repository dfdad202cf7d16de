// The overlay code-generation configuration hash: the values it must give
// (the cache's directory names depend on them), what it ignores, what it
// keeps apart, and that it leaves the configuration alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "config/config.h"
#include "tests/config/config_test_util.h"

using KestravinV4::GameConfig;
using KestravinV4::overlay_codegen_config_hash;

namespace {

// Every list the hash feeds empty, every flag false, every number zero.
GameConfig blank()
{
    GameConfig c;
    // The defaults hold screen immediates, and the hash feeds those lists whenever they are not
    // empty; left in, they would hide what a single change adds.
    c.widescreen_cull_screen_w_imms.clear();
    c.widescreen_cull_screen_h_imms.clear();
    return c;
}

// Hashes the blank configuration with one change, so the result depends on that change alone.
uint32_t hash_of(const std::function<void(GameConfig&)>& change)
{
    GameConfig c = blank();
    change(c);
    return overlay_codegen_config_hash(c);
}

// A configuration in which every step of the hash feeds something.
GameConfig every_step()
{
    GameConfig c;  // the screen immediates at their defaults
    // Out of order and with a repeat on purpose: the hash has to sort and drop repeats here, and a
    // later test checks that it does so without touching this list.
    c.widescreen_sprite_tag_funcs = {0x80010010u, 0x80010000u, 0x80010010u};
    c.recompiler_mod_function_entry_funcs = {0x80020000u};
    // The first address is in KSEG1 form and the higher one physically, which gives both the
    // reduction to physical addresses and the ordering something to do.
    c.widescreen_cull_masked_reject = {{0xA0030000u, 0x15000003u, 0xFFu}, {0x80020000u, 0x15200001u, 0x1u}};
    c.recompiler_mod_instruction_sites = {0x80040004u};
    c.widescreen_cull_bias_sites = {1};
    c.widescreen_cull_bias_lower_sites = {2};
    std::vector<uint32_t>* plain[] = {
        &c.widescreen_cull_range_sites,       &c.widescreen_cull_a1_sites,          &c.widescreen_cull_screen_x_sites,
        &c.widescreen_cull_slti_sites,        &c.widescreen_cull_slti_lower_sites,  &c.widescreen_cull_bltz_sites,
        &c.widescreen_cull_negsub_sites,      &c.widescreen_cull_vxrange_sites,     &c.widescreen_cull_depth_sites,
        &c.widescreen_cull_plane_nx_sites,    &c.widescreen_cull_xclip_load_sites,  &c.widescreen_cull_nclip_keep_sites,
        &c.widescreen_cull_nclip_exact_sites, &c.widescreen_cull_branch_keep_sites,
    };
    // The fourteen lists get 3 to 16, after the 1 and 2 above and before the 17 to 20 below. With
    // a different number in each, feeding two lists in swapped order would change the hash.
    uint32_t v = 3;
    for (std::vector<uint32_t>* list : plain)
        *list = {v++};
    c.widescreen_backdrop_x_sites = {17};
    c.widescreen_backdrop_unsquash_funcs = {18};
    c.widescreen_cull_bgez_sites = {19};
    c.widescreen_cull_clip_edge_x_load_sites = {20};  // width: the first screen-width immediate
    c.netplay_local_viewport_width_sites = {0x80012340u};
    c.widescreen_cull_auto_screen_x = true;
    c.widescreen_bg2d_init_func = 0x80041000u;
    c.widescreen_cull_guard_pixels = 8;
    c.widescreen_cull_activation_guard_pixels = 16;
    // The higher address comes first, so the records too arrive unsorted; the next test swaps them
    // and expects the same hash.
    c.widescreen_signed_x_bound = {{0x80031008u, 0x3C080001u}, {0x80031000u, 0x2408FFC0u}};
    c.widescreen_cull_keep = {{0x80030008u, 0x0082102Au, 1}};
    c.widescreen_cull_scale = {{0x80030010u, 0x0082102Bu, 1, 160}};
    c.widescreen_cull_angle = {{0x80030020u, 0x240203FFu}};
    GameConfig::WidescreenAspectCone& cone = c.widescreen_cull_aspect_cone;
    // The two sites differ in every field and again stand in falling address order. The last field
    // is the queue guard, set for the second site alone.
    cone.sites = {{0x80020004u, 0x0085102Au, 1023, 0, 31, 8, 9, false},
                  {0x80020000u, 0x28820258u, 600, 4, 5, 6, 7, true}};
    cone.forward_addr = 0x800F0000u;
    cone.object_type_offset = 12;
    cone.object_reg = 4;
    cone.x_reg = 5;
    cone.z_reg = 6;
    cone.y_reg = 7;
    cone.hysteresis_pixels = 3;
    cone.queue_reserve = 9;
    cone.queue_count_addrs = {0x800F1000u, 0x800F1002u, 0x800F1004u};
    cone.queue_capacities = {10, 20, 30};
    cone.queue_type_masks = {1, 2, 4};
    // The patches stand in falling physical order, one in KSEG1 form with a note and one in KSEG0
    // form without.
    c.recompiler_patches = {{"b", 0xA0010004u, 0, 0x24020002u, "note"},
                            {"a", 0x80010000u, 0x24020001u, 0x24020002u, ""}};
    c.recompiler_load_charge_batch = true;
    // The repeat of 0x80010040 matters here, unlike in the sprite functions: dropping it must
    // change the hash.
    c.recompiler_load_charge_batch_funcs = {0x80010040u, 0x80010000u, 0x80010040u};
    return c;
}

}  // namespace

TEST(OverlayConfigHash, GivesTheCachesValues)
{
    const struct {
        const char* what;
        std::function<void(GameConfig&)> change;
        // Fixed numbers, not values compared with each other: a change in feed order or in the
        // mixing would pass every same-or-different test and still move all the cache directories.
        uint32_t want;
    } cases[] = {
        {"nothing to feed", [](GameConfig&) {}, 0x08F84D34u},
        {"one sprite function", [](GameConfig& c) { c.widescreen_sprite_tag_funcs = {0x80010000u}; }, 0x1E6EB9FCu},
        {"one sprite function twice",
         [](GameConfig& c) {
             // The second entry is dropped before feeding, so the value is the one for a single
             // function.
             c.widescreen_sprite_tag_funcs = {0x80010000u, 0x80010000u};
         },
         0x1E6EB9FCu},
        {"one clip-edge load site", [](GameConfig& c) { c.widescreen_cull_clip_edge_x_load_sites = {0x80012340u}; },
         0xC77B26BDu},
        {"the same with its width written as 320",
         [](GameConfig& c) {
             c.widescreen_cull_clip_edge_x_load_sites = {0x80012340u};
             // blank() has no screen-width immediate, so an unset width already falls back to 320,
             // and writing 320 out feeds the same number.
             c.widescreen_cull_clip_edge_width = 320;
         },
         0xC77B26BDu},
        {"load-charge batching", [](GameConfig& c) { c.recompiler_load_charge_batch = true; }, 0x6659AC55u},
        // Worked out from the feed order by a model written apart from this code.
        {"every step", [](GameConfig& c) { c = every_step(); }, 0xEE665C98u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case replaces the blank configuration as a whole, so it covers the screen
        // immediates at their defaults as well.
        EXPECT_EQ(hash_of(c.change), c.want);
    }
}

TEST(OverlayConfigHash, SameAndDifferentConfigurations)
{
    using Change = std::function<void(GameConfig&)>;
    const uint32_t base = overlay_codegen_config_hash(every_step());
    // Starts from the full configuration, not the blank one, so each changed field belongs to a
    // step that is really fed and an equal hash means something.
    const auto changed = [](const Change& change) {
        GameConfig c = every_step();
        change(c);
        return overlay_codegen_config_hash(c);
    };
    const struct {
        const char* what;
        Change change;
        // Says whether the hash must stay equal to the base. Both directions matter: a needless
        // difference gives up a usable cache, and a missed one would reuse code generated for
        // other settings.
        bool same;
    } cases[] = {
        // Words lists are sets: their order and repeats mean nothing.
        {"words reordered",
         [](GameConfig& c) { std::swap(c.widescreen_sprite_tag_funcs[0], c.widescreen_sprite_tag_funcs[1]); }, true},
        {"a repeat dropped", [](GameConfig& c) { c.widescreen_sprite_tag_funcs.pop_back(); }, true},
        {"records reordered",
         [](GameConfig& c) { std::swap(c.widescreen_signed_x_bound[0], c.widescreen_signed_x_bound[1]); }, true},
        {"cone sites reordered",
         [](GameConfig& c) {
             // Whole records change places, each with its own operands, so only the order in the
             // list differs.
             std::swap(c.widescreen_cull_aspect_cone.sites[0], c.widescreen_cull_aspect_cone.sites[1]);
         },
         true},
        // Masked-reject and patch addresses are fed as physical addresses.
        {"a masked-reject site in KUSEG",
         [](GameConfig& c) { c.widescreen_cull_masked_reject[0].address = 0x00030000u; }, true},
        {"a masked-reject site in KSEG0",
         [](GameConfig& c) { c.widescreen_cull_masked_reject[0].address = 0x80030000u; }, true},
        {"a patch in KSEG1", [](GameConfig& c) { c.recompiler_patches[1].address = 0xA0010000u; }, true},
        {"a patch's id and note",
         [](GameConfig& c) {
             // Neither text reaches the hash, so renaming a patch or rewording its note keeps the
             // cache.
             c.recompiler_patches[0].id = "z";
             c.recompiler_patches[0].note.clear();
         },
         true},
        // The effective width is the first screen-width immediate already.
        {"the clip-edge width written as it is", [](GameConfig& c) { c.widescreen_cull_clip_edge_width = 0x140; },
         true},
        // Everywhere else an address's form matters.
        {"a sprite function in KUSEG", [](GameConfig& c) { c.widescreen_sprite_tag_funcs[1] = 0x00010000u; }, false},
        {"a signed bound in KUSEG", [](GameConfig& c) { c.widescreen_signed_x_bound[0].address = 0x00031008u; }, false},
        {"a cone site in KSEG1", [](GameConfig& c) { c.widescreen_cull_aspect_cone.sites[0].address = 0xA0020004u; },
         false},
        // Record lists and the batched functions keep their repeats.
        {"a batched function once less", [](GameConfig& c) { c.recompiler_load_charge_batch_funcs.pop_back(); }, false},
        {"a signed bound twice",
         [](GameConfig& c) { c.widescreen_signed_x_bound.push_back(c.widescreen_signed_x_bound[0]); }, false},
        {"another clip-edge width", [](GameConfig& c) { c.widescreen_cull_clip_edge_width = 321; }, false},
        {"another first screen-width immediate",
         [](GameConfig& c) {
             // The effective width follows the first entry, not the smallest: with 0x141 in front
             // it becomes 321, although 0x140 is still in the list.
             c.widescreen_cull_screen_w_imms = {0x141, 0x140};
         },
         false},
        {"a cone queue's mask", [](GameConfig& c) { c.widescreen_cull_aspect_cone.queue_type_masks[2] = 8; }, false},
        {"a cone site's guard", [](GameConfig& c) { c.widescreen_cull_aspect_cone.sites[1].queue_guard = false; },
         false},
        {"the activation guard", [](GameConfig& c) { c.widescreen_cull_activation_guard_pixels = 0; }, false},
        {"a scale site's operand", [](GameConfig& c) { c.widescreen_cull_scale[0].operand = 0; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing the equality itself with the expected flag lets one loop check both kinds of
        // case.
        EXPECT_EQ(changed(c.change) == base, c.same);
    }

    // Lists fed only when they hold something hash as if absent; the clip
    // width and immediates do nothing for a step that is not fed.
    const uint32_t nothing = hash_of([](GameConfig&) {});
    // Without clip-edge load sites their step is not fed at all, so the width of 100 cannot show.
    EXPECT_EQ(hash_of([](GameConfig& c) { c.widescreen_cull_clip_edge_width = 100; }), nothing);
    // The immediates have a step of their own beside their part in the clip-edge width, so they
    // count even with no load site present.
    EXPECT_NE(hash_of([](GameConfig& c) { c.widescreen_cull_screen_w_imms = {0x100}; }), nothing);  // still step 21
    // Without immediates the width falls back to 320.
    EXPECT_EQ(hash_of([](GameConfig& c) { c.widescreen_cull_clip_edge_x_load_sites = {0x80012340u}; }),
              hash_of([](GameConfig& c) {
                  c.widescreen_cull_clip_edge_x_load_sites = {0x80012340u};
                  c.widescreen_cull_clip_edge_width = 320;
              }));
}

TEST(OverlayConfigHash, LeavesTheConfigurationAsItWas)
{
    // A separate copy is kept for the comparison because c itself is what the hash is given.
    const GameConfig before = every_step();
    GameConfig c = before;
    overlay_codegen_config_hash(c);
    EXPECT_TRUE(c == before);
    // Spelled out in its unsorted order with the repeat: sorting or dropping repeats in place, and
    // not on a copy, would change exactly this list.
    EXPECT_EQ(c.widescreen_sprite_tag_funcs, (std::vector<uint32_t>{0x80010010u, 0x80010000u, 0x80010010u}));

    // A loaded file hashes as the record it gives.
    config_test::Project project;
    // The empty immediate lists in the text do what blank() does; if they were left out, the
    // defaults would be fed and the value would differ.
    const GameConfig loaded = project.load(config_test::k_game + config_test::k_recompiler +
                                           "[widescreen]\nsprite_tag_funcs = [\"0x80010000\"]\n"
                                           "sprite_anchor_addr = \"0x80020000\"\n"
                                           "[widescreen.cull]\nscreen_w_imms = []\nscreen_h_imms = []\n");
    // The same value as for one sprite function above, so neither the sprite anchor address nor
    // the base settings of the project add anything to the hash.
    EXPECT_EQ(overlay_codegen_config_hash(loaded), 0x1E6EB9FCu);
}
