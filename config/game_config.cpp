// The game.toml loader: finds and parses the title's file and reads its
// tables, in a fixed order, into one GameConfig: [game], [netplay],
// [recompiler] with [data_shards], [load_accel], the [widescreen] tables
// (widescreen_tables.cpp), the runtime block (runtime_block.cpp) and
// [draw_distance]. The load either returns a whole record or throws; the
// first refusal ends it, so a table's checks never see a later table.
#include "config/config_internal.h"

#include <iterator>
#include <limits>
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
// Low 12 bits, for rounding the header's text size up to a multiple of 4096.
constexpr uint32_t k_page_mask = 4095;
// Main RAM and its mirrors, in physical addresses.
constexpr uint32_t k_main_ram_window = 0x800000u;
// The refusal in check_local_viewport_width_sites spells this limit out as 16, so the two change
// together.
constexpr size_t k_max_local_viewport_width_sites = 16;

// What every table reader of one load needs besides its table.
struct LoadContext {
    // The three references borrow load_game_config's locals (the parsed root and two members of
    // its GameConfig), so a context must not outlive that call, and the record must stay where it
    // is meanwhile.
    const toml::value& root;
    const fs::path& config_path;
    const fs::path& project_root;
    std::string exe_text;  // the [game] executable as written, for the output stem
};

// A missing key is the library's lookup error here, so callers with an optional key test
// contains() first. The path is resolved, not opened.
fs::path read_path(const LoadContext& cx, const toml::value& t, const char* key)
{
    return resolve_config_path(cx.project_root, fs::path(toml::find<std::string>(t, key)));
}

// ---- [game] ------------------------------------------------------------------------

void read_game_table(LoadContext& cx, GameConfig& cfg)
{
    // When both tables are present [game] wins and [program] is not looked at.
    const char* table_name = cx.root.contains("game")      ? "game"
                             : cx.root.contains("program") ? "program"
                                                           : nullptr;
    if (!table_name)
        refuse(fmt::format("{}: missing [game] (or [program]) block", path_text(cx.config_path)));
    const toml::value& g = toml::find(cx.root, table_name);

    // The one descriptive key that is required; id, region and players keep the record's defaults
    // when absent.
    cfg.name = toml::find<std::string>(g, "name");
    if (g.contains("id"))
        cfg.id = toml::find<std::string>(g, "id");
    if (g.contains("region"))
        cfg.region = toml::find<std::string>(g, "region");
    if (g.contains("players"))
        cfg.players = static_cast<int32_t>(toml::find<int64_t>(g, "players"));

    // With both keys present 'exe' wins and 'rom' is ignored.
    const char* exe_key = g.contains("exe") ? "exe" : g.contains("rom") ? "rom" : nullptr;
    if (!exe_key)
        refuse(fmt::format("{}: [game] missing 'exe' or 'rom' field", path_text(cx.config_path)));
    // Kept as written beside the resolved path, because read_recompiler_settings derives the
    // default output stem from it later.
    cx.exe_text = toml::find<std::string>(g, exe_key);
    cfg.exe_path = resolve_config_path(cx.project_root, fs::path(cx.exe_text));

    // Labels say "game." also when the table is spelt [program].
    const bool has_load = g.contains("load_address");
    // The four flags are kept apart from the values because 0 is a legal written value: a
    // stack_base of "0" stays 0 and is not replaced by the header's.
    const bool has_entry = g.contains("entry_pc");
    const bool has_size = g.contains("text_size");
    const bool has_stack = g.contains("stack_base");
    // Whatever the file gives is converted before the executable is touched, so a bad hex text is
    // refused without any file access.
    uint32_t load = has_load ? read_hex(g, "load_address", "game.load_address") : 0;
    uint32_t entry = has_entry ? read_hex(g, "entry_pc", "game.entry_pc") : 0;
    uint32_t size = has_size ? read_hex(g, "text_size", "game.text_size") : 0;
    uint32_t stack = has_stack ? read_hex(g, "stack_base", "game.stack_base") : 0;

    // The executable is opened only when the file leaves part of the layout
    // to its header; a header that does not parse just offers nothing.
    std::optional<Kestravin::PS1Executable> exe;
    // One missing field of the four is enough to open the executable; the fields that were written
    // still win over its header. The parser's error text is dropped, since the refusals below say
    // what the file lacks.
    if (!(has_load && has_entry && has_size && has_stack)) {
        std::string ignored;
        exe = Kestravin::PS1ExeParser::parse_file(cfg.exe_path, ignored);
    }
    // The load address has no fallback beyond the header, so it is settled first: the entry point
    // below may borrow it.
    if (!has_load) {
        if (!exe)
            refuse("game.toml: missing 'load_address' in [game] and could not auto-detect from "
                   "EXE header");
        load = exe->header.load_address;
    }
    // Without a parsed header the load address can stand in, because reaching this line without
    // one means the file gave load_address itself.
    if (!has_entry)
        entry = exe ? exe->header.initial_pc : load;
    // Adding 4095 and clearing the low 12 bits rounds up: a header size of 0x12345 becomes
    // 0x13344, then 0x13000, while 0x12000 stays as it is. A text_size written in the file is
    // taken unrounded.
    if (!has_size) {
        if (!exe)
            refuse("game.toml: missing 'text_size' in [game] and could not auto-detect from "
                   "EXE header");
        // The translated image spans whole pages.
        size = (exe->header.text_size + k_page_mask) & ~k_page_mask;
    }
    // A header stack of 0 counts as not set and gives way to the default, as does a header that
    // did not parse.
    if (!has_stack)
        stack = (exe && exe->header.stack_base != 0) ? exe->header.stack_base
                                                     : k_default_stack_base;
    cfg.load_address = load;
    cfg.entry_pc = entry;
    cfg.text_size = size;
    cfg.stack_base = stack;

    // 'discs' shadows 'disc' by its mere presence, so an empty 'discs' array leaves the list empty
    // even if 'disc' is there too. The order of the file is kept.
    if (g.contains("discs")) {
        for (const auto& d : toml::find<std::vector<std::string>>(g, "discs"))
            cfg.discs.push_back(resolve_config_path(cx.project_root, fs::path(d)));
    } else if (g.contains("disc")) {
        cfg.discs.push_back(read_path(cx, g, "disc"));
    }
    if (g.contains("disc_serials"))
        cfg.disc_serials = toml::find<std::vector<std::string>>(g, "disc_serials");
    // The flag tells a checksum of 0 from no checksum at all, which the value alone could not.
    if (g.contains("disc_crc")) {
        cfg.disc_crc = read_hex(g, "disc_crc", "game.disc_crc");
        cfg.has_disc_crc = true;
    }
    // Folded to lower case so that digests differing just in letter case are stored alike; neither
    // length nor digits are checked here.
    if (g.contains("disc_sha1")) {
        cfg.disc_sha1 = toml::find<std::string>(g, "disc_sha1");
        lower_ascii(cfg.disc_sha1);
    }
}

// ---- [netplay] ---------------------------------------------------------------------

// The local viewport's width sites: only the projection renderer widens
// them, and each must be a distinct word of main RAM.
void check_local_viewport_width_sites(const GameConfig& cfg)
{
    // Called for a non-empty list, after the renderer key has been read. When that key is absent
    // the comparison judges the record's default value.
    const std::vector<uint32_t>& sites = cfg.netplay_local_viewport_width_sites;
    if (cfg.netplay_local_viewport_renderer != "projection")
        refuse("[netplay] local_viewport_width_sites requires projection renderer");
    if (sites.size() > k_max_local_viewport_width_sites)
        refuse("[netplay] local_viewport_width_sites supports at most 16 sites");
    std::unordered_set<uint32_t> seen;
    // The word mask strips the segment bits, so 0x80012340 and 0xA0012340 both become 0x00012340
    // and the second is refused as a duplicate. It also strips the low two bits, which is why
    // alignment is tested on the address as written, before the set is consulted.
    for (const uint32_t site : sites) {
        const uint32_t phys = site & k_phys_word_mask;
        if ((site & 3) != 0 || phys >= k_main_ram_window)
            refuse("[netplay] local_viewport_width_sites requires aligned main RAM addresses");
        if (!seen.insert(phys).second)
            refuse("[netplay] duplicate local_viewport_width_sites address");
    }
}

// A text key, lower-cased; false when absent.
bool read_lower_text(const toml::value& t, const char* key, std::string& out)
{
    // Absent leaves the output untouched and not lower-cased, so callers can tell a given text
    // from a default by the result.
    if (!read_text(t, key, out))
        return false;
    lower_ascii(out);
    return true;
}

// None of these messages names the file.
void read_netplay_table(const LoadContext& cx, GameConfig& cfg)
{
    if (!cx.root.contains("netplay"))
        return;
    const toml::value& np = toml::find(cx.root, "netplay");
    // The results of these two calls are dropped on purpose: an absent key leaves the record's
    // default standing.
    read_bool(np, "content_negotiation", cfg.netplay_content_negotiation);
    read_bool(np, "require_cue", cfg.netplay_require_cue);
    if (np.contains("required_tracks"))
        cfg.netplay_required_tracks = static_cast<int32_t>(toml::find<int64_t>(np, "required_tracks"));
    // Sector 0 is a value like others, so presence is recorded separately.
    if (np.contains("required_leadout_lba")) {
        cfg.netplay_required_leadout_lba = static_cast<int32_t>(toml::find<int64_t>(np, "required_leadout_lba"));
        cfg.netplay_has_required_leadout_lba = true;
    }
    read_lower_text(np, "required_disc_fp", cfg.netplay_required_disc_fp);
    // The list replaces the field as a whole and is folded entry by entry, as the single
    // fingerprint above is.
    if (np.contains("required_disc_fps")) {
        cfg.netplay_required_disc_fps = toml::find<std::vector<std::string>>(np, "required_disc_fps");
        for (std::string& fp : cfg.netplay_required_disc_fps)
            lower_ascii(fp);
    }

    // A reference to the field, not a copy: the call in the condition fills it and the tests to
    // its right already see the new text. An empty layout is accepted and counts as none in the
    // checks further down.
    const std::string& layout = cfg.netplay_local_viewport;
    if (read_lower_text(np, "local_viewport", cfg.netplay_local_viewport) && !layout.empty() &&
        layout != "vertical_split")
        refuse(fmt::format("[netplay] local_viewport must be \"vertical_split\", got '{}'", layout));
    const std::string& aspect = cfg.netplay_local_viewport_aspect;
    // An empty aspect skips both tests, so it may stand without a layout. A non-empty one is
    // checked for spelling first, then for the layout it depends on, which is why local_viewport
    // has to be read earlier.
    if (read_lower_text(np, "local_viewport_aspect", cfg.netplay_local_viewport_aspect) && !aspect.empty()) {
        if (aspect != "16:9" && aspect != "21:9" && aspect != "fixed" && aspect != "adaptive")
            refuse(fmt::format("[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or "
                               "\"adaptive\", got '{}'",
                               aspect));
        if (layout.empty())
            refuse("[netplay] local_viewport_aspect requires local_viewport");
    }
    // Converted here but judged after the renderer is read, since the sites are tied to one
    // renderer.
    read_hex_list(np, "local_viewport_width_sites", "netplay.local_viewport_width_sites",
                  cfg.netplay_local_viewport_width_sites);
    // A renderer given is checked even when empty.
    const std::string& renderer = cfg.netplay_local_viewport_renderer;
    // Folding comes before the comparison, so "Projection" passes and is stored as "projection".
    if (read_lower_text(np, "local_viewport_renderer", cfg.netplay_local_viewport_renderer)) {
        if (renderer != "projection" && renderer != "native_wide")
            refuse(fmt::format("[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", "
                               "got '{}'",
                               renderer));
        if (layout.empty())
            refuse("[netplay] local_viewport_renderer requires local_viewport");
    }
    if (!cfg.netplay_local_viewport_width_sites.empty())
        check_local_viewport_width_sites(cfg);

    // Two unequal presence flags mean exactly one of the pair was written: an address without
    // values to compare, or values without an address.
    const bool has_state_addr = np.contains("local_viewport_state_addr");
    if (has_state_addr != np.contains("local_viewport_state_values"))
        refuse("[netplay] local_viewport_state_addr and local_viewport_state_values must be set together");
    if (has_state_addr) {
        if (layout.empty())
            refuse("[netplay] local_viewport_state_addr requires local_viewport");
        cfg.netplay_local_viewport_state_addr =
            read_hex(np, "local_viewport_state_addr", "netplay.local_viewport_state_addr");
        read_hex_list(np, "local_viewport_state_values", "netplay.local_viewport_state_values",
                      cfg.netplay_local_viewport_state_values);
        // An empty array still counts as present in the pairing test above, so it needs a refusal
        // of its own.
        if (cfg.netplay_local_viewport_state_values.empty())
            refuse("[netplay] local_viewport_state_values must not be empty");
    }
}

// ---- [recompiler] and [data_shards] ---------------------------------------------------

void read_recompiler_patches(const LoadContext& cx, const toml::value& rec, GameConfig& cfg)
{
    if (!rec.contains("patch"))
        return;
    // Both sets live for this one table: ids must differ as texts, addresses as physical words.
    std::unordered_set<std::string> ids;
    std::unordered_set<uint32_t> sites;
    for (const auto& e : toml::find<toml::array>(rec, "patch")) {
        // All fields are converted before the checks start, so a malformed hex text or a note of
        // the wrong type is reported ahead of an empty id or a bad address.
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
        // insert() reports false in second when the value was already there, so one lookup both
        // tests and records it.
        if (!ids.insert(p.id).second)
            refuse(fmt::format("{}: duplicate [[recompiler.patch]] id '{}'",
                               path_text(cx.config_path), p.id));
        // KUSEG, KSEG0 and KSEG1 name the same RAM word.
        const uint32_t phys = p.address & k_phys_mask;
        // 0x80010000 and 0xA0010000 both reduce to 0x00010000. The message shows that reduced
        // address, while the patch keeps the one written.
        if (!sites.insert(phys).second)
            refuse(fmt::format("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} "
                               "(KUSEG/KSEG aliases are one site)",
                               path_text(cx.config_path), phys));
        // The move empties the patch's texts, so it has to follow the last message that uses the
        // id.
        cfg.recompiler_patches.push_back(std::move(p));
    }
}

// First half of [recompiler]. read_recompiler_lists reads the rest after [data_shards] and relies
// on this half having refused a file without the block.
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
    // Without the key the output goes to "generated" below the project root, which need not be the
    // folder of the configuration file.
    cfg.recompiler_out_dir =
        rec.contains("out_dir") ? read_path(cx, rec, "out_dir")
                                : resolve_config_path(cx.project_root, fs::path("generated"));
    if (rec.contains("strict"))
        cfg.recompiler_strict = toml::find<bool>(rec, "strict");
    // Compared exactly, with case. An absent key leaves the record's default, which is not tested
    // here.
    if (rec.contains("discovery")) {
        cfg.recompiler_discovery = toml::find<std::string>(rec, "discovery");
        if (cfg.recompiler_discovery != "whole-image" && cfg.recompiler_discovery != "reachable")
            refuse(fmt::format("{}: [recompiler].discovery must be 'whole-image' or 'reachable'",
                               path_text(cx.config_path)));
    }
    // A written stem is used as it is, extension included. Otherwise the folder part goes first
    // and the extension after it: "disc/MAIN.EXE" gives "MAIN.EXE", then "MAIN". This needs
    // read_game_table to have filled exe_text.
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

// The table is looked up without a presence test, so this must run after read_recompiler_settings.
void read_recompiler_lists(const LoadContext& cx, GameConfig& cfg)
{
    const toml::value& rec = toml::find(cx.root, "recompiler");
    if (rec.contains("mod_instruction_sites")) {
        for (const auto& text : toml::find<std::vector<std::string>>(rec, "mod_instruction_sites")) {
            // The mask 0x1F800003 tests two things at once: bits 0 and 1 for alignment, bits 23 to
            // 28 for an offset below 8 MiB. So 0x80012340 passes, 0x80012342 fails on alignment
            // and 0x1F801000 fails on the offset.
            const uint32_t site = parse_hex(text, "recompiler.mod_instruction_sites");
            // A word of main RAM in KUSEG, KSEG0 or KSEG1; KSEG2 is no RAM.
            if (site > 0xBFFFFFFFu || (site & 0x1F800003u) != 0)
                refuse("mod instruction site must be aligned main RAM");
            // Kept in file order and as written, segment bits included; duplicates are not looked
            // for.
            cfg.recompiler_mod_instruction_sites.push_back(site);
        }
    }
    read_hex_list(rec, "mod_function_entry_funcs", "recompiler.mod_function_entry_funcs",
                  cfg.recompiler_mod_function_entry_funcs);
    // Has to come before the batching fallback at the end, which copies this list: with
    // load_charge_batch true, two hot functions and no batch list, those two become the batch
    // list.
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
    // This key goes into GameConfig itself, whereas read_video_table fills a RuntimeConfig from
    // the same table. It is read well before the runtime block, so a wrong type here is the first
    // of the two to be reported.
    if (!cx.root.contains("video"))
        return;
    const toml::value& video = toml::find(cx.root, "video");
    if (video.contains("offer_vulkan"))
        cfg.video_offer_vulkan = toml::find<bool>(video, "offer_vulkan");
}


// ---- [load_accel] -------------------------------------------------------------------

void read_load_accel_table(const LoadContext& cx, GameConfig& cfg)
{
    if (!cx.root.contains("load_accel"))
        return;
    const toml::value& la = toml::find(cx.root, "load_accel");
    if (!la.contains("vsync_query"))
        return;
    const toml::value& vq = toml::find(la, "vsync_query");
    // The routine and its four variables describe one layout: all or none,
    // counted before any is converted.
    const struct {
        // The const on the array covers its members, not what the reference names, so the loop
        // below can still write through it into the record. A new layout variable needs just one
        // more row here, plus its name in the refusal.
        const char* key;
        uint32_t& field;
    } layout[] = {
        {"func", cfg.load_accel_vsync_query_func},
        {"counter_addr", cfg.load_accel_vsync_query_counter_addr},
        {"gpustat_ptr_addr", cfg.load_accel_vsync_query_gpustat_ptr_addr},
        {"timer1_ptr_addr", cfg.load_accel_vsync_query_timer1_ptr_addr},
        {"timer1_cache_addr", cfg.load_accel_vsync_query_timer1_cache_addr},
    };
    // With five rows, a count of 0 means the routine is not described, 5 is complete, and 1 to 4
    // is refused.
    size_t present = 0;
    for (const auto& f : layout)
        present += vq.contains(f.key) ? 1 : 0;
    // Returning here also leaves the event_horizon keys unread: they apply to a described routine.
    if (present == 0)
        return;
    if (present != std::size(layout))
        refuse(fmt::format("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, "
                           "and timer1_cache_addr must be set together",
                           path_text(cx.config_path)));
    // Converted in row order, so the first bad text in that order is the one reported, under a
    // label such as "load_accel.vsync_query.func".
    for (const auto& f : layout)
        f.field = read_hex(vq, f.key, fmt::format("load_accel.vsync_query.{}", f.key));
    read_hex_list(vq, "event_horizon_sites", "load_accel.vsync_query.event_horizon_sites",
                  cfg.load_accel_vsync_query_event_horizon_sites);
    read_hex_list(vq, "event_horizon_extra_sites", "load_accel.vsync_query.event_horizon_extra_sites",
                  cfg.load_accel_vsync_query_event_horizon_extra_sites);
    read_bool(vq, "event_horizon_any", cfg.load_accel_vsync_query_event_horizon_any);
}

// ---- [draw_distance] -----------------------------------------------------------------

void read_draw_distance_table(const LoadContext& cx, GameConfig& cfg)
{
    if (!cx.root.contains("draw_distance"))
        return;
    const toml::value& dd = toml::find(cx.root, "draw_distance");
    if (!dd.contains("clamp"))
        return;
    const std::string path = path_text(cx.config_path);
    // Gathered apart and moved into the record once each entry has passed.
    std::vector<DrawDistanceClampSite> sites;
    std::unordered_set<uint32_t> seen;
    for (const toml::value& e : toml::find<toml::array>(dd, "clamp")) {
        // Without this an entry that is no table would fail inside the first lookup with a
        // different error.
        require_table(e);
        const uint32_t address = read_hex(e, "address", "draw_distance.clamp.address");
        const uint32_t expected = read_hex(e, "expected", "draw_distance.clamp.expected");
        // Range-checked whole, before narrowing.
        const int64_t reg = toml::find<int64_t>(e, "reg");
        const int64_t max = toml::find<int64_t>(e, "max");
        if ((address & 3) != 0)
            refuse(fmt::format("{}: draw-distance clamp address 0x{:08X} is not instruction-aligned", path,
                               address));
        // Alignment has been established just above, so the word mask drops nothing but the
        // segment bits here.
        if (!seen.insert(address & k_phys_word_mask).second)
            refuse(fmt::format("{}: duplicate draw-distance clamp address 0x{:08X}", path, address));
        // Tested on 64 bits because narrowing first would let 4294967297 through as register 1.
        // Register 0 is hardwired to zero, so there is nothing to clamp.
        if (reg < 1 || reg > 31)
            refuse(fmt::format("{}: draw-distance clamp at 0x{:08X}: reg must be 1..31", path, address));
        if (max < std::numeric_limits<int32_t>::min() || max > std::numeric_limits<int32_t>::max())
            refuse(fmt::format("{}: draw-distance clamp at 0x{:08X}: max is not a signed 32-bit value", path,
                               address));
        // The range test above makes the cast exact. For example 0x00851021 (ADDU) has rs 4, rt 5
        // and destination 2: reg 4 or 5 passes, while reg 2 is refused because the instruction
        // writes it without reading it.
        if (!draw_distance_clamp_reads(expected, static_cast<uint32_t>(reg)))
            refuse(fmt::format("{}: draw-distance clamp at 0x{:08X}: expected 0x{:08X} must be an ALU instruction "
                               "that reads reg {}",
                               path, address, expected, reg));
        sites.push_back({address, expected, static_cast<uint32_t>(reg), static_cast<int32_t>(max)});
    }
    cfg.draw_distance_clamp = std::move(sites);
}

// Just the syntax error is reworded, to put the file's path in front; refusals from reading the
// file pass through unchanged. No return follows the catch because refuse() does not return.
toml::value parse_document(const fs::path& config_path)
{
    try {
        return parse_toml_file(config_path, "game config");
    } catch (const toml::syntax_error& e) {
        refuse(fmt::format("TOML syntax error in {}: {}", path_text(config_path), e.what()));
    }
}

}  // namespace

// The record is built in a local and handed out at the end, so a throw from any reader discards it
// and the caller sees no half-filled configuration.
GameConfig load_game_config(const fs::path& p)
{
    GameConfig cfg;
    // Made absolute once, so the messages and the root search do not depend on a later change of
    // working directory.
    cfg.config_path = host_path_is_absolute(p) ? p : fs::absolute(p);
    if (!fs::exists(fs::status(cfg.config_path)))
        refuse(fmt::format("game config not found: {}", path_text(cfg.config_path)));
    // Has to precede the table readers, since relative paths in the file are resolved against this
    // folder.
    cfg.project_root = find_project_root(cfg.config_path);
    const toml::value root = parse_document(cfg.config_path);

    // exe_text starts empty and is filled by the next call; the other readers take the context as
    // const.
    LoadContext cx{root, cfg.config_path, cfg.project_root, {}};
    // First because later readers depend on it: the output stem of [recompiler] comes from the
    // executable's name.
    read_game_table(cx, cfg);
    read_netplay_table(cx, cfg);
    read_recompiler_settings(cx, cfg);
    read_video_offer_vulkan(cx, cfg);
    // Placed between the two [recompiler] halves, so a bad entry in 'funcs' is refused before one
    // in mod_instruction_sites or hot_funcs.
    read_data_shards(cx, cfg);
    read_recompiler_lists(cx, cfg);
    read_load_accel_table(cx, cfg);
    read_widescreen_tables(root, cfg.config_path, cfg);
    cfg.runtime = parse_runtime_block(root, cfg.project_root);
    // Last of the tables, so a faulty clamp is reported when everything before it has been
    // accepted.
    read_draw_distance_table(cx, cfg);
    return cfg;
}

}  // namespace KestravinV4
