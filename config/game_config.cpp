// The game.toml loader: finds and parses the title's file and reads its
// tables, in a fixed order, into one GameConfig. The load either returns a
// whole record or throws; the first refusal ends it.
#include "config/config_internal.h"

#include <optional>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/host_path.h"
#include "runtime/cdrom/psx_exe.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// Where the console's stack starts when neither the file nor the executable
// says: the top of the 2 MiB of RAM, less the first frame.
constexpr uint32_t k_default_stack_base = 0x801FFFF0u;
constexpr uint32_t k_page_mask = 4095;

// What every table reader of one load needs besides its table.
struct LoadContext {
    const toml::value& root;
    const fs::path& config_path;
    const fs::path& project_root;
    std::string exe_text;  // the [game] executable as written, for the output stem
};

std::string path_text(const fs::path& p) { return p.string(); }

fs::path read_path(const LoadContext& cx, const toml::value& t, const char* key)
{
    return resolve_config_path(cx.project_root, fs::path(toml::find<std::string>(t, key)));
}

uint32_t read_hex(const toml::value& t, const char* key, const std::string& label)
{
    return parse_hex(toml::find<std::string>(t, key), label);
}

void read_hex_list(const toml::value& t, const char* key, const std::string& label,
                   std::vector<uint32_t>& out)
{
    if (!t.contains(key))
        return;
    for (const auto& text : toml::find<std::vector<std::string>>(t, key))
        out.push_back(parse_hex(text, label));
}

// ---- [game] ------------------------------------------------------------------------

void read_game_table(LoadContext& cx, GameConfig& cfg)
{
    const char* table_name = cx.root.contains("game")      ? "game"
                             : cx.root.contains("program") ? "program"
                                                           : nullptr;
    if (!table_name)
        refuse(fmt::format("{}: missing [game] (or [program]) block", path_text(cx.config_path)));
    const toml::value& g = toml::find(cx.root, table_name);

    cfg.name = toml::find<std::string>(g, "name");
    if (g.contains("id"))
        cfg.id = toml::find<std::string>(g, "id");
    if (g.contains("region"))
        cfg.region = toml::find<std::string>(g, "region");
    if (g.contains("players"))
        cfg.players = static_cast<int32_t>(toml::find<int64_t>(g, "players"));

    const char* exe_key = g.contains("exe") ? "exe" : g.contains("rom") ? "rom" : nullptr;
    if (!exe_key)
        refuse(fmt::format("{}: [game] missing 'exe' or 'rom' field", path_text(cx.config_path)));
    cx.exe_text = toml::find<std::string>(g, exe_key);
    cfg.exe_path = resolve_config_path(cx.project_root, fs::path(cx.exe_text));

    // Labels say "game." also when the table is spelt [program].
    const bool has_load = g.contains("load_address");
    const bool has_entry = g.contains("entry_pc");
    const bool has_size = g.contains("text_size");
    const bool has_stack = g.contains("stack_base");
    uint32_t load = has_load ? read_hex(g, "load_address", "game.load_address") : 0;
    uint32_t entry = has_entry ? read_hex(g, "entry_pc", "game.entry_pc") : 0;
    uint32_t size = has_size ? read_hex(g, "text_size", "game.text_size") : 0;
    uint32_t stack = has_stack ? read_hex(g, "stack_base", "game.stack_base") : 0;

    // The executable is opened only when the file leaves part of the layout
    // to its header; a header that does not parse just offers nothing.
    std::optional<Kestravin::PS1Executable> exe;
    if (!(has_load && has_entry && has_size && has_stack)) {
        std::string ignored;
        exe = Kestravin::PS1ExeParser::parse_file(cfg.exe_path, ignored);
    }
    if (!has_load) {
        if (!exe)
            refuse("game.toml: missing 'load_address' in [game] and could not auto-detect from "
                   "EXE header");
        load = exe->header.load_address;
    }
    if (!has_entry)
        entry = exe ? exe->header.initial_pc : load;
    if (!has_size) {
        if (!exe)
            refuse("game.toml: missing 'text_size' in [game] and could not auto-detect from "
                   "EXE header");
        // The translated image spans whole pages.
        size = (exe->header.text_size + k_page_mask) & ~k_page_mask;
    }
    if (!has_stack)
        stack = (exe && exe->header.stack_base != 0) ? exe->header.stack_base
                                                     : k_default_stack_base;
    cfg.load_address = load;
    cfg.entry_pc = entry;
    cfg.text_size = size;
    cfg.stack_base = stack;

    if (g.contains("discs")) {
        for (const auto& d : toml::find<std::vector<std::string>>(g, "discs"))
            cfg.discs.push_back(resolve_config_path(cx.project_root, fs::path(d)));
    } else if (g.contains("disc")) {
        cfg.discs.push_back(read_path(cx, g, "disc"));
    }
    if (g.contains("disc_serials"))
        cfg.disc_serials = toml::find<std::vector<std::string>>(g, "disc_serials");
    if (g.contains("disc_crc")) {
        cfg.disc_crc = read_hex(g, "disc_crc", "game.disc_crc");
        cfg.has_disc_crc = true;
    }
    if (g.contains("disc_sha1")) {
        cfg.disc_sha1 = toml::find<std::string>(g, "disc_sha1");
        lower_ascii(cfg.disc_sha1);
    }
}

// ---- [recompiler] and [data_shards] ---------------------------------------------------

void read_recompiler_patches(const LoadContext& cx, const toml::value& rec, GameConfig& cfg)
{
    if (!rec.contains("patch"))
        return;
    std::unordered_set<std::string> ids;
    std::unordered_set<uint32_t> sites;
    for (const auto& e : toml::find<toml::array>(rec, "patch")) {
        RecompilerPatch p;
        p.id = toml::find<std::string>(e, "id");
        p.address = read_hex(e, "address", "recompiler.patch.address");
        p.expected = read_hex(e, "expected", "recompiler.patch.expected");
        p.replacement = read_hex(e, "replacement", "recompiler.patch.replacement");
        if (e.contains("note"))
            p.note = toml::find<std::string>(e, "note");
        if (p.id.empty())
            refuse("recompiler.patch.id must not be empty");
        if ((p.address & 3) != 0)
            refuse(fmt::format("{}: recompiler patch '{}' address 0x{:08X} is not "
                               "instruction-aligned",
                               path_text(cx.config_path), p.id, p.address));
        if (!ids.insert(p.id).second)
            refuse(fmt::format("{}: duplicate [[recompiler.patch]] id '{}'",
                               path_text(cx.config_path), p.id));
        // KUSEG, KSEG0 and KSEG1 name the same RAM word.
        const uint32_t phys = p.address & 0x1FFFFFFFu;
        if (!sites.insert(phys).second)
            refuse(fmt::format("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} "
                               "(KUSEG/KSEG aliases are one site)",
                               path_text(cx.config_path), phys));
        cfg.recompiler_patches.push_back(std::move(p));
    }
}

void read_recompiler_settings(const LoadContext& cx, GameConfig& cfg)
{
    if (!cx.root.contains("recompiler"))
        refuse(fmt::format("{}: missing [recompiler] block", path_text(cx.config_path)));
    const toml::value& rec = toml::find(cx.root, "recompiler");
    if (!rec.contains("seeds"))
        refuse(fmt::format("{}: [recompiler] missing 'seeds' field", path_text(cx.config_path)));
    cfg.recompiler_seeds = read_path(cx, rec, "seeds");
    if (rec.contains("bios_thunks"))
        cfg.recompiler_bios_thunks = read_path(cx, rec, "bios_thunks");
    if (rec.contains("bios_config"))
        cfg.recompiler_bios_config = read_path(cx, rec, "bios_config");
    cfg.recompiler_out_dir =
        rec.contains("out_dir") ? read_path(cx, rec, "out_dir")
                                : resolve_config_path(cx.project_root, fs::path("generated"));
    if (rec.contains("strict"))
        cfg.recompiler_strict = toml::find<bool>(rec, "strict");
    if (rec.contains("discovery")) {
        cfg.recompiler_discovery = toml::find<std::string>(rec, "discovery");
        if (cfg.recompiler_discovery != "whole-image" && cfg.recompiler_discovery != "reachable")
            refuse(fmt::format("{}: [recompiler].discovery must be 'whole-image' or 'reachable'",
                               path_text(cx.config_path)));
    }
    cfg.recompiler_out_stem =
        rec.contains("out_stem") ? toml::find<std::string>(rec, "out_stem")
                                 : derive_out_stem(fs::path(cx.exe_text).filename().string());
    read_recompiler_patches(cx, rec, cfg);
}

void read_data_shards(const LoadContext& cx, GameConfig& cfg)
{
    if (!cx.root.contains("data_shards"))
        return;
    read_hex_list(toml::find(cx.root, "data_shards"), "funcs", "data_shards.funcs",
                  cfg.data_shards_funcs);
}

void read_recompiler_lists(const LoadContext& cx, GameConfig& cfg)
{
    const toml::value& rec = toml::find(cx.root, "recompiler");
    if (rec.contains("mod_instruction_sites")) {
        for (const auto& text : toml::find<std::vector<std::string>>(rec, "mod_instruction_sites")) {
            const uint32_t site = parse_hex(text, "recompiler.mod_instruction_sites");
            // A word of main RAM in KUSEG, KSEG0 or KSEG1; KSEG2 is no RAM.
            if (site > 0xBFFFFFFFu || (site & 0x1F800003u) != 0)
                refuse("mod instruction site must be aligned main RAM");
            cfg.recompiler_mod_instruction_sites.push_back(site);
        }
    }
    read_hex_list(rec, "mod_function_entry_funcs", "recompiler.mod_function_entry_funcs",
                  cfg.recompiler_mod_function_entry_funcs);
    read_hex_list(rec, "hot_funcs", "recompiler.hot_funcs", cfg.recompiler_hot_funcs);
    if (rec.contains("load_charge_batch"))
        cfg.recompiler_load_charge_batch = toml::find<bool>(rec, "load_charge_batch");
    read_hex_list(rec, "load_charge_batch_funcs", "recompiler.load_charge_batch_funcs",
                  cfg.recompiler_load_charge_batch_funcs);
    // Batching without its own list batches the hot functions.
    if (cfg.recompiler_load_charge_batch && cfg.recompiler_load_charge_batch_funcs.empty())
        cfg.recompiler_load_charge_batch_funcs = cfg.recompiler_hot_funcs;
}

// ---- [video] offer_vulkan --------------------------------------------------------------

void read_video_offer_vulkan(const LoadContext& cx, GameConfig& cfg)
{
    if (!cx.root.contains("video"))
        return;
    const toml::value& video = toml::find(cx.root, "video");
    if (video.contains("offer_vulkan"))
        cfg.video_offer_vulkan = toml::find<bool>(video, "offer_vulkan");
}

// ---- tables whose readers are still to come -------------------------------------------

void read_netplay_table(const LoadContext&, GameConfig&) {}
void read_load_accel_table(const LoadContext&, GameConfig&) {}
void read_widescreen_tables(const LoadContext&, GameConfig&) {}
void read_draw_distance_table(const LoadContext&, GameConfig&) {}

toml::value parse_document(const fs::path& config_path)
{
    try {
        return parse_toml_file(config_path, "game config");
    } catch (const toml::syntax_error& e) {
        refuse(fmt::format("TOML syntax error in {}: {}", path_text(config_path), e.what()));
    }
}

}  // namespace

GameConfig load_game_config(const fs::path& p)
{
    GameConfig cfg;
    cfg.config_path = host_path_is_absolute(p) ? p : fs::absolute(p);
    if (!fs::exists(fs::status(cfg.config_path)))
        refuse(fmt::format("game config not found: {}", path_text(cfg.config_path)));
    cfg.project_root = find_project_root(cfg.config_path);
    const toml::value root = parse_document(cfg.config_path);

    LoadContext cx{root, cfg.config_path, cfg.project_root, {}};
    read_game_table(cx, cfg);
    read_netplay_table(cx, cfg);
    read_recompiler_settings(cx, cfg);
    read_video_offer_vulkan(cx, cfg);
    read_data_shards(cx, cfg);
    read_recompiler_lists(cx, cfg);
    read_load_accel_table(cx, cfg);
    read_widescreen_tables(cx, cfg);
    cfg.runtime = parse_runtime_block(root, cfg.project_root);
    read_draw_distance_table(cx, cfg);
    return cfg;
}

// ---- value readers of the widescreen tables ---------------------------------------------

void read_cull_hex_list(const toml::value& cull, const std::string& key,
                        std::vector<uint32_t>& out)
{
    read_hex_list(cull, key.c_str(), fmt::format("widescreen.cull.{}", key), out);
}

void read_cone_hex_triple(const toml::value& cone, const fs::path& config_path,
                          const std::string& key, std::array<uint32_t, 3>& out)
{
    const auto texts = toml::find<std::vector<std::string>>(cone, key);
    if (texts.size() != 3)
        refuse(fmt::format("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values",
                           path_text(config_path), key));
    const std::string label = fmt::format("widescreen.cull.aspect_cone.{}", key);
    for (size_t i = 0; i < 3; ++i)
        out[i] = parse_hex(texts[i], label);
}

int read_site_reg(const toml::value& site, const fs::path& config_path, const std::string& key,
                  int default_value)
{
    const int64_t v = site.contains(key) ? toml::find<int64_t>(site, key) : default_value;
    if (v < 0 || v > 31)
        refuse(fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] {} must be in [0, 31]",
                           path_text(config_path), key));
    return static_cast<int>(v);
}

uint32_t read_bg2d_hex(const toml::value& bg2d, const std::string& key)
{
    if (!bg2d.contains(key))
        return 0;
    return parse_hex(toml::find<std::string>(bg2d, key), fmt::format("widescreen.bg2d.{}", key));
}

uint32_t read_bg2d_positive(const toml::value& bg2d, const std::string& key,
                            uint32_t default_value)
{
    if (!bg2d.contains(key))
        return default_value;
    const int64_t v = toml::find<int64_t>(bg2d, key);
    if (v < 1 || v > int64_t(0xFFFFFFFF))
        refuse(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", key));
    return static_cast<uint32_t>(v);
}

}  // namespace KestravinV4
