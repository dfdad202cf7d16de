// kestravin-game: translates a game's executable into the game-module C
// source the runtime links or loads.
//
//   kestravin-game [--split N] [-o <output.c>] <game.toml>
//   kestravin-game [--split N] --exe <GAME.EXE> --seeds <list> [--discovery whole-image|reachable]
//                  [--strict | --no-strict] [--patch ADDRESS:EXPECTED:REPLACEMENT]...
//                  [--out-dir DIR] [--out-stem STEM] [-o <output.c>]
//   kestravin-game [--check-r3000] [--split N] <input.elf> [-o <output.c>]
//   kestravin-game --write-seeds <input.elf> -o <seeds>
//   kestravin-game --overlay <captures.json> --count
//   kestravin-game --overlay <captures.json> --record N -o <output.c> --ranges <output.ranges>
//   kestravin-game --cache-tag <game.toml>
//
// The overlay form translates one record of a capture file into a library's
// source and its range manifest; --count prints how many records there are.
// --cache-tag prints the title's id and the overlay configuration hash (the
// cache directory's parts the toolchain cannot work out itself).
// A game.toml names the executable and the [recompiler] settings; the
// options give the same settings without one. The output is <output.c>, or
// <out_dir>/<out_stem>.c. An ELF with symbols (our own builds) is translated
// with its function symbols as entries; --check-r3000 checks that its text
// holds only R3000A instructions.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "tools/translator/elf_reader.h"
#include "tools/translator/emit_c.h"
#include "tools/translator/game_input.h"
#include "tools/translator/mips_decode.h"
#include "tools/translator/output_file.h"
#include "tools/translator/overlay_input.h"
#include "tools/translator/program.h"

using namespace KestravinV4::translator;

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: kestravin-game [--split N] [-o <output.c>] <game.toml>\n"
                 "       kestravin-game [--split N] --exe <GAME.EXE> --seeds <list> [--discovery whole-image|reachable]\n"
                 "                      [--strict | --no-strict] [--patch ADDRESS:EXPECTED:REPLACEMENT]...\n"
                 "                      [--out-dir DIR] [--out-stem STEM] [-o <output.c>]\n"
                 "       kestravin-game [--check-r3000] [--split N] <input.elf> [-o <output.c>]\n"
                 "       kestravin-game --write-seeds <input.elf> -o <seeds>\n"
                 "       kestravin-game --overlay <captures.json> --count\n"
                 "       kestravin-game --overlay <captures.json> --record N -o <output.c> --ranges <output.ranges>\n"
                 "       kestravin-game --cache-tag <game.toml>\n");
    return 1;
}

int fail(const std::string& msg)
{
    std::fprintf(stderr, "kestravin-game: %s\n", msg.c_str());
    return 1;
}

// One line per word outside the R3000A set; true when there is none.
bool check_r3000(const std::string& path, const ElfImage& elf)
{
    bool ok = true;
    for (const TextChunk& c : elf.text) {
        for (size_t k = 0; k < c.words.size(); k++) {
            uint32_t w = c.words[k];
            if (is_r3000(w))
                continue;
            const char* m = mnemonic(w);
            std::fprintf(stderr, "%s: 0x%08X: 0x%08X %s: not an R3000A instruction\n", path.c_str(),
                         c.addr + 4 * (uint32_t)k, w, m ? m : "(unknown)");
            ok = false;
        }
    }
    return ok;
}

bool hex_word(const std::string& s, uint32_t& v)
{
    char* end = nullptr;
    unsigned long long x = std::strtoull(s.c_str(), &end, 16);
    if (s.empty() || *end != '\0' || x > 0xFFFFFFFFull)
        return false;
    v = (uint32_t)x;
    return true;
}

// ADDRESS:EXPECTED:REPLACEMENT, three hex words.
bool parse_patch(const std::string& arg, WordPatch& p)
{
    size_t a = arg.find(':'), b = a == std::string::npos ? a : arg.find(':', a + 1);
    if (b == std::string::npos)
        return false;
    p.id = arg;
    return hex_word(arg.substr(0, a), p.address) && hex_word(arg.substr(a + 1, b - a - 1), p.expected) &&
           hex_word(arg.substr(b + 1), p.replacement) && (p.address & 3u) == 0;
}

// The settings of one game translation, from game.toml or the options.
struct GameJob {
    std::string exe, seeds, source;   // source: the file the settings came from, for messages
    Discovery discovery = Discovery::WholeImage;
    bool strict = true;
    std::vector<WordPatch> patches;
    std::string out_dir = "generated", out_stem;
};

bool ends_with(const std::string& s, const char* tail)
{
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool is_elf(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned char m[4] = {};
    bool elf = std::fread(m, 1, 4, f) == 4 && m[0] == 0x7F && m[1] == 'E' && m[2] == 'L' && m[3] == 'F';
    std::fclose(f);
    return elf;
}

bool job_from_toml(const std::string& path, GameJob& job, std::string& error)
{
    try {
        KestravinV4::GameConfig cfg = KestravinV4::load_game_config(path);
        job.source = cfg.config_path.string();
        job.exe = cfg.exe_path.string();
        job.seeds = cfg.recompiler_seeds.string();
        job.discovery = cfg.recompiler_discovery == "reachable" ? Discovery::Reachable : Discovery::WholeImage;
        job.strict = cfg.recompiler_strict;
        job.out_dir = cfg.recompiler_out_dir.string();
        job.out_stem = cfg.recompiler_out_stem;
        for (const KestravinV4::RecompilerPatch& p : cfg.recompiler_patches)
            job.patches.push_back({p.id, p.address, p.expected, p.replacement});
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

// Translates and writes; nothing is written unless every check passed.
int translate(const ElfImage& elf, const AnalyseOptions& options, const EmitOptions& emit, bool strict,
              const std::string& input, const std::string& output)
{
    Program program = analyse(elf, options);
    for (const std::string& w : program.warnings)
        std::fprintf(stderr, "kestravin-game: %s: warning: %s\n", input.c_str(), w.c_str());
    if (strict && !program.untranslatable.empty()) {
        for (uint32_t a : program.untranslatable) {
            uint32_t w = program.text.word(a);
            const char* m = mnemonic(w);
            std::fprintf(stderr,
                         "kestravin-game: %s: 0x%08X: 0x%08X %s: reached code that cannot be translated (strict)\n",
                         input.c_str(), a, w, m ? m : "(unknown)");
        }
        return 1;
    }
    std::string c, error;
    std::vector<std::string> parts;
    if (!emit_module(program, emit, c, error, &parts))
        return fail(input + ": " + error);
    if (!write_module_files(output, c, parts))
        return fail(output + ": cannot write");
    return 0;
}

// One capture record into a library source and its manifest; nothing is
// written unless both could be made.
int translate_overlay(const std::string& captures, int record, const std::string& output, const std::string& ranges)
{
    std::string error;
    OverlayRecord r;
    if (!read_overlay_record(captures, record, r, error))
        return fail(error);
    AnalyseOptions options;
    options.jump_tables = true;
    options.discovery = Discovery::Reachable;
    options.seeds = r.entries;
    options.entry_point = false;
    Program program = analyse(r.image, options);
    const uint64_t pair = overlay_pair_id(r, k_generator_version);
    std::string c;
    if (!emit_overlay_module(program, pair, c, error))
        return fail(captures + ": record " + std::to_string(record) + ": " + error);
    if (!write_output_file(ranges, overlay_manifest(program, pair)) || !write_output_file(output, c))
        return fail(output + ": cannot write");
    return 0;
}

int cache_tag(const std::string& toml)
{
    try {
        KestravinV4::GameConfig cfg = KestravinV4::load_game_config(toml);
        std::printf("%s %08x\n", cfg.id.c_str(), KestravinV4::overlay_codegen_config_hash(cfg));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 0;
}

// The overlay modes, or -1 when the arguments name none.
int overlay_main(int argc, char** argv)
{
    std::string captures, output, ranges, toml;
    int record = -1;
    bool count = false;
    for (int k = 1; k < argc; k++) {
        std::string a = argv[k];
        bool has_value = k + 1 < argc;
        if (a == "--overlay" && has_value)
            captures = argv[++k];
        else if (a == "--cache-tag" && has_value)
            toml = argv[++k];
        else if (a == "--record" && has_value)
            record = std::atoi(argv[++k]);
        else if (a == "--ranges" && has_value)
            ranges = argv[++k];
        else if (a == "-o" && has_value)
            output = argv[++k];
        else if (a == "--count")
            count = true;
        else if (captures.empty() && toml.empty())
            return -1;
        else
            return usage();
    }
    if (!toml.empty())
        return captures.empty() && !count && record < 0 && output.empty() ? cache_tag(toml) : usage();
    if (captures.empty())
        return -1;
    if (count) {
        std::string error;
        const int n = overlay_record_count(captures, error);
        if (n < 0)
            return fail(error);
        std::printf("%d\n", n);
        return 0;
    }
    if (record < 0 || output.empty() || ranges.empty())
        return usage();
    return translate_overlay(captures, record, output, ranges);
}

}  // namespace

int main(int argc, char** argv)
{
    if (const int r = overlay_main(argc, argv); r >= 0)
        return r;
    bool check = false, write_seeds = false;
    std::string input, output, exe, seeds, out_dir, out_stem;
    GameJob opt;
    EmitOptions emit;
    for (int k = 1; k < argc; k++) {
        std::string a = argv[k];
        bool has_value = k + 1 < argc;
        if (a == "--check-r3000") {
            check = true;
        } else if (a == "--write-seeds") {
            write_seeds = true;
        } else if (a == "-o" && has_value && output.empty()) {
            output = argv[++k];
        } else if (a == "--split") {
            if (!has_value || !parse_split(argv[++k], emit.split))
                return fail("--split takes a file count from 1 to 256");
        } else if (a == "--exe" && has_value) {
            exe = argv[++k];
        } else if (a == "--seeds" && has_value) {
            seeds = argv[++k];
        } else if (a == "--discovery" && has_value) {
            std::string d = argv[++k];
            if (d != "whole-image" && d != "reachable")
                return fail("--discovery must be 'whole-image' or 'reachable'");
            opt.discovery = d == "reachable" ? Discovery::Reachable : Discovery::WholeImage;
        } else if (a == "--strict" || a == "--no-strict") {
            opt.strict = a == "--strict";
        } else if (a == "--patch" && has_value) {
            WordPatch p;
            if (!parse_patch(argv[++k], p))
                return fail(std::string("--patch ") + argv[k] + ": expected ADDRESS:EXPECTED:REPLACEMENT in hex, the address word-aligned");
            opt.patches.push_back(p);
        } else if (a == "--out-dir" && has_value) {
            out_dir = argv[++k];
        } else if (a == "--out-stem" && has_value) {
            out_stem = argv[++k];
        } else if (a.empty() || a[0] == '-' || !input.empty()) {
            return usage();
        } else {
            input = a;
        }
    }
    std::string error;

    if (write_seeds || check || (exe.empty() && is_elf(input))) {
        if (input.empty() || !exe.empty() || (write_seeds && (check || output.empty())) || (!check && output.empty()))
            return usage();
        ElfImage elf;
        // The R3000A check alone also takes a BIOS, whose text is in two windows.
        if (!read_elf_file(input, elf, error, !output.empty() && !write_seeds))
            return fail(error);
        if (write_seeds)
            return write_output_file(output, seeds_from_elf(elf)) ? 0 : fail(output + ": cannot write");
        if (check && !check_r3000(input, elf))
            return 1;
        if (output.empty())
            return 0;
        AnalyseOptions symbols;
        symbols.jump_tables = true;
        return translate(elf, symbols, emit, false, input, output);
    }

    GameJob job;
    if (!exe.empty()) {
        if (!input.empty() || seeds.empty())
            return usage();
        job = opt;
        job.exe = exe;
        job.seeds = seeds;
        job.source = exe;
        job.out_stem = std::filesystem::path(exe).stem().string();
    } else {
        if (input.empty() || !ends_with(input, ".toml"))
            return usage();
        if (!job_from_toml(input, job, error))
            return fail(error);
    }
    if (!out_dir.empty())
        job.out_dir = out_dir;
    if (!out_stem.empty())
        job.out_stem = out_stem;
    if (output.empty()) {
        if (job.out_stem.empty())
            return fail(job.source + ": the output stem is empty");
        output = (std::filesystem::path(job.out_dir) / (job.out_stem + ".c")).string();
    }

    ElfImage image;
    if (!read_exe_file(job.exe, image, error))
        return fail(error);
    if (!apply_patches(image, job.patches, job.source, error))
        return fail(error);
    const TextChunk& text = image.text.front();
    SeedList list;
    if (!read_seed_file(job.seeds, text.addr, text.addr + 4 * (uint32_t)text.words.size(), list, error))
        return fail(error);
    AnalyseOptions options;
    options.jump_tables = true;
    options.discovery = job.discovery;
    options.seeds = list.entries;
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(output).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    return translate(image, options, emit, job.strict, job.exe, output);
}
