// The [widescreen] tables of game.toml: the table's own keys with the
// signed screen-edge sites, then, in passes of their own, the cull sites
// (widescreen_cull.cpp), the background streamer, the backdrop and the
// dome. The loader checks form only; what a
// site does to the running game is the widescreen engine's. Addresses are
// kept as written: duplicates are found by physical word, but nothing is
// masked in the record.
#include "config/config_internal.h"

#include <unordered_set>

#include <fmt/format.h>

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// ---- [widescreen] ------------------------------------------------------------------

// LUI, or ADDIU/ORI (told apart from LUI by bit 27) from $zero into a real
// register with a non-zero edge.
void check_signed_bound_word(const fs::path& config_path, uint32_t word)
{
    // ADDIU is matched on all six opcode bits. The mask for the other two leaves out bit 27, the
    // one bit in which ORI (0x34000000) and LUI (0x3C000000) differ, so one compare accepts both.
    const bool addiu = (word & 0xFC000000u) == 0x24000000u;
    const bool ori_or_lui = (word & 0xF4000000u) == 0x34000000u;
    if (!addiu && !ori_or_lui)
        refuse(fmt::format("{}: [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI",
                           path_text(config_path)));
    // Of the three instructions let through so far, only LUI has bit 27 set: 0x3C020140 gives
    // 0x2C000000 and leaves here, while 0x24020140 gives 0x24000000 and goes on. The field checks
    // below must stay after this return, or they would apply to LUI too.
    if ((word & 0x2C000000u) != 0x24000000u)
        return;  // LUI
    // With $zero as the source, the register receives just the immediate. 0x24020140 has rs 0, rt
    // 2 and immediate 0x140, so it loads 320 into $v0 and passes all three checks.
    if (((word >> 21) & 31) != 0)
        refuse(fmt::format("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero",
                           path_text(config_path)));
    if (((word >> 16) & 31) == 0)
        refuse(fmt::format("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero",
                           path_text(config_path)));
    if ((word & 0xFFFF) == 0)
        refuse(fmt::format("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero "
                           "signed screen edge",
                           path_text(config_path)));
}

// Each entry must pass the word check before its address enters the duplicate set, so a wrong word
// is reported ahead of a repeated address.
void read_signed_x_bounds(const toml::value& ws, const fs::path& config_path, GameConfig& cfg)
{
    if (!ws.contains("signed_x_bound"))
        return;
    std::unordered_set<uint32_t> seen;
    for (const toml::value& e : toml::find<toml::array>(ws, "signed_x_bound")) {
        require_table(e);
        WidescreenSignedBoundSite site;
        site.address = read_hex(e, "address", "widescreen.signed_x_bound.address");
        site.expected = read_hex(e, "expected", "widescreen.signed_x_bound.expected");
        check_signed_bound_word(config_path, site.expected);
        // The set lives for this one array only, so an address that also stands in a cull array is
        // not reported as a duplicate here.
        if (!seen.insert(site.address & k_phys_mask).second)
            refuse(fmt::format("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}",
                               path_text(config_path), site.address));
        cfg.widescreen_signed_x_bound.push_back(site);
    }
}

// One of two choice texts, compared with case: 0 for the first, 1 for the
// second; anything else is refused, quoting the value as written.
uint8_t read_ui_choice(const toml::value& ws, const fs::path& config_path, const char* key, const char* first,
                       const char* second)
{
    // The key must be present, as toml::find throws without it; both callers test for it first and
    // otherwise leave the field as it was.
    const std::string text = toml::find<std::string>(ws, key);
    if (text == first)
        return 0;
    if (text != second)
        refuse(fmt::format("{}: [widescreen] {} must be \"{}\" or \"{}\", got \"{}\"", path_text(config_path), key,
                           first, second, text));
    // Only the second text gets this far. For auto_ui_anchor, "edges" is 0 and "in_place" is 1;
    // "Edges" is refused.
    return 1;
}

// Whether both keys are present; one without the other is refused.
bool read_pair_presence(const toml::value& ws, const fs::path& config_path, const char* a, const char* b)
{
    const bool has_a = ws.contains(a);
    const bool has_b = ws.contains(b);
    // Differs only when exactly one key is there. After it the two flags are equal, so returning
    // either answers for both.
    if (has_a != has_b)
        refuse(fmt::format("{}: [widescreen] {} and {} must be set together", path_text(config_path), a, b));
    return has_a;
}

// The keys that stand directly in [widescreen], in their order; each check
// runs as soon as its keys are read.
void read_widescreen_keys(const toml::value& ws, const fs::path& config_path, GameConfig& cfg)
{
    // Read before the anchor address, because the check that joins the two needs both in the
    // record.
    read_hex_list(ws, "sprite_tag_funcs", "widescreen.sprite_tag_funcs", cfg.widescreen_sprite_tag_funcs);
    if (ws.contains("sprite_anchor_addr"))
        cfg.widescreen_sprite_anchor_addr =
            read_hex(ws, "sprite_anchor_addr", "widescreen.sprite_anchor_addr");
    // Refuses functions without an anchor, and also an anchor written as 0, which counts as none.
    // An anchor without functions is accepted.
    if (cfg.widescreen_sprite_anchor_addr == 0 && !cfg.widescreen_sprite_tag_funcs.empty())
        refuse(fmt::format("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr",
                           path_text(config_path)));
    read_bool(ws, "hud_sprt_squash", cfg.widescreen_hud_sprt_squash);
    read_bool(ws, "auto_ui_squash", cfg.widescreen_auto_ui_squash);
    if (ws.contains("auto_ui_anchor"))
        cfg.widescreen_auto_ui_anchor = read_ui_choice(ws, config_path, "auto_ui_anchor", "edges", "in_place");
    if (ws.contains("auto_ui_size"))
        cfg.widescreen_auto_ui_size = read_ui_choice(ws, config_path, "auto_ui_size", "original", "proportional");
    read_bool(ws, "full_2d", cfg.widescreen_full_2d);
    read_bool(ws, "gte_game_mode", cfg.widescreen_gte_game_mode);
    read_bool(ws, "precise_nclip", cfg.widescreen_precise_nclip);

    // The block runs only with both keys present. An empty value list is refused as well, so a
    // state address from the file comes with at least one value.
    if (read_pair_presence(ws, config_path, "gameplay_state_addr", "gameplay_state_values")) {
        cfg.widescreen_gameplay_state_addr =
            read_hex(ws, "gameplay_state_addr", "widescreen.gameplay_state_addr");
        read_hex_list(ws, "gameplay_state_values", "widescreen.gameplay_state_values",
                      cfg.widescreen_gameplay_state_values);
        if (cfg.widescreen_gameplay_state_values.empty())
            refuse(fmt::format("{}: [widescreen] gameplay_state_values must not be empty",
                               path_text(config_path)));
    }
    read_bool(ws, "native_wide", cfg.widescreen_native_wide);
    read_bool(ws, "nw_hud_corners", cfg.widescreen_nw_hud_corners);
    // Both ends are read before they are compared. The low end must be strictly below the high
    // end; equal ends count as empty.
    if (read_pair_presence(ws, config_path, "nw_left_hud_packet_lo", "nw_left_hud_packet_hi")) {
        cfg.widescreen_nw_left_hud_packet_lo =
            read_hex(ws, "nw_left_hud_packet_lo", "widescreen.nw_left_hud_packet_lo");
        cfg.widescreen_nw_left_hud_packet_hi =
            read_hex(ws, "nw_left_hud_packet_hi", "widescreen.nw_left_hud_packet_hi");
        if (cfg.widescreen_nw_left_hud_packet_lo >= cfg.widescreen_nw_left_hud_packet_hi)
            refuse(fmt::format("{}: [widescreen] nw_left_hud_packet range is empty or reversed",
                               path_text(config_path)));
    }
    read_bool(ws, "nw_backdrop", cfg.widescreen_nw_backdrop);
    read_bool(ws, "clear_reveal", cfg.widescreen_clear_reveal);
    read_bool(ws, "nw_flat_backdrop", cfg.widescreen_nw_flat_backdrop);
    read_bool(ws, "nw_phase_backdrop", cfg.widescreen_nw_phase_backdrop);
    read_bool(ws, "nw_textured_edges", cfg.widescreen_nw_textured_edges);
    if (ws.contains("nw_textured_edge_scale")) {
        // The low 32 bits of the integer; 0 is "not set".
        const auto scale = static_cast<int32_t>(toml::find<int64_t>(ws, "nw_textured_edge_scale"));
        // Zero is let through by its own test, since it lies outside the range: 99 is refused, 100
        // and 400 pass, and a negative value fails the lower bound.
        if (scale != 0 && (scale < 100 || scale > 400))
            refuse(fmt::format("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]",
                               path_text(config_path)));
        cfg.widescreen_nw_textured_edge_scale = scale;
    }
    read_bool(ws, "nw_full_mirror", cfg.widescreen_nw_full_mirror);
    read_signed_x_bounds(ws, config_path, cfg);
    read_bool(ws, "offer", cfg.widescreen_offer);
    read_bool(ws, "offer_ultrawide", cfg.widescreen_offer_ultrawide);
    read_bool(ws, "adaptive_view", cfg.widescreen_adaptive_view);
}

// ---- [widescreen.bg2d] -----------------------------------------------------------------

void read_bg2d_table(const toml::value& bg2d, GameConfig& cfg)
{
    // These seven sites are assigned whether or not their key is present. An absent key gives 0
    // and replaces what cfg held, unlike the addresses further down.
    cfg.widescreen_bg2d_count_site = read_bg2d_hex(bg2d, "count_site");
    cfg.widescreen_bg2d_startcol_site = read_bg2d_hex(bg2d, "startcol_site");
    cfg.widescreen_bg2d_startx_site = read_bg2d_hex(bg2d, "startx_site");
    cfg.widescreen_bg2d_stream_left_site = read_bg2d_hex(bg2d, "stream_left_site");
    cfg.widescreen_bg2d_stream_right_site = read_bg2d_hex(bg2d, "stream_right_site");
    cfg.widescreen_bg2d_bufbase_site = read_bg2d_hex(bg2d, "bufbase_site");
    cfg.widescreen_bg2d_cap_site = read_bg2d_hex(bg2d, "cap_site");
    // Written as "0", an address is 0; only an absent key keeps the default.
    const struct {
        const char* key;
        // A reference into cfg, so the loop below writes straight to the record.
        uint32_t& field;
    } addresses[] = {
        {"layer_base", cfg.widescreen_bg2d_layer_base},
        {"ring_base", cfg.widescreen_bg2d_ring_base},
        {"map_size_addr", cfg.widescreen_bg2d_map_size_addr},
        {"layer_stride_addr", cfg.widescreen_bg2d_layer_stride_addr},
    };
    for (const auto& a : addresses)
        if (bg2d.contains(a.key))
            a.field = read_bg2d_hex(bg2d, a.key);
    // A reference, so the next line both offers the current value as the default and stores the
    // result. The mask test below then judges that result even when the key is absent: 64 & 63 is
    // 0 and passes, 48 & 47 is 32 and is refused. The file cannot supply 0, which
    // read_bg2d_positive turns away.
    uint32_t& ring_cols = cfg.widescreen_bg2d_ring_cols;
    ring_cols = read_bg2d_positive(bg2d, "ring_cols", ring_cols);
    cfg.widescreen_bg2d_layer_count = read_bg2d_positive(bg2d, "layer_count", cfg.widescreen_bg2d_layer_count);
    cfg.widescreen_bg2d_layer_struct_stride =
        read_bg2d_positive(bg2d, "layer_struct_stride", cfg.widescreen_bg2d_layer_struct_stride);
    cfg.widescreen_bg2d_packet_cap = read_bg2d_positive(bg2d, "packet_cap", cfg.widescreen_bg2d_packet_cap);
    // The streamer indexes its column ring by a mask.
    if ((ring_cols & (ring_cols - 1)) != 0)
        refuse("widescreen.bg2d.ring_cols must be a power of two");
    cfg.widescreen_bg2d_init_func = read_bg2d_hex(bg2d, "init_func");
}

}  // namespace

// The entry point for all the [widescreen] tables. Each subtable is read only when present, and
// without [widescreen] itself cfg is left untouched. The order decides which fault is reported
// first when a file has several.
void read_widescreen_tables(const toml::value& root, const fs::path& config_path, GameConfig& cfg)
{
    if (!root.contains("widescreen"))
        return;
    const toml::value& ws = toml::find(root, "widescreen");
    read_widescreen_keys(ws, config_path, cfg);
    if (ws.contains("cull"))
        read_widescreen_cull_table(toml::find(ws, "cull"), config_path, cfg);
    if (ws.contains("bg2d"))
        read_bg2d_table(toml::find(ws, "bg2d"), cfg);
    // Both lists go through the shared hex list reader, each with its full dotted name as the
    // label.
    if (ws.contains("backdrop")) {
        const toml::value& backdrop = toml::find(ws, "backdrop");
        read_hex_list(backdrop, "x_sites", "widescreen.backdrop.x_sites", cfg.widescreen_backdrop_x_sites);
        read_hex_list(backdrop, "unsquash_funcs", "widescreen.backdrop.unsquash_funcs",
                      cfg.widescreen_backdrop_unsquash_funcs);
    }
    if (ws.contains("dome"))
        read_hex_list(toml::find(ws, "dome"), "call_sites", "widescreen.dome.call_sites",
                      cfg.widescreen_dome_call_sites);
}

// ---- value readers of [widescreen.bg2d] ---------------------------------------------

uint32_t read_bg2d_hex(const toml::value& bg2d, const std::string& key)
{
    // The 0 for an absent key looks the same as a written "0". A caller that must tell them apart
    // has to test for the key itself, as the address loop in read_bg2d_table does.
    if (!bg2d.contains(key))
        return 0;
    return parse_hex(toml::find<std::string>(bg2d, key), fmt::format("widescreen.bg2d.{}", key));
}

uint32_t read_bg2d_positive(const toml::value& bg2d, const std::string& key, uint32_t default_value)
{
    if (!bg2d.contains(key))
        return default_value;
    // Held in 64 bits until the range is known, so nothing wraps: 4294967295 is accepted and
    // 4294967296 is refused. The default above is returned without this check.
    const int64_t v = toml::find<int64_t>(bg2d, key);
    if (v < 1 || v > int64_t(0xFFFFFFFF))
        refuse(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", key));
    return static_cast<uint32_t>(v);
}

}  // namespace KestravinV4
