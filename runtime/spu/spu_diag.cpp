// The SPU's diagnostics: the event ring of key ons, key offs, block ends
// and interrupts, and the debug view of its counters. Read by the debug
// server and by tests; recording costs one slot write.
#include "debug/debug_hooks.h"
#include "runtime/spu/spu_internal.h"

using namespace spu_reg;

// ---- state ---------------------------------------------------------------------------------
namespace {
SpuEvent s_events[SPU_EVENT_RING];
uint32_t s_event_idx = 0;
uint64_t s_event_seq = 0;
}  // namespace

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
        const uint16_t* r = g_spu_state.private_regs[voice - SPU_VOICES];
        e.pitch = r[pitch];
        e.adsr_lo = r[adsr_lo];
        e.adsr_hi = r[adsr_hi];
        e.vol_l = r[vol_l];
        e.vol_r = r[vol_r];
    }
    s_event_idx = (s_event_idx + 1) & (SPU_EVENT_RING - 1);
}

extern "C" {

uint64_t spu_event_total(void) { return s_event_seq; }

uint32_t spu_event_get(SpuEvent* dst, uint32_t n)
{
    return spu_ring_copy_newest(s_events, SPU_EVENT_RING, s_event_seq, dst, n);
}

void spu_event_reset(void)
{
    s_event_idx = 0;
    s_event_seq = 0;
}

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

}  // extern "C"
