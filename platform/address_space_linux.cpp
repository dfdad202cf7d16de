// The address space on Linux: the region map from /proc/self/maps (read
// with open and read into the caller's table), the program image from the
// loader's list of objects and the section table of /proc/self/exe (mapped
// read-only once and kept), names from dladdr and, for the program's own
// functions, which the loader does not export, its symbol table.
#include "platform/address_space.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace KestravinV4 {

// ---- the region map ------------------------------------------------------------------------

namespace {

// One line: "lo-hi perms offset dev inode   path".
struct MapLine {
    // Space for a path of 4096 characters and 256 more for the fields before it and the
    // terminator.
    char text[4096 + 256];
    size_t len = 0;
    bool overlong = false;
};

// Reads lower-case hex digits and leaves p on the first character that is not one, so the caller
// can test the separator there. "1f-" gives 1 * 16 + 15 = 31 with p on the '-'. No digit at all
// gives false.
bool parse_hex(const char*& p, uintptr_t* out)
{
    uintptr_t v = 0;
    const char* start = p;
    for (;; p++) {
        const char c = *p;
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            break;
        v = v * 16 + static_cast<uintptr_t>(d);
    }
    *out = v;
    return p != start;
}

// Skips leading spaces, then one word. The NUL stops both loops, so a line with too few fields
// leaves p at its end.
void skip_field(const char*& p)
{
    while (*p == ' ')
        p++;
    while (*p && *p != ' ')
        p++;
}

// The path's offset in the table's text, an earlier copy's where there is one.
uint32_t intern_path(HostRegionTable* t, const char* path, size_t len, uintptr_t lo, uintptr_t* base)
{
    // The search runs backwards because the mappings of one file mostly follow each other. A match
    // passes on the base its own region was given, and as lines arrive in ascending order that
    // base is the lowest address of the file.
    for (size_t i = t->count; i-- > 0;) {
        const HostRegion& r = t->regions[i];
        if (r.path && std::strlen(t->text + r.path) == len && std::memcmp(t->text + r.path, path, len) == 0) {
            *base = r.module_base;
            return r.path;
        }
    }
    *base = lo;
    // With the text full the region is still listed, but as if it were anonymous and with its own
    // start as module base.
    if (t->text_used + len + 1 > sizeof t->text)
        return 0;
    const uint32_t at = static_cast<uint32_t>(t->text_used);
    std::memcpy(t->text + at, path, len);
    t->text[at + len] = '\0';
    t->text_used += len + 1;
    return at;
}

void add_line(HostRegionTable* t, const MapLine& line)
{
    // An overlong line is dropped whole, since its path would be cut short and could pass for
    // another file's.
    if (t->count >= k_host_region_max || line.overlong)
        return;
    const char* p = line.text;
    HostRegion r;
    // Each test moves p on, so their order is the line's order: "00400000-0040b000 r-xp" leaves p
    // on the 'r'. A line of another shape adds no region.
    if (!parse_hex(p, &r.lo) || *p++ != '-' || !parse_hex(p, &r.hi) || *p++ != ' ')
        return;
    r.read = p[0] == 'r';
    r.write = p[1] == 'w';
    r.exec = p[2] == 'x';
    skip_field(p);  // perms
    skip_field(p);  // offset
    skip_field(p);  // device
    skip_field(p);  // inode
    while (*p == ' ')
        p++;
    const size_t len = std::strlen(p);
    // The region being added is not counted yet, so the search inside sees earlier regions alone.
    // Anonymous memory has no path and keeps path and module_base at 0.
    if (len > 0)
        r.path = intern_path(t, p, len, r.lo, &r.module_base);
    t->regions[t->count++] = r;
}

}  // namespace

bool host_regions_read(HostRegionTable* t)
{
    t->count = 0;
    t->text[0] = '\0';
    // Offset 0 is taken by the empty string, so a real path starts at 1 or later and a path of 0
    // can mean none.
    t->text_used = 1;
    int fd;
    do
        fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    static_assert(sizeof(MapLine) < 8192, "the line lives on a handler's stack");
    MapLine line;
    char chunk[2048];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the loop like the end of the file does; the regions listed so far are
        // kept.
        if (n <= 0)
            break;
        // A line may be split between two chunks, so line keeps its state from one read to the
        // next and is handed on at its newline.
        for (ssize_t i = 0; i < n; i++) {
            if (chunk[i] == '\n') {
                line.text[line.len] = '\0';
                add_line(t, line);
                line.len = 0;
                line.overlong = false;
            } else if (line.len + 1 < sizeof line.text) {
                line.text[line.len++] = chunk[i];
            } else {
                line.overlong = true;
            }
        }
    }
    close(fd);
    return t->count > 0;
}

// Binary search, which relies on the regions being ascending and not overlapping. hi is exclusive:
// an address equal to a region's hi belongs to the next region or to a gap, and a gap gives null.
const HostRegion* host_region_find(const HostRegionTable* t, uintptr_t addr)
{
    size_t lo = 0, hi = t->count;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const HostRegion& r = t->regions[mid];
        if (addr < r.lo)
            hi = mid;
        else if (addr >= r.hi)
            lo = mid + 1;
        else
            return &r;
    }
    return nullptr;
}

// A null region reads offset 0, the empty string.
const char* host_region_path(const HostRegionTable* t, const HostRegion* r) { return t->text + (r ? r->path : 0); }

// ---- the program image ---------------------------------------------------------------------------

namespace {

// The program's file, mapped read-only for its section and symbol tables.
struct ImageFile {
    const unsigned char* data = nullptr;
    size_t size = 0;
    uintptr_t bias = 0;  // the loader's: run-time address minus the file's address
};

// Both are filled by read_image, which runs once under s_image_once. Go through host_image_text()
// before reading either.
ImageFile s_image_file;
HostImageText s_image_text;

// Finds the load base from the lowest PT_LOAD address, rounded down to a 4096-byte page. With a
// bias of 0 and a lowest address of 0x400000 the base is 0x400000; a position-independent program
// whose lowest address is 0 has its bias as base.
int main_object(dl_phdr_info* info, size_t, void* out)
{
    // The program itself comes first in the loader's list.
    auto* text = static_cast<HostImageText*>(out);
    uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; i++)
        if (info->dlpi_phdr[i].p_type == PT_LOAD)
            lowest = std::min<uintptr_t>(lowest, info->dlpi_phdr[i].p_vaddr);
    if (lowest != UINTPTR_MAX) {
        s_image_file.bias = info->dlpi_addr;
        text->base = info->dlpi_addr + (lowest & ~static_cast<uintptr_t>(0xFFF));
    }
    // A nonzero result ends dl_iterate_phdr, so the libraries after the program do not overwrite
    // its values.
    return 1;
}

// Returns the section table inside the mapped file, or null with a count of 0 when the file is too
// short, is not 64-bit ELF or has no table. An ImageFile that was not mapped has size 0 and fails
// the first test.
const Elf64_Shdr* section_headers(const ImageFile& f, size_t* count)
{
    *count = 0;
    if (f.size < sizeof(Elf64_Ehdr))
        return nullptr;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(f.data);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_shentsize != sizeof(Elf64_Shdr) || eh->e_shoff == 0 ||
        eh->e_shoff + uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr) > f.size)
        return nullptr;
    *count = eh->e_shnum;
    return reinterpret_cast<const Elf64_Shdr*>(f.data + eh->e_shoff);
}

void read_image()
{
    // Runs before the file is opened, so the base and bias are set even when the file cannot be
    // read; known then stays false.
    dl_iterate_phdr(main_object, &s_image_text);
    int fd;
    do
        fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    struct stat st{};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            s_image_file.data = static_cast<const unsigned char*>(map);
            s_image_file.size = static_cast<size_t>(st.st_size);
        }
    }
    close(fd);
    size_t n = 0;
    const Elf64_Shdr* sh = section_headers(s_image_file, &n);
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(s_image_file.data);
    // sh is tested first because eh is null when the file was not mapped.
    if (!sh || eh->e_shstrndx >= n)
        return;
    const Elf64_Shdr& names = sh[eh->e_shstrndx];
    for (size_t i = 0; i < n; i++) {
        if (sh[i].sh_name >= names.sh_size || names.sh_offset + names.sh_size > s_image_file.size)
            continue;
        const char* name = reinterpret_cast<const char*>(s_image_file.data + names.sh_offset + sh[i].sh_name);
        // sizeof counts the NUL, so six bytes are compared and ".text.hot" does not match. The
        // length test before it keeps the comparison inside the name table.
        if (names.sh_size - sh[i].sh_name >= sizeof ".text" && std::memcmp(name, ".text", sizeof ".text") == 0 &&
            s_image_text.base != 0) {
            // The section's address is one in the file: the bias makes it a run-time address, and
            // taking off the base makes it an offset. With bias 0, base 0x400000 and section
            // address 0x401000, text_lo is 0x1000.
            const uintptr_t lo = s_image_file.bias + sh[i].sh_addr;
            s_image_text.text_lo = lo - s_image_text.base;
            s_image_text.text_hi = lo + sh[i].sh_size - s_image_text.base;
            s_image_text.known = true;
        }
    }
}

std::once_flag s_image_once;

}  // namespace

const HostImageText& host_image_text()
{
    std::call_once(s_image_once, read_image);
    return s_image_text;
}

// ---- names ------------------------------------------------------------------------------------------

namespace {

struct FunctionSymbol {
    uintptr_t lo, size;  // run-time address
    const char* name;
};

// The program's functions by address, from its symbol table (read once).
// Never freed: the watchdog's thread may still name frames while the
// process's static objects are destroyed at exit.
const std::vector<FunctionSymbol>& program_functions()
{
    static const std::vector<FunctionSymbol>* const s_functions = [] {
        auto* v = new std::vector<FunctionSymbol>;
        // Called for its effect: it fills s_image_file, which the lines below read.
        host_image_text();
        size_t n = 0;
        const Elf64_Shdr* sh = section_headers(s_image_file, &n);
        for (size_t i = 0; sh && i < n; i++) {
            // A symbol table's sh_link is the index of the section with its names, so it is
            // checked before it is used as one.
            if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= n || sh[i].sh_entsize != sizeof(Elf64_Sym))
                continue;
            const Elf64_Shdr& strings = sh[sh[i].sh_link];
            if (sh[i].sh_offset + sh[i].sh_size > s_image_file.size ||
                strings.sh_offset + strings.sh_size > s_image_file.size || strings.sh_size == 0)
                continue;
            const auto* syms = reinterpret_cast<const Elf64_Sym*>(s_image_file.data + sh[i].sh_offset);
            const char* text = reinterpret_cast<const char*>(s_image_file.data + strings.sh_offset);
            // The string table ends in a NUL, so every name inside it is terminated.
            if (text[strings.sh_size - 1] != '\0')
                continue;
            for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++) {
                const Elf64_Sym& s = syms[k];
                // Keeps functions defined in this program; imported ones have no address here.
                if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF || s.st_value == 0 ||
                    s.st_name >= strings.sh_size)
                    continue;
                v->push_back({s_image_file.bias + s.st_value, s.st_size, text + s.st_name});
            }
        }
        // host_symbol_lookup searches this list by halves, which needs it in ascending order of
        // address.
        std::sort(v->begin(), v->end(), [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.lo < b.lo; });
        return v;
    }();
    return *s_functions;
}

std::string demangled(const char* name)
{
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A name that is not a mangled C++ one, such as main, fails to demangle and is used as it
    // stands. The result is copied before d is freed, and freeing null does nothing.
    std::string s = status == 0 && d ? d : name;
    std::free(d);
    return s;
}

}  // namespace

bool host_symbol_lookup(uintptr_t addr, HostSymbol* out)
{
    *out = HostSymbol{};
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || !info.dli_fbase)
        return false;
    out->module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    const HostImageText& image = host_image_text();
    // Decides whether the program's own symbol table may be searched for this address.
    const bool program = image.base != 0 && out->module_base == image.base;
    out->module = program ? "/proc/self/exe" : info.dli_fname ? info.dli_fname : "";
    if (program) {
        char path[4096];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        // readlink writes no terminator, so the length comes from n. If it fails, the
        // "/proc/self/exe" set above remains.
        if (n > 0)
            out->module.assign(path, static_cast<size_t>(n));
    }
    if (info.dli_sname && info.dli_saddr) {
        out->name = demangled(info.dli_sname);
        out->displacement = addr - reinterpret_cast<uintptr_t>(info.dli_saddr);
        return true;
    }
    // The module is known even though the function is not, so this still counts as found, with an
    // empty name.
    if (!program)
        return true;
    const std::vector<FunctionSymbol>& fns = program_functions();
    // Finds the first function that starts after addr; the one before it is the nearest that
    // starts at or below addr.
    auto it = std::upper_bound(fns.begin(), fns.end(), addr,
                               [](uintptr_t a, const FunctionSymbol& f) { return a < f.lo; });
    if (it == fns.begin())
        return true;
    --it;
    // Rejects an address in the gap behind a function: with lo 0x1000 and size 0x20, 0x101f is
    // inside and 0x1020 is not. A symbol of size 0 has no known end and is accepted.
    if (it->size != 0 && addr >= it->lo + it->size)
        return true;
    out->name = demangled(it->name);
    out->displacement = addr - it->lo;
    return true;
}

}  // namespace KestravinV4
