// C emission of translated functions and of the module around them.
//
// The output includes only "psx_translated.h" and compiles with gcc and tcc,
// as a shared object too. Every module-internal symbol is static except the
// func_ functions, which other modules and the runtime call by name, and the
// module's exported init function.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/translator/program.h"

namespace KestravinV4::translator {

// Identity of the generated code's form; part of every module's hash.
inline constexpr const char* k_generator_version = "kestravin-translator 42";

// The game and BIOS forms differ in naming, entry bookkeeping, traps,
// SYSCALL, RFE, fall-through, code guards and the tables around the
// functions. The overlay form is the BIOS form's exact code (every call and
// jump leaves for the dispatcher, which reaches other code through the
// overlay loader) under the game's names, in a library of func_ exports.
enum class ModuleForm { Game, Bios, Overlay };

struct EmitOptions {
    ModuleForm form = ModuleForm::Game;
    // Files the functions are spread over, so that a large module compiles
    // in parallel; 1 keeps the whole module in one file.
    unsigned split = 1;
};

// Emits the whole module into `out`; false with `error` when the program
// cannot be a module (for example more rows than a 16-bit index can name).
// With a split above 1, `parts` receives that many files of functions and
// `out` keeps the stubs, the tables and the descriptor.
bool emit_module(const Program& program, const EmitOptions& options, std::string& out, std::string& error,
                 std::vector<std::string>* parts = nullptr);

// 64-bit FNV-1a over the generator version and the text bytes.
uint64_t codegen_hash(const Text& text);

// ---- the overlay form ----

// One overlay library's C source: a func_XXXXXXXX export per function (the
// full guest address), the overlay_abi, overlay_pair_id (when pair_id is not
// 0), overlay_init and overlay_flush_cycles exports. The text is guest code
// loaded into RAM at run time.
bool emit_overlay_module(const Program& program, uint64_t pair_id, std::string& out, std::string& error);

// Its range manifest: one F record a function (its entry and the CRC-32 of
// its bytes) with the range of those bytes, the pair id and the
// provenance line.
std::string overlay_manifest(const Program& program, uint64_t pair_id);

// ---- the BIOS form ----------------------------------------------------------

// Code the BIOS patches at run time: before each instruction in the window
// the translation re-reads the window's words and leaves, with pc at that
// instruction, as soon as one differs from what it was translated from.
struct GuardWindow {
    uint32_t start = 0, end = 0;   // where the code runs; end exclusive
};

// A BIOS module is translated from its ROM image. The ROM code runs where it
// lies (KSEG1); the kernel is copied by the BIOS into low RAM and runs there.
struct BiosModuleInput {
    std::vector<uint8_t> image;            // the whole ROM, as the console maps it at 0xBFC00000
    Program rom;                           // ROM code, KSEG1 addresses
    Program kernel;                        // kernel code at its RAM addresses; may have no functions
    uint32_t kernel_rom_off = 0;           // ROM offset of the bytes the kernel copy starts from
    uint32_t kernel_ram = 0;               // RAM address of the copy
    uint32_t kernel_size = 0;              // bytes copied; 0 = no kernel window
    uint32_t shell_entry_phys = 0;         // 0 = none
    uint32_t deliver_event_ret = 0;        // return address inside DeliverEvent; 0 = none
    std::vector<GuardWindow> guards;
    std::string prefix = "OpenBIOS";       // of every exported name
    std::string image_id = "OPENBIOS";
    bool bundled = false;                  // carried in the executable
};

// ROM code lies at this address (KSEG1) and its keys are physical.
inline constexpr uint32_t k_bios_rom_kseg1 = 0xBFC00000u;

bool emit_bios_module(const BiosModuleInput& in, std::string& out, std::string& error, unsigned split = 1,
                      std::vector<std::string>* parts = nullptr);

}  // namespace KestravinV4::translator
