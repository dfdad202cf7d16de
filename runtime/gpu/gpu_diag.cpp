// GPU diagnostics: the upload and download histories, the shaded-quad
// capture, the read-outs of the GP0 counters and the inert GP0 word ring.
#include "runtime/gpu/gpu_diag.h"

#include <cstring>

#include "debug/debug_hooks.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu_internal.h"

extern "C" {
extern uint64_t s_frame_count;
extern uint32_t g_debug_current_func_addr;

// An index into a0_history or c0_history_fwd, set by the matching open call; words that arrive
// while it is negative are dropped. The upload slot has no closing call and stays until the next
// open or a reset, whereas a download's slot goes back to -1 with its last word.
int32_t g_gpu_a0_capture_slot = -1;
int32_t g_gpu_c0_capture_slot = -1;
int32_t g_gpu_sq_cap_armed = 0;
}

namespace {

// count goes up for every word of the upload, but words keeps the first four, so count may well
// exceed 4. The registers and the stack words are those at the moment the upload was opened.
struct UploadEntry {
    uint16_t x, y, w, h;
    uint32_t words[4];
    int32_t count;
    uint32_t func, sp, ra, s1, s2, a0, a1, frame;
    uint32_t stack[10];
};

struct DownloadEntry {
    uint16_t x, y, w, h;
    uint32_t func, sp, s1;
    uint32_t words[4];
    int32_t count;
    uint32_t frame;
};

// This array fills once and then stops, so index 0 remains the first upload since the last reset.
UploadEntry a0_history[GPU_A0_HISTORY];
int32_t a0_history_count = 0;
DownloadEntry c0_history_fwd[GPU_C0_HISTORY];
// Runs on past the ring's size and is never wrapped; its low 8 bits give the next slot to write.
// That masking needs GPU_C0_HISTORY to be a power of two.
uint64_t c0_history_count_fwd = 0;
GpuShadedQuad sq_cap_buf[GPU_SQ_CAPTURE];
int32_t sq_cap_count = 0;

// Held index i (0 the oldest) of the download ring.
bool c0_entry(int32_t index, const DownloadEntry** out)
{
    if (index < 0 || static_cast<uint64_t>(index) >= gpu_get_c0_count())
        return false;
    const uint64_t total = c0_history_count_fwd;
    // Once the ring has wrapped, the slot about to be overwritten holds the oldest entry. With 300
    // downloads, index 0 gives 300 & 255 = slot 44, and index 255 gives 555 & 255 = slot 43, the
    // newest. Before that, entries lie in order from slot 0.
    const uint64_t i = total > GPU_C0_HISTORY ? (total + static_cast<uint64_t>(index)) & (GPU_C0_HISTORY - 1u)
                                              : static_cast<uint64_t>(index);
    *out = &c0_history_fwd[i];
    return true;
}

// Lets callers of the read-outs pass null for a value they don't want.
template <typename T>
void put(T* out, T v)
{
    if (out)
        *out = v;
}

}  // namespace

extern "C" {

// ---- what the GPU core reports ------------------------------------------------------------------

void gpu_diag_upload_open(uint16_t x, uint16_t y, uint16_t w, uint16_t h)
{
    // Closed before the check for a full history; otherwise the words of upload 129 would be
    // counted into the entry of upload 128.
    g_gpu_a0_capture_slot = -1;
    if (a0_history_count >= GPU_A0_HISTORY)
        return;
    UploadEntry& e = a0_history[a0_history_count];
    e = {};
    e.x = x;
    e.y = y;
    e.w = w;
    e.h = h;
    e.func = g_debug_current_func_addr;
    e.frame = static_cast<uint32_t>(s_frame_count);
    // Without a CPU state the registers and stack words keep the zeros assigned above. The indices
    // follow the MIPS convention: 29 is sp, 31 ra, 17 and 18 s1 and s2, 4 and 5 a0 and a1.
    if (const CPUState* c = debug_cpu_ptr) {
        e.sp = c->gpr[29];
        e.ra = c->gpr[31];
        e.s1 = c->gpr[17];
        e.s2 = c->gpr[18];
        e.a0 = c->gpr[4];
        e.a1 = c->gpr[5];
        // Words up the stack, none past the end of guest RAM.
        const uint32_t off = e.sp & g_psx_ram_mask & 0x7FFFFFu;
        // With sp 8 bytes below the end of RAM, k = 0 and 1 pass, k = 2 would end 4 bytes beyond
        // it and stops the loop, and the other eight words stay 0.
        for (uint32_t k = 0; k < 10 && off + 4 * k + 4 <= g_psx_ram_size; k++)
            e.stack[k] = psx_read_word(e.sp + 4 * k);
    }
    // The count goes up after the entry is filled, as the read-outs take it as their bound.
    g_gpu_a0_capture_slot = a0_history_count++;
}

void gpu_diag_upload_word(uint32_t word)
{
    if (g_gpu_a0_capture_slot < 0)
        return;
    UploadEntry& e = a0_history[g_gpu_a0_capture_slot];
    if (e.count < 4)
        e.words[e.count] = word;
    e.count++;
}

void gpu_diag_download_open(uint16_t x, uint16_t y, uint16_t w, uint16_t h)
{
    const uint64_t slot = c0_history_count_fwd++ & (GPU_C0_HISTORY - 1u);
    DownloadEntry& e = c0_history_fwd[slot];
    // A reused slot must lose its old count: left at 4 or more, it would keep the new download's
    // first words from being stored.
    e = {};
    e.x = x;
    e.y = y;
    e.w = w;
    e.h = h;
    e.frame = static_cast<uint32_t>(s_frame_count);
    e.func = g_debug_current_func_addr;
    if (const CPUState* c = debug_cpu_ptr) {
        e.sp = c->gpr[29];
        e.s1 = c->gpr[17];
    }
    g_gpu_c0_capture_slot = static_cast<int32_t>(slot);
}

void gpu_diag_download_word(uint32_t word, int ended)
{
    if (g_gpu_c0_capture_slot < 0)
        return;
    DownloadEntry& e = c0_history_fwd[g_gpu_c0_capture_slot];
    if (e.count < 4)
        e.words[e.count] = word;
    e.count++;
    // The last word is counted first, then the slot closes, so stray words after the end change
    // nothing.
    if (ended)
        g_gpu_c0_capture_slot = -1;
}

void gpu_diag_shaded_quad(const int32_t x[4], const int32_t y[4], const uint32_t colour[4])
{
    // A full buffer leaves the capture armed but ignores further quads, so the first 32 after
    // arming are kept.
    if (!g_gpu_sq_cap_armed || sq_cap_count >= GPU_SQ_CAPTURE)
        return;
    GpuShadedQuad& q = sq_cap_buf[sq_cap_count++];
    for (int k = 0; k < 4; k++) {
        q.x[k] = x[k];
        q.y[k] = y[k];
        // Drops the top byte, leaving the 0x00BBGGRR form the struct promises.
        q.colour[k] = colour[k] & 0xFFFFFFu;
    }
}

void gpu_diag_reset(void)
{
    std::memset(a0_history, 0, sizeof a0_history);
    std::memset(c0_history_fwd, 0, sizeof c0_history_fwd);
    a0_history_count = 0;
    c0_history_count_fwd = 0;
    g_gpu_a0_capture_slot = g_gpu_c0_capture_slot = -1;
    g_gpu_sq_cap_armed = 0;
    // sq_cap_buf itself isn't cleared; a count of zero is what marks it empty.
    sq_cap_count = 0;
}

// ---- read-outs -----------------------------------------------------------------------------------

int32_t gpu_get_a0_count(void) { return a0_history_count; }

int gpu_get_a0_history(int32_t index, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* first,
                       uint32_t* second, int32_t* words)
{
    // On an index that isn't held the outputs are left untouched, so the caller must check the
    // result before using them. The other upload read-outs do the same.
    if (index < 0 || index >= a0_history_count)
        return 0;
    const UploadEntry& e = a0_history[index];
    put(x, e.x);
    put(y, e.y);
    put(w, e.w);
    put(h, e.h);
    put(first, e.words[0]);
    put(second, e.words[1]);
    put(words, e.count);
    return 1;
}

int gpu_get_a0_extra(int32_t index, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint32_t stack[10])
{
    if (index < 0 || index >= a0_history_count)
        return 0;
    const UploadEntry& e = a0_history[index];
    put(func, e.func);
    put(sp, e.sp);
    put(ra, e.ra);
    put(s1, e.s1);
    // Copies ten words regardless of how many were read from guest RAM, so the caller's array must
    // have room for ten.
    if (stack)
        std::memcpy(stack, e.stack, sizeof e.stack);
    return 1;
}

int gpu_get_a0_src(int32_t index, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame)
{
    if (index < 0 || index >= a0_history_count)
        return 0;
    const UploadEntry& e = a0_history[index];
    put(s2, e.s2);
    put(a0, e.a0);
    put(a1, e.a1);
    put(frame, e.frame);
    return 1;
}

uint64_t gpu_get_c0_total(void) { return c0_history_count_fwd; }
// Saturates at 256, the bound c0_entry checks against, while the total above goes on counting
// overwritten downloads.
uint64_t gpu_get_c0_count(void) { return c0_history_count_fwd < GPU_C0_HISTORY ? c0_history_count_fwd : GPU_C0_HISTORY; }

int gpu_get_c0_history(int32_t index, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* func,
                       uint32_t* sp, uint32_t* s1, uint32_t* first, uint32_t* second, int32_t* words)
{
    const DownloadEntry* e = nullptr;
    if (!c0_entry(index, &e))
        return 0;
    put(x, e->x);
    put(y, e->y);
    put(w, e->w);
    put(h, e->h);
    put(func, e->func);
    put(sp, e->sp);
    put(s1, e->s1);
    put(first, e->words[0]);
    put(second, e->words[1]);
    put(words, e->count);
    return 1;
}

uint32_t gpu_get_c0_frame(int32_t index)
{
    const DownloadEntry* e = nullptr;
    // An index not held gives 0, which can't be told from a download made in frame 0.
    return c0_entry(index, &e) ? e->frame : 0;
}

void gpu_arm_shaded_quad_capture(void)
{
    g_gpu_sq_cap_armed = 1;
    // Arming again discards the earlier capture: new quads overwrite the buffer from its start.
    sq_cap_count = 0;
}

int32_t gpu_get_shaded_quad_capture(const GpuShadedQuad** out)
{
    // The caller gets a pointer to the static buffer, not a copy. Disarming keeps its contents
    // still until the next arming.
    g_gpu_sq_cap_armed = 0;
    if (out)
        *out = sq_cap_buf;
    return sq_cap_count;
}

// The mask keeps any argument within the 256-entry table, so 0x128 reads the counter of 0x28.
uint32_t gpu_get_opcode_count(uint32_t opcode) { return g_gpu_counters.gp0_opcode_count[opcode & 0xFFu]; }
uint64_t gpu_get_gp0_count(void) { return g_gpu_counters.gp0_write_count; }

void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env, uint64_t* copy)
{
    const GpuCounters& c = g_gpu_counters;
    put(nop, c.gp0_nop_count);
    put(fill, c.gp0_fill_count);
    put(draw, c.gp0_draw_count);
    put(env, c.gp0_env_count);
    put(copy, c.gp0_copy_count);
}

// ---- the GP0 word ring: nothing is recorded ----------------------------------------------------------

void gpu_gp0_ring_set_frozen(int) {}
uint64_t gpu_gp0_ring_total(void) { return 0; }
uint32_t gpu_gp0_ring_capacity(void) { return 0; }
// Nonzero although the ring holds nothing; capacity and total are what tell a caller that it is
// empty.
uint32_t gpu_gp0_ring_max_words(void) { return 12; }
uint32_t gpu_gp0_ring_dump_frame(uint32_t, uint32_t*, uint32_t) { return 0; }
void gpu_gp0_ring_frame_span(uint32_t* first, uint32_t* last)
{
    put(first, 0u);
    put(last, 0u);
}

}  // extern "C"
