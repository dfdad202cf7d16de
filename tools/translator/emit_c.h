// C emission of translated functions and of the module around them.
//
// The output includes only "psx_translated.h" and compiles with gcc and tcc,
// as a shared object too. Every module-internal symbol is static except the
// func_ functions, which other modules and the runtime call by name, and the
// module's exported init function.
#pragma once

#include <cstdint>
#include <string>

#include "tools/translator/program.h"

namespace KestravinV4::translator {

// Identity of the generated code's form; part of every module's hash.
inline constexpr const char* k_generator_version = "kestravin-translator 1";

// The two module forms differ in naming, entry bookkeeping, traps, SYSCALL
// and fall-through. Only the game form is built so far.
enum class ModuleForm { Game, Bios };

struct EmitOptions {
    ModuleForm form = ModuleForm::Game;
};

// Emits the whole module into `out`; false with `error` when the program
// cannot be a module (for example more rows than a 16-bit index can name).
bool emit_module(const Program& program, const EmitOptions& options, std::string& out, std::string& error);

// 64-bit FNV-1a over the generator version and the text bytes.
uint64_t codegen_hash(const Text& text);

}  // namespace KestravinV4::translator
