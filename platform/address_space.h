// The process's address space as crash reports and freeze dumps read it:
// which ranges are mapped and with what rights (so that a scan of a stack
// or of a guessed pointer reads only memory that is there), which module
// holds an address, the program image's code section, and names for code
// addresses.
//
// The region map and the image's code section are read with system calls
// alone into storage the caller or this layer owns: they may be used in a
// crash handler. Symbol lookup allocates and takes the loader's lock: never
// in a handler, and never while the thread it describes is stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace KestravinV4 {

// ---- the region map -------------------------------------------------------------------
struct HostRegion {
    uintptr_t lo = 0, hi = 0;  // [lo, hi)
    bool read = false, write = false, exec = false;
    uint32_t path = 0;         // offset of its file's path in the table's text; 0: anonymous
    uintptr_t module_base = 0; // lowest address the same file is mapped at
};

// Room for the map of a large process; regions past it are not listed.
constexpr size_t k_host_region_max = 8192;
constexpr size_t k_host_region_text_bytes = 512 * 1024;

struct HostRegionTable {
    size_t count = 0;
    HostRegion regions[k_host_region_max];  // ascending, not overlapping
    char text[k_host_region_text_bytes];    // NUL-terminated paths; text[0] is the empty one
    size_t text_used = 0;
};

// Reads the current map into table; false (and an empty table) when it
// cannot be read. Safe in a crash handler.
bool host_regions_read(HostRegionTable* table);
// The region holding addr, or null.
const HostRegion* host_region_find(const HostRegionTable* table, uintptr_t addr);
// The file a region maps, "" for anonymous memory.
const char* host_region_path(const HostRegionTable* table, const HostRegion* region);

// ---- the program image ---------------------------------------------------------------------
// The address the program's image is loaded at and its code section as
// offsets from there. Read once (the first call, which the crash handlers'
// installation makes outside any handler); later calls only return it.
struct HostImageText {
    bool known = false;
    uintptr_t base = 0;
    uintptr_t text_lo = 0, text_hi = 0;  // offsets from base, [lo, hi)
};
const HostImageText& host_image_text();

// ---- names of code addresses (not in a handler) -----------------------------------------------
struct HostSymbol {
    std::string module;       // the file's path; empty when no module holds the address
    uintptr_t module_base = 0;
    std::string name;         // demangled; empty when unknown
    uintptr_t displacement = 0;  // address minus the symbol's start
};
// The module and nearest preceding function of addr: the loader's dynamic
// symbols, then the program's own symbol table. False when no module
// holds addr.
bool host_symbol_lookup(uintptr_t addr, HostSymbol* out);

}  // namespace KestravinV4
