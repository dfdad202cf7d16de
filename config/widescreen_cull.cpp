// The [widescreen.cull] table of game.toml: the title's culling sites. A
// game culls its geometry against the 4:3 screen in its own code; the
// widescreen engine adjusts that code at these guest addresses. Eighteen
// plain site lists are taken as written; the four arrays of checked sites
// carry the word expected at each site, which must be of the instruction
// class the kind of site needs, so that an entry that cannot be right is
// refused at load. The aspect cone ([widescreen.cull.aspect_cone]) is read
// in the middle of the table. Addresses are kept as written; duplicates are
// found by physical word, each array with a set of its own.
#include "config/config_internal.h"

#include <unordered_set>

#include <fmt/format.h>

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// The engine's masked-reject table is this long.
constexpr size_t k_max_masked_reject_sites = 256;

// Bits 21..25 of a MIPS instruction word, its first source register. 0x14400000 (BNE $v0,$zero)
// gives 2. A result of 0 means $zero: the BNE test turns that away, while the angle test demands
// it.
uint32_t rs_of(uint32_t word) { return (word >> 21) & 31; }

// ---- instruction classes of the checked sites ------------------------------------------

// BNE reg,$zero with a real register.
bool is_bne_reg_zero(uint32_t word) { return (word & 0xFC1F0000u) == 0x14000000u && rs_of(word) != 0; }
// SLT or SLTU (the shift field is not looked at).
bool is_slt_register(uint32_t word) { return (word & 0xFC00003Eu) == 0x2Au; }
// SLTI or SLTIU.
bool is_slt_immediate(uint32_t word) { return (word & 0xF8000000u) == 0x28000000u; }
// ADDI or ADDIU rt,$zero,imm with imm 1..1023: an angle constant.
bool is_small_angle_load(uint32_t word)
{
    // The opcode is the top six bits: 0x08 is ADDI and 0x09 is ADDIU. 0x24020200 has opcode 0x09,
    // rs 0 and immediate 512, so it passes.
    const uint32_t opcode = word >> 26;
    // The cast gives the immediate its sign, as the CPU reads it: 0xFFFF is -1 here, not 65535,
    // and fails the lower bound.
    const auto imm = static_cast<int16_t>(word & 0xFFFF);
    return (opcode == 0x08 || opcode == 0x09) && rs_of(word) == 0 && imm >= 1 && imm <= 1023;
}
// The signed comparisons alone: SLTI, and SLT with a zero shift field.
bool is_signed_slti(uint32_t word) { return (word >> 26) == 0x0A; }
// The low eleven bits hold the shift field and the function code together, so one compare settles
// both. 0x0043102A (SLT) passes; 0x0043102B (SLTU) differs in bit 0 and fails, where
// is_slt_register takes either.
bool is_signed_slt(uint32_t word) { return (word >> 26) == 0 && (word & 0x7FF) == 0x02A; }

// An integer key as a 32-bit value: the low 32 bits of the TOML integer.
uint32_t read_low32(const toml::value& t, const char* key)
{
    // The cast wraps modulo 2^32, so -1 comes out as 0xFFFFFFFF. Callers that keep the value
    // unsigned need only an upper bound to refuse -1; callers that need a signed number cast it
    // back. The key must be present, as toml::find throws on a missing one, so optional keys are
    // tested with contains first.
    return static_cast<uint32_t>(toml::find<int64_t>(t, key));
}

// ---- the checked site arrays ------------------------------------------------------------

void read_masked_reject(const toml::value& cull, GameConfig& cfg)
{
    // Without the key the list in cfg stays as it was; the three readers after this one begin the
    // same way.
    if (!cull.contains("masked_reject"))
        return;
    // A reference into cfg, so the length check in the loop counts what the list really holds,
    // including any entries it had before this call.
    std::vector<WidescreenMaskedRejectSite>& sites = cfg.widescreen_cull_masked_reject;
    std::unordered_set<uint32_t> seen;
    for (const toml::value& e : toml::find<toml::array>(cull, "masked_reject")) {
        // Each element has to be a table before a key is looked up in it.
        require_table(e);
        WidescreenMaskedRejectSite s;
        s.address = read_hex(e, "address", "widescreen.cull.masked_reject.address");
        s.expected = read_hex(e, "expected", "widescreen.cull.masked_reject.expected");
        s.reject_mask = read_hex(e, "reject_mask", "widescreen.cull.masked_reject.reject_mask");
        // These three messages name neither the file nor the site.
        if ((s.address & 3) != 0 || !is_bne_reg_zero(s.expected) || s.reject_mask == 0)
            refuse("masked_reject needs aligned BNE reg,zero and nonzero reject_mask");
        // insert reports false in second when the masked address is already in the set. Only the
        // set sees the masked form; the record keeps s.address as the file gave it, so do not
        // store the masked value back.
        if (!seen.insert(s.address & k_phys_word_mask).second)
            refuse("duplicate masked_reject address");
        sites.push_back(s);
        // Tested after the push, so the 256th site is accepted and the 257th is refused.
        if (sites.size() > k_max_masked_reject_sites)
            refuse("masked_reject supports at most 256 sites");
    }
}

// Reads the replaced comparisons: each entry gives an address, the word expected there and a
// result of 0 or 1. An entry is pushed only after its last check, and this counts on refuse not
// returning, as does every check in these readers.
void read_keep_sites(const toml::value& cull, const std::string& path, GameConfig& cfg)
{
    if (!cull.contains("keep"))
        return;
    std::unordered_set<uint32_t> seen;
    for (const toml::value& e : toml::find<toml::array>(cull, "keep")) {
        require_table(e);
        WidescreenCullKeepSite s;
        s.address = read_hex(e, "address", "widescreen.cull.keep.address");
        s.expected = read_hex(e, "expected", "widescreen.cull.keep.expected");
        // Read as unsigned, so the single test against 1 below also refuses negative numbers: -1
        // arrives as 0xFFFFFFFF.
        s.result = read_low32(e, "result");
        if (!is_slt_register(s.expected) && !is_slt_immediate(s.expected))
            refuse(fmt::format("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", path));
        if (s.result > 1)
            refuse(fmt::format("{}: [[widescreen.cull.keep]] result must be 0 or 1", path));
        if (!seen.insert(s.address & k_phys_mask).second)
            refuse(fmt::format("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", path, s.address));
        cfg.widescreen_cull_keep.push_back(s);
    }
}

// Reads comparisons with one operand picked out by name and a half extent. Unlike the keep sites,
// only the register forms SLT and SLTU are accepted, since rs and rt must both be operands of the
// comparison.
void read_scale_sites(const toml::value& cull, const std::string& path, GameConfig& cfg)
{
    if (!cull.contains("scale"))
        return;
    std::unordered_set<uint32_t> seen;
    for (const toml::value& e : toml::find<toml::array>(cull, "scale")) {
        require_table(e);
        WidescreenCullScaleSite s;
        s.address = read_hex(e, "address", "widescreen.cull.scale.address");
        s.expected = read_hex(e, "expected", "widescreen.cull.scale.expected");
        // Compared with case, and there is no default: "RT" is refused, and an entry without the
        // key fails in toml::find.
        const std::string operand = toml::find<std::string>(e, "operand");
        if (operand != "rs" && operand != "rt")
            refuse(fmt::format("{}: [[widescreen.cull.scale]] operand must be rs or rt", path));
        // Only "rs" and "rt" get this far, so everything that is not "rt" is "rs" and is stored as
        // 0.
        s.operand = operand == "rt" ? 1 : 0;
        // The cast back to signed restores a negative number: -5 wraps to 0xFFFFFFFB and returns
        // as -5, which the lower bound then refuses.
        s.half_extent = static_cast<int32_t>(read_low32(e, "half_extent"));
        if (s.half_extent < 1 || s.half_extent > 1024)
            refuse(fmt::format("{}: [[widescreen.cull.scale]] half_extent must be 1..1024", path));
        // The class comes after the operand and the extent.
        if (!is_slt_register(s.expected))
            refuse(fmt::format("{}: [[widescreen.cull.scale]] expected must be SLT/SLTU", path));
        if (!seen.insert(s.address & k_phys_mask).second)
            refuse(fmt::format("{}: duplicate [[widescreen.cull.scale]] address 0x{:08X}", path, s.address));
        cfg.widescreen_cull_scale.push_back(s);
    }
}

// Reads the sites that load an angle constant. The instruction class is checked before alignment
// and alignment before duplicates, so an entry with several faults is reported for the first of
// these.
void read_angle_sites(const toml::value& cull, const std::string& path, GameConfig& cfg)
{
    if (!cull.contains("angle"))
        return;
    std::unordered_set<uint32_t> seen;
    for (const toml::value& e : toml::find<toml::array>(cull, "angle")) {
        require_table(e);
        WidescreenAngleSite s;
        s.address = read_hex(e, "address", "widescreen.cull.angle.address");
        s.expected = read_hex(e, "expected", "widescreen.cull.angle.expected");
        if (!is_small_angle_load(s.expected))
            refuse(fmt::format("{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in "
                               "[1, 1023]",
                               path));
        if ((s.address & 3) != 0)
            refuse(fmt::format("{}: cull-angle address 0x{:08X} is not instruction-aligned", path, s.address));
        if (!seen.insert(s.address & k_phys_word_mask).second)
            refuse(fmt::format("{}: duplicate cull-angle address 0x{:08X}", path, s.address));
        cfg.widescreen_cull_angle.push_back(s);
    }
}

// ---- [widescreen.cull.aspect_cone] --------------------------------------------------------

void read_aspect_cone_sites(const toml::value& cone, const fs::path& config_path,
                            GameConfig::WidescreenAspectCone& c)
{
    const std::string path = path_text(config_path);
    // The order of the two tests matters: toml::find would throw on a missing key, so contains
    // must come first. A missing array and an empty one then get the same message.
    if (!cone.contains("sites") || toml::find<toml::array>(cone, "sites").empty())
        refuse(fmt::format("{}: [widescreen.cull.aspect_cone] requires at least one [[...sites]] entry", path));
    std::unordered_set<uint32_t> seen;
    for (const toml::value& e : toml::find<toml::array>(cone, "sites")) {
        require_table(e);
        WidescreenAspectConeSite s;
        s.address = read_hex(e, "address", "widescreen.cull.aspect_cone.sites.address");
        s.expected = read_hex(e, "expected", "widescreen.cull.aspect_cone.sites.expected");
        // Kept in a variable because it is needed twice: to accept the instruction, and to decide
        // whether the word itself can supply a threshold.
        const bool slti = is_signed_slti(s.expected);
        if (!slti && !is_signed_slt(s.expected))
            refuse(fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT", path));
        // An SLTI's own immediate is its threshold; an SLT has none (0 fails).
        s.cosine_threshold = e.contains("cosine_threshold")
                                 ? static_cast<int32_t>(read_low32(e, "cosine_threshold"))
                                 : slti ? static_cast<int32_t>(s.expected & 0xFFFF) : 0;
        // One range check covers each source of the threshold. 0x28420200 (SLTI) without the key
        // gives 512 and passes. Its immediate is taken without sign, so 0xFF00 becomes 65280 and
        // is refused. A key given for an SLTI wins over the immediate.
        if (s.cosine_threshold < 1 || s.cosine_threshold > 1023)
            refuse(fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] "
                               "(and is required for SLT)",
                               path));
        // A site may name its own registers; those it leaves out come from the cone. c.object_reg
        // and the other three must therefore be read and checked before this function runs, which
        // read_aspect_cone does.
        s.object_reg = read_site_reg(e, config_path, "object_reg", static_cast<int>(c.object_reg));
        s.x_reg = read_site_reg(e, config_path, "x_reg", static_cast<int>(c.x_reg));
        s.z_reg = read_site_reg(e, config_path, "z_reg", static_cast<int>(c.z_reg));
        s.y_reg = read_site_reg(e, config_path, "y_reg", static_cast<int>(c.y_reg));
        read_bool(e, "queue_guard", s.queue_guard);
        // MIPS instructions are four bytes long, so a site whose address has either low bit set
        // cannot be the start of one.
        if ((s.address & 3) != 0)
            refuse(fmt::format("{}: aspect-cone address 0x{:08X} is not instruction-aligned", path, s.address));
        if (!seen.insert(s.address & k_phys_word_mask).second)
            refuse(fmt::format("{}: duplicate aspect-cone address 0x{:08X}", path, s.address));
        c.sites.push_back(s);
    }
}

// Every check of one queue comes before any of the next.
void check_aspect_cone_queues(const std::string& path, const GameConfig::WidescreenAspectCone& c)
{
    // Works on values already stored in the cone, so both triples, the capacities and
    // queue_reserve must be read first. The index runs over the three queues, matching the size
    // the readers enforce.
    for (size_t i = 0; i < 3; ++i) {
        if ((c.queue_count_addrs[i] & 1) != 0)
            refuse(fmt::format("{}: [widescreen.cull.aspect_cone] queue_count_addrs values must be halfword-aligned",
                               path));
        if (c.queue_capacities[i] < 1 || c.queue_capacities[i] > 32767)
            refuse(fmt::format("{}: [widescreen.cull.aspect_cone] queue_capacities values must be in [1, 32767]",
                               path));
        // The reserve must leave at least one place in each queue: with a reserve of 8, a capacity
        // of 8 is refused and 9 passes.
        if (c.queue_reserve >= c.queue_capacities[i])
            refuse(fmt::format("{}: [widescreen.cull.aspect_cone] queue_reserve must be smaller than every queue "
                               "capacity",
                               path));
        // Collects the type bits claimed by the queues before this one. With masks 0x3, 0x4 and
        // 0x6, the third queue meets 0x7, shares 0x6 with it and is refused. For the first queue
        // it stays 0, and a mask of 0 overlaps nothing.
        uint32_t earlier = 0;
        for (size_t k = 0; k < i; ++k)
            earlier |= c.queue_type_masks[k];
        if ((c.queue_type_masks[i] & earlier) != 0)
            refuse(fmt::format("{}: [widescreen.cull.aspect_cone] queue_type_masks must not overlap", path));
    }
}

// Fills the cone in the order its checks need: scalar keys and their ranges, then the three
// per-queue arrays, then the checks across queues, and the sites last because they inherit the
// cone's registers. Moving the sites earlier would hand them register numbers not yet read.
void read_aspect_cone(const toml::value& cone, const fs::path& config_path, GameConfig::WidescreenAspectCone& c)
{
    require_table(cone);
    const std::string path = path_text(config_path);
    c.forward_addr = read_hex(cone, "forward_addr", "widescreen.cull.aspect_cone.forward_addr");
    c.object_type_offset = read_low32(cone, "object_type_offset");
    c.object_reg = read_low32(cone, "object_reg");
    c.x_reg = read_low32(cone, "x_reg");
    c.z_reg = read_low32(cone, "z_reg");
    c.y_reg = read_low32(cone, "y_reg");
    // Optional, as is queue_reserve: without the key the value already in c stays, and it still
    // goes through the range check below.
    if (cone.contains("hysteresis_pixels"))
        c.hysteresis_pixels = read_low32(cone, "hysteresis_pixels");
    if (cone.contains("queue_reserve"))
        c.queue_reserve = read_low32(cone, "queue_reserve");
    // The values are unsigned, so these upper bounds also catch negatives: a register of -1 is
    // 0xFFFFFFFF, well above 31.
    if (c.object_type_offset > 65535)
        refuse(fmt::format("{}: [widescreen.cull.aspect_cone] object_type_offset must be in [0, 65535]", path));
    if (c.object_reg > 31 || c.x_reg > 31 || c.z_reg > 31 || c.y_reg > 31)
        refuse(fmt::format("{}: [widescreen.cull.aspect_cone] register indices must be in [0, 31]", path));
    if (c.hysteresis_pixels > 256 || c.queue_reserve > 256)
        refuse(fmt::format("{}: [widescreen.cull.aspect_cone] hysteresis_pixels and queue_reserve must be in [0, 256]",
                           path));
    if ((c.forward_addr & 1) != 0)
        refuse(fmt::format("{}: [widescreen.cull.aspect_cone] forward_addr must be halfword-aligned", path));
    read_cone_hex_triple(cone, config_path, "queue_count_addrs", c.queue_count_addrs);
    const auto capacities = toml::find<std::vector<int64_t>>(cone, "queue_capacities");
    if (capacities.size() != 3)
        refuse(fmt::format("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", path,
                           "queue_capacities"));
    // The sign is taken from the low 32 bits. A capacity of 0 passes here and is refused later by
    // check_aspect_cone_queues, whose range starts at 1.
    for (size_t i = 0; i < 3; ++i) {
        if (static_cast<int32_t>(capacities[i]) < 0)
            refuse(fmt::format("{}: [widescreen.cull.aspect_cone] {} values must be non-negative", path,
                               "queue_capacities"));
        c.queue_capacities[i] = static_cast<uint32_t>(capacities[i]);
    }
    read_cone_hex_triple(cone, config_path, "queue_type_masks", c.queue_type_masks);
    // Needs queue_reserve and all three arrays, so it cannot move above any of their reads.
    check_aspect_cone_queues(path, c);
    read_aspect_cone_sites(cone, config_path, c);
}

// guard_pixels and activation_guard_pixels: 0..256 as unsigned, so a
// negative value fails too.
void read_guard(const toml::value& cull, const std::string& path, const char* key, int32_t& out)
{
    if (!cull.contains(key))
        return;
    const uint32_t v = read_low32(cull, key);
    if (v > 256)
        refuse(fmt::format("{}: [widescreen.cull] {} must be in [0, 256]", path, key));
    // The value is at most 256 here, so the change to signed loses nothing.
    out = static_cast<int32_t>(v);
}

}  // namespace

void read_widescreen_cull_table(const toml::value& cull, const fs::path& config_path, GameConfig& cfg)
{
    const std::string path = path_text(config_path);
    // Pairs each key with a reference to its list in cfg, so the loop below fills the record
    // directly. A further plain list needs one more row and no other change here.
    const struct {
        const char* key;
        std::vector<uint32_t>& list;
    } lists[] = {
        {"bias_sites", cfg.widescreen_cull_bias_sites},
        {"bias_lower_sites", cfg.widescreen_cull_bias_lower_sites},
        {"range_sites", cfg.widescreen_cull_range_sites},
        {"a1_sites", cfg.widescreen_cull_a1_sites},
        {"screen_x_sites", cfg.widescreen_cull_screen_x_sites},
        {"slti_sites", cfg.widescreen_cull_slti_sites},
        {"slti_lower_sites", cfg.widescreen_cull_slti_lower_sites},
        {"bltz_sites", cfg.widescreen_cull_bltz_sites},
        {"negsub_sites", cfg.widescreen_cull_negsub_sites},
        {"vxrange_sites", cfg.widescreen_cull_vxrange_sites},
        {"depth_sites", cfg.widescreen_cull_depth_sites},
        {"plane_nx_sites", cfg.widescreen_cull_plane_nx_sites},
        {"xclip_load_sites", cfg.widescreen_cull_xclip_load_sites},
        {"nclip_keep_sites", cfg.widescreen_cull_nclip_keep_sites},
        {"nclip_exact_sites", cfg.widescreen_cull_nclip_exact_sites},
        {"branch_keep_sites", cfg.widescreen_cull_branch_keep_sites},
        {"bgez_sites", cfg.widescreen_cull_bgez_sites},
        {"clip_edge_x_load_sites", cfg.widescreen_cull_clip_edge_x_load_sites},
    };
    for (const auto& l : lists)
        read_cull_hex_list(cull, l.key, l.list);
    if (cull.contains("clip_edge_width")) {
        // Checked whole: 0 is "not set", said only by leaving the key out.
        const int64_t width = toml::find<int64_t>(cull, "clip_edge_width");
        // The range is tested on the 64-bit value before it is narrowed. 4294967297 is refused
        // here; narrowed first, it would have become 1 and passed.
        if (width < 1 || width > 1024)
            refuse(fmt::format("{}: [widescreen.cull] clip_edge_width must be 1..1024", path));
        cfg.widescreen_cull_clip_edge_width = static_cast<int32_t>(width);
    }
    read_masked_reject(cull, cfg);
    read_keep_sites(cull, path, cfg);
    read_scale_sites(cull, path, cfg);
    read_angle_sites(cull, path, cfg);
    // The cone's required keys are demanded only when its table is present; without it the cone in
    // cfg is not touched.
    if (cull.contains("aspect_cone"))
        read_aspect_cone(toml::find(cull, "aspect_cone"), config_path, cfg.widescreen_cull_aspect_cone);
    read_guard(cull, path, "guard_pixels", cfg.widescreen_cull_guard_pixels);
    read_guard(cull, path, "activation_guard_pixels", cfg.widescreen_cull_activation_guard_pixels);
    // Given, a list replaces its default whole: [] leaves none.
    const auto read_imms = [&cull](const char* key, std::vector<uint32_t>& imms) {
        // The presence test must come before the clear, or a file without the key would lose the
        // defaults.
        if (!cull.contains(key))
            return;
        imms.clear();
        read_cull_hex_list(cull, key, imms);
    };
    read_imms("screen_w_imms", cfg.widescreen_cull_screen_w_imms);
    read_imms("screen_h_imms", cfg.widescreen_cull_screen_h_imms);
    read_bool(cull, "auto_screen_x", cfg.widescreen_cull_auto_screen_x);
    read_bool(cull, "auto_backdrop", cfg.widescreen_cull_auto_backdrop);
}

// ---- value readers of the cull tables ---------------------------------------------------

void read_cull_hex_list(const toml::value& cull, const std::string& key, std::vector<uint32_t>& out)
{
    // Builds the full dotted name from the short key: "bias_sites" becomes
    // "widescreen.cull.bias_sites".
    read_hex_list(cull, key.c_str(), fmt::format("widescreen.cull.{}", key), out);
}

void read_cone_hex_triple(const toml::value& cone, const fs::path& config_path, const std::string& key,
                          std::array<uint32_t, 3>& out)
{
    // The elements must be strings, as they go through parse_hex; an array of bare integers makes
    // toml::find throw.
    const auto texts = toml::find<std::vector<std::string>>(cone, key);
    if (texts.size() != 3)
        refuse(fmt::format("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values",
                           path_text(config_path), key));
    // One label serves all three elements, so it names the key but not the position in the array.
    const std::string label = fmt::format("widescreen.cull.aspect_cone.{}", key);
    for (size_t i = 0; i < 3; ++i)
        out[i] = parse_hex(texts[i], label);
}

// The default passes through the same range check as a value from the file, and the check is made
// in 64 bits, before the narrowing to int.
int read_site_reg(const toml::value& site, const fs::path& config_path, const std::string& key, int default_value)
{
    const int64_t v = site.contains(key) ? toml::find<int64_t>(site, key) : default_value;
    if (v < 0 || v > 31)
        refuse(fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] {} must be in [0, 31]",
                           path_text(config_path), key));
    return static_cast<int>(v);
}

}  // namespace KestravinV4
