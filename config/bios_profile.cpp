// BIOS profiles: a TOML file that describes one BIOS image and the inputs
// for translating it ahead of time (the image and its load layout, the seed
// list and the output, the BIOS's vector tables, address aliases, ROM-to-RAM
// copies, install slots and runtime exports), read into BiosProfileConfig
// with every path resolved against the project root. A profile describes an
// image, not a preference: a [runtime] table is refused. Addresses, counts,
// registers and copy ranges are kept as written (cut to 32 bits), unchecked.
#include "config/config_internal.h"

#include <fmt/format.h>

#include "platform/host_path.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// The 64-bit TOML integer is narrowed with no range test, so 4294967297 (0x100000001) would be
// stored as 1. A missing key or a non-integer value leaves through the TOML library's own
// exception.
int32_t read_int32(const toml::value& t, const char* key)
{
    return static_cast<int32_t>(toml::find<int64_t>(t, key));
}

// The fallback stands in for an absent key alone. A key that is present goes to read_hex whatever
// its value, so a malformed value is not quietly replaced by the default.
uint32_t read_hex_or(const toml::value& t, const char* key, const char* label, uint32_t fallback)
{
    return t.contains(key) ? read_hex(t, key, label) : fallback;
}

// Returns a reference into the parsed tree, not a copy, so the tree must outlive the loop over it;
// root in load_bios_config does. A value that is not an array throws the library's type error.
const toml::array& read_array(const toml::value& t, const char* key) { return toml::find(t, key).as_array(); }

// Besides filling cfg, this hands the image text back through image_text, because read_recompiler
// may need it to derive the output stem. cfg.project_root must already be set, since the image
// path is resolved against it.
void read_program(const toml::value& prog, const std::string& where, BiosProfileConfig& cfg,
                  std::string& image_text)
{
    cfg.name = toml::find<std::string>(prog, "name");
    read_text(prog, "id", cfg.id);
    // 'rom' wins when both keys are given: the && stops at the first successful read, so 'exe' is
    // then not looked at.
    if (!read_text(prog, "rom", image_text) && !read_text(prog, "exe", image_text))
        refuse(where + ": [program] missing 'rom' or 'exe' field");
    cfg.rom_path = resolve_bios_rom(resolve_config_path(cfg.project_root, image_text));
    cfg.load_address = read_hex(prog, "load_address", "program.load_address");
    // Has to follow the load_address read, which supplies the default: with load_address
    // 0xBFC00000 and no entry_pc, entry_pc also becomes 0xBFC00000.
    cfg.entry_pc = read_hex_or(prog, "entry_pc", "program.entry_pc", cfg.load_address);
    cfg.text_size = read_hex(prog, "text_size", "program.text_size");
    if (prog.contains("image")) {
        const toml::value& image = require_table(toml::find(prog, "image"));
        read_text(image, "sha256", cfg.image_sha256);
        read_bool(image, "redistributable", cfg.image_redistributable);
    }
}

void read_address_model(const toml::value& model, const std::string& where, BiosProfileConfig& cfg)
{
    // Only the console's physical mask is understood; it is checked, not kept.
    if (model.contains("normalize_mask") &&
        read_hex(model, "normalize_mask", "address_model.normalize_mask") != k_phys_mask)
        refuse(where + ": address_model.normalize_mask must be 0x1FFFFFFF");
    // A model holding just the mask is valid and leaves address_copies empty.
    if (!model.contains("copy"))
        return;
    for (const toml::value& e : read_array(model, "copy")) {
        BiosAddrCopy c;
        c.name = toml::find<std::string>(e, "name");
        c.rom_lo = read_hex(e, "rom_lo", "address_model.copy.rom_lo");
        c.rom_hi = read_hex(e, "rom_hi", "address_model.copy.rom_hi");
        c.ram_lo = read_hex(e, "ram_lo", "address_model.copy.ram_lo");
        c.runtime_base = read_hex(e, "runtime_base", "address_model.copy.runtime_base");
        // The key is required and compared case-sensitively, so "RAM" is refused.
        const std::string key = toml::find<std::string>(e, "dispatch_key");
        if (key != "ram" && key != "rom")
            refuse(fmt::format("{}: address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'", where,
                               c.name, key));
        // Past the check above there are two possible texts, so false can stand for "rom".
        c.dispatch_ram = key == "ram";
        read_bool(e, "kernel_bless", c.kernel_bless);
        cfg.address_copies.push_back(std::move(c));
    }
}

// Runs after read_program, whose image_text feeds the default stem: for "roms/bios.bin" without
// out_stem, derive_out_stem receives "bios.bin". Each list below is optional and is appended in
// file order, with duplicates kept.
void read_recompiler(const toml::value& rec, const std::string& where, const std::string& image_text,
                     BiosProfileConfig& cfg)
{
    std::string seeds;
    if (!read_text(rec, "seeds", seeds))
        refuse(where + ": [recompiler] missing 'seeds' field");
    cfg.recompiler_seeds = resolve_config_path(cfg.project_root, seeds);
    // Preset before the read, so a profile without out_dir writes to "generated" below the project
    // root.
    std::string out_dir = "generated";
    read_text(rec, "out_dir", out_dir);
    cfg.recompiler_out_dir = resolve_config_path(cfg.project_root, out_dir);
    read_bool(rec, "strict", cfg.recompiler_strict);
    // The stem of the image as written, not of the path it resolved to.
    if (!read_text(rec, "out_stem", cfg.recompiler_out_stem))
        cfg.recompiler_out_stem = derive_out_stem(fs::path(image_text).filename().string());

    if (rec.contains("bios_vectors"))
        for (const toml::value& e : read_array(rec, "bios_vectors")) {
            BiosVectorTable v;
            v.ram_addr = read_hex(e, "ram_addr", "bios_vectors.ram_addr");
            v.index_reg = read_int32(e, "index_reg");
            v.table_rom_addr = read_hex(e, "table_rom_addr", "bios_vectors.table_rom_addr");
            v.table_count = read_int32(e, "table_count");
            // An omitted table_ram_addr and an explicit 0 look the same to later code.
            v.table_ram_addr = read_hex_or(e, "table_ram_addr", "bios_vectors.table_ram_addr", 0);
            cfg.bios_vectors.push_back(v);
        }
    if (rec.contains("bios_aliases"))
        for (const toml::value& e : read_array(rec, "bios_aliases")) {
            BiosAlias a;
            a.ram_addr = read_hex(e, "ram_addr", "bios_aliases.ram_addr");
            a.target_key = read_hex(e, "target_key", "bios_aliases.target_key");
            cfg.bios_aliases.push_back(a);
        }
    if (rec.contains("address_model"))
        read_address_model(require_table(toml::find(rec, "address_model")), where, cfg);
    if (rec.contains("install_slots"))
        for (const toml::value& e : read_array(rec, "install_slots")) {
            BiosInstallSlot s;
            s.ram_addr = read_hex(e, "ram_addr", "install_slots.ram_addr");
            s.len = read_hex_or(e, "len", "install_slots.len", 0x10);
            std::string resume;
            // Without the key, resume keeps the record's initial 0, the same code as "jalr".
            if (read_text(e, "resume", resume)) {
                if (resume == "jalr")
                    s.resume = 0;
                else if (resume == "fallthrough")
                    s.resume = 1;
                else if (resume == "none")
                    s.resume = 2;
                else
                    refuse(fmt::format("{}: install_slots 0x{:08X}: resume must be \"jalr\", \"fallthrough\" or "
                                       "\"none\", got '{}'",
                                       where, s.ram_addr, resume));
            }
            cfg.install_slots.push_back(s);
        }
    if (rec.contains("runtime_exports")) {
        const toml::value& ex = require_table(toml::find(rec, "runtime_exports"));
        // The two exports are read independently, and leaving one out stores 0, which keeps the
        // feature it enables off.
        cfg.shell_entry_phys = read_hex_or(ex, "shell_entry_phys", "runtime_exports.shell_entry_phys", 0);
        cfg.deliver_event_ret = read_hex_or(ex, "deliver_event_ret", "runtime_exports.deliver_event_ret", 0);
    }
}

}  // namespace

// The steps depend on each other: the absolute path gives the project root, which every relative
// path needs, and the program table is read before the recompiler table. Any refusal leaves by
// exception, so the caller gets a complete record or none.
BiosProfileConfig load_bios_config(const fs::path& path)
{
    BiosProfileConfig cfg;
    cfg.config_path = host_path_is_absolute(path) ? path : fs::absolute(path);
    const std::string where = path_text(cfg.config_path);
    // Tested before the root search and the parse, so a missing file gets this message instead of
    // the parser's.
    if (!fs::exists(cfg.config_path))
        refuse("config file not found: " + where);
    cfg.project_root = find_project_root(cfg.config_path);

    toml::value root;
    // Syntax errors alone are reworded with the path; other exceptions from reading the file pass
    // through unchanged.
    try {
        root = parse_toml_file(cfg.config_path, "BIOS profile");
    } catch (const toml::syntax_error& e) {
        refuse(fmt::format("TOML syntax error in {}: {}", where, e.what()));
    }
    if (root.contains("runtime"))
        refuse(where + ": a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. "
                       "Runtime options belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is "
                       "expressed by [recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, "
                       "deliver_event_ret enables the kernel-call HLE tier.)");
    // [program] takes precedence when both tables exist, and [game] is then ignored. The chosen
    // name is reused for the lookup below.
    const char* program = root.contains("program") ? "program" : root.contains("game") ? "game" : nullptr;
    if (!program)
        refuse(where + ": missing [program] (or [game]) block");
    std::string image_text;
    read_program(toml::find(root, program), where, cfg, image_text);
    if (!root.contains("recompiler"))
        refuse(where + ": missing [recompiler] block");
    read_recompiler(toml::find(root, "recompiler"), where, image_text, cfg);
    return cfg;
}

}  // namespace KestravinV4
