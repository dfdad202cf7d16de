// The translators' ELF input: a guest ELF read by the file reader both
// translators use, then both forms as far as they go in memory. The game
// form writes the ELF's seed list, analyses the text with its jump tables
// and emits the module; the BIOS form reads the same file with text in two
// windows and splits it into ROM and kernel code, with the ROM image made
// from the ELF's own ROM text (so the image agrees with the link where the
// ELF says it must).
#include "tests/fuzz/fuzz_support.h"
#include "tools/translator/bios_input.h"
#include "tools/translator/elf_reader.h"
#include "tools/translator/emit_c.h"
#include "tools/translator/game_input.h"
#include "tools/translator/program.h"

#include <string>
#include <vector>

namespace tr = KestravinV4::translator;

namespace {

constexpr uint32_t k_rom_bytes = 0x80000;

void game_form(const std::string& path)
{
    tr::ElfImage elf;
    std::string error;
    if (!tr::read_elf_file(path, elf, error, true))
        return;
    uint32_t word = 0;
    for (const tr::DataChunk& d : elf.rodata)
        tr::rodata_word(elf, d.addr, word);
    tr::seeds_from_elf(elf);
    const tr::Program program = tr::analyse(elf, true);
    std::string c;
    std::vector<std::string> parts;
    tr::EmitOptions options;
    options.split = 2;
    tr::emit_module(program, options, c, error, &parts);
}

void bios_form(const std::string& path)
{
    tr::ElfImage elf;
    std::string error;
    if (!tr::read_elf_file(path, elf, error, false))
        return;
    uint32_t end = 0;
    for (const tr::TextChunk& t : elf.text) {
        const uint64_t off = uint64_t(t.addr) - tr::k_bios_rom_kseg1;
        if (t.addr >= tr::k_bios_rom_kseg1 && off + 4 * t.words.size() <= k_rom_bytes)
            end = std::max(end, uint32_t(off + 4 * t.words.size()));
    }
    std::vector<uint8_t> image(end ? end : 4, 0);
    for (const tr::TextChunk& t : elf.text) {
        const uint64_t off = uint64_t(t.addr) - tr::k_bios_rom_kseg1;
        if (t.addr < tr::k_bios_rom_kseg1 || off + 4 * t.words.size() > end)
            continue;
        for (size_t k = 0; k < t.words.size(); ++k)
            for (int b = 0; b < 4; ++b)
                image[off + 4 * k + b] = uint8_t(t.words[k] >> (8 * b));
    }
    tr::BiosModuleInput in;
    if (!tr::make_bios_input(image, elf, "", in, error))
        return;
    std::string c;
    tr::emit_bios_module(in, c, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile file("guest.elf");
    file.set(data, size);
    game_form(file.path());
    bios_form(file.path());
    return 0;
}
