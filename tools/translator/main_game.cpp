// kestravin-game: translates a guest MIPS executable into the game-module C
// source the runtime links or loads, and checks that its text holds only
// R3000A instructions.
//
//   kestravin-game [--check-r3000] [--split N] <input.elf> [-o <output.c>]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tools/translator/elf_reader.h"
#include "tools/translator/emit_c.h"
#include "tools/translator/mips_decode.h"
#include "tools/translator/output_file.h"
#include "tools/translator/program.h"

using namespace KestravinV4::translator;

static int usage()
{
    std::fprintf(stderr, "usage: kestravin-game [--check-r3000] [--split N] <input.elf> [-o <output.c>]\n");
    return 1;
}

// One line per word outside the R3000A set; true when there is none.
static bool check_r3000(const std::string& path, const ElfImage& elf)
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


int main(int argc, char** argv)
{
    bool check = false;
    std::string input, output;
    EmitOptions options;
    for (int k = 1; k < argc; k++) {
        if (std::strcmp(argv[k], "--check-r3000") == 0) {
            check = true;
        } else if (std::strcmp(argv[k], "-o") == 0) {
            if (k + 1 >= argc || !output.empty())
                return usage();
            output = argv[++k];
        } else if (std::strcmp(argv[k], "--split") == 0) {
            if (k + 1 >= argc || !parse_split(argv[++k], options.split)) {
                std::fprintf(stderr, "kestravin-game: --split takes a file count from 1 to 256\n");
                return 1;
            }
        } else if (argv[k][0] == '-' || !input.empty()) {
            return usage();
        } else {
            input = argv[k];
        }
    }
    if (input.empty() || (!check && output.empty()))
        return usage();

    ElfImage elf;
    std::string error;
    // The R3000A check alone also takes a BIOS, whose text is in two windows.
    if (!read_elf_file(input, elf, error, !output.empty())) {
        std::fprintf(stderr, "kestravin-game: %s\n", error.c_str());
        return 1;
    }
    if (check && !check_r3000(input, elf))
        return 1;
    if (output.empty())
        return 0;

    Program program = analyse(elf, true);
    for (const std::string& w : program.warnings)
        std::fprintf(stderr, "kestravin-game: %s: warning: %s\n", input.c_str(), w.c_str());
    std::string c;
    std::vector<std::string> parts;
    if (!emit_module(program, options, c, error, &parts)) {
        std::fprintf(stderr, "kestravin-game: %s: %s\n", input.c_str(), error.c_str());
        return 1;
    }
    if (!write_module_files(output, c, parts)) {
        std::fprintf(stderr, "kestravin-game: %s: cannot write\n", output.c_str());
        return 1;
    }
    return 0;
}
