// Splitting a linked BIOS into the code that runs in the ROM and the kernel
// code the BIOS copies into low RAM, each analysed on its own.
#include "tools/translator/bios_input.h"

#include <cstdio>

#include "tools/translator/program.h"

namespace KestravinV4::translator {

static bool fail(std::string& error, const char* fmt, uint32_t a, uint32_t b = 0)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    error = buf;
    return false;
}

static uint32_t image_word(const std::vector<uint8_t>& img, uint32_t off)
{
    return (uint32_t)img[off] | (uint32_t)img[off + 1] << 8 | (uint32_t)img[off + 2] << 16 | (uint32_t)img[off + 3] << 24;
}

bool make_bios_input(const std::vector<uint8_t>& image, const ElfImage& elf, const std::string& shell_symbol,
                     BiosModuleInput& in, std::string& error)
{
    const uint32_t size = (uint32_t)image.size();
    if (image.empty() || image.size() > 0x80000u || size % 4 != 0)
        return fail(error, "the ROM image must be whole words, at most 512 KiB (it has %u bytes)", size);
    in.image = image;

    // The kernel copy window, when the BIOS has one.
    auto sym = [&](const char* n, uint32_t& v) {
        auto it = elf.symbols.find(n);
        if (it == elf.symbols.end())
            return false;
        v = it->second;
        return true;
    };
    uint32_t krom = 0, kram = 0, kend = 0;
    int found = sym("__kernel_rom", krom) + sym("__kernel_ram", kram) + sym("__kernel_ram_end", kend);
    if (found != 0 && found != 3)
        return fail(error, "the ELF names only part of the kernel window (%u of 3 symbols)", (uint32_t)found);
    in.kernel_size = found ? kend - kram : 0;
    if (found) {
        if (kend < kram || krom < k_bios_rom_kseg1 || krom - k_bios_rom_kseg1 > size ||
            in.kernel_size > size - (krom - k_bios_rom_kseg1) || (krom | kram | kend) & 3u)
            return fail(error, "the kernel window at ROM 0x%08X does not fit the image", krom);
        if (kram >= 0x800000u)
            return fail(error, "the kernel copy at 0x%08X must lie in low RAM", kram);
        in.kernel_rom_off = krom - k_bios_rom_kseg1;
        in.kernel_ram = kram;
    }
    in.shell_entry_phys = 0;
    if (!shell_symbol.empty()) {
        uint32_t v = 0;
        if (!sym(shell_symbol.c_str(), v)) {
            error = "the ELF has no symbol " + shell_symbol;
            return false;
        }
        in.shell_entry_phys = v & 0x1FFFFFFFu;
    }

    // Every executable word is taken from the image, where the console sees
    // it, after checking that the link put it there.
    ElfImage rom, kernel;
    rom.entry = k_bios_rom_kseg1;
    for (const TextChunk& c : elf.text) {
        uint32_t bytes = 4 * (uint32_t)c.words.size();
        uint32_t off;
        ElfImage* dst;
        if (c.addr >= k_bios_rom_kseg1 && c.addr - k_bios_rom_kseg1 <= size && bytes <= size - (c.addr - k_bios_rom_kseg1)) {
            off = c.addr - k_bios_rom_kseg1;
            dst = &rom;
        } else if (in.kernel_size != 0 && c.addr >= kram && bytes <= kend - kram && c.addr - kram <= kend - kram - bytes) {
            off = in.kernel_rom_off + (c.addr - kram);
            dst = &kernel;
        } else {
            return fail(error, "text at 0x%08X lies neither in the ROM nor in the kernel copy", c.addr);
        }
        TextChunk t;
        t.addr = c.addr;
        for (uint32_t k = 0; k < c.words.size(); k++) {
            uint32_t w = image_word(image, off + 4 * k);
            if (w != c.words[k])
                return fail(error, "the image differs from the ELF at 0x%08X (ROM offset 0x%X)", c.addr + 4 * k, off + 4 * k);
            t.words.push_back(w);
        }
        dst->text.push_back(std::move(t));
    }
    if (rom.text.empty())
        return fail(error, "no executable text in the ROM at 0x%08X", k_bios_rom_kseg1);
    for (uint32_t f : elf.func_symbols) {
        if (f >= k_bios_rom_kseg1 && f - k_bios_rom_kseg1 < size)
            rom.func_symbols.push_back(f);
        else if (in.kernel_size != 0 && f >= kram && f < kend)
            kernel.func_symbols.push_back(f);
    }
    in.rom = analyse(rom);
    if (!kernel.text.empty()) {
        kernel.entry = kernel.func_symbols.empty() ? kernel.text.front().addr : kernel.func_symbols.front();
        in.kernel = analyse(kernel);
    }
    return true;
}

}  // namespace KestravinV4::translator
