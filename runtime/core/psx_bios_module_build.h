// The builder's side of user BIOS modules (psx_bios_module_build.cpp): the
// toolchain beside the executable, the run of its bios_module_build.py and
// the progress its output lines make; and the notes and progress reports
// both sides make (psx_bios_module.cpp). Internal to the two files and
// their tests.
#pragma once

#include <cstddef>
#include <string>

namespace KestravinV4 {

// "<exe_dir>/overlay_toolchain": python/python3, bios_module_build.py and
// kestravin-bios required, a compiler named by compiler.txt (gcc) or
// tcc/tcc (tcc) beside them.
struct BiosToolchain {
    bool usable = false;
    std::string dir, python, script, translator;
    const char* compiler = "tcc";  // "gcc" or "tcc"
    std::string compiler_path;     // --gcc or --tcc; empty: the gcc the system finds
};
BiosToolchain bios_toolchain_find(const std::string& exe_dir);

// Runs the builder for the known image stem from bios_path into out and
// waits for it; false with the reason in *error.
bool bios_module_build(const BiosToolchain& toolchain, const std::string& bios_path, const char* stem,
                       const std::string& out, std::string* error);
// The progress of one builder line (its end of line included or not).
void bios_module_progress_line(const char* line, std::size_t n);

// A note: kept as the last message and printed as "psx_bios_module: ...".
void bios_module_note(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Hands a fraction (-1: none) and a text to the progress callback, if any.
void bios_module_report(float fraction, const char* text);

}  // namespace KestravinV4
