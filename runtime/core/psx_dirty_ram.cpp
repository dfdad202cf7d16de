// Dirty-RAM tracking and the text guard. Minimal form: nothing tracks writes
// yet, so no page is dirty and every range of translated text is intact.
#include "runtime/core/psx_dirty_ram.h"

extern "C" {
int dirty_ram_is_dirty(uint32_t) { return 0; }
void dirty_ram_mark_executable_range(uint32_t, uint32_t) {}
int dirty_ram_text_native_ok(uint32_t phys) { return !dirty_ram_is_dirty(phys); }
int dirty_ram_text_native_ok_ranges_from(const uint32_t* ranges, uint32_t count)
{
    return ranges != nullptr && count != 0;
}
int dirty_ram_text_native_ok_ranges(const uint32_t* ranges, uint32_t count)
{
    return dirty_ram_text_native_ok_ranges_from(ranges, count);
}
}
