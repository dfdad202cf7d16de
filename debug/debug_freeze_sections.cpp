// The debug server's sections of the freeze watchdog's dump. Of its traces
// only the per-frame history can hold anything (and only once the server
// was started); every other section is an empty array.
#include <algorithm>
#include <cstdio>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"

using namespace KestravinV4::dbg;

namespace {

void empty_section(FILE* f)
{
    if (f)
        std::fputs("[]", f);
}

}  // namespace

extern "C" {

void debug_server_freeze_dump_wtrace_all_json(FILE* f, int) { empty_section(f); }
void debug_server_freeze_dump_wtrace_json(FILE* f, int) { empty_section(f); }
void debug_server_freeze_dump_sio_pc_json(FILE* f, int) { empty_section(f); }
void debug_server_freeze_dump_thread_trace_json(FILE* f, int) { empty_section(f); }
void debug_server_freeze_dump_restore_trace_json(FILE* f, int) { empty_section(f); }
void debug_server_freeze_dump_fn_entry_json(FILE* f, int) { empty_section(f); }
// The runtime keeps no dirty-RAM block log, so there is never a newest entry.
void debug_server_freeze_dump_dirty_block_json(FILE* f, int) { empty_section(f); }

void debug_server_freeze_dump_frame_history_json(FILE* f, int count)
{
    if (!f)
        return;
    if (!g_frame_history || count <= 0 || g_history_count == 0) {
        empty_section(f);
        return;
    }
    const uint64_t n = g_history_count;
    const uint64_t first = std::max({n > static_cast<uint64_t>(count) ? n - count : 0,
                                     n > k_history_frames ? n - k_history_frames : 0, uint64_t{0}});
    std::fputc('[', f);
    bool any = false;
    for (uint64_t i = first; i < n; i++) {
        const FrameRecord& r = g_frame_history[i % k_history_frames];
        if (r.frame != static_cast<uint32_t>(i))
            continue;
        std::fprintf(f,
                     "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\","
                     "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\","
                     "\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
                     "\"disp\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"off\":%u},\"last_func\":\"%s\"}",
                     any ? "," : "", r.frame, r.verify, r.sr, r.cause, r.epc, r.i_stat, r.i_mask, r.pad, r.sio_stat,
                     r.sio_ctrl, r.dispatch_count, static_cast<unsigned long long>(r.total_dispatches), r.disp[0],
                     r.disp[1], r.disp[2], r.disp[3], r.off, r.last_func);
        any = true;
    }
    std::fputc(']', f);
}

}  // extern "C"
