// The savestate reader. An image comes from a file, so nothing in it is
// used before it is checked: the header first, then the whole section
// table, every length against the image and the caps, compressed payloads
// inflated into buffers of their own to exactly their stated length, and
// every payload through its owner's validation. Only then is the machine
// restored, section by section in file order; the CPU timing section last,
// since its ready cycles are distances from the clock the image restores.
#include <cstdlib>
#include <cstring>
#include <memory>

#include <zlib.h>

#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_cycle_scale.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_kernel_bless.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"
#include "runtime/mdec/mdec.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"
#include "state/boot_state.h"
#include "state/boot_state_internal.h"

using namespace kv_boot_state;

namespace {

// 1024 by 512 pixels of 16 bits, so 1,048,576 bytes.
constexpr uint32_t k_vram_bytes = 1024u * 512u * 2u;
// The residue left when an image and this run differ in RAM size alone: 0xA4579985 ^ 0x384D4252 =
// 0x9C1ADBD7. XOR is symmetric, so the value is the same whichever side has the 8 MiB.
constexpr uint32_t k_cookie_ram_only = k_cookie_base ^ k_cookie_8mb;

// Reasons joined by ","; one that does not fit is dropped whole.
class Reasons {
public:
    // The buffer is used when there is both a pointer and room for at least the terminator.
    // Otherwise m_buf stays null and reasons are counted without being written.
    Reasons(char* buf, size_t size) : m_buf(size ? buf : nullptr), m_size(buf ? size : 0)
    {
        if (m_buf)
            m_buf[0] = '\0';
    }
    template <typename... A> void add(const char* fmt, A... args)
    {
        // Counted before the buffer is looked at, because the verdict rests on count(): a reason
        // must refuse the image even when there is no buffer or its text is dropped.
        m_count++;
        if (!m_buf)
            return;
        char one[96];
        std::snprintf(one, sizeof one, fmt, args...);
        const size_t sep = m_len ? 1 : 0, n = std::strlen(one);
        // Separator, text and terminator must all fit. With 24 bytes holding a 20-character
        // reason, a second one of 5 needs 20 + 1 + 5 + 1 = 27 and is dropped. A shorter reason
        // that comes later can still be added.
        if (m_len + sep + n + 1 > m_size)
            return;
        if (sep)
            m_buf[m_len++] = ',';
        std::memcpy(m_buf + m_len, one, n + 1);
        m_len += n;
    }
    int count() const { return m_count; }

private:
    char* m_buf;
    size_t m_size;
    // Length of the text without its terminator. It stays below m_size, since add() writes nothing
    // that would not fit with its terminator.
    size_t m_len = 0;
    int m_count = 0;
};

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};

// One record of the table. data points into the caller's image for a stored payload, or into owned
// after inflation, so the image must outlive the table's use.
struct Section {
    uint32_t id;
    const uint8_t* data;
    uint64_t length;
    std::unique_ptr<uint8_t, FreeDeleter> owned;  // an inflated payload
};

// The length a section of this id may have; every length is at most the
// payload cap already.
bool length_ok(uint32_t id, uint64_t n)
{
    // For a compressed section this sees the inflated length, never the size of the stream. The
    // exact sizes here are what let restore() copy straight into RAM, scratchpad and SPU RAM with
    // no bounds check of its own.
    switch (id) {
    case BOOT_STATE_CPU: return n == PSX_CPU_SECTION_REGS_SIZE;
    case BOOT_STATE_RAM: return n == g_psx_ram_size;
    case BOOT_STATE_SCRATCHPAD: return n == PSX_SCRATCHPAD_SIZE;
    // Two layouts are accepted; interrupts_snapshot_load gets the length along with the bytes.
    case BOOT_STATE_INTERRUPTS: return n == PSX_IRQ_SECTION_SIZE || n == PSX_IRQ_SECTION_SIZE_OLD;
    case BOOT_STATE_TIMERS: return n == 48;
    case BOOT_STATE_CYCLES: return n == PSX_CYCLE_SECTION_SIZE;
    case BOOT_STATE_GPU: return n == gpu_snapshot_bytes();
    case BOOT_STATE_VRAM: return n == k_vram_bytes;
    case BOOT_STATE_SPU: return spu_snapshot_len_ok(static_cast<size_t>(n)) != 0;
    case BOOT_STATE_SPU_RAM: return n == spu_get_ram_bytes();
    case BOOT_STATE_CDROM: return n == cdrom_snapshot_bytes();
    case BOOT_STATE_DMA: return n == dma_snapshot_bytes();
    // Whole 32-bit words, and possibly fewer than the full bitmap: the count handed on in
    // restore() comes from the payload's length.
    case BOOT_STATE_DIRTY_RAM: return n % 4 == 0 && n / 4 <= dirty_ram_get_bitmap_word_count();
    case BOOT_STATE_ICACHE: return n == PSX_ICACHE_SECTION_SIZE;
    case BOOT_STATE_GAME_STARTED: return n == 4;
    case BOOT_STATE_CYCLE_SCALE: return n == PSX_GCS_SECTION_SIZE;
    case BOOT_STATE_CPU_TIMING: return n == PSX_CPU_SECTION_TIMING_SIZE;
    // A u32 count followed by that many 4-byte frames, at most the ring's capacity. payload_ok
    // compares the count itself with the length.
    case BOOT_STATE_SPU_CD: return n >= 4 && n % 4 == 0 && (n - 4) / 4 <= SPU_CD_RING_FRAMES;
    default: return true;  // the owners' validations below, or an id not restored
    }
}

// The payload as its owner would take it.
bool payload_ok(const Section& s)
{
    const uint8_t* p = s.data;
    // Narrowing loses nothing, as lengths were capped at 64 MiB beforehand.
    const uint32_t n = static_cast<uint32_t>(s.length);
    switch (s.id) {
    case BOOT_STATE_GPU: return gpu_snapshot_validate(p, n) != 0;
    case BOOT_STATE_SPU: return spu_snapshot_validate(p, n) != 0;
    case BOOT_STATE_CDROM: return cdrom_snapshot_validate(p, n) != 0;
    case BOOT_STATE_DMA: return dma_snapshot_validate(p, static_cast<int>(n)) != 0;
    case BOOT_STATE_SIO: return sio_snapshot_validate(p, n) != 0;
    case BOOT_STATE_MDEC: return mdec_snapshot_validate(p, n) != 0;
    case BOOT_STATE_MOD_MEMORY: return psx_mod_memory_snapshot_validate(p, n) != 0;
    // A little-endian u32 that must be 0 or 1. Reading four bytes relies on length_ok having run
    // first.
    case BOOT_STATE_GAME_STARTED: return p[0] <= 1 && p[1] == 0 && p[2] == 0 && p[3] == 0;
    // The product is taken in 64 bits. In 32 bits a count of 0x40000000 would wrap to 0 and a
    // 4-byte payload would seem to match it.
    case BOOT_STATE_SPU_CD: return n == 4 + 4ull * get_u32(p);
    default: return true;
    }
}

// A compressed payload: u32 length, then a stream that must inflate to
// exactly that many bytes.
bool inflate_into(Section& s)
{
    if (s.length < 4)
        return false;
    const uint32_t want = get_u32(s.data);
    // The stated length comes from the file, so it is held to the cap and to the section's own
    // size before memory is allocated for it. An empty payload cannot be written as compressed.
    if (want == 0 || want > BOOT_STATE_MAX_BYTES || !length_ok(s.id, want))
        return false;
    auto* out = static_cast<uint8_t*>(std::malloc(want));
    if (!out)
        return false;
    // Ownership passes to the section before inflating, so the failure return below needs no free;
    // the buffer goes when the table is cleared.
    s.owned.reset(out);
    uLongf got = want;
    uLong in = static_cast<uLong>(s.length - 4);
    // zlib gets want as the output capacity, so a longer stream fails instead of overrunning the
    // buffer. A shorter one ends with Z_OK, and the comparison of got refuses it.
    if (uncompress2(out, &got, s.data + 4, &in) != Z_OK || got != want)
        return false;
    // From here on the section looks like a stored one, so the later checks and restore() need not
    // know it was compressed.
    s.data = out;
    s.length = want;
    return true;
}

// The table of a whole image whose header was accepted: 1 when every rule
// holds, with n the number of sections.
bool build_table(const uint8_t* data, size_t length, Section* table, uint32_t& n, double& inflate_ms)
{
    // Version and section count sit at bytes 4 and 28 of the header. The header check has vouched
    // for the version but not for the count, which is checked here because it also bounds the
    // writes to the table.
    const uint32_t version = get_u32(data + 4);
    n = get_u32(data + 28);
    if (n < 1 || n > BOOT_STATE_MAX_SECTIONS)
        return false;
    size_t at = BOOT_STATE_HEADER_BYTES;
    uint32_t seen = 0, game_started = 0;  // seen: bit id for ids 1..21
    for (uint32_t i = 0; i < n; i++) {
        // at never exceeds length, so the subtraction cannot wrap. The first record lies at bytes
        // 36 to 51 and its payload starts at 52.
        if (length - at < BOOT_STATE_RECORD_BYTES)
            return false;
        Section& s = table[i];
        s.id = get_u32(data + at);
        const uint32_t flags = get_u32(data + at + 4);
        s.length = get_u64(data + at + 8);
        at += BOOT_STATE_RECORD_BYTES;
        // The payload length is compared with what remains instead of being added to at, because a
        // huge 64-bit length could wrap the sum and pass.
        if (s.length > BOOT_STATE_MAX_BYTES || s.length > length - at || flags > 1)
            return false;
        s.data = data + at;
        at += static_cast<size_t>(s.length);
        if (flags == 1) {
            const double t0 = boot_state_mono_ms();
            const bool ok = inflate_into(s);
            inflate_ms += boot_state_mono_ms() - t0;
            if (!ok)
                return false;
        }
        // Ids outside 1 to 21 are carried but not validated, and restore() ignores them. The range
        // test also keeps the shift below within 32 bits.
        if (s.id >= 1 && s.id <= BOOT_STATE_LAST_ID) {
            if (!length_ok(s.id, s.length) || !payload_ok(s))
                return false;
            seen |= 1u << s.id;
            // A second game-started section refuses the image. Other ids may repeat; their copies
            // are restored in file order.
            if (s.id == BOOT_STATE_GAME_STARTED && ++game_started > 1)
                return false;
        }
    }
    const uint32_t required = 0xFFFEu;  // ids 1..15
    if ((seen & required) != required)
        return false;
    // Mod memory is demanded only when this run has some to restore.
    if (psx_mod_memory_snapshot_bytes() != 0 && !(seen & (1u << BOOT_STATE_MOD_MEMORY)))
        return false;
    // Images of versions 7 and 8 may lack the game-started section; the flag then keeps the value
    // it had before the load.
    return version < 9 || (seen & (1u << BOOT_STATE_GAME_STARTED));
}

// Fields are packed without padding: counts at 0, modes at 6, targets at 18, toggles at 24,
// fractions at 36. The last fraction is read at 36 + 4 * 2 = 44 and ends at byte 48, the length
// that length_ok demands.
void restore_timers(const uint8_t* p)
{
    uint16_t counts[3], targets[3];
    uint32_t modes[3], toggles[3], fractions[3];
    for (int i = 0; i < 3; i++) {
        counts[i] = static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
        modes[i] = get_u32(p + 6 + 4 * i);
        targets[i] = static_cast<uint16_t>(p[18 + 2 * i] | p[19 + 2 * i] << 8);
        toggles[i] = get_u32(p + 24 + 4 * i);
        fractions[i] = get_u32(p + 36 + 4 * i);
    }
    timers_set_snapshot(counts, modes, targets, toggles, fractions);
}

// A payload can start at an odd address in the image, so the pixels are copied into a buffer
// aligned for uint16_t. The raw writers' mirror is told after the transfer, while that buffer
// still exists.
bool restore_vram(const uint8_t* p)
{
    auto* pixels = static_cast<uint16_t*>(std::malloc(k_vram_bytes));
    if (!pixels)
        return false;
    std::memcpy(pixels, p, k_vram_bytes);
    gr_vram_transfer_in(0, 0, 1024, 512, pixels);
    vram_mirror_loaded(pixels);
    std::free(pixels);
    return true;
}

// One section of a checked table into the machine; false when its owner
// refused it after all.
bool restore(const Section& s, CPUState* cpu)
{
    const uint8_t* p = s.data;
    const uint32_t n = static_cast<uint32_t>(s.length);
    switch (s.id) {
    case BOOT_STATE_CPU: return psx_cpu_load_regs(cpu, p, n) == 0;
    case BOOT_STATE_RAM:
        std::memcpy(g_psx_ram, p, n);
        // The copy above goes straight into guest RAM, so the kernel bless code is told separately
        // that the whole range was written.
        psx_kernel_bless_note_range(0, n);
        return true;
    case BOOT_STATE_SCRATCHPAD: std::memcpy(memory_get_scratchpad_ptr(), p, n); return true;
    case BOOT_STATE_INTERRUPTS: return interrupts_snapshot_load(p, n) == 0;
    case BOOT_STATE_TIMERS: restore_timers(p); return true;
    case BOOT_STATE_CYCLES:
        psx_cycle_count = get_u64(p);
        // The cycle scale section is optional, so the running machine's fraction is cleared here
        // lest it carry over into an image without one.
        g_psx_gcs_frac = 0;
        return true;
    case BOOT_STATE_GPU: return gpu_snapshot_read(p, n) != 0;
    case BOOT_STATE_VRAM: return restore_vram(p);
    case BOOT_STATE_SPU: return spu_snapshot_read(p, n) != 0;
    case BOOT_STATE_SPU_RAM: std::memcpy(spu_get_ram_ptr(), p, n); return true;
    case BOOT_STATE_CDROM: return cdrom_snapshot_read(p, n) != 0;
    case BOOT_STATE_DMA: return dma_snapshot_read(p, static_cast<int>(n)) != 0;
    case BOOT_STATE_SIO: return sio_snapshot_read(p, n) != 0;
    case BOOT_STATE_DIRTY_RAM: {
        // Sized by a constant while length_ok bounds n by dirty_ram_get_bitmap_word_count(), so
        // that count must not grow past PSX_DIRTY_BITMAP_WORDS.
        uint32_t words[PSX_DIRTY_BITMAP_WORDS];
        for (uint32_t i = 0; i < n / 4; i++)
            words[i] = get_u32(p + 4 * i);
        dirty_ram_set_bitmap_words(words, n / 4);
        return true;
    }
    case BOOT_STATE_MDEC: return mdec_snapshot_read(p, n) != 0;
    case BOOT_STATE_ICACHE: return psx_icache_load_tags(p, n) == 0;
    case BOOT_STATE_MOD_MEMORY: return psx_mod_memory_snapshot_read(p, n) != 0;
    case BOOT_STATE_GAME_STARTED: fntrace_restore_game_started(p[0]); return true;
    case BOOT_STATE_CYCLE_SCALE: {
        const GuestCycleScaleState gcs{get_u32(p), get_u32(p + 4), get_u32(p + 8)};
        psx_guest_cycle_scale_restore(&gcs);
        return true;
    }
    case BOOT_STATE_SPU_CD: return spu_cd_snapshot_read(p, n) != 0;
    default: return true;  // an id this build does not restore
    }
}

}  // namespace

extern "C" {

int boot_state_check_buffer(const uint8_t* data, size_t length, uint32_t expected_bios_checksum,
                            uint32_t expected_entry_pc, char* reason, size_t reason_size)
{
    Reasons r(reason, reason_size);
    if (!data || length < BOOT_STATE_HEADER_BYTES) {
        r.add("missing_or_truncated");
        return 0;
    }
    if (length > BOOT_STATE_MAX_BYTES) {
        r.add("too_large");
        return 0;
    }
    BootStateHeader h;
    uint32_t* f = &h.magic;
    // Fills the struct by index, so BootStateHeader must keep its nine u32 fields in image order
    // with nothing between them.
    for (int i = 0; i < 9; i++)
        f[i] = get_u32(data + 4 * i);
    if (h.magic != BOOT_STATE_MAGIC)
        r.add("magic=%08X(want %08X)", h.magic, BOOT_STATE_MAGIC);
    // XOR with this run's term cancels an equal term in the image and leaves the bare base
    // constant. What remains otherwise tells a different RAM size from other layout differences.
    const uint32_t cookie = h.layout_cookie ^ layout_term();
    if (cookie != k_cookie_base) {
        const bool have_8mb = g_psx_ram_size == 0x800000u;
        if (cookie == k_cookie_ram_only)
            r.add("main_ram=%uMiB(want %uMiB)", have_8mb ? 2u : 8u, g_psx_ram_size >> 20);
        else
            r.add("enhancement_memory_layout_or_execution_profile");
        // A layout mismatch ends the check here, so the text holds at most a magic mismatch before
        // it. The checks further down each add their reason and carry on, so one refusal can list
        // several.
        return 0;
    }
    if (h.version < BOOT_STATE_VERSION_MIN || h.version > BOOT_STATE_VERSION)
        r.add("version=%u(want %u..%u)", h.version, BOOT_STATE_VERSION_MIN, BOOT_STATE_VERSION);
    if (h.bios_checksum != expected_bios_checksum)
        r.add("bios=%08X(want %08X)", h.bios_checksum, expected_bios_checksum);
    if (h.entry_pc != expected_entry_pc)
        r.add("entry=%08X(want %08X)", h.entry_pc, expected_entry_pc);
    if (h.codegen_hash != BOOT_STATE_CODEGEN_HASH)
        r.add("codegen_hash=%08X(want %08X)", h.codegen_hash, BOOT_STATE_CODEGEN_HASH);
    if (h.abi_tag != BOOT_STATE_ABI_TAG)
        r.add("abi_tag=%d(want %d)", static_cast<int>(h.abi_tag), static_cast<int>(BOOT_STATE_ABI_TAG));
    if (h.codegen_version != BOOT_STATE_CODEGEN_VER)
        r.add("codegen_ver=%u(want %u)", h.codegen_version, BOOT_STATE_CODEGEN_VER);
    return r.count() == 0 ? 1 : 0;
}

int boot_state_load_buffer(const uint8_t* data, size_t length, uint32_t expected_bios_checksum,
                           uint32_t expected_entry_pc, CPUState* cpu)
{
    const double t0 = boot_state_mono_ms();
    char reason[256];
    if (!boot_state_check_buffer(data, length, expected_bios_checksum, expected_entry_pc, reason, sizeof reason)) {
        std::fprintf(stderr, "boot_state: reject — %s\n", reason[0] ? reason : "unknown");
        return 0;
    }
    if (!cpu)
        return 0;
    // Static, so a load must not start inside another one. Entries are empty on entry because
    // Clear resets them on the way out.
    static Section table[BOOT_STATE_MAX_SECTIONS];  // emulation thread only
    // Declared before the table is built so that its destructor also runs when the table is
    // refused. It frees the inflated payloads and drops pointers into the caller's image.
    struct Clear {
        ~Clear()
        {
            for (Section& s : table)
                s = Section{};
        }
    } clear;
    uint32_t n = 0;
    double inflate_ms = 0;
    if (!build_table(data, length, table, n, inflate_ms))
        return 0;

    double ram_ms = 0, vram_ms = 0, spuram_ms = 0, other_ms = 0;
    const Section* timing = nullptr;
    for (uint32_t i = 0; i < n; i++) {
        const Section& s = table[i];
        // Set aside until the loop has ended, wherever it stands in the file. If the section is
        // repeated, the last one counts.
        if (s.id == BOOT_STATE_CPU_TIMING) {
            timing = &s;
            continue;
        }
        const double t = boot_state_mono_ms();
        const bool ok = restore(s, cpu);
        const double ms = boot_state_mono_ms() - t;
        (s.id == BOOT_STATE_RAM ? ram_ms : s.id == BOOT_STATE_VRAM ? vram_ms : s.id == BOOT_STATE_SPU_RAM ? spuram_ms
                                                                                                           : other_ms) += ms;
        if (!ok)
            return 0;
    }
    if (timing)
        psx_cpu_load_timing(cpu, timing->data, static_cast<uint32_t>(timing->length));
    // Called once the sections are in, since RAM was replaced by a plain copy and whatever the
    // overlay watch derived from the old contents no longer matches.
    overlay_watch_invalidate_after_ram_restore();
    // Reading the file is not timed here, hence the fixed read=0.0. Inflation happened while the
    // table was built and is not part of the apply figures.
    std::fprintf(stderr,
                 "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
                 "apply_other=%.1f total=%.1f ms (file=%zu)\n",
                 inflate_ms, ram_ms, vram_ms, spuram_ms, other_ms, boot_state_mono_ms() - t0, length);
    return 1;
}

int boot_state_load(const char* path, uint32_t expected_bios_checksum, uint32_t expected_entry_pc, CPUState* cpu)
{
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        std::fprintf(stderr, "boot_state: reject — missing %s\n", path ? path : "(null)");
        return 0;
    }
    // Stays -1 when the seek fails, and ftell also reports failure as -1, so one test below covers
    // both.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return 0;
    }
    // Checked before the allocation, so the file's size cannot ask for more than 64 MiB.
    if (size < static_cast<long>(BOOT_STATE_HEADER_BYTES) || size > static_cast<long>(BOOT_STATE_MAX_BYTES)) {
        std::fprintf(stderr, "boot_state: reject — bad size %ld for %s\n", size, path);
        std::fclose(f);
        return 0;
    }
    auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    // A failed allocation or a short read skips the load, leaving the machine untouched. free()
    // accepts the null pointer of the first case.
    const bool read = data && std::fread(data, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
    std::fclose(f);
    const int ok = read ? boot_state_load_buffer(data, static_cast<size_t>(size), expected_bios_checksum,
                                                 expected_entry_pc, cpu)
                        : 0;
    std::free(data);
    return ok;
}

}  // extern "C"
