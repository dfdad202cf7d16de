/*
 * Answers the controller's calls to the DMA, mod and SPU services from one shared State, which
 * tests fill in and read back through state(). The linker's --wrap option sends a call of a name
 * to __wrap_name, while __real_name still reaches the real function. Only the two SPU calls use
 * that second way: they are recorded and then passed on. State lasts from test to test until
 * reset().
 */
#include "cdrom_doubles.h"

#include <cstring>

namespace cdrom_doubles {

static State s_state;

State& state() { return s_state; }
// Assigns over the same object, so references obtained from state() stay valid.
void reset() { s_state = State(); }

}  // namespace cdrom_doubles

using cdrom_doubles::s_state;

namespace {

// Good for 0 to 99: 59 gives 0x59.
uint8_t bcd(uint32_t n) { return uint8_t((n / 10) * 16 + n % 10); }

}  // namespace

extern "C" {

extern uint64_t psx_cycle_count;
void __real_spu_cd_audio_push(const int16_t* frames, int32_t count);
void __real_spu_cd_audio_reset(void);

void __wrap_spu_cd_audio_push(const int16_t* frames, int32_t count)
{
    // count is in stereo frames, hence two samples for each. Empty calls are not recorded but
    // still go on to the SPU.
    if (frames && count > 0)
        s_state.pushes.push_back({psx_cycle_count, std::vector<int16_t>(frames, frames + 2 * size_t(count))});
    __real_spu_cd_audio_push(frames, count);
}

void __wrap_spu_cd_audio_reset(void)
{
    s_state.audio_resets++;
    __real_spu_cd_audio_reset();
}

int __wrap_dma_cdrom_transfer_active(void) { return s_state.dma_active; }

uint32_t __wrap_mod_runtime_disc_extent_start(void) { return s_state.mod.extent_start; }

uint32_t __wrap_mod_runtime_disc_sector_count(uint32_t n)
{
    return s_state.mod.extent_start && s_state.mod.extent_end > n ? s_state.mod.extent_end : n;
}

// An added sector: sync, BCD header, mode 2, then 0xE0 | (lba & 0x0F) bytes.
int __wrap_mod_runtime_read_disc_extent(uint32_t lba, int raw, uint8_t* out, uint32_t size)
{
    // Counted before the checks, so refused requests are included.
    s_state.extent_asks++;
    const auto& m = s_state.mod;
    if (!out || size < (raw ? 2352u : 2048u) || !m.extent_start || lba < m.extent_start || lba >= m.extent_end)
        return 0;
    uint8_t sector[2352];
    static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::memcpy(sector, sync, 12);
    // LBA 0 lies at 00:02:00, 150 frames in; LBA 16 gives 00:02:16.
    const uint32_t f = lba + 150;
    sector[12] = bcd(f / 4500);
    sector[13] = bcd(f / 75 % 60);
    sector[14] = bcd(f % 75);
    sector[15] = 2;
    std::memset(sector + 16, 0xE0 | (lba & 0x0F), 2336);
    // User data starts at 24, after 12 bytes of sync, 4 of header and 8 of subheader.
    if (raw)
        std::memcpy(out, sector, 2352);
    else
        std::memcpy(out, sector + 24, 2048);
    return 1;
}

void __wrap_mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, uint32_t length)
{
    for (const auto& p : s_state.mod.patches)
        if (p.lba == lba && p.raw == raw && p.offset < length)
            buffer[p.offset] = p.value;
}

int __wrap_mod_runtime_cdda_track_count(void)
{
    // The extra one is track 1: two starts make three tracks.
    return s_state.mod.cdda_starts.empty() ? 0 : int(s_state.mod.cdda_starts.size()) + 1;
}

uint32_t __wrap_mod_runtime_cdda_track_start(int n)
{
    const auto& m = s_state.mod;
    if (m.cdda_starts.empty())
        return 0;
    // Track 0 asks for the end of the last track.
    if (n == 0)
        return m.cdda_end;
    if (n >= 2 && size_t(n - 2) < m.cdda_starts.size())
        return m.cdda_starts[size_t(n - 2)];
    return 0;
}

// Tracks held in memory give 0xCD bytes; with a source offset they point
// into the image instead.
int __wrap_mod_runtime_read_cdda_sector(uint32_t lba, uint8_t* out, uint32_t size, uint32_t* mapped)
{
    const auto& m = s_state.mod;
    if (!out || !mapped || size < 2352 || m.cdda_starts.empty() || lba < m.cdda_starts[0] || lba >= m.cdda_end)
        return 0;
    if (m.cdda_source_offset >= 0) {
        *mapped = lba - m.cdda_starts[0] + uint32_t(m.cdda_source_offset);
        return 2;
    }
    std::memset(out, 0xCD, 2352);
    return 1;
}

}  // extern "C"
