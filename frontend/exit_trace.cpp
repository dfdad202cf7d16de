// The exit trace writer.
#include "frontend/exit_trace.h"

#include <cstdio>

#include "runtime/core/psx_fntrace.h"

// Writes the JSON piece by piece: registers first, then the newest ring entries in ascending
// sequence, then the stack words from low to high address. It only reads ctx and the ring, and a
// null read_word yields zeros.
void write_exit_trace(const char* path, const CPUState* ctx)
{
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return;
    const uint64_t seq = g_fntrace_seq;
    std::fprintf(f,
                 "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n"
                 "  \"fntrace_seq\": %llu,\n  \"tail\": [\n",
                 ctx->pc, ctx->gpr[31], ctx->gpr[29], static_cast<unsigned long long>(seq));
    // With fewer than 128 entries all are written. A seq of 300 gives n = 128 and sequences 172 to
    // 299, since seq is the number after the newest.
    const uint64_t n = seq < k_exit_trace_tail ? seq : k_exit_trace_tail;
    for (uint64_t q = seq - n; q < seq; q++) {
        const FnTraceRecord& r = g_fntrace_ring[q % PSX_FNTRACE_RING_SIZE];
        std::fprintf(f,
                     "    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                     "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
                     static_cast<unsigned long long>(q), r.frame, r.addr, r.r31, r.sp, r.a0, r.a1,
                     q + 1 < seq ? "," : "");
    }
    std::fputs("  ],\n  \"stack\": [\n", f);
    // Rounds down to a word boundary, 0x801FFFF6 to 0x801FFFF4; 40 words follow.
    const uint32_t base = ctx->gpr[29] & ~3u;
    for (int off = k_exit_trace_stack_first; off <= k_exit_trace_stack_last; off += 4) {
        const uint32_t addr = base + static_cast<uint32_t>(off);
        const uint32_t val = ctx->read_word ? ctx->read_word(addr) : 0;
        std::fprintf(f, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, val,
                     off < k_exit_trace_stack_last ? "," : "");
    }
    std::fputs("  ]\n}\n", f);
    std::fclose(f);
}
