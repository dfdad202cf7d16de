// Splitting a linked BIOS into the code that runs in the ROM and the kernel
// code the BIOS copies into low RAM, each analysed on its own.
#include "tools/translator/bios_input.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "tools/translator/game_input.h"

#include "tools/translator/program.h"

namespace KestravinV4::translator {

// Returns false so that a caller can report and leave in one statement. The text is cut at 159
// characters, and a format that uses one value ignores the second.
static bool fail(std::string& error, const char* fmt, uint32_t a, uint32_t b = 0)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    error = buf;
    return false;
}

// For messages that hold a path or input text: they may be longer than the buffer above, and must
// not be read as a printf format.
static bool fail_text(std::string& error, std::string msg)
{
    error = std::move(msg);
    return false;
}

// Reads a little-endian word. It does no bounds check, so the caller must know that off + 3 lies
// inside the image.
static uint32_t image_word(const std::vector<uint8_t>& img, uint32_t off)
{
    return (uint32_t)img[off] | (uint32_t)img[off + 1] << 8 | (uint32_t)img[off + 2] << 16 | (uint32_t)img[off + 3] << 24;
}

// Takes entry points from the linked ELF and code from the ROM image. Text is sorted by address
// into a ROM part and a kernel part, and each is analysed separately. An empty shell_symbol means
// no shell entry. After a failure the output may be partly filled and must not be used.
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
    // The lookups are added, not joined with &&, so all three run and the sum tells none, some and
    // all apart. A partial set is an error rather than a BIOS without a kernel.
    int found = sym("__kernel_rom", krom) + sym("__kernel_ram", kram) + sym("__kernel_ram_end", kend);
    if (found != 0 && found != 3)
        return fail(error, "the ELF names only part of the kernel window (%u of 3 symbols)", (uint32_t)found);
    // This wraps if the end lies below the start; the check that follows refuses that case before
    // the size is used.
    in.kernel_size = found ? kend - kram : 0;
    if (found) {
        // Order matters: the offset is compared with the image size before it is subtracted from
        // it, otherwise the remaining space would wrap to a huge number. ORing the three addresses
        // tests their alignment at once.
        if (kend < kram || krom < k_bios_rom_kseg1 || krom - k_bios_rom_kseg1 > size ||
            in.kernel_size > size - (krom - k_bios_rom_kseg1) || (krom | kram | kend) & 3u)
            return fail(error, "the kernel window at ROM 0x%08X does not fit the image", krom);
        // The copy must be given by its plain low address; a KSEG0 alias such as 0x80000500 is
        // refused.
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
        // Drops the segment bits, so 0xBFC18000 and 0x9FC18000 both become 0x1FC18000.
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
        // The offset is checked first and the length against what is left after it, so no sum of
        // address and length can overflow.
        if (c.addr >= k_bios_rom_kseg1 && c.addr - k_bios_rom_kseg1 <= size && bytes <= size - (c.addr - k_bios_rom_kseg1)) {
            off = c.addr - k_bios_rom_kseg1;
            dst = &rom;
        } else if (in.kernel_size != 0 && c.addr >= kram && bytes <= kend - kram && c.addr - kram <= kend - kram - bytes) {
            // Kernel text is linked at its RAM address but stored in the ROM. With a RAM start of
            // 0x500 and a ROM offset of 0x10000, text at 0x600 is read from image offset 0x10100.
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
    // Each function symbol goes to the side whose address range holds it, because the two analyses
    // run apart; symbols in neither range are dropped.
    for (uint32_t f : elf.func_symbols) {
        if (f >= k_bios_rom_kseg1 && f - k_bios_rom_kseg1 < size)
            rom.func_symbols.push_back(f);
        else if (in.kernel_size != 0 && f >= kram && f < kend)
            kernel.func_symbols.push_back(f);
    }
    in.rom = analyse(rom);
    if (!kernel.text.empty()) {
        // The kernel has no reset address, so its first listed function serves as the entry, or
        // the start of its first text chunk when it has no function symbols.
        kernel.entry = kernel.func_symbols.empty() ? kernel.text.front().addr : kernel.func_symbols.front();
        in.kernel = analyse(kernel);
    }
    return true;
}

// Used for messages and for the description text, where parse_bios_description reads the addresses
// back.
static std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// Reads one keyword a line, with its addresses; '#' starts a comment and blank lines are skipped.
// Only the form is checked here: whether an address lies in the ROM or the kernel is left to
// make_bios_input_raw. On an error the output keeps the lines read so far.
bool parse_bios_description(const std::string& text, const std::string& path, BiosDescription& out, std::string& error)
{
    out = BiosDescription{};
    std::set<std::string> once;
    std::istringstream in(text);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); n++) {
        const std::string where = path + ":" + std::to_string(n) + ": ";
        std::string body = line.substr(0, line.find('#'));
        // Splitting into fields would skip a carriage return anyway; removing it keeps it out of
        // the error message that quotes the line.
        if (!body.empty() && body.back() == '\r')
            body.pop_back();
        std::istringstream fields(body);
        std::vector<std::string> f;
        for (std::string w; fields >> w;)
            f.push_back(w);
        if (f.empty())
            continue;
        // An unknown keyword also gets 1 here and is refused through the known flag below.
        const std::string& key = f[0];
        // key and how many addresses follow it; an entry may end in a name.
        size_t want = key == "kernel" ? 3 : key == "guard" ? 2 : 1;
        bool known = key == "reset" || key == "kernel" || key == "shell" || key == "deliver_event_ret" ||
                     key == "guard" || key == "entry";
        // Only an entry line may carry one extra field, and only when that field is a valid symbol
        // name; otherwise the field count is wrong and the line is malformed.
        bool named = key == "entry" && f.size() == want + 2 && valid_symbol_name(f.back());
        uint32_t v[3] = {};
        bool ok = known && (f.size() == want + 1 || named);
        // The count was checked first, so f[1 + k] exists; the loop stops at the first address
        // that does not parse.
        for (size_t k = 0; ok && k < want; k++)
            ok = parse_hex_address(f[1 + k], v[k]);
        if (!ok)
            return fail_text(error, where + "malformed line '" + body +
                                "' (expected reset, kernel, shell, deliver_event_ret, guard or entry and its addresses)");
        // guard and entry lines may repeat; a second line of another kind would silently replace
        // the first.
        if (key != "guard" && key != "entry" && !once.insert(key).second)
            return fail_text(error, where + key + " is given twice");
        if (key != "kernel" && key != "guard" && (v[0] & 3u))
            return fail_text(error, where + "the address " + hex(v[0]) + " is not word-aligned");
        if (key == "reset") {
            out.reset = v[0];
        } else if (key == "kernel") {
            if ((v[0] | v[1] | v[2]) & 3u)
                return fail_text(error, where + "the kernel window must be whole words");
            // A size of zero declares no kernel, whatever the two addresses say.
            out.kernel = v[2] != 0;
            out.kernel_rom = v[0];
            out.kernel_ram = v[1];
            out.kernel_size = v[2];
        } else if (key == "shell") {
            out.shell = v[0];
        } else if (key == "deliver_event_ret") {
            out.deliver_event_ret = v[0];
        } else if (key == "guard") {
            if (v[0] >= v[1] || ((v[0] | v[1]) & 3u))
                return fail_text(error, where + "a guarded window is START END, whole words, START below END");
            out.guards.push_back({v[0], v[1]});
        } else {
            // The line number is kept so that make_bios_input_raw can point at this line if the
            // address turns out to lie nowhere. If an address is named twice, the first name
            // stays.
            out.entries.push_back({v[0], n});
            if (named)
                out.names.emplace(v[0], f.back());
        }
    }
    return true;
}

// Writes the text that parse_bios_description reads. A missing shell or deliver-event symbol is an
// error when a name was given, while an incomplete or empty kernel window just leaves out the
// kernel line.
bool describe_bios_elf(const ElfImage& elf, const std::string& shell_symbol, const std::string& deliver_symbol,
                       std::string& out, std::string& error)
{
    auto sym = [&](const std::string& n, uint32_t& v) {
        auto it = elf.symbols.find(n);
        if (it == elf.symbols.end())
            return false;
        v = it->second;
        return true;
    };
    out = "# Entry points of the BIOS image, written from the ELF it was linked from.\n";
    out += "reset " + hex(k_bios_rom_kseg1) + "\n";
    uint32_t krom = 0, kram = 0, kend = 0;
    // The third field is a size, not an end: a copy from 0x500 to 0x2500 is written with
    // 0x00002000.
    if (sym("__kernel_rom", krom) && sym("__kernel_ram", kram) && sym("__kernel_ram_end", kend) && kend > kram)
        out += "kernel " + hex(krom) + " " + hex(kram) + " " + hex(kend - kram) + "\n";
    for (const auto& [what, name] : {std::pair<const char*, const std::string*>{"shell", &shell_symbol},
                                     {"deliver_event_ret", &deliver_symbol}}) {
        if (name->empty())
            continue;
        uint32_t v = 0;
        if (!sym(*name, v)) {
            error = "the ELF has no symbol " + *name;
            return false;
        }
        out += std::string(what) + " " + hex(v) + "\n";
    }
    // Turns the symbol table round to look names up by address. The first valid name met for an
    // address is kept. Names the parser would refuse are left out, and such an entry is written
    // without a name.
    std::map<uint32_t, std::string> names;
    for (const auto& [name, addr] : elf.symbols)
        if (valid_symbol_name(name))
            names.emplace(addr, name);
    for (uint32_t f : elf.func_symbols) {
        auto it = names.find(f);
        out += "entry " + hex(f) + (it != names.end() ? " " + it->second : "") + "\n";
    }
    return true;
}

// Works without an ELF: the description supplies the entries and the analysis finds the code. It
// expects a fresh output object, since guard windows are appended and the kernel fields are left
// alone when there is no kernel.
bool make_bios_input_raw(const std::vector<uint8_t>& image, const BiosDescription& d, const std::string& path,
                         BiosModuleInput& in, std::string& error)
{
    const uint32_t size = (uint32_t)image.size();
    if (size != 0x80000u)
        return fail(error, "a BIOS image has 524288 bytes (512 KiB), this one %u", size);
    in.image = image;
    const uint32_t rom_end = k_bios_rom_kseg1 + size;
    if (d.kernel) {
        // Comparing the size with the space left avoids adding it to the address, which could
        // wrap. The RAM check below works the same way and so covers the end of the copy too.
        if (d.kernel_rom < k_bios_rom_kseg1 || d.kernel_rom >= rom_end || d.kernel_size > rom_end - d.kernel_rom)
            return fail_text(error, path + ": the kernel window at ROM " + hex(d.kernel_rom) + " does not fit the image");
        if (d.kernel_ram >= 0x800000u || d.kernel_size > 0x800000u - d.kernel_ram)
            return fail_text(error, path + ": the kernel copy at " + hex(d.kernel_ram) + " must lie in low RAM");
        in.kernel_rom_off = d.kernel_rom - k_bios_rom_kseg1;
        in.kernel_ram = d.kernel_ram;
        in.kernel_size = d.kernel_size;
    }
    const uint32_t kram = in.kernel_ram, kend = in.kernel_ram + in.kernel_size;
    // This covers the whole image, including the bytes the kernel is copied from; the entry loop
    // below has to exclude those itself.
    auto in_rom = [&](uint32_t a) { return a >= k_bios_rom_kseg1 && a < rom_end; };
    auto in_kernel = [&](uint32_t a) { return in.kernel_size != 0 && a >= kram && a < kend; };
    if (!in_rom(d.reset))
        return fail_text(error, path + ": the reset entry " + hex(d.reset) + " lies outside the ROM");
    if (d.shell != 0 && !in_rom(d.shell) && !in_kernel(d.shell))
        return fail_text(error, path + ": the shell entry " + hex(d.shell) + " lies neither in the ROM nor in the kernel copy");
    in.shell_entry_phys = d.shell & 0x1FFFFFFFu;
    in.deliver_event_ret = d.deliver_event_ret;
    for (const GuardWindow& g : d.guards)
        in.guards.push_back(g);

    // The ROM's text is the image less the bytes the kernel is copied from;
    // both are also the data jump tables are read from.
    ElfImage rom, kernel;
    // An empty range adds no chunk, which happens when the kernel's bytes touch the start or the
    // end of the ROM. Lengths are whole words because the parser refuses a kernel window that is
    // not.
    auto chunk = [&](ElfImage& e, uint32_t addr, uint32_t off, uint32_t bytes) {
        if (bytes == 0)
            return;
        TextChunk t;
        t.addr = addr;
        for (uint32_t k = 0; k < bytes; k += 4)
            t.words.push_back(image_word(image, off + k));
        e.text.push_back(std::move(t));
    };
    // With the kernel at offset 0x10000 and 0x8000 bytes long, the ROM's text is two chunks:
    // 0x10000 bytes from offset 0 and 0x68000 bytes from offset 0x18000.
    chunk(rom, k_bios_rom_kseg1, 0, in.kernel_size ? in.kernel_rom_off : size);
    if (in.kernel_size)
        chunk(rom, k_bios_rom_kseg1 + in.kernel_rom_off + in.kernel_size, in.kernel_rom_off + in.kernel_size,
              size - in.kernel_rom_off - in.kernel_size);
    rom.rodata.push_back({k_bios_rom_kseg1, image});
    rom.entry = d.reset;
    AnalyseOptions ro, ko;
    ro.jump_tables = ko.jump_tables = true;
    ro.discovery = ko.discovery = Discovery::WholeImage;
    ko.entry_point = false;
    // The shell was checked above, so one that is not in the ROM must be in the kernel copy.
    if (d.shell != 0)
        (in_rom(d.shell) ? ro : ko).seeds.push_back(d.shell);
    for (const BiosDescription::Entry& e : d.entries) {
        // One unsigned comparison tests both ends of the kernel's ROM bytes: an address below them
        // wraps to a huge value and passes as ROM code. An entry inside them is refused, since
        // that code runs at its RAM address and must be named there.
        if (in_rom(e.address) && !(in.kernel_size && e.address - k_bios_rom_kseg1 - in.kernel_rom_off < in.kernel_size))
            ro.seeds.push_back(e.address);
        else if (in_kernel(e.address))
            ko.seeds.push_back(e.address);
        else
            return fail_text(error, path + ":" + std::to_string(e.line) + ": the entry " + hex(e.address) +
                                " lies neither in the ROM's code nor in the kernel copy");
    }
    // The first ROM pass has to come before the loop below, which starts from the outside
    // addresses this pass collected.
    in.rom = analyse(rom, ro);
    if (in.kernel_size) {
        chunk(kernel, kram, in.kernel_rom_off, in.kernel_size);
        kernel.rodata.push_back({kram, std::vector<uint8_t>(image.begin() + in.kernel_rom_off,
                                                            image.begin() + in.kernel_rom_off + in.kernel_size)});
        kernel.entry = kram;
        // Each side's code builds addresses in the other (the ROM calls into
        // the kernel and installs its handlers; the kernel calls back into
        // the ROM): they are candidates there, until neither finds more.
        auto refs = [](const Program& p, auto in_other, std::vector<uint32_t>& into) {
            // Reports whether an address was new. Duplicates are skipped, and that is what lets
            // the rounds below come to an end.
            bool grew = false;
            for (uint32_t r : p.outside_refs) {
                uint32_t a = r & 0x1FFFFFFFu;
                // Tries the address as written, then without segment bits, then as a KSEG1
                // address. 0x80000C80 becomes 0xC80 in the kernel, and 0x9FC01000 becomes
                // 0xBFC01000 in the ROM. Zero stands for no match.
                a = in_other(r) ? r : in_other(a) ? a : in_other(a | 0xA0000000u) ? (a | 0xA0000000u) : 0;
                if (a != 0 && std::find(into.begin(), into.end(), a) == into.end()) {
                    into.push_back(a);
                    grew = true;
                }
            }
            return grew;
        };
        // The kernel is analysed at least once, even if the ROM refers to nothing in it. The loop
        // ends when the kernel gives the ROM no new candidate, as another ROM pass would have the
        // same input. Eight rounds cap the work; if the last still found something, the ROM is
        // analysed once more and the kernel is not.
        for (int round = 0; round < 8; round++) {
            refs(in.rom, in_kernel, ko.candidates);
            in.kernel = analyse(kernel, ko);
            if (!refs(in.kernel, in_rom, ro.candidates))
                break;
            in.rom = analyse(rom, ro);
        }
    }
    return true;
}

}  // namespace KestravinV4::translator
