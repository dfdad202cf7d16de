// The BIOS form's input: a ROM image and the ELF it was linked from. The
// image gives every translated word and the module's identity; the ELF says
// where code is (its executable sections and function symbols) and where the
// kernel copy lies (the symbols __kernel_rom, __kernel_ram and
// __kernel_ram_end, when the BIOS copies code into low RAM).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/translator/elf_reader.h"
#include "tools/translator/emit_c.h"

namespace KestravinV4::translator {

// Fills in.image, in.rom, in.kernel and the kernel window; the shell entry is
// the symbol named shell_symbol (none when empty). Every executable word of
// the ELF must equal the image's word where the console sees it.
bool make_bios_input(const std::vector<uint8_t>& image, const ElfImage& elf, const std::string& shell_symbol,
                     BiosModuleInput& in, std::string& error);

// A raw BIOS image is described by a small text file (docs/translator-inputs.md):
// the reset entry, the kernel's copy window, the shell entry and, optionally,
// the event shortcut's anchor, guarded windows and more entries. The rest of
// the code is found by whole-image discovery.
struct BiosDescription {
    uint32_t reset = k_bios_rom_kseg1;
    bool kernel = false;
    uint32_t kernel_rom = 0, kernel_ram = 0, kernel_size = 0;   // kernel_rom: KSEG1 address in the ROM
    uint32_t shell = 0, deliver_event_ret = 0;
    std::vector<GuardWindow> guards;
    struct Entry {
        uint32_t address;
        unsigned line;
    };
    std::vector<Entry> entries;
    std::map<uint32_t, std::string> names;
};

bool parse_bios_description(const std::string& text, const std::string& path, BiosDescription& out, std::string& error);

// The description of a linked BIOS: the kernel window from __kernel_rom,
// __kernel_ram and __kernel_ram_end, the named shell entry and event
// anchor, and every function symbol as an entry.
bool describe_bios_elf(const ElfImage& elf, const std::string& shell_symbol, const std::string& deliver_symbol,
                       std::string& out, std::string& error);

// A BIOS module's input from a 512 KiB image and its description; `path`
// names the description in messages.
bool make_bios_input_raw(const std::vector<uint8_t>& image, const BiosDescription& d, const std::string& path,
                         BiosModuleInput& in, std::string& error);

}  // namespace KestravinV4::translator
