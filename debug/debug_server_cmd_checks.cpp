// Commands of the lockstep checks, the emulation thread's ping, the
// translation status and the parity and device traces.
#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "runtime/core/psx_segment_miss.h"

namespace KestravinV4::dbg {

// Answered by the emulation thread (the IO thread's pong answers a JSON
// "ping" even while the game is stalled): the frame and the dispatch misses
// so far.
void handle_ping(int id, const char*)
{
    uint32_t unique = 0;
    unknown_unique(&unique);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"dispatch_miss_total\":%llu,"
                          "\"dispatch_miss_unique\":%d,\"segment_miss_total\":%llu}",
                          id, static_cast<unsigned long long>(s_frame_count),
                          static_cast<unsigned long long>(crash_trace_unknown_seq_get()), static_cast<int>(unique),
                          static_cast<unsigned long long>(psx_segment_miss_total()));
}

}  // namespace KestravinV4::dbg
