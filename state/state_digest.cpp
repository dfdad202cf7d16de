// The state digests. Words enter the CRC as their four little-endian bytes,
// and where several items make one digest the CRC runs over their bytes in
// order: a CRC per item combined afterwards would be another digest.
#include "state/state_digest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/gl/gl_renderer.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/mdec/mdec.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"
#include "state/boot_state_internal.h"
#include "state/netplay.h"

using kv_boot_state::put_u32;
using kv_boot_state::put_u64;

static_assert(SIO_SNAPSHOT_PARTS == PSX_DIGEST_SIO_PARTS);

namespace {

// A buffer that grows to the largest snapshot it has held and is kept, so
// that a digest allocates only when a device's snapshot grows.
struct Scratch {
    uint8_t* data = nullptr;
    size_t capacity = 0;

    uint8_t* reserve(size_t n)
    {
        if (n > capacity) {
            auto* grown = static_cast<uint8_t*>(std::realloc(data, n));
            if (!grown)
                return nullptr;
            data = grown;
            capacity = n;
        }
        return data;
    }
};

Scratch s_cd_buf, s_gpu_buf, s_sio_buf, s_sio_part_buf, s_dev_buf;

// -1 until the first SPU digest decides it.
int s_spu_regs_only = -1;

struct Crc {
    uint32_t reg = 0xFFFFFFFFu;

    Crc& bytes(const void* p, size_t n)
    {
        reg = crc32_update(reg, static_cast<const uint8_t*>(p), n);
        return *this;
    }
    Crc& word(uint32_t v)
    {
        uint8_t b[4];
        put_u32(b, v);
        return bytes(b, 4);
    }
    uint32_t done() const { return ~reg; }
};

uint32_t crc_word(uint32_t v) { return Crc().word(v).done(); }

// A snapshot written into a scratch buffer; 0 for an empty one or one that
// no buffer can hold.
template <typename Write>
uint32_t snapshot_crc(Scratch& buf, uint32_t size, Write&& write)
{
    if (!size)
        return 0;
    uint8_t* p = buf.reserve(size);
    if (!p || !write(p))
        return 0;
    return crc32_compute(p, size);
}

uint32_t cpu_part(const CPUState& c)
{
    Crc crc;
    for (uint32_t r : c.gpr)
        crc.word(r);
    crc.word(c.pc).word(c.hi).word(c.lo);
    // SR, CAUSE and EPC: the other cop0 registers hold nothing a replay
    // must reproduce.
    crc.word(c.cop0[12]).word(c.cop0[13]).word(c.cop0[14]);
    for (uint32_t r : c.gte_data)
        crc.word(r);
    for (uint32_t r : c.gte_ctrl)
        crc.word(r);
    return crc.done();
}

uint32_t clk_part()
{
    uint8_t cycles[8], irq[PSX_IRQ_SECTION_SIZE], tags[PSX_ICACHE_SECTION_SIZE];
    put_u64(cycles, psx_get_cycle_count());
    interrupts_snapshot_save(irq);  // I_STAT, I_MASK, cycles since vblank
    psx_icache_save_tags(tags);
    return Crc().bytes(cycles, sizeof cycles).bytes(irq, sizeof irq).bytes(tags, sizeof tags).done();
}

uint32_t tim_part()
{
    uint8_t t[kv_boot_state::k_timer_section_bytes];
    kv_boot_state::pack_timers(t);
    return crc32_compute(t, sizeof t);
}

uint32_t dirty_part()
{
    const uint32_t words = dirty_ram_get_bitmap_word_count();
    if (!words)
        return 0;
    Crc crc;
    for (uint32_t i = 0; i < words; i++)
        crc.word(dirty_ram_get_bitmap_word(i));
    return crc.done();
}

bool spu_regs_only()
{
    if (s_spu_regs_only < 0) {
        const char* v = std::getenv("PSX_RB_SPU_DIG_REGS_ONLY");
        s_spu_regs_only = v && std::strcmp(v, "1") == 0;
        if (s_spu_regs_only)
            std::fprintf(stderr,
                         "kestravin: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 — skip SPU RAM in spu/aux)\n");
    }
    return s_spu_regs_only != 0;
}

uint32_t sio_snapshot(uint32_t* size)
{
    *size = sio_snapshot_bytes();
    uint8_t* p = s_sio_buf.reserve(*size);
    if (p)
        sio_snapshot_write(p);
    return p ? 1 : 0;
}

}  // namespace

extern "C" {

void netplay_core_digest_parts(const CPUState* ctx, uint32_t out[PSX_DIGEST_CORE_PARTS])
{
    if (!out)
        return;
    std::memset(out, 0, PSX_DIGEST_CORE_PARTS * sizeof out[0]);
    if (!ctx)
        return;
    const CPUState c = *ctx;
    // The devices as an image stores them, at one instant; the guest's
    // course is the same whether or not they were brought up to it.
    kv_boot_state::settle_devices();
    out[PSX_DIGEST_CPU] = cpu_part(c);
    out[PSX_DIGEST_CLK] = clk_part();
    out[PSX_DIGEST_TIM] = tim_part();
    out[PSX_DIGEST_RAM] = g_psx_ram ? crc32_compute(g_psx_ram, g_psx_ram_size) : 0;
    out[PSX_DIGEST_DIRTY] = dirty_part();
    // A title's own digest comes from its netplay profile during a session;
    // no session runs in this build, so the core covers the machine alone.
    out[PSX_DIGEST_MOD] = 0;
    Crc core;
    for (int i = PSX_DIGEST_CPU; i <= PSX_DIGEST_DIRTY; i++)
        core.word(out[i]);
    out[PSX_DIGEST_CORE] = core.done();
}

uint32_t netplay_core_digest(const CPUState* ctx)
{
    uint32_t parts[PSX_DIGEST_CORE_PARTS];
    netplay_core_digest_parts(ctx, parts);
    return parts[PSX_DIGEST_CORE];
}

uint32_t netplay_av_digest(void)
{
    Crc crc;
    const uint32_t size = gpu_snapshot_bytes();
    if (size) {
        uint8_t* p = s_gpu_buf.reserve(size);
        if (!p)
            return 0;
        gpu_snapshot_write(p);
        // The display upload position, the present hold and the wide
        // framebuffer base: the host's presentation, not guest state.
        if (size > 11)
            std::memset(p + size - 12, 0, 12);
        crc.bytes(p, size);
    }
    // The renderer may hold pixels it drew that the CPU copy lacks (its
    // render thread leaves them there until someone asks).
    gl_renderer_sync_cpu();
    if (const uint16_t* vram = gpu_get_vram())
        crc.bytes(vram, GPU_VRAM_BYTES);
    return crc.done();
}

uint32_t netplay_cdrom_digest(void)
{
    return snapshot_crc(s_cd_buf, cdrom_snapshot_bytes(), [](uint8_t* p) {
        cdrom_snapshot_write(p);
        return true;
    });
}

uint32_t netplay_spu_regs_digest(void)
{
    const uint32_t size = spu_snapshot_bytes();
    return snapshot_crc(s_dev_buf, size, [size](uint8_t* p) { return spu_snapshot_write(p) == size; });
}

uint32_t netplay_spu_digest(void)
{
    const uint32_t s = netplay_spu_regs_digest();
    const uint8_t* ram = spu_get_ram_ptr();
    if (spu_regs_only() || !ram)
        return crc_word(s);
    return Crc().word(s).bytes(ram, spu_get_ram_bytes()).done();
}

uint32_t netplay_mdec_digest(void)
{
    const uint32_t size = mdec_snapshot_bytes();
    return snapshot_crc(s_dev_buf, size, [size](uint8_t* p) { return mdec_snapshot_write(p) == size; });
}

uint32_t netplay_aux_digest(void)
{
    const uint32_t spu = netplay_spu_digest();
    return Crc().word(spu).word(netplay_mdec_digest()).done();
}

uint32_t netplay_spad_digest(void)
{
    const uint8_t* spad = memory_get_scratchpad_ptr();
    return spad ? crc32_compute(spad, PSX_SCRATCHPAD_SIZE) : 0;
}

uint32_t netplay_dma_digest(void)
{
    return snapshot_crc(s_dev_buf, dma_snapshot_bytes(), [](uint8_t* p) { return dma_snapshot_write(p) != 0; });
}

uint32_t netplay_sio_digest(void)
{
    uint32_t size;
    if (!sio_snapshot(&size))
        return 0;
    uint32_t ends[SIO_SNAPSHOT_PARTS];
    sio_snapshot_section_ends(ends);
    const uint32_t upto = ends[4] == size && ends[3] <= size ? ends[3] : size;
    return crc32_compute(s_sio_buf.data, upto);
}

uint32_t netplay_sio_digest_parts(uint32_t out[PSX_DIGEST_SIO_PARTS])
{
    const uint32_t size = sio_snapshot_bytes();
    if (!out)
        return size;
    std::memset(out, 0, PSX_DIGEST_SIO_PARTS * sizeof out[0]);
    uint8_t* p = s_sio_part_buf.reserve(size);
    if (!p)
        return size;
    sio_snapshot_write(p);
    uint32_t ends[SIO_SNAPSHOT_PARTS];
    sio_snapshot_section_ends(ends);
    psx_digest_split_parts(p, size, ends, out);
    return size;
}

uint32_t netplay_baseline_ext_digest(void)
{
    const uint32_t aux = netplay_aux_digest(), cd = netplay_cdrom_digest(), spad = netplay_spad_digest(),
                   dma = netplay_dma_digest(), sio = netplay_sio_digest();
    return Crc().word(aux).word(cd).word(spad).word(dma).word(sio).done();
}

uint32_t netplay_master_digest(const CPUState* ctx)
{
    if (!ctx)
        return 0;
    const uint32_t core = netplay_core_digest(ctx);
    return Crc().word(core).word(netplay_cdrom_digest()).done();
}

int psx_digest_split_parts(const uint8_t* snapshot, uint32_t size, const uint32_t ends[PSX_DIGEST_SIO_PARTS],
                           uint32_t out[PSX_DIGEST_SIO_PARTS])
{
    std::memset(out, 0, PSX_DIGEST_SIO_PARTS * sizeof out[0]);
    if (!snapshot || ends[PSX_DIGEST_SIO_PARTS - 1] != size)
        return 0;
    for (int i = 1; i < PSX_DIGEST_SIO_PARTS; i++)
        if (ends[i] < ends[i - 1])
            return 0;
    uint32_t from = 0;
    for (int i = 0; i < PSX_DIGEST_SIO_PARTS; i++) {
        out[i] = crc32_compute(snapshot + from, ends[i] - from);
        from = ends[i];
    }
    return 1;
}

}  // extern "C"
