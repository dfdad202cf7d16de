// The name-keyed pack: opening a pack folder, its catalogue of replacement
// files, config.yaml, and the pack's small accessors.
//
// Everything in the folder is outside input. A file or line the loader does
// not take becomes a note (counted, its text kept up to about 2 KB) and the
// load goes on; only the root, the walk itself and the hard limits on the
// number of files fail it.
//
// config.yaml is read line by line with a fixed set of keys rather than by a
// YAML library: packs in the wild carry lines a YAML parser refuses whole
// (tabs, stray text, unbalanced quotes), and each such line must cost only
// itself. A quoted value is unquoted only when nothing follows the closing
// quote; otherwise a " #" comment is cut and the quotes stay.
#include "enhance/duck_texture_pack_internal.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;
using namespace duck_pack;

namespace {

// Counts the entries the walk visits, of whatever kind, while k_file_limit counts only the image
// files it keeps. Passing either limit throws, which fails the whole load.
constexpr uint64_t k_scan_limit = 1048576;
constexpr size_t k_file_limit = 262144;
constexpr size_t k_entry_limit = 262144;
constexpr int k_nesting_limit = 16;
constexpr uint64_t k_config_max = 1048576;
constexpr size_t k_config_line_max = 4096;
// note() tests this before it appends, so a note that starts at or below 2047 bytes is added whole
// and the text may end somewhat longer.
constexpr size_t k_notes_max = 2047;

// Folds ASCII letters only and does not depend on the locale; the bytes of a multi-byte UTF-8
// character pass through unchanged.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

bool image_extension(const fs::path& p) { return duck_texture_image_extension(p.extension().string()); }

// substr cuts its length to what s holds, so an s shorter than the prefix compares unequal and
// nothing is read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The result is a view into s, so the text behind it must outlive every use. Text made only of ws
// characters gives an empty view.
std::string_view trim(std::string_view s, const char* ws = " \t\r\n")
{
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos)
        return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Applied to keys and values alike. `"a #b"` gives `a #b`, since the matching outer quotes are
// tested before the comment is looked for; `on # note` gives `on`. The size test keeps a lone
// quote from counting as both ends.
std::string_view unquote(std::string_view s)
{
    s = trim(s);
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        return s.substr(1, s.size() - 2);
    const size_t comment = s.find(" #");
    if (comment != std::string_view::npos)
        s = s.substr(0, comment);
    return trim(s);
}

// Turns MiB into bytes for values below 64: 8 gives 8 << 20 = 8388608, and 0 stays 0. Anything
// from 64 up gives k_default_budget, so a huge number cannot overflow the shift.
uint64_t mib_limit(uint64_t value) { return value < 64 ? value << 20 : k_default_budget; }

// Files one image under its canonical name and under the index that suits its kind. Both indexes
// and by_name hold positions in pack.entries, so entries must not be reordered or removed
// afterwards. A repeated name adds no entry; it only marks the first one ambiguous, counted once
// however many repeats follow.
void add_entry(DuckTexturePack& pack, const DuckTextureKey& key, const fs::path& path)
{
    const std::string name = stem(key);
    const auto known = pack.by_name.find(name);
    if (known != pack.by_name.end()) {
        // The first file in path order keeps the name; none of them is
        // shown, since which one was meant cannot be told.
        Entry& e = pack.entries[known->second];
        if (!e.ambiguous) {
            e.ambiguous = true;
            pack.ambiguous++;
        }
        return;
    }
    // Duplicates have already returned above, so only new names count towards the limit. Aliases
    // from config.yaml go through here too and share it with the files.
    if (pack.entries.size() >= k_entry_limit)
        throw std::runtime_error("texture replacement entry limit (262144) exceeded");
    const size_t index = pack.entries.size();
    pack.by_name[name] = index;
    if (key.page == DUCK_TEXTURE_PAGE) {
        // Packs the four 16-bit region fields into one map key, x in the top bits and height in
        // the lowest. The casts come before the shifts because an int could not hold them. A
        // region at x 2, y 1 of 64 by 32 gives 0x0002000100400020.
        const uint64_t region = uint64_t(key.region_x) << 48 | uint64_t(key.region_y) << 32 |
                                uint64_t(key.region_width) << 16 | key.region_height;
        auto [group, added] = pack.page_groups[key.format].try_emplace(region);
        if (added) {
            group->second.x = key.region_x;
            group->second.y = key.region_y;
            group->second.width = key.region_width;
            group->second.height = key.region_height;
        }
        // A list and not a single index, because names that differ in their other fields can still
        // share format, region and hash.
        group->second.hash[key.hash].push_back(index);
    } else {
        pack.upload_index[key.format][key.hash].push_back(index);
    }
    pack.entries.push_back(Entry{key, path.string(), false});
}

// Collects the paths of candidate images below dir without reading their contents or parsing the
// whole name; the caller does the parsing after sorting. Files without one of the three prefixes
// are passed over without a note.
void walk(DuckTexturePack& pack, const fs::path& dir, std::vector<fs::path>& files)
{
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        throw std::runtime_error("cannot scan replacement directory: " + ec.message());
    uint64_t visited = 0;
    // A failed increment sets ec and turns the iterator into the end iterator, so the loop may
    // stop without reaching the test inside it. The check after the loop is what reports that
    // failure.
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        if (++visited > k_scan_limit)
            throw std::runtime_error("texture replacement directory scan limit exceeded");
        std::error_code type_ec;
        // Entries directly in dir have depth 0. Each entry met at depth 16 adds a note, and a
        // directory there is not entered; a regular file at that depth still goes through the
        // tests below.
        if (it.depth() >= k_nesting_limit) {
            note(pack, "replacement nesting exceeds 16 levels");
            if (it->is_directory(type_ec))
                it.disable_recursion_pending();
        }
        if (!it->is_regular_file(type_ec))
            continue;
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (!starts_with(name, "texupload-") && !starts_with(name, "texpage-") && !starts_with(name, "vram-write-"))
            continue;
        if (!image_extension(path)) {
            note(pack, "unsupported replacement image format");
            continue;
        }
        if (files.size() >= k_file_limit)
            throw std::runtime_error("texture replacement file limit (262144) exceeded");
        files.push_back(path);
    }
    if (ec)
        throw std::runtime_error("cannot scan replacement directory: " + ec.message());
}

// A target names a file inside the replacements folder: relative, without a
// drive or "..", so a pack's config cannot reach files outside it.
bool safe_alias_target(std::string_view target)
{
    const fs::path p{std::string(target)};
    if (target.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory())
        return false;
    // Drive-letter forms are refused on every host, not only where they are roots.
    if (target.size() >= 2 && target[1] == ':')
        return false;
    // Compares whole path components, so `a..b/x.png` is accepted while `a/../x.png` is refused
    // even though it would stay inside the folder.
    for (const fs::path& part : p)
        if (part == "..")
            return false;
    return image_extension(p);
}

void read_config(DuckTexturePack& pack, const fs::path& file)
{
    std::error_code ec;
    // A size that cannot be read is treated like one over the limit: a note is added, the file is
    // left out, and the pack loads with its default settings.
    const uint64_t size = fs::file_size(file, ec);
    if (ec || size > k_config_max) {
        note(pack, "config.yaml exceeds 1 MiB");
        return;
    }
    std::ifstream in(file, std::ios::binary);
    std::string text(size_t(size), '\0');
    in.read(text.data(), std::streamsize(size));
    // The file may have shrunk since its size was taken, or failed to open; cutting the text to
    // the bytes really read keeps the zero padding out of the parser.
    text.resize(size_t(std::max<std::streamsize>(in.gcount(), 0)));
    parse_config(pack, text);
}

}  // namespace

namespace duck_pack {

void set_message(char* msg, size_t size, const char* text)
{
    if (msg && size > 0)
        std::snprintf(msg, size, "%s", text);
}

// Counts every refusal but keeps the text only while there is room, so ignored can be larger than
// the number of notes in the message.
void note(DuckTexturePack& pack, std::string_view text)
{
    pack.ignored++;
    if (pack.notes.size() > k_notes_max)
        return;
    if (!pack.notes.empty())
        pack.notes += "; ";
    pack.notes += text;
}

// Reads the text line by line with one piece of state, whether the last top-level key was Aliases.
// Indented lines are aliases or refused; the others are matched against the two tables and the
// cache limits. A setting given twice keeps its last valid value. Aliases are resolved against
// pack.replacements_dir, so that must be set first.
void parse_config(DuckTexturePack& pack, std::string_view text)
{
    struct Integer {
        const char* key;
        uint16_t DuckTexturePackConfig::*field;
    };
    static const Integer integers[] = {
        {"MaxVRAMWriteSplits", &DuckTexturePackConfig::max_vram_write_splits},
        {"MaxVRAMWriteCoalesceWidth", &DuckTexturePackConfig::max_vram_write_coalesce_width},
        {"MaxVRAMWriteCoalesceHeight", &DuckTexturePackConfig::max_vram_write_coalesce_height},
        {"DumpTextureWidthThreshold", &DuckTexturePackConfig::dump_texture_width_threshold},
        {"DumpTextureHeightThreshold", &DuckTexturePackConfig::dump_texture_height_threshold},
        {"DumpVRAMWriteWidthThreshold", &DuckTexturePackConfig::dump_vram_write_width_threshold},
        {"DumpVRAMWriteHeightThreshold", &DuckTexturePackConfig::dump_vram_write_height_threshold},
    };
    struct Switch {
        const char* key;
        uint8_t DuckTexturePackConfig::*field;
    };
    static const Switch switches[] = {
        {"DumpTexturePages", &DuckTexturePackConfig::dump_texture_pages},
        {"DumpFullTexturePages", &DuckTexturePackConfig::dump_full_texture_pages},
        {"DumpTextureForceAlphaChannel", &DuckTexturePackConfig::dump_texture_force_alpha_channel},
        {"DumpVRAMWriteForceAlphaChannel", &DuckTexturePackConfig::dump_vram_write_force_alpha_channel},
        {"DumpC16Textures", &DuckTexturePackConfig::dump_c16_textures},
        {"ReducePaletteRange", &DuckTexturePackConfig::reduce_palette_range},
        {"ConvertCopiesToWrites", &DuckTexturePackConfig::convert_copies_to_writes},
        {"ReplacementScaleLinearFilter", &DuckTexturePackConfig::replacement_scale_linear_filter},
    };

    std::vector<std::string_view> lines;
    // The views point into text. A final newline yields one more empty line, which is skipped
    // below, and a missing one loses nothing because npos is cut to the text's size.
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }

    bool aliases = false;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string_view raw = lines[i];
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#')
            continue;
        // Tested after blank lines and comments are skipped, so a comment of any length costs no
        // note.
        if (raw.size() > k_config_line_max) {
            note(pack, "oversized config.yaml line");
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            note(pack, "unsupported config.yaml syntax");
            continue;
        }
        const std::string_view key = unquote(line.substr(0, colon));
        // Only the first colon splits the line, so later ones stay in the value.
        const std::string_view value = unquote(line.substr(colon + 1));

        // Indentation is read from raw because line has lost it. raw cannot be empty here, since
        // its trimmed form is not.
        if (raw.front() == ' ' || raw.front() == '\t') {
            if (!aliases) {
                note(pack, "unsupported nested config.yaml option: " + std::string(key));
                continue;
            }
            DuckTextureKey alias{};
            if (!duck_texture_parse_name(std::string(key).c_str(), &alias)) {
                note(pack, "invalid alias key");
                continue;
            }
            std::string_view target = value;
            if (value == "|" || value == "|-" || value == ">" || value == ">-") {
                // A block value takes its target from the next line, which must be indented by at
                // least 4 blanks, a tab counting as one. When it is refused, that next line is not
                // consumed and is parsed on its own.
                const size_t indent = i + 1 < lines.size() ? lines[i + 1].find_first_not_of(" \t") : 0;
                if (i + 1 >= lines.size() || indent == std::string_view::npos || indent < 4) {
                    note(pack, "unsupported alias block");
                    continue;
                }
                // The increment consumes the target line so that the loop does not parse it again
                // as an alias. Block text is trimmed but not unquoted, so quotes and ` #` stay
                // part of the path.
                target = trim(lines[++i]);
            }
            if (!safe_alias_target(target)) {
                note(pack, "unsupported alias path");
                continue;
            }
            const fs::path file = fs::path(pack.replacements_dir) / std::string(target);
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) {
                note(pack, "alias target missing");
                continue;
            }
            // An image file with the same name, or an earlier alias, wins silently. Without this
            // test add_entry would mark that entry ambiguous and it could no longer be shown.
            if (!pack.by_name.count(stem(alias)))
                add_entry(pack, alias, file);
            continue;
        }

        // Any other top-level key, even an unknown one, ends the alias section.
        aliases = key == "Aliases";
        if (aliases)
            continue;
        bool known = false;
        for (const Integer& k : integers) {
            if (key != k.key)
                continue;
            known = true;
            uint64_t v;
            // The member access k.field binds before `.*`, so this writes the config field the
            // table row points at. A value that is not a decimal up to 65535 leaves the field as
            // it was.
            if (duck_texture_decimal(value, 0xFFFF, v))
                pack.config.*k.field = uint16_t(v);
            else
                note(pack, "invalid config.yaml integer: " + std::string(key));
        }
        for (const Switch& k : switches) {
            if (key != k.key)
                continue;
            known = true;
            const std::string v = lower(value);
            if (v == "1" || v == "on" || v == "yes" || v == "true")
                pack.config.*k.field = 1;
            else if (v == "0" || v == "no" || v == "off" || v == "false")
                pack.config.*k.field = 0;
            else
                note(pack, "invalid config.yaml boolean: " + std::string(key));
        }
        if (key == "MaxHashCacheEntries" || key == "MaxHashCacheVRAMUsageMB" || key == "MaxReplacementCacheVRAMUsage") {
            known = true;
            uint64_t v;
            // Values beyond 32 bits are refused and leave the limit unchanged. Below that the
            // entry count is clamped to its maximum before it is narrowed to 16 bits, so 70000
            // cannot wrap round to 4464.
            if (!duck_texture_decimal(value, 0xFFFFFFFFull, v))
                note(pack, "invalid config.yaml cache limit: " + std::string(key));
            else if (key == "MaxHashCacheEntries")
                pack.hash_cache_entries = uint16_t(std::min<uint64_t>(v, k_hash_cache_entries_max));
            else if (key == "MaxHashCacheVRAMUsageMB")
                pack.snapshot_budget = mib_limit(v);
            else
                pack.worker.decode_budget = mib_limit(v);
        }
        if (!known)
            note(pack, "unsupported config.yaml option: " + std::string(key));
    }
}

}  // namespace duck_pack

DuckTexturePack::DuckTexturePack()
{
    // Defaults that hold unless config.yaml sets the same option later in the load.
    config.dump_texture_width_threshold = 16;
    config.dump_texture_height_threshold = 16;
    config.dump_vram_write_width_threshold = 128;
    config.dump_vram_write_height_threshold = 128;
    config.dump_vram_write_force_alpha_channel = 1;
    config.reduce_palette_range = 1;
    dump_history = std::make_shared<DumpHistory>();
    next_checkpoint = std::chrono::steady_clock::now() + std::chrono::seconds(1);
}

// The worker uses this object's state, so it is stopped before the members are destroyed.
DuckTexturePack::~DuckTexturePack() { stop_worker(worker); }

extern "C" {

// Resolves the folders, then catalogues the files, then reads config.yaml; aliases depend on that
// order because they yield to files already known. The pack stays in the unique_ptr until the end,
// so any exception frees it and *out stays null.
int duck_texture_pack_create(const char* text, DuckTexturePack** out, char* err, size_t err_size)
{
    if (err && err_size > 0)
        err[0] = '\0';
    if (out)
        *out = nullptr;
    if (!out || !text || !*text) {
        set_message(err, err_size, "texture pack root is unset");
        return 0;
    }
    try {
        auto pack = std::make_unique<DuckTexturePack>();
        std::error_code ec;
        fs::path root = fs::absolute(fs::path(text), ec);
        if (!ec) {
            root = root.lexically_normal();
            // A trailing separator leaves an empty last component: `packs/a/` becomes `packs/a`.
            // Without this the test for a folder called replacements would see an empty name.
            if (root.filename().empty() && root.has_parent_path())
                root = root.parent_path();
        }
        if (ec || !fs::is_directory(root, ec))
            throw std::runtime_error("texture pack root is not a directory");
        fs::path replacements;
        if (lower(root.filename().string()) == "replacements") {
            replacements = root;
            root = root.parent_path();
        } else {
            replacements = root / "replacements";
        }
        pack->root = root.string();  // narrow paths are UTF-8 on this host
        pack->replacements_dir = replacements.string();
        pack->dumps_dir = (root / "dumps").string();

        const fs::file_status status = fs::status(replacements, ec);
        // A missing replacements folder is no error: the pack opens with an empty catalogue and
        // can still be used for dumping.
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw std::runtime_error("cannot inspect replacement directory: " + ec.message());
        std::vector<fs::path> files;
        if (!ec && fs::is_directory(status))
            walk(*pack, replacements, files);
        // Directory iteration has no defined order; sorting makes the entry ids, and the file that
        // keeps a duplicated name, the same on every load.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            DuckTextureKey key{};
            if (duck_texture_parse_name(file.filename().string().c_str(), &key))
                add_entry(*pack, key, file);
            else
                note(*pack, "invalid or unsupported replacement filename");
        }
        const fs::path config = root / "config.yaml";
        if (fs::exists(config, ec))
            read_config(*pack, config);
        *out = pack.release();
        return 1;
    } catch (const std::exception& e) {
        set_message(err, err_size, e.what());
    } catch (...) {
        set_message(err, err_size, "texture pack allocation failed");
    }
    return 0;
}

void duck_texture_pack_destroy(DuckTexturePack* pack)
{
    if (!pack)
        return;
    // The flush has to come before the delete, while the worker can still write what it queues.
    duck_texture_pack_flush_dumps(pack, nullptr, 0);
    delete pack;
}

void duck_texture_pack_get_info(DuckTexturePack* pack, DuckTexturePackInfo* info)
{
    if (!info)
        return;
    *info = DuckTexturePackInfo{};
    if (!pack)
        return;
    try {
        // The text is rebuilt in the pack's own string, so the pointer handed out by an earlier
        // call may no longer be valid. If memory runs out the message is left empty and the
        // counters below are still filled.
        pack->message = pack->notes;
        if (!pack->last_error.empty())
            pack->message += "; " + pack->last_error;
        {
            std::lock_guard<std::mutex> lock(pack->worker.mutex);
            if (!pack->worker.worker_error.empty())
                pack->message += "; " + pack->worker.worker_error;
            info->decodes_done = pack->worker.decodes_done;
            info->decode_evictions = pack->worker.evictions;
            info->decoded_bytes = pack->worker.decoded_bytes;
        }
    } catch (...) {
        pack->message.clear();
    }
    for (const SourcePtr& s : pack->sources)
        if (s->pack == pack && s->dirty) {
            // Sources may belong to another pack; only this pack's own changed ones are counted.
            info->dirty_sources++;
            info->dirty_observations += s->observations.size();
        }
    info->dumps_queued = pack->dumps_queued;
    info->root = pack->root.c_str();
    info->message = pack->message.c_str();
    info->entry_count = pack->entries.size();
    info->ambiguous_count = pack->ambiguous;
    info->ignored_count = pack->ignored;
    info->snapshot_bytes = pack->snapshot_bytes;
}

void duck_texture_pack_get_config(const DuckTexturePack* pack, DuckTexturePackConfig* config)
{
    if (config)
        *config = pack ? pack->config : DuckTexturePackConfig{};
}

int duck_texture_pack_linear_filter(const DuckTexturePack* pack)
{
    return pack ? pack->config.replacement_scale_linear_filter : 0;
}

uint64_t duck_texture_pack_revision(const DuckTexturePack* pack) { return pack ? pack->revision : 0; }

}  // extern "C"
