// An audible run on SDL's disk driver: an SPU voice plays a square-wave
// tone (two looping ADPCM blocks, 28 samples high and 28 low: 787.5 Hz),
// the guest clock follows what the device consumes, the device thread
// pulls it through the resampling ring into the driver's file, and the test
// wraps the capture as a WAV file and measures the tone.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "frontend/audio/host_audio.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/spu/spu.h"
#include "tests/support/scratch_dir.h"

namespace {

void w(uint32_t off, uint32_t v) { spu_write(SPU_REG_BASE + off, v); }

void start_tone()
{
    psx_cycle_count = 0;
    g_psx_cyc_batch = 0;
    spu_init();
    uint8_t* ram = spu_get_ram();
    const uint8_t blocks[2][2] = {{0x00, 0x04}, {0x00, 0x03}};  // loop start; loop end with repeat
    for (int b = 0; b < 2; b++) {
        ram[0x1000 + 16 * b] = blocks[b][0];
        ram[0x1000 + 16 * b + 1] = blocks[b][1];
        std::memset(ram + 0x1000 + 16 * b + 2, b ? 0x99 : 0x77, 14);  // +7, -7
    }
    w(0x180, 0x3FFF);
    w(0x182, 0x3FFF);
    w(0x1AA, 0xC000);
    w(0x0, 0x1000);
    w(0x2, 0x1000);
    w(0x4, 0x1000);
    w(0x6, 0x1000 >> 3);
    w(0x8, 0x000F);
    w(0xA, 0x0000);
    w(0x188, 1);
}

// Writes 16-bit stereo PCM as a WAV file with the canonical 44-byte header.
void write_wav(const std::string& path, const std::vector<uint8_t>& pcm, uint32_t rate)
{
    uint8_t h[44];
    const auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&h[at], &v, 4); };
    const auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&h[at], &v, 2); };
    std::memcpy(&h[0], "RIFF", 4);
    put32(4, uint32_t(36 + pcm.size()));
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 2);
    put32(24, rate);
    put32(28, rate * 4);
    put16(32, 4);
    put16(34, 16);
    std::memcpy(&h[36], "data", 4);
    put32(40, uint32_t(pcm.size()));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(h), sizeof h);
    out.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size()));
}

// The left channel of a WAV file written by write_wav.
std::vector<int16_t> wav_left(const std::vector<uint8_t>& wav, uint32_t& rate)
{
    EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
    std::memcpy(&rate, &wav[24], 4);
    std::vector<int16_t> left;
    for (size_t at = 44; at + 4 <= wav.size(); at += 4) {
        int16_t l;
        std::memcpy(&l, &wav[at], 2);
        left.push_back(l);
    }
    return left;
}

TEST(AudioTone, ACapturedTestToneHasItsFrequencyWithinHalfAPercent)
{
    kv_test::ScratchDir dir("kv_tone_");
    const std::string raw = (dir / "capture.raw").string();
    setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
    SDL_SetHint(SDL_HINT_AUDIODRIVER, "disk");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    ASSERT_STREQ(SDL_GetCurrentAudioDriver(), "disk");
    start_tone();
    psx_audio_open_device();
    ASSERT_NE(sdl_audio_device, 0u);
    const RabState* ring = psx_audio_drc();
    ASSERT_NE(ring, nullptr);

    // The guest runs as far ahead of the device as the ring's target.
    const uint64_t target_frames = uint64_t(ring->cfg.target_ms * 44.1);
    uint64_t rendered = 0;
    while (true) {
        psx_sdl_audio_lock(sdl_audio_device);
        const uint64_t pulled = ring->pulled;
        psx_sdl_audio_unlock(sdl_audio_device);
        if (pulled > 44100 * 3 / 2)
            break;
        if (pulled + target_frames > rendered) {
            const uint64_t n = pulled + target_frames - rendered;
            psx_cycle_count += n * SPU_CYCLES_PER_SAMPLE;
            rendered += n;
        }
        sdl_audio_pump(0);
        SDL_Delay(2);
    }
    const uint64_t underruns = ring->underruns;
    psx_audio_shutdown();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);

    std::ifstream in(raw, std::ios::binary);
    const std::vector<uint8_t> pcm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(pcm.size(), 44100u * 4);
    const std::string wav_path = (dir / "tone.wav").string();
    write_wav(wav_path, pcm, 44100);
    std::ifstream wf(wav_path, std::ios::binary);
    const std::vector<uint8_t> wav((std::istreambuf_iterator<char>(wf)), std::istreambuf_iterator<char>());
    uint32_t rate = 0;
    const std::vector<int16_t> left = wav_left(wav, rate);
    EXPECT_EQ(rate, 44100u);

    // Rising zero crossings, interpolated, after the silent priming and the
    // fade-in.
    std::vector<double> rises;
    for (size_t i = 1; i < left.size(); i++) {
        if (left[i - 1] < 0 && left[i] >= 0 && i > 44100 / 2)
            rises.push_back(double(i - 1) + double(-left[i - 1]) / double(left[i] - left[i - 1]));
    }
    ASSERT_GT(rises.size(), 200u);
    const double hz = double(rises.size() - 1) * rate / (rises.back() - rises.front());
    EXPECT_NEAR(hz, 787.5, 787.5 * 0.005) << "measured " << hz << " Hz; underruns " << underruns;
    RecordProperty("tone_millihertz", int(hz * 1000));
    // No dropout in the measured span: every period is one period long.
    for (size_t i = 1; i < rises.size(); i++)
        ASSERT_NEAR(rises[i] - rises[i - 1], 56.0, 1.0) << "period " << i;
}

}  // namespace
