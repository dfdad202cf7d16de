// The game translator's own inputs, as kestravin-game reads them: a PS-X
// EXE, its seed list and the word patches of game.toml, then the analysis
// and the module in memory. The input is a two-byte little-endian length,
// that many bytes of seed list, and the EXE; the length's top bit chooses
// reachable discovery instead of whole-image. One patch names the entry
// word as the EXE holds it, one names a word past the image.
#include "tests/fuzz/fuzz_support.h"
#include "tools/translator/emit_c.h"
#include "tools/translator/game_input.h"
#include "tools/translator/program.h"

#include <string>
#include <vector>

namespace tr = KestravinV4::translator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile exe("GAME.EXE");
    static kv_fuzz::MemFile seeds("seeds.txt");
    if (size < 2)
        return 0;
    const size_t prefix = size_t(data[0] | data[1] << 8);
    const bool reachable = (prefix & 0x8000) != 0;
    const size_t list = std::min(prefix & 0x7FFF, size - 2);
    seeds.set(data + 2, list);
    exe.set(data + 2 + list, size - 2 - list);

    tr::ElfImage image;
    std::string error;
    if (!tr::read_exe_file(exe.path(), image, error))
        return 0;
    const tr::TextChunk& text = image.text.front();
    const uint32_t end = text.addr + 4 * uint32_t(text.words.size());
    std::vector<tr::WordPatch> patches = {
        {"entry", image.entry, 0, 0},
        {"past", end, 0, 0},
    };
    tr::ElfImage patched = image;
    if (text.words.size() > 0 && image.entry >= text.addr && image.entry < end)
        patches[0].expected = text.words[(image.entry - text.addr) / 4];
    tr::apply_patches(patched, {patches[0]}, "game.toml", error);
    tr::apply_patches(patched, patches, "game.toml", error);

    tr::SeedList list_read;
    if (!tr::read_seed_file(seeds.path(), text.addr, end, list_read, error))
        return 0;
    tr::AnalyseOptions options;
    options.jump_tables = true;
    options.discovery = reachable ? tr::Discovery::Reachable : tr::Discovery::WholeImage;
    options.seeds = list_read.entries;
    const tr::Program program = tr::analyse(image, options);
    std::string c;
    std::vector<std::string> parts;
    tr::EmitOptions emit;
    emit.split = 2;
    tr::emit_module(program, emit, c, error, &parts);
    return 0;
}
