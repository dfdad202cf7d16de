// The SPU as its registers and its output show it: the lazy sample clock,
// the output and CD rings, the register map's side effects, transfers at
// the end of sound RAM, the interrupt latch, the debug views, block flags,
// envelopes, noise, the interpolation table and the reverb against a
// reference.
#include <algorithm>

#include "runtime/core/psx_interrupts.h"
#include "runtime/spu/spu_internal.h"
#include "tests/runtime/spu/spu_fixture.h"
#include "tests/support/spu_reference.h"

extern "C" {
void __real_psx_irq_raise(uint32_t line, uint32_t source);
void __wrap_psx_irq_raise(uint32_t line, uint32_t source)
{
    spufix::g_irqs.push_back({line, source});
    __real_psx_irq_raise(line, source);
}
}

namespace {

using spufix::g_irqs;

constexpr uint32_t k_main_l = 0x180, k_main_r = 0x182, k_rev_vol_l = 0x184, k_rev_vol_r = 0x186;
constexpr uint32_t k_kon = 0x188, k_kon_hi = 0x18A, k_koff = 0x18C, k_non = 0x194, k_eon = 0x198;
constexpr uint32_t k_endx = 0x19C, k_mbase = 0x1A2, k_irq_addr = 0x1A4, k_transfer_addr = 0x1A6;
constexpr uint32_t k_fifo = 0x1A8, k_ctrl = 0x1AA, k_stat = 0x1AE, k_cd_l = 0x1B0, k_cd_r = 0x1B2;
constexpr uint32_t k_vol_l = 0x0, k_vol_r = 0x2, k_pitch = 0x4, k_start = 0x6, k_adsr_lo = 0x8, k_adsr_hi = 0xA,
                   k_env = 0xC, k_loop = 0xE;

// The fastest attack and decay to sustain level 15, then a fast linear
// sustain increase that holds the level at 0x7FFF; release rate 0.
constexpr uint16_t k_fast_attack_lo = 0x000F, k_hold_hi = 0x0000;

class SpuClock : public spufix::Spu {};
class SpuRegs : public spufix::Spu {};
class SpuVoices : public spufix::Spu {};
class SpuMix : public spufix::Spu {};

// ---- the sample clock and the rings ----------------------------------------------------------

TEST_F(SpuClock, WholePeriodsOf768CyclesRenderAndTheRemainderCarries)
{
    struct Case {
        uint32_t cycles, frames, to_next;  // cycles until one more frame is due
    };
    for (const Case c : {Case{767, 0, 1}, Case{768, 1, 768}, Case{1600, 2, 704}}) {
        SCOPED_TRACE(c.cycles);
        SetUp();
        psx_cycle_count += c.cycles;
        spu_catch_up();
        EXPECT_EQ(take().size(), 2u * c.frames);
        psx_cycle_count += c.to_next - 1;
        spu_catch_up();
        EXPECT_TRUE(take().empty());
        psx_cycle_count += 1;
        spu_catch_up();
        EXPECT_EQ(take().size(), 2u);
    }
}

TEST_F(SpuClock, CyclesStillBatchedByTranslatedCodeCount)
{
    g_psx_cyc_batch = 768 * 3;
    spu_catch_up();
    g_psx_cyc_batch = 0;
    EXPECT_EQ(take().size(), 6u);
}

TEST_F(SpuClock, AClockThatWentBackRestartsThereWithoutRendering)
{
    psx_cycle_count = 768 * 10;
    spu_catch_up();
    take();
    psx_cycle_count = 100;
    spu_catch_up();
    EXPECT_TRUE(take().empty());
    psx_cycle_count = 100 + 767;
    spu_catch_up();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(render(1).size(), 2u);
}

TEST_F(SpuClock, LongSpansRenderWholeAndAFullOutputRingLosesItsOldestFrames)
{
    w(k_ctrl, 0x8000);
    w(k_main_l, 0x3FFF);
    render(5000);
    psx_cycle_count += uint64_t(SPU_OUTPUT_RING_FRAMES + 100) * 768;
    spu_catch_up();
    EXPECT_EQ(spu_output_available(), SPU_OUTPUT_RING_FRAMES);
    EXPECT_EQ(spu_output_overflow_drops(), 100u);
    SpuDebugInfo info;
    spu_debug_info(&info);
    EXPECT_EQ(info.render_frames, 5000u + SPU_OUTPUT_RING_FRAMES + 100u);

    EXPECT_EQ(spu_output_drop(16000), SPU_OUTPUT_RING_FRAMES - 16000);
    spu_output_flush();
    EXPECT_EQ(spu_output_available(), 0u);
}

TEST_F(SpuClock, TheOutputGateKeepsFramesOutOfTheRingWhileTheyStillRender)
{
    spu_set_output_gate([] { return 1; });
    render(50);
    EXPECT_EQ(spu_output_available(), 0u);
    SpuDebugInfo info;
    spu_debug_info(&info);
    EXPECT_EQ(info.render_frames, 50u);
    spu_set_output_gate(nullptr);
    EXPECT_EQ(render(5).size(), 10u);
}

// Every power-on value is zero, so a reset that misses a field, or a field
// added with another power-on value, shows as a byte left standing.
TEST_F(SpuClock, PowerOnClearsEveryByteOfTheStateAndBothRings)
{
    w(k_kon, 1);  // an event in the ring
    g_spu_render_stats = {5, 5, 5, 5};
    std::memset(&g_spu_state, 0xA5, sizeof g_spu_state);
    std::memset(&g_spu_out, 0xA5, sizeof g_spu_out);
    std::memset(&g_spu_cd, 0xA5, sizeof g_spu_cd);
    spu_init();
    auto all_zero = [](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
    };
    EXPECT_TRUE(all_zero(&g_spu_state, sizeof g_spu_state));
    EXPECT_TRUE(all_zero(&g_spu_out, sizeof g_spu_out));
    EXPECT_TRUE(all_zero(&g_spu_cd, sizeof g_spu_cd));
    SpuDebugInfo info;
    spu_debug_info(&info);
    EXPECT_EQ(info.render_frames, 0u);
    EXPECT_EQ(info.peak, 0);
    EXPECT_EQ(spu_event_total(), 0u);
}

TEST_F(SpuMix, WhileDisabledFramesAreSilentAndCdAudioIsNotConsumed)
{
    w(k_cd_l, 0x7FFF);
    w(k_main_l, 0x3FFF);
    w(k_ctrl, 0x0001);  // CD audio on, SPU off
    std::vector<int16_t> cd(2 * 100, 1234);
    spu_cd_audio_push(cd.data(), 100);
    const std::vector<int16_t> out = render(50);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; }));
    SpuDebugInfo info;
    spu_debug_info(&info);
    EXPECT_EQ(info.cd_frame_count, 100u);
    EXPECT_EQ(info.cd_underflow_frames, 0u);
}

TEST_F(SpuMix, CdPushesKeepTheNewestFramesAndCountWhatOverflowed)
{
    std::vector<int16_t> cd(2 * 400000);
    for (size_t i = 0; i < 400000; i++)
        cd[2 * i] = int16_t(i), cd[2 * i + 1] = int16_t(~i);
    spu_cd_audio_push(cd.data(), 400000);
    SpuDebugInfo info;
    spu_debug_info(&info);
    EXPECT_EQ(info.cd_frame_count, SPU_CD_RING_FRAMES);
    EXPECT_EQ(info.cd_overflow_frames, 47200u);
    EXPECT_EQ(spu_cd_audio_frames_pushed(), SPU_CD_RING_FRAMES);

    // A further push displaces as many of the oldest.
    spu_cd_audio_push(cd.data(), 10);
    spu_debug_info(&info);
    EXPECT_EQ(info.cd_overflow_frames, 47210u);

    // The capture area shows the raw CD frame each sample takes.
    w(k_ctrl, 0x8000);
    render(1);
    int16_t cap_l, cap_r;
    spu_ram_peek(0x000, &cap_l, 2);
    spu_ram_peek(0x400, &cap_r, 2);
    EXPECT_EQ(cap_l, int16_t(47210));
    EXPECT_EQ(cap_r, int16_t(~47210u));

    spu_cd_audio_push(nullptr, 5);
    spu_cd_audio_push(cd.data(), 0);
    spu_cd_audio_reset();
    spu_debug_info(&info);
    EXPECT_EQ(info.cd_frame_count, 0u);
    EXPECT_EQ(info.cd_overflow_frames, 0u);
    EXPECT_EQ(spu_cd_audio_frames_pushed(), 0u);
}

TEST_F(SpuMix, CdAudioMixesAtItsVolumeAndAnEmptyRingIsCountedWhileCdAudioIsOn)
{
    w(k_main_l, 0x3FFF);  // 0x7FFE
    w(k_main_r, 0x4000);  // -0x8000: inverts
    w(k_cd_l, 0x4000);
    w(k_cd_r, 0x7FFF);
    w(k_ctrl, 0x8001);
    const int16_t cd[4] = {1000, -1000, 2000, 2000};
    spu_cd_audio_push(cd, 2);
    const std::vector<int16_t> out = render(3);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], (500 * 0x7FFE) >> 15);
    EXPECT_EQ(out[1], ((-1000 * 0x7FFF >> 15) * -0x8000) >> 15);
    EXPECT_EQ(out[2], (1000 * 0x7FFE) >> 15);
    EXPECT_EQ(out[4], 0);
    SpuDebugInfo info;
    spu_debug_info(&info);
    EXPECT_EQ(info.cd_underflow_frames, 1u);

    // With the CD input off, the audio is taken but not heard.
    w(k_ctrl, 0x8000);
    spu_cd_audio_push(cd, 2);
    const std::vector<int16_t> off = render(2);
    EXPECT_EQ(off, std::vector<int16_t>(4, 0));
    spu_debug_info(&info);
    EXPECT_EQ(info.cd_frame_count, 0u);
}

// ---- registers -------------------------------------------------------------------------------------

TEST_F(SpuRegs, FixedVolumesAreTheRegisterTimesTwoAndSweepsStartFromTheCurrentLevel)
{
    voice(0, k_vol_l, 0x4000);
    EXPECT_EQ(r(0x200), 0x8000);  // -0x8000: phase-inverted
    EXPECT_EQ(r(k_vol_l), 0x4000);
    voice(0, k_vol_l, 0x3000);
    voice(0, k_vol_l, 0x8000 | 0x7F);  // a sweep that never moves
    EXPECT_EQ(r(0x200), 0x6000);
    EXPECT_EQ(r(k_vol_l), 0x6000);

    // A linear increase at rate 0 moves 0x3800 a sample, up to 0x7FFF, but
    // only in chunks that begin with a voice sounding.
    w(k_ctrl, 0x8000);
    voice(0, k_vol_r, 0x3000);
    voice(0, k_vol_r, 0x8000);
    render(4);
    EXPECT_EQ(r(0x202), 0x6000);
    block(0x1000, 0x00, 0x07);
    voice(1, k_start, 0x200);
    voice(1, k_adsr_hi, k_hold_hi);
    w(k_kon, 0x2);
    render(1);
    EXPECT_EQ(r(0x202), 0x7FFF);

    // The main volume sweeps whenever the SPU runs.
    w(k_main_l, 0x2000);
    w(k_main_l, 0x8000 | 0x2000 | 48);  // linear decrease of 8 every second sample
    EXPECT_EQ(r(0x1B8), 0x4000);
    render(3000);
    EXPECT_EQ(r(0x1B8), 0x4000 - 8 * 1500);
}

// What the debug server shows: addresses in bytes, the latches cut to the
// 24 voices, the register pairs whole, the voices whose volumes sweep; a
// voice's registers and playing state, and nothing for a voice past 23.
TEST_F(SpuRegs, TheDebugViewsGiveByteAddressesVoiceMasksAndTheSweepingVoices)
{
    w(k_ctrl, 0x8080);
    w(k_irq_addr, 0x0204);
    w(k_mbase, 0xF000);
    w(k_eon, 0x0005);
    w(k_eon + 2, 0x0081);
    w(k_non, 0x0002);
    voice(1, k_vol_l, 0x1000);
    voice(1, k_pitch, 0x1000);
    voice(1, k_start, 0x1000 >> 3);
    voice(2, k_vol_l, 0x8000 | 0x7F);
    voice(5, k_vol_r, 0x8000);
    w(k_main_r, 0x8000 | 0x7F);
    block(0x1000, 0x00, 0x00);
    w(k_kon, 0x0002);
    w(k_kon_hi, 0xFF01);
    render(1);

    SpuGlobalState g;
    spu_get_global_state(&g);
    EXPECT_EQ(g.ctrl, 0x8080);
    EXPECT_EQ(g.reverb_on, 1);
    EXPECT_EQ(g.irq_addr, 0x1020u);
    EXPECT_EQ(g.reverb_mbase, 0x78000u);
    EXPECT_EQ(g.eon, 0x00810005u);
    EXPECT_EQ(g.non, 0x2u);
    EXPECT_EQ(g.kon, 0x010002u) << "the latch's voice bits";
    EXPECT_EQ(g.active_mask, 0x010002u);
    EXPECT_EQ(g.sweep_mask_l, 1u << 2);
    EXPECT_EQ(g.sweep_mask_r, 1u << 5);
    EXPECT_EQ(g.main_sweep, 2);
    EXPECT_EQ(g.capture_pos, 2u);

    SpuVoiceState v;
    spu_get_voice_state(1, &v);
    EXPECT_EQ(v.active, 1);
    EXPECT_EQ(v.vol_l, 0x1000);
    EXPECT_EQ(v.vol_cur_l, 0x2000);
    EXPECT_EQ(v.pitch, 0x1000);
    EXPECT_EQ(v.start, 0x1000 >> 3);
    EXPECT_EQ(v.cur_addr, 0x1010u) << "the next block";
    EXPECT_EQ(v.sample_idx, 1u);
    for (int none : {-1, SPU_VOICES}) {
        std::memset(&v, 0xCC, sizeof v);
        spu_get_voice_state(none, &v);
        EXPECT_EQ(v.active, 0) << none;
        EXPECT_EQ(v.cur_addr, 0u) << none;
    }
}

TEST_F(SpuRegs, KeyOnRestartsASoundingVoiceAndClearsItsEndFlag)
{
    w(k_ctrl, 0x8000);
    block(0x1000, 0x00, 0x03);  // loop end with repeat, back to itself
    voice(0, k_start, 0x200);
    voice(0, k_loop, 0x200);
    voice(0, k_pitch, 0x1000);
    voice(0, k_adsr_lo, k_fast_attack_lo);
    voice(0, k_adsr_hi, k_hold_hi);
    w(k_kon, 1);
    render(100);
    EXPECT_EQ(r(k_endx) & 1, 1);
    EXPECT_EQ(r(k_env), 0x7FFF);
    w(k_kon, 1);
    EXPECT_EQ(r(k_endx) & 1, 0);
    EXPECT_EQ(r(k_env), 0);
    EXPECT_EQ(count_events(SPU_EV_KEYON), 2);
    SpuDebugInfo info;
    spu_debug_info(&info);
    EXPECT_EQ(info.key_on_count, 2u);
}

TEST_F(SpuRegs, KeyOffTouchesOnlySoundingVoicesAndHighBitsSelectNoVoice)
{
    w(k_koff, 0x0003);
    EXPECT_EQ(count_events(SPU_EV_KEYOFF), 0);
    w(k_kon_hi, 0xFF00);
    SpuDebugInfo info;
    spu_debug_info(&info);
    EXPECT_EQ(info.key_on_count, 0u);
    w(k_kon_hi, 0x0080);  // voice 23
    spu_debug_info(&info);
    EXPECT_EQ(info.active_mask, 1u << 23);
    w(0x18E, 0xFF00);
    EXPECT_EQ(count_events(SPU_EV_KEYOFF), 0);
    w(0x18E, 0x0080);
    EXPECT_EQ(count_events(SPU_EV_KEYOFF), 1);
}

TEST_F(SpuRegs, ManualTransfersWrapAtTheEndOfSoundRam)
{
    uint8_t* ram = spu_get_ram();
    w(k_transfer_addr, 0xFFFF);  // 0x7FFF8
    for (uint16_t v : {0x1111, 0x2222, 0x3333, 0xABCD, 0x5555})
        w(k_fifo, v);
    EXPECT_EQ(ram[0x7FFFE], 0xCD);
    EXPECT_EQ(ram[0x7FFFF], 0xAB);
    EXPECT_EQ(ram[0x00000], 0x55);
    EXPECT_EQ(r(k_fifo), 0x5555);
}

TEST_F(SpuRegs, DmaWordsPastTheEndAreDroppedWhileTheAddressWraps)
{
    uint8_t* ram = spu_get_ram();
    w(k_transfer_addr, 0xFFFF);  // 0x7FFF8
    EXPECT_EQ(spu_dma_write(0x11111111), 0x7FFFCu);
    EXPECT_EQ(spu_dma_write(0x44332211), 0u);  // stored whole at 0x7FFFC
    EXPECT_EQ(ram[0x7FFFC], 0x11);
    EXPECT_EQ(ram[0x7FFFF], 0x44);

    w(k_transfer_addr, 0xFFFF);
    for (int i = 0; i < 3; i++)
        w(k_fifo, 0xEEEE);  // to 0x7FFFE
    EXPECT_EQ(spu_dma_write(0x99999999), 2u);
    EXPECT_EQ(ram[0x7FFFE], 0x33);  // untouched by the dropped word
    EXPECT_EQ(ram[0x00000], 0x00);

    w(k_transfer_addr, 0xFFFF);
    for (int i = 0; i < 3; i++)
        w(k_fifo, 0xEEEE);
    EXPECT_EQ(spu_dma_read(), 0u);
    EXPECT_EQ(spu_dma_read(), 0u);  // from 0x00002: still zero RAM
    w(k_transfer_addr, 0xFFFF);
    EXPECT_EQ(spu_dma_read(), 0xEEEEEEEEu);  // 0x7FFF8: the FIFO's three halves and one more
    EXPECT_EQ(spu_dma_ready(), 1);
}

TEST_F(SpuRegs, TheInterruptFiresOnceAtItsAddressUntilAcknowledged)
{
    w(k_irq_addr, 0x0201);  // byte 0x1008
    w(k_ctrl, 0x0040);
    w(k_transfer_addr, 0x0200);
    for (int i = 0; i < 8; i++)
        w(k_fifo, 0x1234);  // 0x1000..0x100F
    ASSERT_EQ(g_irqs.size(), 1u);
    EXPECT_EQ(g_irqs[0].line, uint32_t(PSX_IRQ_SPU));
    EXPECT_EQ(g_irqs[0].source, 0x1008u);
    EXPECT_EQ(r(k_stat) & 0x40, 0x40);
    w(k_transfer_addr, 0x0200);
    for (int i = 0; i < 8; i++)
        w(k_fifo, 0x1234);
    EXPECT_EQ(g_irqs.size(), 1u);
    EXPECT_EQ(count_events(SPU_EV_IRQ), 1);

    // Acknowledge (bit 6 clear), then re-enable: the next pass fires again.
    w(k_ctrl, 0x0000);
    EXPECT_EQ(r(k_stat) & 0x40, 0);
    w(k_ctrl, 0x0040);
    w(k_transfer_addr, 0x0200);
    for (int i = 0; i < 8; i++)
        w(k_fifo, 0x1234);
    EXPECT_EQ(g_irqs.size(), 2u);
}

TEST_F(SpuRegs, EnablingTheInterruptWithTheTransferAddressOnItRaisesAtOnce)
{
    w(k_transfer_addr, 0x0300);
    w(k_irq_addr, 0x0300);
    EXPECT_TRUE(g_irqs.empty());  // interrupts still off
    w(k_ctrl, 0x0040);
    ASSERT_EQ(g_irqs.size(), 1u);
    EXPECT_EQ(g_irqs[0].source, 0x1800u);
    // Moving the transfer address onto it raises too, once acknowledged.
    w(k_ctrl, 0x0000);
    w(k_transfer_addr, 0x0000);
    w(k_ctrl, 0x0040);
    w(k_transfer_addr, 0x0300);
    EXPECT_EQ(g_irqs.size(), 2u);
    // DMA words are checked over their four bytes.
    w(k_ctrl, 0x0000);
    w(k_irq_addr, 0x0401);
    w(k_ctrl, 0x0040);
    w(k_transfer_addr, 0x0400);
    spu_dma_write(0);
    EXPECT_EQ(g_irqs.size(), 2u);
    spu_dma_write(0);
    spu_dma_write(0);
    EXPECT_EQ(g_irqs.size(), 3u);
    EXPECT_EQ(g_irqs[2].source, 0x2008u);
}

TEST_F(SpuRegs, StatusMirrorsControlAndShowsWhichCaptureHalfIsWritten)
{
    w(k_ctrl, 0x8000 | 0x3F);
    EXPECT_EQ(r(k_stat), 0x3F | 0x80);
    render(255);
    EXPECT_EQ(r(k_stat) & 0x800, 0);
    render(1);  // the capture position passes 0x200
    EXPECT_EQ(r(k_stat) & 0x800, 0x800);
    render(256);
    EXPECT_EQ(r(k_stat) & 0x800, 0);
}

TEST_F(SpuRegs, AddressesOutsideTheWindowsReadZeroAndDropWrites)
{
    w(0x200, 0x1234);  // current-volume area: read only
    EXPECT_EQ(r(0x200), 0);
    EXPECT_EQ(spu_read(0x1F801E60), 0u);
    EXPECT_EQ(spu_read(0x1F801BFE), 0u);
    w(0x1A0, 0xBEEF);
    EXPECT_EQ(r(0x1A0), 0xBEEF);
    w(0x1BC, 0x0102);
    EXPECT_EQ(r(0x1BC), 0x0102);
    w(k_endx, 0xFFFF);
    EXPECT_EQ(r(k_endx), 0);
}

TEST_F(SpuRegs, SoundRamPeeksStopAtTheEnd)
{
    uint8_t buf[8] = {};
    spu_get_ram()[0x7FFFF] = 0x5A;
    EXPECT_EQ(spu_ram_peek(0x7FFFC, buf, 8), 4u);
    EXPECT_EQ(buf[3], 0x5A);
    EXPECT_EQ(spu_ram_peek(0x80000, buf, 8), 0u);
    EXPECT_EQ(spu_ram_peek(0, nullptr, 8), 0u);
    EXPECT_EQ(spu_get_ram_bytes(), 0x80000u);
    EXPECT_EQ(spu_get_ram_ptr(), spu_get_ram());
}

// ---- voices --------------------------------------------------------------------------------

// Voice 0 on the blocks at 0x1000, at full volume, holding its level.
void play_voice0(uint16_t pitch, uint16_t adsr_lo = k_fast_attack_lo, uint16_t adsr_hi = k_hold_hi)
{
    spufix::Spu::w(k_ctrl, 0x8000);
    spufix::Spu::w(k_main_l, 0x3FFF);
    spufix::Spu::w(k_main_r, 0x3FFF);
    spufix::Spu::voice(0, k_vol_l, 0x3FFF);
    spufix::Spu::voice(0, k_vol_r, 0x3FFF);
    spufix::Spu::voice(0, k_start, 0x200);
    spufix::Spu::voice(0, k_pitch, pitch);
    spufix::Spu::voice(0, k_adsr_lo, adsr_lo);
    spufix::Spu::voice(0, k_adsr_hi, adsr_hi);
    spufix::Spu::w(k_kon, 1);
}

bool voice0_active()
{
    SpuDebugInfo info;
    spu_debug_info(&info);
    return info.active_mask & 1;
}

TEST_F(SpuVoices, AnEndBlockWithoutRepeatPlaysThenStopsTheVoice)
{
    block(0x1000, 0x00, 0x01);
    play_voice0(0x1000);
    render(1);
    EXPECT_EQ(r(k_endx) & 1, 1);  // set as the flagged block starts
    render(27);
    EXPECT_TRUE(voice0_active());
    EXPECT_EQ(count_events(SPU_EV_END_STOP), 0);
    render(1);
    EXPECT_FALSE(voice0_active());
    EXPECT_EQ(count_events(SPU_EV_END_STOP), 1);
    EXPECT_EQ(r(k_env), 0);
}

TEST_F(SpuVoices, ALoopEndWithRepeatJumpsBackEachTimeAndALoopStartMovesTheLoopRegister)
{
    block(0x1000, 0x00, 0x00);
    block(0x1010, 0x00, 0x04);  // loop start
    block(0x1020, 0x00, 0x03);  // loop end, repeat
    play_voice0(0x1000);
    EXPECT_EQ(r(k_loop), 0);
    render(28 + 1);
    EXPECT_EQ(r(k_loop), 0x202);
    render(28 * 2 + 28 * 2 * 2);  // to the third jump back
    EXPECT_TRUE(voice0_active());
    std::vector<SpuEvent> loops;
    for (const SpuEvent& e : events())
        if (e.kind == SPU_EV_END_LOOP)
            loops.push_back(e);
    ASSERT_EQ(loops.size(), 3u);
    for (const SpuEvent& e : loops) {
        EXPECT_EQ(e.address, 0x1010u);
        EXPECT_EQ(e.voice, 0);
    }
    EXPECT_EQ(r(k_endx) & 1, 1);
}

TEST_F(SpuVoices, APitchOf0x4000StepsNothingAndHoldsTheFirstSample)
{
    block(0x1000, 0x00, 0x01);
    play_voice0(0x4000);
    render(200);
    EXPECT_TRUE(voice0_active());
    EXPECT_EQ(count_events(SPU_EV_END_STOP), 0);
}

TEST_F(SpuVoices, TheSlowestReleaseNeverEndsAVoice)
{
    block(0x1000, 0x00, 0x07);  // loops on itself
    play_voice0(0x1000, k_fast_attack_lo, k_hold_hi | 0x1F);
    render(10);
    w(k_koff, 1);
    render(40000);  // past the 32768 ticks any other rate would take
    EXPECT_TRUE(voice0_active());
    EXPECT_EQ(r(k_env), 0x7FFF);

    // A fast linear release ends it.
    SetUp();
    block(0x1000, 0x00, 0x07);
    play_voice0(0x1000, k_fast_attack_lo, k_hold_hi | 0x00);
    render(10);
    w(k_koff, 1);
    render(10);
    EXPECT_FALSE(voice0_active());
}

TEST_F(SpuVoices, ADecayWithSustainLevel15ReachesSustainAtItsFirstStep)
{
    for (uint16_t sustain_level : {15, 0}) {
        SCOPED_TRACE(sustain_level);
        SetUp();
        block(0x1000, 0x00, 0x07);
        play_voice0(0x1000, sustain_level, k_hold_hi);  // fastest attack and decay
        render(3);  // 0x3800, 0x7000, 0x7FFF
        EXPECT_EQ(g_spu_state.voices[0].env_phase, 0);
        render(1);  // at the top: decay, stepping at once by half
        EXPECT_EQ(r(k_env), 0x3FFF);
        EXPECT_EQ(g_spu_state.voices[0].env_phase, sustain_level == 15 ? 2 : 1);
    }
}

TEST_F(SpuVoices, NoiseVoicesPlayTheGeneratorInsteadOfTheirSamples)
{
    block(0x1000, 0x0C, 0x07, 0x77);
    w(k_non, 1);
    play_voice0(0x1000, 0x7F00 | 0x000F, k_hold_hi);  // attack never moves: level stays 0
    g_spu_state.voices[0].env = 0x7FFF;
    g_spu_state.voices[0].env_phase = 2;
    const uint16_t ctrl = 0x8000 | (3u << 10) | (1u << 8);
    w(k_ctrl, ctrl);
    const std::vector<int16_t> out = render(400);

    uint16_t lfsr = 0;
    int32_t timer = 0;
    for (int f = 0; f < 400; f++) {
        const int32_t e = (int16_t(lfsr) * 0x7FFF) >> 15;
        const int32_t l = (0x7FFE * e) >> 15;
        ASSERT_EQ(out[2 * f], spuref::master(l, 0x7FFE)) << "frame " << f;
        timer -= 4 + 1;
        if (timer < 0) {
            const int bit = ((lfsr >> 15) ^ (lfsr >> 12) ^ (lfsr >> 11) ^ (lfsr >> 10) ^ 1) & 1;
            lfsr = uint16_t(lfsr << 1 | bit);
            timer += 0x20000 >> 3;
            if (timer < 0)
                timer += 0x20000 >> 3;
        }
    }
}

TEST(SpuGauss, TheInterpolationTableHasTheConsolesShape)
{
    EXPECT_EQ(spu_gauss_table[0], -1);
    EXPECT_EQ(spu_gauss_table[511], 22963);
    for (int i = 0; i < 511; i++)
        ASSERT_LE(spu_gauss_table[i], spu_gauss_table[i + 1]) << i;
    for (int i = 0; i < 256; i++) {
        const int sum = spu_gauss_table[0xFF - i] + spu_gauss_table[0x1FF - i] + spu_gauss_table[0x100 + i] +
                        spu_gauss_table[i];
        ASSERT_GE(sum, 0x7F7F) << i;
        ASSERT_LE(sum, 0x7F81) << i;
    }
}

// ---- reverb ----------------------------------------------------------------------------------

// A room-like preset with every stage in use, in a 32 KiB work area.
constexpr uint16_t k_reverb_regs[32] = {
    0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x2000, 0x1800, 0xBA80, 0x5800, 0x5300, 0x04D6,
    0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF, 0x0334, 0x01B5, 0x0200, 0x0180, 0x0120, 0x0110,
    0x00F0, 0x00E0, 0x00C0, 0x00B0, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000,
};

void reverb_setup(spuref::Reverb& ref, uint16_t ctrl)
{
    using spufix::Spu;
    for (uint32_t i = 0; i < 32; i++)
        Spu::w(0x1C0 + 2 * i, k_reverb_regs[i]);
    Spu::w(k_mbase, 0xF000);
    Spu::w(k_rev_vol_l, 0x6000);
    Spu::w(k_rev_vol_r, 0xA000);
    Spu::w(k_main_l, 0x3FFF);
    Spu::w(k_main_r, 0x3FFF);
    Spu::w(k_cd_l, 0x7FFF);
    Spu::w(k_cd_r, 0x5000);
    Spu::w(k_ctrl, ctrl);
    ref.regs = g_spu_state.regs;
    ref.cur = 0xF000 * 8;
    std::copy(spu_get_ram(), spu_get_ram() + SPU_RAM_BYTES, ref.ram.begin());
}

// A known input: a decaying click train on the left, a ramp on the right.
std::vector<int16_t> reverb_input(int frames)
{
    std::vector<int16_t> cd(2 * frames);
    for (int f = 0; f < frames; f++) {
        cd[2 * f] = int16_t((f % 700) < 3 ? 30000 - f * 4 : 0);
        cd[2 * f + 1] = int16_t((f * 37) % 20000 - 10000);
    }
    return cd;
}

std::vector<int16_t> reverb_reference(spuref::Reverb& ref, const std::vector<int16_t>& cd, bool write,
                                      bool cd_dry)
{
    std::vector<int16_t> out(cd.size());
    for (size_t f = 0; f < cd.size() / 2; f++) {
        const int32_t l = (cd[2 * f] * 0x7FFF) >> 15, rr = (cd[2 * f + 1] * 0x5000) >> 15;
        int32_t ol, orr;
        ref.frame(l, rr, write, ol, orr);
        out[2 * f] = spuref::master(ol + (cd_dry ? l : 0), 0x7FFE);
        out[2 * f + 1] = spuref::master(orr + (cd_dry ? rr : 0), 0x7FFE);
    }
    return out;
}

TEST_F(SpuMix, ReverbOnAKnownInputMatchesTheReference)
{
    spuref::Reverb ref;
    reverb_setup(ref, 0x8000 | 0x80 | 0x04 | 0x01);  // reverb, CD into the reverb, CD on
    const std::vector<int16_t> cd = reverb_input(6000);
    spu_cd_audio_push(cd.data(), 6000);
    const std::vector<int16_t> out = render(6000);
    const std::vector<int16_t> want = reverb_reference(ref, cd, true, true);
    ASSERT_EQ(out.size(), want.size());
    for (size_t i = 0; i < out.size(); i++)
        ASSERT_EQ(out[i], want[i]) << "frame " << i / 2 << (i & 1 ? " right" : " left");
    EXPECT_TRUE(std::equal(ref.ram.begin() + 0x78000, ref.ram.end(), spu_get_ram() + 0x78000));
    // The reverb did something: its tail is heard where the input is silent.
    EXPECT_NE(out[2 * 600], 0);
}

TEST_F(SpuMix, ReverbWithWritesOffStillReadsRaisesAndSoundsButWritesNothing)
{
    // A work area with content of its own.
    uint8_t* ram = spu_get_ram();
    for (uint32_t a = 0x78000; a < 0x80000; a++)
        ram[a] = uint8_t(a * 7 + (a >> 8));
    spuref::Reverb ref;
    reverb_setup(ref, 0x8000 | 0x04 | 0x01);
    const std::vector<uint8_t> before(ram + 0x78000, ram + 0x80000);
    const std::vector<int16_t> cd = reverb_input(3000);
    spu_cd_audio_push(cd.data(), 3000);
    const std::vector<int16_t> out = render(3000);
    EXPECT_EQ(out, reverb_reference(ref, cd, false, true));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), ram + 0x78000));

    // The first read of the next step is the left same-side reflection's
    // previous sample; an interrupt set on it fires though nothing is written.
    const uint32_t base = 0xF000 * 8, size = 0x80000 - base;
    const uint32_t cur = g_spu_state.rev_cur;
    const uint32_t first = base + ((k_reverb_regs[10] * 8 + cur - base - 2) % size);
    w(k_irq_addr, first >> 3);
    w(k_ctrl, 0x8000 | 0x40 | 0x04 | 0x01);
    render(4);
    ASSERT_FALSE(g_irqs.empty());
    EXPECT_EQ(g_irqs[0].source, first & ~7u);
}

}  // namespace
