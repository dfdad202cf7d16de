// A debug server request as the IO thread receives it: cut into a line by
// its rules, then dispatched the way the emulation thread's poll runs it.
// The reply must be a whole line of the reply buffer, never past it.
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_server_internal.h"

namespace dbg = KestravinV4::dbg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static char buf[dbg::k_line_max + 1];
    const size_t got = size < dbg::k_line_max ? size : dbg::k_line_max;
    std::memcpy(buf, data, got);
    size_t len = 0;
    if (!dbg::take_line(buf, got, &len))
        return 0;  // the IO thread would read on
    if (len > dbg::k_line_max || buf[len] != '\0')
        std::abort();
    dbg::is_io_ping(buf);
    dbg::run_line(buf);
    if (dbg::s_resp_len && (dbg::s_resp_len > dbg::s_resp_cap || dbg::s_resp_buf[dbg::s_resp_len - 1] != '\n'))
        std::abort();
    return 0;
}
