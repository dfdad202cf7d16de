// The debug server's sections of the freeze watchdog's dump. Of its traces
// only the per-frame history (once the server was started) and the
// interpreter's block log can hold anything; every other section is an
// empty array. Both are read from the watchdog's thread while the
// emulation thread may write them: a slot that no longer holds the frame
// looked for, or a block record rewritten while read, is left out, and the
// history's text is read bounded.
#include <algorithm>
#include <cstdio>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"
#include "runtime/core/psx_dirty_dispatch.h"

using namespace KestravinV4::dbg;

namespace {

void frame_history(int count, DebugSectionPut put, void* ctx)
{
    const FrameRecord* history = g_frame_history;
    const uint64_t n = g_history_count;
    if (!history || count <= 0 || n == 0) {
        put(ctx, "[]", 2);
        return;
    }
    const uint64_t first = std::max({n > static_cast<uint64_t>(count) ? n - count : 0,
                                     n > k_history_frames ? n - k_history_frames : 0, uint64_t{0}});
    put(ctx, "[", 1);
    bool any = false;
    char text[768];
    for (uint64_t i = first; i < n; i++) {
        const FrameRecord& r = history[i % k_history_frames];
        if (r.frame != static_cast<uint32_t>(i))
            continue;
        const int len = std::snprintf(
            text, sizeof text,
            "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\","
            "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\","
            "\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
            "\"disp\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"off\":%u},\"last_func\":\"%.*s\"}",
            any ? "," : "", r.frame, r.verify, r.sr, r.cause, r.epc, r.i_stat, r.i_mask, r.pad, r.sio_stat,
            r.sio_ctrl, r.dispatch_count, static_cast<unsigned long long>(r.total_dispatches), r.disp[0], r.disp[1],
            r.disp[2], r.disp[3], r.off, static_cast<int>(sizeof r.last_func), r.last_func);
        if (len > 0 && static_cast<size_t>(len) < sizeof text) {
            put(ctx, text, static_cast<size_t>(len));
            any = true;
        }
    }
    put(ctx, "]", 1);
}

// The block log keeps only its newest record: that one, when count asks
// for any and the log holds it whole.
void dirty_block(int count, DebugSectionPut put, void* ctx)
{
    DirtyBlockLogRecord r;
    put(ctx, "[", 1);
    char text[320];
    if (count >= 1 && dirty_ram_block_log_latest(&r)) {
        const int len = std::snprintf(
            text, sizeof text,
            "{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
            "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"sp\":\"0x%08X\","
            "\"frame\":%u}",
            static_cast<unsigned long long>(r.seq), r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.sp, r.frame);
        if (len > 0 && static_cast<size_t>(len) < sizeof text)
            put(ctx, text, static_cast<size_t>(len));
    }
    put(ctx, "]", 1);
}

void put_file(void* ctx, const char* text, size_t n) { std::fwrite(text, 1, n, static_cast<FILE*>(ctx)); }

void to_file(FILE* f, int section, int count)
{
    if (f)
        debug_server_freeze_dump_section(section, count, put_file, f);
}

}  // namespace

extern "C" {

void debug_server_freeze_dump_section(int section, int count, DebugSectionPut put, void* ctx)
{
    if (!put)
        return;
    if (section == DEBUG_FREEZE_FRAME_HISTORY)
        frame_history(count, put, ctx);
    else if (section == DEBUG_FREEZE_DIRTY_BLOCK)
        dirty_block(count, put, ctx);
    else
        put(ctx, "[]", 2);
}

void debug_server_freeze_dump_wtrace_all_json(FILE* f, int count) { to_file(f, DEBUG_FREEZE_WTRACE_ALL, count); }
void debug_server_freeze_dump_wtrace_json(FILE* f, int count) { to_file(f, DEBUG_FREEZE_WTRACE, count); }
void debug_server_freeze_dump_sio_pc_json(FILE* f, int count) { to_file(f, DEBUG_FREEZE_SIO_PC, count); }
void debug_server_freeze_dump_thread_trace_json(FILE* f, int count) { to_file(f, DEBUG_FREEZE_THREAD_TRACE, count); }
void debug_server_freeze_dump_restore_trace_json(FILE* f, int count)
{
    to_file(f, DEBUG_FREEZE_RESTORE_TRACE, count);
}
void debug_server_freeze_dump_fn_entry_json(FILE* f, int count) { to_file(f, DEBUG_FREEZE_FN_ENTRY, count); }
void debug_server_freeze_dump_dirty_block_json(FILE* f, int count) { to_file(f, DEBUG_FREEZE_DIRTY_BLOCK, count); }
void debug_server_freeze_dump_frame_history_json(FILE* f, int count)
{
    to_file(f, DEBUG_FREEZE_FRAME_HISTORY, count);
}

}  // extern "C"
