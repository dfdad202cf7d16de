// The SPU's savestate payloads as a savestate file brings them: the input
// read as a state payload and as a CD audio ring payload, and as patches to
// a state payload written by an SPU playing guest and private voices with
// the reverb and CD audio on (three bytes each put one byte at an offset),
// read at each of the four accepted lengths. A payload the SPU accepts is
// written again and must read back, and the SPU then renders on it, with
// the shadow mix on or off, while its registers, DMA, private voices and CD
// input are driven from the input.
#include <algorithm>
#include <vector>

#include "runtime/core/psx_cyc.h"
#include "runtime/spu/spu.h"

namespace {

void w(uint32_t off, uint32_t v) { spu_write(SPU_REG_BASE + off, v); }

void render(uint32_t frames)
{
    psx_cycle_count += uint64_t(frames) * SPU_CYCLES_PER_SAMPLE + 77;
    spu_catch_up();
    spu_output_flush();
}

const uint8_t k_bank[64] = {0x24, 0x04, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4, 5, 6,
                            0x33, 0x03, 0x65, 0x43, 0x21, 0x0F, 0xED, 0xCB, 0xA9, 8, 7, 6, 5, 4, 3, 2};

// Guest voices over a few blocks, a private voice, the reverb and CD audio.
void play_scene(void)
{
    spu_init();
    uint8_t* ram = spu_get_ram();
    for (uint32_t a = 0x1000; a < 0x1200; a += 16) {
        ram[a] = uint8_t(0x10 + (a >> 4) % 5);
        ram[a + 1] = a == 0x11F0 ? 0x03 : a == 0x1000 ? 0x04 : 0x00;
        for (uint32_t i = 2; i < 16; i++)
            ram[a + i] = uint8_t(a * 7 + i * 13);
    }
    for (uint32_t i = 0; i < 32; i++)
        w(0x1C0 + 2 * i, 0x0100 + 0x0123 * i);
    w(0x1A2, 0xF000);
    w(0x184, 0x3000);
    w(0x186, 0x3000);
    w(0x180, 0x3FFF);
    w(0x182, 0x3FFF);
    w(0x1B0, 0x4000);
    w(0x1B2, 0x4000);
    for (int v = 0; v < 4; v++) {
        w(16 * v + 0x0, 0x2000 | (v == 3 ? 0x8000 | 0x7F : 0));
        w(16 * v + 0x2, 0x1800);
        w(16 * v + 0x4, 0x0800 + 0x0400 * v);
        w(16 * v + 0x6, 0x1000 >> 3);
        w(16 * v + 0x8, 0x8F3A);
        w(16 * v + 0xA, 0x4FC0 | 0x0A);
    }
    w(0x198, 0x000F);
    w(0x1AA, 0xC0C5);  // enabled, interrupt on, reverb, CD into the reverb, CD on
    w(0x1A4, 0x1100 >> 3);
    spu_register_sample_bank(2, k_bank, sizeof k_bank);
    const SpuPrivateVoiceParams p = {0x2000, 0x3000, 0x0C00, 0, 0x00FF, 0, 0, 0};
    spu_private_voice_play(6, 2, &p, 3);
    w(0x188, 0x000F);
    std::vector<int16_t> cd(2 * 3000);
    for (size_t i = 0; i < cd.size(); i++)
        cd[i] = int16_t(i * 97);
    spu_cd_audio_push(cd.data(), 3000);
    render(900);
}

// The scene's state, sound RAM and CD ring, made once; every input starts
// from them.
struct Scene {
    std::vector<uint8_t> state, ram, cd;
};

const Scene& scene(void)
{
    static const Scene s = [] {
        play_scene();
        Scene x;
        x.state.resize(spu_snapshot_bytes());
        spu_snapshot_write(x.state.data());
        x.ram.assign(spu_get_ram_ptr(), spu_get_ram_ptr() + spu_get_ram_bytes());
        x.cd.resize(spu_cd_snapshot_bytes());
        spu_cd_snapshot_write(x.cd.data());
        return x;
    }();
    return s;
}

void reset_scene(void)
{
    const Scene& s = scene();
    std::copy(s.ram.begin(), s.ram.end(), spu_get_ram_ptr());
    if (!spu_snapshot_read(s.state.data(), s.state.size()) || !spu_cd_snapshot_read(s.cd.data(), s.cd.size()))
        __builtin_trap();
}

void exercise(const uint8_t* script, size_t size)
{
    std::vector<uint8_t> again(spu_snapshot_bytes());
    spu_snapshot_write(again.data());
    if (!spu_snapshot_read(again.data(), again.size()))
        __builtin_trap();  // a payload the SPU wrote is one it takes back
    spu_shadow_set_enabled(size && (script[0] & 1));
    std::vector<int16_t> cd(2 * 64, 1234);
    for (size_t i = 0; i < 48; i++) {
        const uint8_t op = size ? script[i % size] : uint8_t(i * 37);
        switch (op & 7) {
        case 0: render(1 + (op >> 3) * 8u); break;
        case 1: w(0x188 + (op >> 6 & 1) * 4, 1u << (op >> 3 & 7)); break;  // key on, key off
        case 2: w(0x1A6, uint32_t(op) << 8); (void)spu_dma_write(0x12345678u * op); break;
        case 3: (void)spu_read(SPU_REG_BASE + (uint32_t(op) << 1)); break;
        case 4: w(0x1A8, op); break;
        case 5: spu_cd_audio_push(cd.data(), 64); break;
        case 6: {
            const SpuPrivateVoiceParams p = {uint16_t(op << 7), 0x2000, uint16_t(op << 6), 0, 0x00FF, 0, 0, 0};
            (void)spu_private_voice_play(op >> 3 & 7, 2, &p, op & 3);
            break;
        }
        default: (void)spu_private_voice_stop(op); break;
        }
    }
    render(1024);
    spu_shadow_set_enabled(0);
    uint32_t digests[3];
    spu_snapshot_part_digests(digests);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t>& base = scene().state;

    reset_scene();
    if (spu_snapshot_read(data, size))
        exercise(data, size);
    reset_scene();
    if (spu_cd_snapshot_read(data, size))
        render(2000);
    std::vector<uint8_t> patched = base;
    for (size_t i = 0; i + 3 <= size; i += 3)
        patched[(size_t(data[i]) << 8 | data[i + 1]) % patched.size()] = data[i + 2];
    for (size_t length : {size_t(3312), size_t(3316), size_t(6456), size_t(6460)}) {
        reset_scene();
        if (spu_snapshot_read(patched.data(), length))
            exercise(data, size);
    }
    return 0;
}
