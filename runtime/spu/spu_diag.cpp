// The SPU's diagnostics: the event ring of key ons, key offs, block ends
// and interrupts, the debug view of its counters, and the state of the
// registers and of each guest voice. Read by the debug server and by tests;
// recording costs one slot write.
#include "debug/debug_hooks.h"
#include "runtime/spu/spu_internal.h"

using namespace spu_reg;

// ---- state ---------------------------------------------------------------------------------
namespace {
SpuEvent s_events[SPU_EVENT_RING];
// Stays equal to the low 20 bits of s_event_seq: both start at 0, step together and are reset
// together. Readers rely on this, since they work out slots from the sequence number alone.
uint32_t s_event_idx = 0;
uint64_t s_event_seq = 0;
}  // namespace

// Overwrites the oldest slot once the ring is full. Voices 0-23 copy their fields from the guest
// registers and 24-47 from the private ones; any other number, such as 0xFF for an interrupt,
// leaves those fields 0.
void spu_event_record(uint8_t kind, uint8_t voice, uint32_t address)
{
    SpuEvent& e = s_events[s_event_idx];
    e = SpuEvent{};
    e.seq = s_event_seq++;
    e.frame = uint32_t(s_frame_count);
    e.kind = kind;
    e.voice = voice;
    e.address = address;
    if (voice < SPU_VOICES) {
        e.pitch = spu_voice_reg(voice, pitch);
        e.adsr_lo = spu_voice_reg(voice, adsr_lo);
        e.adsr_hi = spu_voice_reg(voice, adsr_hi);
        e.vol_l = spu_voice_reg(voice, vol_l);
        e.vol_r = spu_voice_reg(voice, vol_r);
    } else if (voice < 2 * SPU_VOICES) {
        // Private voices are numbered after the guest ones, so voice 26 reads private_regs[2].
        const uint16_t* r = g_spu_state.private_regs[voice - SPU_VOICES];
        e.pitch = r[pitch];
        e.adsr_lo = r[adsr_lo];
        e.adsr_hi = r[adsr_hi];
        e.vol_l = r[vol_l];
        e.vol_r = r[vol_r];
    }
    // The mask wraps correctly only while the ring size is a power of two.
    s_event_idx = (s_event_idx + 1) & (SPU_EVENT_RING - 1);
}

extern "C" {

uint64_t spu_event_total(void) { return s_event_seq; }

uint32_t spu_event_get(SpuEvent* dst, uint32_t n)
{
    // With 0x100002 events recorded and n = 5, the copy starts at sequence 0xFFFFD and takes slots
    // 0xFFFFD, 0xFFFFE, 0xFFFFF, 0 and 1.
    return spu_ring_copy_newest(s_events, SPU_EVENT_RING, s_event_seq, dst, n);
}

// Old entries stay in memory, but a total of 0 hides them from spu_event_get. Both counters must
// be cleared together, or slots and sequence numbers would no longer match.
void spu_event_reset(void)
{
    s_event_idx = 0;
    s_event_seq = 0;
}

// Does not catch the SPU up, so the values are those of the last rendered sample or register
// access.
void spu_debug_info(SpuDebugInfo* out)
{
    if (!out)
        return;
    const SpuState& s = g_spu_state;
    SpuDebugInfo d{};
    d.ctrl = s.regs[ctrl];
    for (int v = 0; v < SPU_VOICES; v++)
        if (s.voices[v].active)
            d.active_mask |= 1u << v;
    // Halving undoes the doubling of a fixed volume: register 0x3FFF becomes 0x7FFE, then 0x3FFF
    // again. A sweeping volume gives half its current level instead.
    d.main_l = int16_t(spu_effective_volume(s.regs[main_l], s.sweep_main[0]) / 2);
    d.main_r = int16_t(spu_effective_volume(s.regs[main_r], s.sweep_main[1]) / 2);
    d.cd_l = int16_t(s.regs[cd_l]);
    d.cd_r = int16_t(s.regs[cd_r]);
    d.key_on_count = s.key_on_count;
    const SpuRenderStats& st = g_spu_render_stats;
    d.render_frames = st.render_frames;
    d.nonzero_frames = st.nonzero_frames;
    d.last_peak = st.last_peak;
    d.peak = st.peak;
    const SpuCdRing& cd = g_spu_cd;
    d.cd_frame_count = cd.cd_frame_count;
    d.cd_push_frames = cd.cd_push_frames;
    d.cd_overflow_frames = cd.cd_overflow_frames;
    d.cd_underflow_frames = cd.cd_underflow_frames;
    *out = d;
}

void spu_get_global_state(SpuGlobalState* out)
{
    if (!out)
        return;
    const SpuState& s = g_spu_state;
    // Joins two neighbouring 16-bit registers, the one at lo giving bits 0-15 and the next one
    // bits 16-31.
    const auto pair = [&s](uint32_t lo) { return s.regs[lo] | uint32_t(s.regs[lo + 1]) << 16; };
    SpuGlobalState g{};
    g.ctrl = s.regs[ctrl];
    g.main_l = s.regs[main_l];
    g.main_r = s.regs[main_r];
    g.kon = s.kon_latch & 0xFFFFFFu;
    g.koff = s.koff_latch & 0xFFFFFFu;
    g.pmon = pair(pmon_lo);
    g.non = pair(non_lo);
    g.eon = pair(eon_lo);
    g.endx = s.endx_latch & 0xFFFFFFu;
    for (int v = 0; v < SPU_VOICES; v++) {
        if (s.voices[v].active)
            g.active_mask |= 1u << v;
        // Bit 15 of a volume register selects sweep mode, the same test spu_effective_volume
        // makes.
        if (spu_voice_reg(v, vol_l) & 0x8000)
            g.sweep_mask_l |= 1u << v;
        if (spu_voice_reg(v, vol_r) & 0x8000)
            g.sweep_mask_r |= 1u << v;
    }
    g.irq_flag = s.irq_flag;
    g.reverb_on = (s.regs[ctrl] & k_ctrl_reverb) ? 1 : 0;
    // Address registers count in units of 8 bytes: 0x0200 means byte 0x1000.
    g.irq_addr = uint32_t(s.regs[irq_addr]) * 8u;
    g.reverb_mbase = uint32_t(s.regs[reverb_mbase]) * 8u;
    g.rev_cur = s.rev_cur;
    g.capture_pos = s.capture_pos;
    g.noise_lfsr = s.noise_lfsr;
    g.main_sweep = uint8_t((s.regs[main_l] & 0x8000 ? 1 : 0) | (s.regs[main_r] & 0x8000 ? 2 : 0));
    *out = g;
}

void spu_get_voice_state(int voice, SpuVoiceState* out)
{
    if (!out)
        return;
    *out = SpuVoiceState{};
    // The output is already zeroed here, so a bad voice number still leaves defined contents.
    if (voice < 0 || voice >= SPU_VOICES)
        return;
    const SpuState& s = g_spu_state;
    const SpuVoice& vc = s.voices[voice];
    SpuVoiceState& o = *out;
    o.active = vc.active;
    o.vol_l = spu_voice_reg(voice, vol_l);
    o.vol_r = spu_voice_reg(voice, vol_r);
    o.pitch = spu_voice_reg(voice, pitch);
    o.start = spu_voice_reg(voice, start);
    o.adsr_lo = spu_voice_reg(voice, adsr_lo);
    o.adsr_hi = spu_voice_reg(voice, adsr_hi);
    o.loop = spu_voice_reg(voice, loop);
    o.cur_addr = vc.cur_addr;
    o.repeat_addr = vc.repeat_addr;
    o.flags = vc.flags;
    o.sample_idx = vc.sample_idx;
    // Keeps the 12 fraction bits and the lowest four whole-sample bits of the pitch counter.
    o.phase = uint16_t(vc.phase);
    o.env = vc.env;
    o.env_phase = vc.env_phase;
    // Full scale, unlike the halved main volumes in spu_debug_info: a fixed register value of
    // 0x1000 reads 0x2000 here.
    o.vol_cur_l = spu_effective_volume(o.vol_l, s.sweep_voice[voice][0]);
    o.vol_cur_r = spu_effective_volume(o.vol_r, s.sweep_voice[voice][1]);
}

}  // extern "C"
