// The SPU's savestate payloads: the state (registers, the 24 guest voices,
// the global fields, the private voices while in use, and the cycles since
// the last rendered sample) and the CD audio ring; sound RAM is a section of
// its own, copied as it is. One field list per payload writes, measures and
// reads it, and marks the parts the state digests hash apart. Times are
// relative: the clock is rebuilt from the restoring moment, so the next
// sample is due as far ahead as it was.
//
// A payload comes from a savestate file, so the reader parses it into a
// scratch copy of the state and checks that copy whole before anything is
// applied: banks, block positions, envelope phases and modes the rendering
// loop indexes with, the capture position and the transfer address that
// address sound RAM, and counters and accumulators it goes on counting with.
// A payload the SPU could not hold is refused and changes nothing.
#include <cstddef>
#include <cstring>
#include <vector>

#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_timing.h"
#include "runtime/spu/spu_internal.h"
#include "state/snapshot_fields.h"

namespace {

// Layouts by length: without the private voices, with them, each also
// without the final cycle field.
constexpr size_t k_plain = SPU_SNAPSHOT_BYTES, k_private = SPU_SNAPSHOT_PRIVATE_BYTES;
constexpr size_t k_plain_no_clock = k_plain - 4, k_private_no_clock = k_private - 4;

struct SpuSnap {
    SpuState& s;
    uint32_t since_sample = 0;  // cycles since the last rendered sample
};

template <typename F>
void emit_voice(F& f, SpuVoice& vc, SpuSweep (&sweep)[2])
{
    f.u32(vc.active);
    f.u32(vc.cur_addr);
    f.u32(vc.repeat_addr);
    f.u32(vc.bank);
    f.u32(vc.next_bank);
    for (int16_t& d : vc.decoded)
        f.u16(d);
    for (int16_t& t : vc.prev_tail)
        f.u16(t);
    f.u32(vc.sample_idx);
    f.u32(vc.phase);
    f.u16(vc.adpcm_hist1);
    f.u16(vc.adpcm_hist2);
    f.u8(vc.flags);
    f.u16(vc.env);
    f.u32(vc.env_counter);
    f.u8(vc.env_phase);
    for (SpuSweep& sw : sweep) {
        f.u16(sw.level);
        f.u32(sw.counter);
    }
}

// The state payload's fields in stored order; parts end at 512 (registers),
// 3248 (guest voices) and the end.
template <typename F>
void spu_snap_emit(F& f, SpuSnap& v, bool with_private, bool with_clock)
{
    SpuState& s = v.s;
    for (uint16_t& r : s.regs)
        f.u16(r);
    f.part_end();
    for (int i = 0; i < SPU_VOICES; i++)
        emit_voice(f, s.voices[i], s.sweep_voice[i]);
    f.part_end();
    f.u32(s.transfer_addr);  // 3248
    f.u32(s.key_on_count);
    f.u32(s.endx_latch);
    f.u32(s.kon_latch);
    f.u32(s.koff_latch);
    f.u8(s.irq_flag);
    f.u16(s.noise_lfsr);
    f.u32(s.noise_timer);
    f.u32(s.rev_cur);
    f.u8(s.rev_phase);
    f.u32(s.rev_in_hold_l);  // 3280
    f.u32(s.rev_in_hold_r);
    f.u32(s.rev_out_l);
    f.u32(s.rev_out_r);
    f.u32(s.capture_pos);
    for (SpuSweep& sw : s.sweep_main) {
        f.u16(sw.level);
        f.u32(sw.counter);
    }
    if (with_private) {
        for (int i = 0; i < SPU_VOICES; i++) {  // 3312
            for (uint16_t& w : s.private_regs[i])
                f.u16(w);
            f.u8(s.private_modes[i]);
            emit_voice(f, s.voices[SPU_VOICES + i], s.sweep_voice[SPU_VOICES + i]);
        }
    }
    if (with_clock)
        f.u32(v.since_sample);  // 3312 or 6456
    f.part_end();
}

bool in_range(int64_t x, int64_t lo, int64_t hi) { return x >= lo && x <= hi; }

// A rate counter is reset once it passes 0x8000 by at most one increment.
constexpr int32_t k_counter_max = 0xFFFF;
// Reverb inputs are sums of at most 48 voices and the CD input, each within
// +-0x8000; an output is a clamped sample times a volume, -0x7FFF..0x8000.
constexpr int32_t k_reverb_input_max = 49 * 0x8000;
constexpr int32_t k_reverb_output_max = 0x8000;

bool sweep_holdable(const SpuSweep& sw) { return in_range(sw.counter, 0, k_counter_max); }

bool voice_holdable(const SpuVoice& vc, const SpuSweep (&sweep)[2])
{
    return vc.bank < SPU_SAMPLE_BANKS && vc.next_bank < SPU_SAMPLE_BANKS && vc.sample_idx <= 28 &&
           vc.env_phase <= k_env_release && in_range(vc.env_counter, 0, k_counter_max) && sweep_holdable(sweep[0]) &&
           sweep_holdable(sweep[1]);
}

bool holdable(const SpuState& s, bool with_private)
{
    const int voices = with_private ? k_all_voices : SPU_VOICES;
    for (int i = 0; i < voices; i++)
        if (!voice_holdable(s.voices[i], s.sweep_voice[i]))
            return false;
    if (with_private)
        for (uint8_t mode : s.private_modes)
            if (mode > 3)
                return false;
    const auto output = [](int32_t x) { return in_range(x, -k_reverb_output_max, k_reverb_output_max); };
    return s.capture_pos <= 0x3FE && s.transfer_addr < SPU_RAM_BYTES && in_range(s.noise_timer, -0x20000, 0x20000) &&
           in_range(s.rev_in_hold_l, -k_reverb_input_max, k_reverb_input_max) &&
           in_range(s.rev_in_hold_r, -k_reverb_input_max, k_reverb_input_max) && output(s.rev_out_l) &&
           output(s.rev_out_r) && sweep_holdable(s.sweep_main[0]) && sweep_holdable(s.sweep_main[1]);
}

// Everything but sound RAM, which is a section of its own.
constexpr size_t k_state_bytes = offsetof(SpuState, ram);

// The reader's scratch state; its sound RAM is never touched.
SpuState s_scratch;

void clear_private(SpuState& s)
{
    for (int v = SPU_VOICES; v < k_all_voices; v++) {
        s.voices[v] = SpuVoice{};
        s.sweep_voice[v][0] = s.sweep_voice[v][1] = SpuSweep{};
    }
    std::memset(s.private_regs, 0, sizeof s.private_regs);
    std::memset(s.private_modes, 0, sizeof s.private_modes);
}

// The CD ring's fields: the count, then the frames from `first` on.
template <typename F>
void cd_emit(F& f, SpuCdRing& cd, uint32_t& count, uint32_t first)
{
    f.u32(count);
    for (uint32_t i = 0, at = first; i < count; i++, at = at + 1 == SPU_CD_RING_FRAMES ? 0 : at + 1) {
        f.u16(cd.cd_ring[at][0]);
        f.u16(cd.cd_ring[at][1]);
    }
}

// Catches the SPU up, then runs the state payload's field list through w.
void emit_state(kv_snapshot::Writer& w)
{
    spu_catch_up();
    SpuSnap v{g_spu_state};
    const uint64_t now = psx_get_cycle_count();
    v.since_sample = g_spu_state.clock_valid && now > g_spu_state.clock ? uint32_t(now - g_spu_state.clock) : 0;
    spu_snap_emit(w, v, g_spu_state.private_enabled != 0, true);
}

// The payload into the scratch state (over a copy of the running one):
// true when the SPU could hold it.
bool parse(const uint8_t* buffer, size_t size, SpuSnap& v)
{
    if (!buffer || !spu_snapshot_len_ok(size))
        return false;
    const bool with_private = size >= k_private_no_clock;
    const bool with_clock = size == k_plain || size == k_private;
    std::memcpy(&s_scratch, &g_spu_state, k_state_bytes);
    if (!with_private)
        clear_private(s_scratch);
    kv_snapshot::Reader r(buffer, size);
    spu_snap_emit(r, v, with_private, with_clock);
    return r.complete() && holdable(s_scratch, with_private);
}

}  // namespace

extern "C" {

uint32_t spu_snapshot_bytes(void) { return g_spu_state.private_enabled ? k_private : k_plain; }

int spu_snapshot_len_ok(size_t size)
{
    return size == k_plain || size == k_plain_no_clock || size == k_private || size == k_private_no_clock;
}

uint32_t spu_snapshot_write(uint8_t* buffer)
{
    kv_snapshot::Writer w(buffer, spu_snapshot_bytes());
    emit_state(w);
    return uint32_t(w.count());
}

int spu_snapshot_validate(const uint8_t* buffer, size_t size)
{
    SpuSnap v{s_scratch};
    return parse(buffer, size, v) ? 1 : 0;
}

int spu_snapshot_read(const uint8_t* buffer, size_t size)
{
    SpuSnap v{s_scratch};
    if (!parse(buffer, size, v))
        return 0;
    const bool with_private = size >= k_private_no_clock;
    const bool with_clock = size == k_plain || size == k_private;
    s_scratch.private_enabled = with_private ? 1 : 0;
    const uint64_t now = psx_get_cycle_count();
    const uint64_t behind = with_clock ? v.since_sample % SPU_CYCLES_PER_SAMPLE : 0;
    s_scratch.clock = behind > now ? now : now - behind;
    s_scratch.clock_valid = 1;
    s_scratch.catching_up = 0;
    std::memcpy(&g_spu_state, &s_scratch, k_state_bytes);
    spu_output_flush();
    return 1;
}

void spu_snapshot_part_digests(uint32_t out[3])
{
    if (!out)
        return;
    static std::vector<uint8_t> scratch;  // grows to the largest payload once
    if (scratch.size() < k_private)
        scratch.resize(k_private);
    kv_snapshot::Writer w(scratch.data(), scratch.size());
    emit_state(w);
    size_t from = 0;
    for (int i = 0; i < 3; i++) {
        const size_t to = w.part_end_at(i);
        out[i] = ~crc32_update(0xFFFFFFFFu, scratch.data() + from, to - from);
        from = to;
    }
}

uint32_t spu_cd_snapshot_bytes(void) { return 4 + 4 * g_spu_cd.cd_frame_count; }

uint32_t spu_cd_snapshot_write(uint8_t* buffer)
{
    SpuCdRing& cd = g_spu_cd;
    uint32_t count = cd.cd_frame_count;
    kv_snapshot::Writer w(buffer, spu_cd_snapshot_bytes());
    cd_emit(w, cd, count, cd.cd_read_pos);
    return uint32_t(w.count());
}

int spu_cd_snapshot_read(const uint8_t* buffer, size_t size)
{
    if (!buffer || size < 4)
        return 0;
    const uint32_t n = uint32_t(buffer[0]) | uint32_t(buffer[1]) << 8 | uint32_t(buffer[2]) << 16 |
                       uint32_t(buffer[3]) << 24;
    if (n > SPU_CD_RING_FRAMES || size != 4 + 4 * size_t(n))
        return 0;
    SpuCdRing& cd = g_spu_cd;
    uint32_t count = 0;
    kv_snapshot::Reader r(buffer, size);
    cd_emit(r, cd, count, 0);
    cd.cd_read_pos = 0;
    cd.cd_write_pos = n == SPU_CD_RING_FRAMES ? 0 : n;
    cd.cd_frame_count = n;
    return 1;
}

}  // extern "C"
