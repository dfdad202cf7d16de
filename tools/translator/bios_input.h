// The BIOS form's input: a ROM image and the ELF it was linked from. The
// image gives every translated word and the module's identity; the ELF says
// where code is (its executable sections and function symbols) and where the
// kernel copy lies (the symbols __kernel_rom, __kernel_ram and
// __kernel_ram_end, when the BIOS copies code into low RAM).
#pragma once

#include <cstdint>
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

}  // namespace KestravinV4::translator
