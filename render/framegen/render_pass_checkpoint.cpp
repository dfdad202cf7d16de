// The machine checkpoint of a render pass and the digest that proves its
// rollback. The save copies everything guest code can change that no
// other part of the pass puts back: the CPU context, RAM, the scratchpad,
// the instruction-cache tags, the interrupt and timer registers, DMA, the
// GPU's registers, the counters and the host's nesting state (which an
// aborted span leaves wherever it stood). Guest time is frozen and put
// back by the cycle freeze; VRAM by the renderer's half; the SPU, CD-ROM,
// SIO and MDEC are never touched by a pass, so they are only hashed.
//
// One checkpoint at a time; the RAM and DMA copies stay allocated for the
// life of the process, so no pass after the first allocates.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "mods/mod_runtime.h"
#include "overlay/overlay_loader.h"
#include "render/framegen/render_pass_internal.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_cycle_scale.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_interp.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_mod_arenas.h"
#include "runtime/core/psx_slice.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/mdec/mdec.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"

namespace {

// Records one snapshot of the emulated machine and the host's nesting in the static s_ck and two
// heap copies, writes it back on request, and reduces the live machine to a 64-bit digest. The
// restore and both nesting functions read s_ck, so each of them needs a checkpoint_save that
// returned 1 first. The nesting functions compare live values with the record and therefore belong
// before checkpoint_restore, which would make them equal again. The digest reads the live machine
// and not the record, so one taken at the save can be compared with one taken after the restore.
struct Timers {
    uint16_t counts[3];
    uint16_t targets[3];
    uint32_t modes[3];
    uint32_t fractions[3];
    uint32_t extra[3];
};

// Host nesting levels and the flags that go with them; zeroed before each
// save, so padding between them is always zero.
struct Nesting {
    uint32_t safe_resume_pc;
    InterpLoadDelayState pending_load;
    int32_t native_depth;
    uint32_t native_function;
    void (*overlay_flush)(void);
    ModFunctionEntryContext mod_entry;
    int32_t host_call_depth;
    GteRenderPose pose;
    uint32_t span_start, span_end;
};

// Fixed-size state is stored here directly. RAM and the DMA snapshot live in s_ram_copy and
// s_dma_copy, and only their byte counts are kept here, so that the restore uses the sizes of the
// save.
struct MachineCheckpoint {
    CPUState cpu;
    uint8_t scratchpad[PSX_SCRATCHPAD_SIZE];
    uint32_t icache[PSX_ICACHE_WORDS];
    uint32_t i_stat, i_mask;
    uint32_t cycles_since_vblank;
    Timers timers;
    uint64_t store_count, mmio_count;
    uint32_t last_store_pc, current_function;
    int32_t dispatch_depth, call_bail;
    uint32_t dma_bytes, ram_bytes;
    int32_t call_unit_depth, dma_exec_depth, dma_cur_ch, host_store_depth;
    uint32_t dma_cur_madr, dma_cur_bcr, dma_initiator_pc;
    int32_t interp_active, exec_phase, precise_mode;
    Nesting n;
};

MachineCheckpoint s_ck;
uint8_t* s_ram_copy = nullptr;
// Bytes allocated at s_ram_copy. It only grows, and can be larger than the ram_bytes of the
// current checkpoint.
uint32_t s_ram_copy_cap = 0;
uint8_t* s_dma_copy = nullptr;
// Null after a save that succeeded; otherwise a string literal, so the caller of
// checkpoint_failure has nothing to free.
const char* s_checkpoint_failure = nullptr;

// The argument order differs from the order of the fields in Timers. Modes, extra and fractions
// have the same type, so swapping two of them would still compile; the order must match the
// timers_set_snapshot call in checkpoint_restore.
void timers_save(Timers* t) { timers_get_snapshot(t->counts, t->modes, t->targets, t->extra, t->fractions); }

// A device snapshot into a scratch buffer, mixed in; none when it has no size.
template <typename Size, typename Write>
uint64_t hash_snapshot(uint64_t h, Size size, Write write)
{
    const uint32_t n = size();
    if (n == 0)
        return h;
    auto* buf = static_cast<uint8_t*>(std::malloc(n));
    // Without memory the device is left out and h passes through unchanged, so hashing has no
    // failure path for its callers to handle.
    if (!buf)
        return h;
    write(buf);
    h = render_pass_hash_bytes(h, buf, n);
    std::free(buf);
    return h;
}

// Appends one item to the list in out, with ", " before every item but the first. *used is the
// length so far without the terminator and stays below size.
void append(char* out, size_t size, size_t* used, const char* item)
{
    // Stops when only the terminator's byte is left. This also covers a size of 0, where size -
    // *used must not be relied on.
    if (*used + 1 >= size)
        return;
    const int k = std::snprintf(out + *used, size - *used, "%s%s", *used ? ", " : "", item);
    // snprintf returns the length it wanted, not what it wrote. With size 16, *used 0 and a
    // 20-character item, k is 20 but 15 characters were stored, so *used becomes 15 and later
    // calls return at the check above.
    if (k > 0)
        *used = *used + static_cast<size_t>(k) < size ? *used + static_cast<size_t>(k) : size - 1;
}

}  // namespace

// Mixes whole 8-byte words first, then each remaining byte as a unit of its own: 12 bytes give one
// word and four single bytes. The digest therefore depends on how data is split into calls; two
// calls of 4 bytes mix eight units where one call of 8 bytes mixes one. Keep the split the same
// wherever digests are compared.
uint64_t render_pass_hash_bytes(uint64_t h, const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t u;
        // memcpy allows data of any alignment and type to be read as a 64-bit word.
        std::memcpy(&u, p + i, 8);  // little-endian host
        h = render_pass_hash_unit(h, u);
    }
    for (; i < n; i++)
        h = render_pass_hash_unit(h, p[i]);
    return h;
}

// All steps that can fail come before the first write to s_ck, so a return of 0 leaves the
// previous record as it was. From the copy of the CPU state on, the save runs through to the end.
int32_t checkpoint_save(CPUState* ctx)
{
    const uint32_t dma_bytes = dma_snapshot_bytes();
    const uint32_t ram_bytes = memory_get_ram_bytes();
    s_checkpoint_failure = nullptr;
    if (s_ram_copy_cap < ram_bytes) {
        auto* grown = static_cast<uint8_t*>(std::realloc(s_ram_copy, ram_bytes));
        // A failed realloc leaves the old block allocated, so s_ram_copy and its capacity stay
        // untouched and still agree with each other.
        if (!grown) {
            s_checkpoint_failure = "checkpoint_ram";
            return 0;
        }
        s_ram_copy = grown;
        s_ram_copy_cap = ram_bytes;
    }
    // Allocated at the first save and reused by later ones. state_hash also tests this pointer to
    // decide whether DMA is part of the digest.
    if (!s_dma_copy) {
        s_dma_copy = static_cast<uint8_t*>(std::malloc(dma_bytes));
        if (!s_dma_copy) {
            s_checkpoint_failure = "checkpoint_dma";
            return 0;
        }
    }
    if (!gpu_pass_checkpoint_save()) {
        s_checkpoint_failure = "checkpoint_gpu";
        return 0;
    }

    MachineCheckpoint& c = s_ck;
    c.cpu = *ctx;
    c.ram_bytes = ram_bytes;
    std::memcpy(s_ram_copy, memory_get_ram_ptr(), ram_bytes);
    std::memcpy(c.scratchpad, memory_get_scratchpad_ptr(), sizeof c.scratchpad);
    std::memcpy(c.icache, g_psx_icache_tv, sizeof c.icache);

    c.i_stat = i_stat;
    c.i_mask = i_mask;
    c.cycles_since_vblank = interrupts_get_cycles_since_vblank();
    timers_save(&c.timers);
    c.dma_bytes = dma_bytes;
    dma_snapshot_write(s_dma_copy);

    c.store_count = g_guest_store_count;
    c.mmio_count = g_mmio_access_count;
    c.last_store_pc = g_debug_last_store_pc;
    c.current_function = g_debug_current_func_addr;
    c.dispatch_depth = g_psx_dispatch_depth;
    c.call_bail = g_psx_call_bail;

    std::memset(&c.n, 0, sizeof c.n);
    c.call_unit_depth = g_call_unit_depth;
    c.dma_exec_depth = g_dma_exec_depth;
    c.host_store_depth = g_host_store_depth;
    c.dma_cur_ch = g_dma_cur_ch;
    c.dma_cur_madr = g_dma_cur_madr;
    c.dma_cur_bcr = g_dma_cur_bcr;
    c.dma_initiator_pc = g_dma_initiator_pc;
    c.interp_active = g_dirty_interp_active;
    c.exec_phase = g_exec_phase;
    c.precise_mode = g_precise_mode;
    c.n.safe_resume_pc = g_dirty_safe_resume_pc;
    dirty_ram_ld_delay_save(&c.n.pending_load);
    overlay_loader_native_nesting(&c.n.native_depth, &c.n.native_function);
    c.n.overlay_flush = g_overlay_flush_pending_cycles;
    mod_runtime_function_entry_context_save(&c.n.mod_entry);
    c.n.host_call_depth = psx_snapshot_host_call_depth();
    gte_render_pose_get(&c.n.pose);
    dirty_ram_span_get(&c.n.span_start, &c.n.span_end);

    // Reached only when the save succeeds; the matching rollback is the last call of
    // checkpoint_restore.
    gte_precision_checkpoint_begin();
    return 1;
}

const char* checkpoint_failure(void) { return s_checkpoint_failure; }

// Writes back devices first, then memory, the CPU and finally the host's globals. The caller's
// context is overwritten as a whole, host fields included, since the save copied the whole struct.
void checkpoint_restore(CPUState* ctx)
{
    const MachineCheckpoint& c = s_ck;
    gpu_pass_checkpoint_restore();
    dma_snapshot_read(s_dma_copy, static_cast<int>(c.dma_bytes));
    timers_set_snapshot(c.timers.counts, c.timers.modes, c.timers.targets, c.timers.extra, c.timers.fractions);
    interrupts_set_cycles_since_vblank(c.cycles_since_vblank);
    i_stat = c.i_stat;
    i_mask = c.i_mask;

    // Uses the size recorded by the save, which is how much of s_ram_copy is filled.
    std::memcpy(memory_get_ram_ptr(), s_ram_copy, c.ram_bytes);
    std::memcpy(memory_get_scratchpad_ptr(), c.scratchpad, sizeof c.scratchpad);
    std::memcpy(g_psx_icache_tv, c.icache, sizeof c.icache);

    *ctx = c.cpu;
    // Must follow both the interrupt registers and the copy into *ctx. Called earlier, it would
    // work from the pass's values, and the struct copy would then overwrite anything it had
    // changed in the context.
    psx_irq_refresh_cause_ip2();

    // The counters and depths are assigned after the device restores above, so the saved values
    // stand even if one of those calls changes them.
    g_guest_store_count = c.store_count;
    g_mmio_access_count = c.mmio_count;
    g_debug_last_store_pc = c.last_store_pc;
    g_debug_current_func_addr = c.current_function;
    g_psx_dispatch_depth = c.dispatch_depth;
    g_psx_call_bail = c.call_bail;
    g_call_unit_depth = c.call_unit_depth;
    g_dma_exec_depth = c.dma_exec_depth;
    g_host_store_depth = c.host_store_depth;
    g_dma_cur_ch = c.dma_cur_ch;
    g_dma_cur_madr = c.dma_cur_madr;
    g_dma_cur_bcr = c.dma_cur_bcr;
    g_dma_initiator_pc = c.dma_initiator_pc;
    g_dirty_interp_active = c.interp_active;
    g_exec_phase = c.exec_phase;
    g_precise_mode = c.precise_mode;
    g_dirty_safe_resume_pc = c.n.safe_resume_pc;

    dirty_ram_ld_delay_restore(&c.n.pending_load);
    overlay_loader_set_native_nesting(c.n.native_depth, c.n.native_function);
    g_overlay_flush_pending_cycles = c.n.overlay_flush;
    mod_runtime_function_entry_context_restore(&c.n.mod_entry);
    psx_snapshot_host_call_restore(c.n.host_call_depth);
    gte_render_pose_set(&c.n.pose);
    dirty_ram_span_set(c.n.span_start, c.n.span_end);

    // The mod arenas have no copy in s_ck, so their own rollback has to be called here. state_hash
    // includes them, which lets a digest comparison cover this step too.
    render_pass_mod_arenas_rollback();
    gte_precision_checkpoint_rollback();
}

// Each part is mixed into the result of the one before, so the order of the calls is part of the
// digest. Compare digests only when both were taken after the first checkpoint, because DMA is not
// included until s_dma_copy exists.
uint64_t state_hash(const CPUState* ctx)
{
    uint64_t h = RENDER_PASS_HASH_BASIS;
    h = render_pass_hash_bytes(h, ctx->gpr, sizeof ctx->gpr);
    h = render_pass_hash_bytes(h, &ctx->hi, 4);
    h = render_pass_hash_bytes(h, &ctx->lo, 4);
    h = render_pass_hash_bytes(h, ctx->cop0, sizeof ctx->cop0);
    h = render_pass_hash_bytes(h, ctx->gte_data, sizeof ctx->gte_data);
    h = render_pass_hash_bytes(h, ctx->gte_ctrl, sizeof ctx->gte_ctrl);
    h = render_pass_hash_bytes(h, memory_get_ram_ptr(), memory_get_ram_bytes());
    h = render_pass_hash_bytes(h, memory_get_scratchpad_ptr(), PSX_SCRATCHPAD_SIZE);
    h = render_pass_hash_unit(h, render_pass_mod_arenas_hash());
    h = render_pass_hash_bytes(h, g_psx_icache_tv, sizeof g_psx_icache_tv);

    const uint32_t since_vblank = interrupts_get_cycles_since_vblank();
    GuestCycleScaleState gcs;
    psx_guest_cycle_scale_snapshot(&gcs);
    h = render_pass_hash_bytes(h, &i_stat, 4);
    h = render_pass_hash_bytes(h, &i_mask, 4);
    h = render_pass_hash_bytes(h, &since_vblank, 4);
    h = render_pass_hash_bytes(h, &psx_cycle_count, 8);
    h = render_pass_hash_bytes(h, &gcs, sizeof gcs);

    // Hashed array by array and not as one struct, so only the timer values themselves enter the
    // digest.
    Timers t;
    timers_save(&t);
    h = render_pass_hash_bytes(h, t.counts, sizeof t.counts);
    h = render_pass_hash_bytes(h, t.modes, sizeof t.modes);
    h = render_pass_hash_bytes(h, t.targets, sizeof t.targets);
    h = render_pass_hash_bytes(h, t.extra, sizeof t.extra);
    h = render_pass_hash_bytes(h, t.fractions, sizeof t.fractions);

    // DMA only once a checkpoint has made its copy.
    if (s_dma_copy)
        h = hash_snapshot(h, dma_snapshot_bytes, [](uint8_t* b) { dma_snapshot_write(b); });
    h = render_pass_hash_unit(h, gpu_pass_state_hash());
    h = hash_snapshot(h, cdrom_snapshot_bytes, [](uint8_t* b) { cdrom_snapshot_write(b); });
    h = hash_snapshot(h, spu_snapshot_bytes, [](uint8_t* b) { spu_snapshot_write(b); });
    h = hash_snapshot(h, sio_snapshot_bytes, [](uint8_t* b) { sio_snapshot_write(b); });
    h = hash_snapshot(h, mdec_snapshot_bytes, [](uint8_t* b) { mdec_snapshot_write(b); });
    return h;
}

// Has external linkage because the internal header declares it for the other render pass files.
// Any value of 0 or more counts as already decided, and the environment is then not read.
int32_t s_rp_verify = -1;

int32_t verify_on(void)
{
    if (s_rp_verify < 0) {
        const char* v = std::getenv("PSX_RENDER_PASS_VERIFY");
        // Only the first character decides: unset, empty, "0" and "01" give 0, while "1" and "yes"
        // give 1.
        s_rp_verify = v && v[0] && v[0] != '0';
    }
    return s_rp_verify;
}

// ---- host nesting after the pass ------------------------------------------------

int32_t nesting_balanced(void)
{
    const MachineCheckpoint& c = s_ck;
    int32_t depth = 0;
    uint32_t fn = 0;
    overlay_loader_native_nesting(&depth, &fn);
    uint32_t lo = 0, hi = 0;
    dirty_ram_span_get(&lo, &hi);
    ModFunctionEntryContext m;
    mod_runtime_function_entry_context_save(&m);
    return g_call_unit_depth == c.call_unit_depth && g_dma_exec_depth == c.dma_exec_depth &&
           g_host_store_depth == c.host_store_depth && g_dirty_interp_active == c.interp_active &&
           g_exec_phase == c.exec_phase && g_precise_mode == c.precise_mode && depth == c.n.native_depth &&
           g_overlay_flush_pending_cycles == c.n.overlay_flush && lo == c.n.span_start && hi == c.n.span_end &&
           m.depth == c.n.mod_entry.depth && m.plugin == c.n.mod_entry.plugin && m.ctx == c.n.mod_entry.ctx &&
           m.finished == c.n.mod_entry.finished && psx_snapshot_host_call_depth() == c.n.host_call_depth;
}

// Builds the text for a log while counting the differences. The count does not depend on the
// buffer: a difference whose text no longer fits, or any difference with a size of 0, is still
// counted.
int32_t nesting_describe(int32_t saved_defer, char* out, size_t size)
{
    const MachineCheckpoint& c = s_ck;
    size_t used = 0;
    int32_t n = 0;
    char item[64];
    if (size)
        out[0] = '\0';
    const auto note = [&](const char* text) {
        append(out, size, &used, text);
        n++;
    };
    // Reports the signed distance from the checkpoint: a call unit depth of 3 now against 2 at the
    // save gives "call unit +1", a level left open. A negative number means that more levels were
    // closed than opened.
    const auto delta = [&](const char* what, int32_t now, int32_t then) {
        if (now == then)
            return;
        std::snprintf(item, sizeof item, "%s %+d", what, now - then);
        note(item);
    };
    int32_t depth = 0;
    uint32_t fn = 0;
    overlay_loader_native_nesting(&depth, &fn);
    InterpLoadDelayState load;
    dirty_ram_ld_delay_save(&load);
    ModFunctionEntryContext m;
    mod_runtime_function_entry_context_save(&m);
    uint32_t lo = 0, hi = 0;
    dirty_ram_span_get(&lo, &hi);

    // The deferral depth is not in the checkpoint, so the caller passes the value it saved.
    // nesting_balanced does not look at it, so this function can report a difference while that
    // one returns 1.
    delta("cycle deferral", g_psx_cyc_bb_defer, saved_defer);
    delta("call unit", g_call_unit_depth, c.call_unit_depth);
    delta("shard stack", depth, c.n.native_depth);
    if (g_overlay_flush_pending_cycles != c.n.overlay_flush)
        note("shard cycle hook");
    delta("DMA depth", g_dma_exec_depth, c.dma_exec_depth);
    delta("host store depth", g_host_store_depth, c.host_store_depth);
    if (g_dirty_interp_active != c.interp_active)
        note("interpreter flag");
    if (g_precise_mode != c.precise_mode)
        note("precise flag");
    if (g_exec_phase != c.exec_phase) {
        std::snprintf(item, sizeof item, "exec phase %d->%d", int32_t(g_exec_phase), c.exec_phase);
        note(item);
    }
    // Compares only the armed flags, not what the two pending loads contain.
    if (load.armed != c.n.pending_load.armed)
        note("pending load");
    delta("mod entries", m.depth, c.n.mod_entry.depth);
    if (m.plugin != c.n.mod_entry.plugin)
        note("mod owner");
    if (m.ctx != c.n.mod_entry.ctx || m.finished != c.n.mod_entry.finished)
        note("mod completion context");
    const int32_t calls = psx_snapshot_host_call_depth();
    if (calls != c.n.host_call_depth) {
        std::snprintf(item, sizeof item, "host adapter depth %u->%u", static_cast<unsigned>(c.n.host_call_depth),
                      static_cast<unsigned>(calls));
        note(item);
    }
    if (hi != c.n.span_end)
        note("guest span");
    return n;
}
