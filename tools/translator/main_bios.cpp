// kestravin-bios: translates a BIOS ROM image into the BIOS-module C source
// the runtime links (the built-in BIOS) or loads, with its dispatcher
// entries, its sorted dispatch table and its back-end descriptor.
//
//   kestravin-bios <rom.bin> --entries <description> [--guard START:END]...
//                  [--prefix NAME] [--image-id ID] [--bundled] [--split N] -o <output.c>
//   kestravin-bios <rom.bin> --elf <linked.elf> [--shell-entry SYMBOL]
//                  [--deliver-event-ret SYMBOL] [--guard START:END]...
//                  [--prefix NAME] [--image-id ID] [--bundled] [--split N]
//                  -o <output.c>
//   kestravin-bios --describe <linked.elf> [--shell-entry SYMBOL]
//                  [--deliver-event-ret SYMBOL] -o <description>
//
// A raw 512 KiB image needs only the description of its entry points
// (docs/translator-inputs.md); the discovery finds the rest. A linked ELF
// says where code is instead, and --describe writes its description.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/translator/bios_input.h"
#include "tools/translator/elf_reader.h"
#include "tools/translator/emit_c.h"
#include "tools/translator/game_input.h"
#include "tools/translator/output_file.h"

using namespace KestravinV4::translator;

static int usage()
{
    std::fprintf(stderr,
                 "usage: kestravin-bios <rom.bin> --entries <description> [--guard START:END]...\n"
                 "                      [--prefix NAME] [--image-id ID] [--bundled] [--split N] -o <output.c>\n"
                 "       kestravin-bios <rom.bin> --elf <linked.elf> [--shell-entry SYMBOL] [--deliver-event-ret SYMBOL]\n"
                 "                      [--guard START:END]... [--prefix NAME] [--image-id ID] [--bundled] [--split N]\n"
                 "                      -o <output.c>\n"
                 "       kestravin-bios --describe <linked.elf> [--shell-entry SYMBOL] [--deliver-event-ret SYMBOL]\n"
                 "                      -o <description>\n");
    return 1;
}

// Base 0 lets the text choose its radix: "0x10" is 16, "16" is decimal and "010" is octal 8.
// Trailing characters are refused, and so is an empty string, where strtoul consumes nothing and
// `end` stays at `s`. The upper bound matters where unsigned long has 64 bits: without it
// 0x100000000 would be cut down to 0.
static bool parse_u32(const char* s, uint32_t& v)
{
    char* end = nullptr;
    unsigned long x = std::strtoul(s, &end, 0);
    if (end == s || *end != '\0' || x > 0xFFFFFFFFul)
        return false;
    v = (uint32_t)x;
    return true;
}

// Splits at the first colon, so "1:2:3" fails because "2:3" is not a whole number. A side left
// empty fails as well. `g` may be half filled on failure, so its caller must not use it then.
static bool parse_guard(const std::string& arg, GuardWindow& g)
{
    size_t colon = arg.find(':');
    return colon != std::string::npos && parse_u32(arg.substr(0, colon).c_str(), g.start) &&
           parse_u32(arg.substr(colon + 1).c_str(), g.end);
}


// Runs in stages: parse the options, settle the mode, load the inputs, build the module input,
// emit, write. The first failure ends the run with status 1 and a message on stderr. The
// --describe mode returns early and never opens a ROM.
int main(int argc, char** argv)
{
    std::string rom_path, elf_path, entries_path, describe_path, output, shell, deliver_ret;
    BiosModuleInput in;
    unsigned split = 1;
    for (int k = 1; k < argc; k++) {
        std::string a = argv[k];
        // An option that lacks its value matches none of the branches that need one and falls
        // through to the '-' test, which prints the usage. When a value is there it is taken as it
        // stands, even if it begins with '-'.
        bool has_value = k + 1 < argc;
        if (a == "--elf" && has_value) {
            elf_path = argv[++k];
        } else if (a == "--entries" && has_value) {
            entries_path = argv[++k];
        } else if (a == "--describe" && has_value) {
            describe_path = argv[++k];
        } else if (a == "-o" && has_value) {
            output = argv[++k];
        } else if (a == "--shell-entry" && has_value) {
            shell = argv[++k];
        } else if (a == "--deliver-event-ret" && has_value) {
            deliver_ret = argv[++k];
        } else if (a == "--prefix" && has_value) {
            in.prefix = argv[++k];
        } else if (a == "--image-id" && has_value) {
            in.image_id = argv[++k];
        } else if (a == "--guard" && has_value) {
            GuardWindow g;
            if (!parse_guard(argv[++k], g)) {
                std::fprintf(stderr, "kestravin-bios: bad guard window %s (START:END)\n", argv[k]);
                return 1;
            }
            in.guards.push_back(g);
        } else if (a == "--split" && has_value) {
            if (!parse_split(argv[++k], split)) {
                std::fprintf(stderr, "kestravin-bios: --split takes a file count from 1 to 256\n");
                return 1;
            }
        } else if (a == "--bundled") {
            // The test for an empty argument has to precede a[0] in the next branch. That branch
            // also refuses a second positional argument, since rom_path is already set by then.
            in.bundled = true;
        } else if (a.empty() || a[0] == '-' || !rom_path.empty()) {
            return usage();
        } else {
            rom_path = a;
        }
    }
    std::string error;
    // Here the ELF is the only input, so a ROM, --elf or --entries beside it is a usage error. The
    // symbol options are passed on to describe_bios_elf().
    if (!describe_path.empty()) {
        if (!rom_path.empty() || !elf_path.empty() || !entries_path.empty() || output.empty())
            return usage();
        ElfImage elf;
        std::string text;
        if (!read_elf_file(describe_path, elf, error, false) || !describe_bios_elf(elf, shell, deliver_ret, text, error)) {
            std::fprintf(stderr, "kestravin-bios: %s: %s\n", describe_path.c_str(), error.c_str());
            return 1;
        }
        if (!write_output_file(output, text)) {
            std::fprintf(stderr, "kestravin-bios: %s: cannot write\n", output.c_str());
            return 1;
        }
        return 0;
    }
    // The two empty() results are equal when both --elf and --entries are given or when neither
    // is, so exactly one of them must be present.
    if (rom_path.empty() || elf_path.empty() == entries_path.empty() || output.empty())
        return usage();
    // Both options name symbols of an ELF, and a raw image described by --entries has no symbol
    // table to find them in.
    if (!entries_path.empty() && (!shell.empty() || !deliver_ret.empty()))
        return usage();

    std::ifstream f(rom_path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "kestravin-bios: %s: cannot open\n", rom_path.c_str());
        return 1;
    }
    // A ROM is at most 512 KiB: one byte more is enough to refuse a larger file.
    std::vector<uint8_t> image;
    char buf[4096];
    // Reads 4096 bytes at a time, and gcount() keeps a short last block from adding stale buffer
    // bytes. A file of exactly 0x80000 bytes takes one further read that returns nothing. A larger
    // one stops at 0x81000 bytes at most, which is enough for the size test to see that it is too
    // big.
    while (f && image.size() <= 0x80000u) {
        f.read(buf, sizeof buf);
        image.insert(image.end(), buf, buf + f.gcount());
    }
    ElfImage elf;
    // Names the file that says where the code is, for the warnings printed further down.
    const std::string& source = entries_path.empty() ? elf_path : entries_path;
    if (!entries_path.empty()) {
        BiosDescription d;
        std::string text;
        if (!read_text_file(entries_path, "BIOS description", text, error) ||
            !parse_bios_description(text, entries_path, d, error)) {
            std::fprintf(stderr, "kestravin-bios: %s\n", error.c_str());
            return 1;
        }
        // The size must match exactly. The message gives the count only for a short image, because
        // reading stops early on a long one and its true size is not known.
        if (image.size() != 0x80000u) {
            std::fprintf(stderr, "kestravin-bios: %s: a BIOS image has 524288 bytes (512 KiB), this one %s\n",
                         rom_path.c_str(), image.size() > 0x80000u ? "more" : std::to_string(image.size()).c_str());
            return 1;
        }
        // The description's guards and the options' guards both count.
        std::vector<GuardWindow> options_guards = in.guards;
        // The options' windows are set aside and the list emptied before the call, then appended
        // after it. Each of them is therefore added once, behind those from the description,
        // whether the call replaces the list or extends it.
        in.guards.clear();
        if (!make_bios_input_raw(image, d, entries_path, in, error)) {
            std::fprintf(stderr, "kestravin-bios: %s: %s\n", rom_path.c_str(), error.c_str());
            return 1;
        }
        in.guards.insert(in.guards.end(), options_guards.begin(), options_guards.end());
    } else {
        if (!read_elf_file(elf_path, elf, error, false)) {
            std::fprintf(stderr, "kestravin-bios: %s\n", error.c_str());
            return 1;
        }
        if (!make_bios_input(image, elf, shell, in, error)) {
            std::fprintf(stderr, "kestravin-bios: %s: %s\n", rom_path.c_str(), error.c_str());
            return 1;
        }
    }
    // The event shortcut's anchor: a code address, kept as the BIOS names it.
    if (!deliver_ret.empty()) {
        // `elf` is filled at this point, because --deliver-event-ret is refused together with
        // --entries. The name must match a symbol exactly. Without the option,
        // in.deliver_event_ret keeps the value it already had.
        auto it = elf.symbols.find(deliver_ret);
        if (it == elf.symbols.end()) {
            std::fprintf(stderr, "kestravin-bios: %s: the ELF has no symbol %s\n", elf_path.c_str(), deliver_ret.c_str());
            return 1;
        }
        in.deliver_event_ret = it->second;
    }
    // Warnings from both programs are printed before emission, so they appear even when that step
    // fails. They do not change the exit status. The list holds pointers, which avoids copying the
    // two Program objects.
    for (const Program* p : {&in.kernel, &in.rom})
        for (const std::string& w : p->warnings)
            std::fprintf(stderr, "kestravin-bios: %s: warning: %s\n", source.c_str(), w.c_str());
    // The generated source is collected in `c` and `parts` and goes to write_module_files() only
    // after emission succeeds, so input that is refused does not reach the writing step.
    std::string c;
    std::vector<std::string> parts;
    if (!emit_bios_module(in, c, error, split, &parts)) {
        std::fprintf(stderr, "kestravin-bios: %s: %s\n", rom_path.c_str(), error.c_str());
        return 1;
    }
    if (!write_module_files(output, c, parts)) {
        std::fprintf(stderr, "kestravin-bios: %s: cannot write\n", output.c_str());
        return 1;
    }
    return 0;
}
