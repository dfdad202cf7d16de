// The savestate writer: the machine brought to one instant and written as
// an image, into a file, a compressing buffer or a raw one. Raw images are
// the in-memory snapshots (the rollback before a load, the self-check):
// nothing is compressed, and VRAM comes from a mirror that copies only the
// rows the GPU drew since the last one. Also the one-shot boot capture.
#include "state/boot_state.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <zlib.h>

#include "platform/clock.h"
#include "platform/file_replace.h"
#include "render/gl/gl_renderer.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_cycle_scale.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"
#include "runtime/mdec/mdec.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"
#include "state/boot_state_internal.h"

using namespace kv_boot_state;

namespace {

// VRAM is 1024 by 512 pixels of two bytes, so a row is 2048 bytes and the whole 1048576. The row
// count doubles as the figure reported when everything was copied.
constexpr uint32_t k_vram_w = 1024, k_vram_h = 512, k_vram_rows = 512;
constexpr uint32_t k_vram_bytes = k_vram_w * k_vram_h * 2, k_row_bytes = k_vram_w * 2;
// The first capacity serves a writer that arrives without one, also when the starting allocation
// failed. Raw images start with a larger buffer since nothing in them is compressed; both starts
// are only hints, as put grows the buffer when needed.
constexpr uint64_t k_first_capacity = 262144;
constexpr size_t k_buffer_start = 2097152, k_raw_buffer_start = 12582912;

// VRAM as of the last mirror update. It may be patched row by row only while the valid flag is set
// and the GPU's dirty marks cover all that was drawn since that update.
alignas(64) uint16_t s_vram_mirror[k_vram_w * k_vram_h];
bool s_vram_mirror_valid = false;
// How the last VRAM copy was made, kept for the two query functions at the end: rows counted
// dirty, and whether only those were copied.
uint32_t s_last_vram_dirty_rows = k_vram_rows;
bool s_last_vram_incremental = false;

// A pending capture. The first character being zero means none is armed.
char s_capture_path[512] = "";
uint32_t s_capture_checksum = 0, s_capture_entry_pc = 0;

// ---- bytes into the writer -------------------------------------------------------

bool grow(BootStateWriter* w, uint64_t need)
{
    // Doubles until the need fits: from no capacity, a need of 300000 gives 524288. The test
    // before each doubling keeps cap from wrapping, which would otherwise let the loop run on or
    // end with too small a size.
    uint64_t cap = w->capacity ? w->capacity : k_first_capacity;
    while (cap < need) {
        if (cap > static_cast<uint64_t>(LLONG_MAX) / 2)
            return false;
        cap *= 2;
    }
    if (cap > static_cast<uint64_t>(LLONG_MAX) || cap > SIZE_MAX)
        return false;
    // When realloc fails the old block stays valid and stays in w->buffer, so the owner can still
    // free it.
    auto* p = static_cast<uint8_t*>(std::realloc(w->buffer, static_cast<size_t>(cap)));
    if (!p)
        return false;
    w->buffer = p;
    w->capacity = cap;
    return true;
}

// Every byte of an image passes through here. A writer with a file sends them straight there and
// leaves used and capacity alone; otherwise they are appended to the buffer, which may move, so no
// pointer into it may be kept across a call.
bool put(BootStateWriter* w, const void* p, uint64_t n)
{
    if (n == 0)
        return true;
    if (w->file)
        return std::fwrite(p, 1, static_cast<size_t>(n), w->file) == n;
    // The first comparison catches a sum that wraps around 64 bits, which the capacity test alone
    // would take for a small need.
    if (w->used + n < w->used || (w->used + n > w->capacity && !grow(w, w->used + n)))
        return false;
    std::memcpy(w->buffer + w->used, p, static_cast<size_t>(n));
    w->used += n;
    return true;
}

// The record head goes before each payload: id at byte 0, flags at 4, the 64-bit length at 8. The
// length is that of the stored bytes, without the head, so for a compressed section it is the
// packed size plus its prefix.
bool record_head(BootStateWriter* w, uint32_t id, uint32_t flags, uint64_t length)
{
    uint8_t head[BOOT_STATE_RECORD_BYTES];
    put_u32(head, id);
    put_u32(head + 4, flags);
    put_u64(head + 8, length);
    return put(w, head, sizeof head);
}

// Stored as it is: the always-raw sections, short payloads, raw writers.
bool write_section_raw(BootStateWriter* w, uint32_t id, const void* payload, uint64_t length)
{
    // A null payload is accepted only with length zero, which writes a head and nothing after it.
    if (!payload && length)
        return false;
    return record_head(w, id, 0, length) && put(w, payload, length);
}

// Compressed when the writer compresses and the payload is long enough,
// kept so even when it came out longer; stored when compressing fails.
bool write_section(BootStateWriter* w, uint32_t id, const void* payload, uint64_t length)
{
    if (!payload && length)
        return false;
    // The upper limit is there because the unpacked length is stored in a 32-bit prefix.
    if (!w->raw && length >= BOOT_STATE_COMPRESS_MIN && length <= UINT32_MAX) {
        // packed goes in as the room available, the worst case zlib names, and comes out as the
        // size really used. The four extra bytes hold the prefix: 1048576 bytes packed to 300000
        // make a record of length 300004 with flag 1.
        uLongf packed = compressBound(static_cast<uLong>(length));
        auto* buf = static_cast<uint8_t*>(std::malloc(packed + 4));
        if (buf && compress2(buf + 4, &packed, static_cast<const Bytef*>(payload), static_cast<uLong>(length), 1) ==
                       Z_OK) {
            put_u32(buf, static_cast<uint32_t>(length));
            // Once compression succeeded, a failed write is returned as a failure. Falling through
            // to the raw path would put a second record after a partly written one.
            const bool ok = record_head(w, id, 1, packed + 4) && put(w, buf, packed + 4);
            std::free(buf);
            return ok;
        }
        std::free(buf);
    }
    return write_section_raw(w, id, payload, length);
}

// A device's payload through a scratch buffer of the size it names; its
// writer must fill exactly that.
template <typename Write>
bool write_device(BootStateWriter* w, uint32_t id, uint32_t size, Write&& write)
{
    // At least one byte is asked for, so that a null result means a failed allocation even for a
    // device with an empty payload. The zero fill gives any byte the device leaves unwritten a
    // fixed value.
    auto* buf = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
    if (!buf)
        return false;
    const bool ok = write(buf) && write_section(w, id, buf, size);
    std::free(buf);
    return ok;
}

bool write_timer_section(BootStateWriter* w)
{
    uint8_t out[k_timer_section_bytes];
    pack_timers(out);
    return write_section_raw(w, BOOT_STATE_TIMERS, out, sizeof out);
}

// ---- VRAM --------------------------------------------------------------------------

void read_vram_whole(uint16_t* dst) { gr_vram_transfer_out(0, 0, k_vram_w, k_vram_h, dst); }

// Takes the CPU copy directly when the GPU offers one, and otherwise reads the pixels out through
// the renderer. Either way the mirror is then complete and later saves may patch it.
void mirror_whole()
{
    if (const uint16_t* vram = gpu_get_vram())
        std::memcpy(s_vram_mirror, vram, k_vram_bytes);
    else
        read_vram_whole(s_vram_mirror);
    s_vram_mirror_valid = true;
    s_last_vram_dirty_rows = k_vram_rows;
    s_last_vram_incremental = false;
}

// Brings the mirror up to date at the least cost: only the dirty rows when the mirror is valid and
// some row is clean, the whole of VRAM otherwise.
void sync_vram_mirror_for_save()
{
    // What only the OpenGL renderer's images hold comes over (and marks its
    // rows) before the mirror reads the CPU copy.
    gl_renderer_sync_cpu();
    if (!gpu_vram_dirty_tracking()) {
        mirror_whole();
        return;
    }
    const uint16_t* vram = gpu_get_vram();
    // Must be read after the sync above, or rows that the sync marks would be missing from the
    // count.
    const uint32_t dirty = gpu_vram_dirty_row_count();
    if (!vram) {
        mirror_whole();
    } else {
        s_last_vram_dirty_rows = dirty;
        // With all 512 rows dirty one large copy replaces the row loop. With none dirty the loop
        // ends at once and the mirror is already right.
        if (s_vram_mirror_valid && dirty < k_vram_rows) {
            const uint64_t* mask = gpu_vram_dirty_mask();
            // One bit per row in 64-bit words: row 70 is bit 6 of word 1.
            for (uint32_t r = 0; dirty && r < k_vram_rows; r++)
                if (mask[r / 64] >> (r % 64) & 1u)
                    std::memcpy(s_vram_mirror + r * k_vram_w, vram + r * k_vram_w, k_row_bytes);
            s_last_vram_incremental = true;
        } else {
            std::memcpy(s_vram_mirror, vram, k_vram_bytes);
            s_vram_mirror_valid = true;
            s_last_vram_incremental = false;
        }
        // An optional self-check: VRAM is read out afresh and compared with the mirror. On a
        // difference the fresh copy wins, so the image written is right even when a row went
        // unmarked. If the buffer can't be allocated the check is skipped and the save goes on.
        if (gpu_vram_dirty_verify_enabled()) {
            auto* fresh = static_cast<uint16_t*>(std::malloc(k_vram_bytes));
            if (fresh) {
                read_vram_whole(fresh);
                if (std::memcmp(fresh, s_vram_mirror, k_vram_bytes) != 0) {
                    std::fprintf(stderr,
                                 "kestravin: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d — forcing full mirror\n",
                                 dirty, s_last_vram_incremental ? 1 : 0);
                    std::memcpy(s_vram_mirror, fresh, k_vram_bytes);
                    s_last_vram_incremental = false;
                    s_last_vram_dirty_rows = k_vram_rows;
                }
                std::free(fresh);
            }
        }
    }
    // The marks now count from this mirror. Clearing them without having updated it would lose
    // those rows in the next incremental save.
    gpu_vram_dirty_clear();
}

// Reads into a buffer of its own and leaves the mirror and its valid flag as they were, so a
// compressed save between two raw ones does not disturb the incremental copying.
bool write_vram_section_full(BootStateWriter* w)
{
    auto* buf = static_cast<uint16_t*>(std::malloc(k_vram_bytes));
    if (!buf)
        return false;
    read_vram_whole(buf);
    s_last_vram_dirty_rows = k_vram_rows;
    s_last_vram_incremental = false;
    const bool ok = write_section(w, BOOT_STATE_VRAM, buf, k_vram_bytes);
    std::free(buf);
    return ok;
}

bool write_vram_section(BootStateWriter* w)
{
    if (w->raw && gpu_vram_dirty_tracking()) {
        sync_vram_mirror_for_save();
        return write_section(w, BOOT_STATE_VRAM, s_vram_mirror, k_vram_bytes);
    }
    return write_vram_section_full(w);
}

// ---- the sections in their order ----------------------------------------------------

bool write_sections(BootStateWriter* w, const CPUState* cpu, bool mod_memory, bool scaled)
{
    // Shared by several short payloads in turn, so it must be as large as the largest of them.
    // Reuse is fine because put has copied or written the bytes before it returns.
    uint8_t small[PSX_CPU_SECTION_REGS_SIZE];
    psx_cpu_save_regs(cpu, small);
    if (!write_section(w, BOOT_STATE_CPU, small, PSX_CPU_SECTION_REGS_SIZE) ||
        !write_section(w, BOOT_STATE_RAM, g_psx_ram, g_psx_ram_size) ||
        !write_section(w, BOOT_STATE_SCRATCHPAD, memory_get_scratchpad_ptr(), PSX_SCRATCHPAD_SIZE))
        return false;
    if (mod_memory && !write_device(w, BOOT_STATE_MOD_MEMORY, psx_mod_memory_snapshot_bytes(), [](uint8_t* b) {
            return psx_mod_memory_snapshot_write(b) == psx_mod_memory_snapshot_bytes();
        }))
        return false;
    interrupts_snapshot_save(small);
    if (!write_section_raw(w, BOOT_STATE_INTERRUPTS, small, PSX_IRQ_SECTION_SIZE) || !write_timer_section(w))
        return false;
    // Cycles still held in the batch must reach the counter before it is read.
    psx_cyc_batch_flush();
    put_u64(small, psx_cycle_count);
    if (!write_section_raw(w, BOOT_STATE_CYCLES, small, PSX_CYCLE_SECTION_SIZE))
        return false;
    if (!write_device(w, BOOT_STATE_GPU, gpu_snapshot_bytes(), [](uint8_t* b) { return gpu_snapshot_write(b) != 0; }) ||
        !write_vram_section(w) ||
        !write_device(w, BOOT_STATE_SPU, spu_snapshot_bytes(),
                      [](uint8_t* b) { return spu_snapshot_write(b) == spu_snapshot_bytes(); }) ||
        !write_section(w, BOOT_STATE_SPU_RAM, spu_get_ram_ptr(), spu_get_ram_bytes()) ||
        !write_device(w, BOOT_STATE_CDROM, cdrom_snapshot_bytes(), [](uint8_t* b) {
            // This writer's result is not looked at, so the size check the SPU gets does not
            // apply; the same goes for SIO below.
            cdrom_snapshot_write(b);
            return true;
        }) ||
        !write_device(w, BOOT_STATE_DMA, dma_snapshot_bytes(), [](uint8_t* b) { return dma_snapshot_write(b) != 0; }) ||
        !write_device(w, BOOT_STATE_SIO, sio_snapshot_bytes(), [](uint8_t* b) {
            sio_snapshot_write(b);
            return true;
        }))
        return false;
    const uint32_t mdec_size = mdec_snapshot_bytes();
    // A size of zero fails the whole save here, unlike the mod memory, whose section is simply
    // left out.
    if (!mdec_size || !write_device(w, BOOT_STATE_MDEC, mdec_size,
                                    [mdec_size](uint8_t* b) { return mdec_snapshot_write(b) == mdec_size; }))
        return false;
    uint8_t tags[PSX_ICACHE_SECTION_SIZE];
    psx_icache_save_tags(tags);
    if (!write_section(w, BOOT_STATE_ICACHE, tags, sizeof tags))
        return false;
    uint8_t bitmap[PSX_DIRTY_BITMAP_WORDS * 4];
    // The smaller of the two word counts bounds both the loop and the stored length, so only words
    // filled here are written.
    const uint32_t words = dirty_ram_get_bitmap_word_count();
    for (uint32_t i = 0; i < words && i < PSX_DIRTY_BITMAP_WORDS; i++)
        put_u32(bitmap + 4 * i, dirty_ram_get_bitmap_word(i));
    if (!write_section(w, BOOT_STATE_DIRTY_RAM, bitmap, 4ull * (words < PSX_DIRTY_BITMAP_WORDS ? words : PSX_DIRTY_BITMAP_WORDS)))
        return false;
    put_u32(small, fntrace_is_game_started() ? 1u : 0u);
    if (!write_section_raw(w, BOOT_STATE_GAME_STARTED, small, 4))
        return false;
    if (!write_device(w, BOOT_STATE_SPU_CD, spu_cd_snapshot_bytes(),
                      [](uint8_t* b) { return spu_cd_snapshot_write(b) == spu_cd_snapshot_bytes(); }))
        return false;
    psx_cpu_save_timing(cpu, small);
    if (!write_section_raw(w, BOOT_STATE_CPU_TIMING, small, PSX_CPU_SECTION_TIMING_SIZE))
        return false;
    if (scaled) {
        GuestCycleScaleState gcs;
        psx_guest_cycle_scale_snapshot(&gcs);
        put_u32(small, gcs.frac);
        put_u32(small + 4, gcs.mod_gate_open);
        put_u32(small + 8, gcs.ram_gate_open);
        if (!write_section_raw(w, BOOT_STATE_CYCLE_SCALE, small, PSX_GCS_SECTION_SIZE))
            return false;
    }
    return true;
}

// On success the caller owns *data and releases it with free; the block may be larger than
// *length. On failure both outputs stay null and zero and the buffer is freed here.
int save_buffer(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** data, size_t* length,
                size_t start, bool raw)
{
    if (!data || !length)
        return 0;
    *data = nullptr;
    *length = 0;
    BootStateWriter w{};
    w.raw = raw ? 1 : 0;
    // A failed allocation is not fatal yet: capacity zero makes the first put try again through
    // grow.
    w.buffer = static_cast<uint8_t*>(std::malloc(start));
    w.capacity = w.buffer ? start : 0;
    if (!boot_state_save_to(&w, cpu, bios_checksum, entry_pc)) {
        std::free(w.buffer);
        return 0;
    }
    *data = w.buffer;
    *length = static_cast<size_t>(w.used);
    return 1;
}

}  // namespace

extern "C" {

// Writes header and sections to whatever the writer leads to. A return of 0 can come after part of
// the image went out, so the caller must discard what was written.
int boot_state_save_to(BootStateWriter* writer, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc)
{
    if (!writer || !cpu)
        return 0;
    // Both choices are made once and passed on, so that the section count in the header matches
    // what write_sections emits: 19 fixed sections, and up to 21 with mod memory and a scaled
    // cycle clock.
    const bool mod_memory = psx_mod_memory_snapshot_bytes() != 0;
    const bool scaled = psx_guest_cycle_scale_config() != 1;
    const uint32_t header[9] = {BOOT_STATE_MAGIC,
                                BOOT_STATE_VERSION,
                                bios_checksum,
                                entry_pc,
                                BOOT_STATE_CODEGEN_HASH,
                                BOOT_STATE_ABI_TAG,
                                BOOT_STATE_CODEGEN_VER,
                                19u + (mod_memory ? 1u : 0u) + (scaled ? 1u : 0u),
                                layout_term() ^ k_cookie_base};
    // Must precede the sections: they are gathered one after another, and a device lagging behind
    // the others would be stored at a different moment.
    settle_devices();
    uint8_t head[BOOT_STATE_HEADER_BYTES];
    for (int i = 0; i < 9; i++)
        put_u32(head + 4 * i, header[i]);
    return put(writer, head, sizeof head) && write_sections(writer, cpu, mod_memory, scaled) ? 1 : 0;
}

int boot_state_save_buffer(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** data,
                           size_t* length)
{
    return save_buffer(cpu, bios_checksum, entry_pc, data, length, k_buffer_start, false);
}

int boot_state_save_buffer_raw(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** data,
                               size_t* length)
{
    return save_buffer(cpu, bios_checksum, entry_pc, data, length, k_raw_buffer_start, true);
}

// The image is built completely in memory before the path is touched, so a save that fails while
// gathering state leaves an existing file as it was.
int boot_state_save(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, const char* path)
{
    if (!path || !*path)
        return 0;
    uint8_t* data = nullptr;
    size_t length = 0;
    if (!boot_state_save_buffer(cpu, bios_checksum, entry_pc, &data, &length))
        return 0;
    const bool ok =
        KestravinV4::host_file_replace(path, std::string_view(reinterpret_cast<const char*>(data), length));
    std::free(data);
    return ok ? 1 : 0;
}

double boot_state_mono_ms(void) { return static_cast<double>(KestravinV4::host_clock_mono_ns()) / 1e6; }

// Arms the capture, replacing one still pending; a null path disarms it.
void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc)
{
    std::snprintf(s_capture_path, sizeof s_capture_path, "%s", path ? path : "");
    s_capture_checksum = bios_checksum;
    s_capture_entry_pc = entry_pc;
}

void boot_state_trigger_capture(CPUState* cpu)
{
    if (!s_capture_path[0] || !cpu)
        return;
    char path[sizeof s_capture_path];
    // The save needs its own copy of the path, since the shared one is cleared before the save
    // runs.
    std::memcpy(path, s_capture_path, sizeof path);
    s_capture_path[0] = '\0';  // at most once, whatever the outcome
    boot_state_save(cpu, s_capture_checksum, s_capture_entry_pc, path);
}

uint32_t boot_state_last_vram_dirty_rows(void) { return s_last_vram_dirty_rows; }
int boot_state_last_vram_incremental(void) { return s_last_vram_incremental ? 1 : 0; }

// Makes the next mirrored save copy all of VRAM, for when the mirror can no longer be matched with
// the dirty marks.
void boot_state_vram_mirror_reset(void)
{
    s_vram_mirror_valid = false;
    s_last_vram_dirty_rows = k_vram_rows;
    s_last_vram_incremental = false;
}

}  // extern "C"

namespace kv_boot_state {

// The loader's half of the mirror: after a load VRAM is the payload.
void vram_mirror_loaded(const uint16_t* vram)
{
    // With tracking on, the payload becomes the mirror and the marks restart from it, so the next
    // raw save copies only rows drawn after the load. Without tracking nothing would tell which
    // rows changed, so the mirror is dropped.
    if (gpu_vram_dirty_tracking()) {
        std::memcpy(s_vram_mirror, vram, k_vram_bytes);
        s_vram_mirror_valid = true;
        gpu_vram_dirty_clear();
    } else {
        s_vram_mirror_valid = false;
    }
}

// The order matters: batched cycles are added to the clock first, then the devices run up to that
// clock, and last the SPU renders what is due.
void settle_devices()
{
    psx_cyc_batch_flush();
    psx_devices_service_to_now();
    spu_catch_up();
}

// Fields are grouped by kind, not by timer: counts at byte 0, modes at 6, targets at 18, toggles
// at 24, fractions at 36, 48 bytes in all. Changing the order or a width changes the stored
// layout.
void pack_timers(uint8_t out[k_timer_section_bytes])
{
    uint16_t counts[3], targets[3];
    uint32_t modes[3], toggles[3], fractions[3];
    timers_get_snapshot(counts, modes, targets, toggles, fractions);
    uint8_t* p = out;
    for (uint16_t v : counts)
        p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p += 2;
    for (uint32_t v : modes)
        put_u32(p, v), p += 4;
    for (uint16_t v : targets)
        p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p += 2;
    for (uint32_t v : toggles)
        put_u32(p, v), p += 4;
    for (uint32_t v : fractions)
        put_u32(p, v), p += 4;
}

}  // namespace kv_boot_state
