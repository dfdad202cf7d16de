// The SPU's register file as the guest sees it: every register's read and
// write side effects, key on and key off, the transfer FIFO and DMA channel
// 4 into sound RAM, and the interrupt raised when sound RAM is touched at
// the interrupt address. Every access first renders what is owed up to its
// own guest cycle, so it sees and changes the state at that moment.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "runtime/core/psx_interrupts.h"
#include "runtime/spu/spu_internal.h"

using namespace spu_reg;

// ---- state -------------------------------------------------------------------------------
SpuState g_spu_state;
SpuOutputRing g_spu_out;
SpuCdRing g_spu_cd;

namespace {

constexpr uint32_t k_ram_mask = SPU_RAM_BYTES - 1;

// The flag stays set until the guest writes the control register with its interrupt bit clear. The
// 0xFF fills the slot where key events carry a voice number.
void raise_irq(uint32_t byte_addr)
{
    g_spu_state.irq_flag = 1;
    psx_irq_raise(PSX_IRQ_SPU, byte_addr);
    spu_event_record(SPU_EV_IRQ, 0xFF, byte_addr);
}

// A write to the interrupt address or the control register tests the two
// bytes at the transfer address.
void transfer_address_check() { spu_irq_check(g_spu_state.transfer_addr, g_spu_state.transfer_addr + 1); }

// Consumes the bank bound for this key on, then clears the voice from next_bank to its end, so a
// binding serves one key on. The bank must be copied before the clear, and only fields declared
// ahead of next_bank survive it.
void key_on(int v)
{
    SpuVoice& vc = g_spu_state.voices[v];
    vc.bank = vc.next_bank;
    std::memset(reinterpret_cast<uint8_t*>(&vc) + offsetof(SpuVoice, next_bank), 0,
                sizeof(SpuVoice) - offsetof(SpuVoice, next_bank));
    vc.active = 1;
    // Dropping bit 0 keeps blocks 16-byte aligned: a start of 0x1235 acts as 0x1234 and gives byte
    // address 0x91A0.
    vc.cur_addr = (spu_voice_reg(v, start) & 0xFFFEu) * 8u;
    vc.repeat_addr = (spu_voice_reg(v, loop) & 0xFFFEu) * 8u;
    // One past the last decoded sample, so the voice's first rendered frame fetches a block.
    vc.sample_idx = 28;
    g_spu_state.key_on_count++;
    g_spu_state.endx_latch &= ~(1u << v);
    spu_event_record(SPU_EV_KEYON, uint8_t(v), vc.cur_addr);
}

void key_off(int v)
{
    SpuVoice& vc = g_spu_state.voices[v];
    if (!vc.active)
        return;
    spu_event_record(SPU_EV_KEYOFF, uint8_t(v), vc.cur_addr);
    // The voice stays active through its release; voice_frame retires it once the envelope reaches
    // zero.
    vc.env_phase = k_env_release;
    vc.env_counter = 0;
}

// Bits 0-15 of the low register are voices 0-15, bits 0-7 of the high one
// voices 16-23, in ascending order.
template <typename Fn>
void for_voices(uint16_t bits, int first, Fn fn)
{
    const int count = first == 0 ? 16 : 8;
    for (int i = 0; i < count; i++)
        if (bits & (1u << i))
            fn(first + i);
}

uint16_t stat_value()
{
    const uint16_t c = g_spu_state.regs[ctrl];
    // Bits 0-5 mirror the control register, bit 6 is the interrupt flag, bit 7 repeats control bit
    // 5 and bit 11 tells which half of the capture areas is being written. Control 0x0020 with
    // capture_pos at 0x200 reads as 0x8A0.
    return uint16_t((c & 0x3F) | (g_spu_state.irq_flag ? 0x40 : 0) | ((c & 0x20) << 2) |
                    ((g_spu_state.capture_pos & 0x200) << 2));
}

void manual_transfer(uint16_t value)
{
    uint32_t& ta = g_spu_state.transfer_addr;
    // The check comes before the store and looks at the address being written, not the one it
    // moves on to.
    spu_irq_check(ta, ta + 1);
    if (ta + 1 <= k_ram_mask) {
        g_spu_state.ram[ta] = uint8_t(value);
        g_spu_state.ram[ta + 1] = uint8_t(value >> 8);
    }
    ta = (ta + 2) & k_ram_mask;
}

// The word of a DMA transfer at the transfer address, which then moves on;
// false when its last byte would pass the end of sound RAM.
bool dma_word_at(uint32_t& at)
{
    // Both DMA directions pass through here, so frames already owed are rendered before the word
    // changes or is read.
    spu_catch_up();
    uint32_t& ta = g_spu_state.transfer_addr;
    spu_irq_check(ta, ta + 3);
    at = ta;
    // The address moves on even when the word does not fit. From 0x7FFFE the word is skipped and
    // the next one goes to address 2.
    ta = (ta + 4) & k_ram_mask;
    return at + 3 <= k_ram_mask;
}

uint32_t voice_read(int v, uint32_t r)
{
    const uint16_t raw = spu_voice_reg(v, r);
    switch (r) {
    case vol_l:
    case vol_r:
        // With bit 15 set the register holds sweep settings, so the guest gets the moving level
        // instead. The register number doubles as the side index.
        return (raw & 0x8000) ? uint16_t(g_spu_state.sweep_voice[v][r].level) : raw;
    case env:
        return uint16_t(g_spu_state.voices[v].env);
    default:
        return raw;
    }
}

void voice_write(int v, uint32_t r, uint16_t value)
{
    // The raw value is already in the register file; only registers with state of their own need
    // work here. Pitch and envelope settings are read as frames render, and the start address at
    // key on.
    switch (r) {
    case vol_l:
    case vol_r:
        spu_volume_write(g_spu_state.sweep_voice[v][r], value);
        break;
    case loop:
        g_spu_state.voices[v].repeat_addr = (uint32_t(value) * 8u) & 0x7FFF0u;
        break;
    default:
        break;
    }
}

}  // namespace

void spu_irq_check_range(uint32_t a, uint32_t b)
{
    const uint16_t target = g_spu_state.regs[irq_addr];
    // Compares in 8-byte units, as the interrupt address is stored. A block at 0x1000-0x100F
    // covers units 0x200 and 0x201, and at most one interrupt is raised for the range.
    for (uint32_t u = a >> 3; u <= b >> 3; u++) {
        if (uint16_t(u) == target) {
            raise_irq(u * 8u);
            return;
        }
    }
}

extern "C" {

// ---- init and reset --------------------------------------------------------------------

void spu_init(void)
{
    // Every power-on value is zero, the clock's validity included: the
    // next catch-up starts counting from its own moment.
    static_assert(std::is_trivially_copyable_v<SpuState> && std::is_trivially_copyable_v<SpuOutputRing> &&
                  std::is_trivially_copyable_v<SpuCdRing>);
    // Clearing the voices before the banks are freed leaves no voice bound to a bank that is gone.
    std::memset(&g_spu_state, 0, sizeof g_spu_state);
    std::memset(&g_spu_out, 0, sizeof g_spu_out);
    std::memset(&g_spu_cd, 0, sizeof g_spu_cd);
    g_spu_render_stats = SpuRenderStats{};
    spu_event_reset();
    spu_banks_free();
    spu_shadow_tap_reset();
    spu_shadow_reset();
}

// ---- guest ports ---------------------------------------------------------------------------

uint32_t spu_read(uint32_t addr)
{
    spu_catch_up();
    if (addr < SPU_REG_BASE || addr > SPU_VOL_CUR_END)
        return 0;
    if (addr >= SPU_REG_BASE + 0x200) {
        // Four bytes for each voice, left then right: offset 6 is voice 1, right side.
        const uint32_t off = addr - (SPU_REG_BASE + 0x200);
        const int v = int(off >> 2);
        const uint32_t side = (off >> 1) & 1;
        return uint16_t(spu_effective_volume(spu_voice_reg(v, side), g_spu_state.sweep_voice[v][side]));
    }
    const uint32_t idx = (addr - SPU_REG_BASE) >> 1;
    if (idx < SPU_VOICES * k_voice_words)
        return voice_read(int(idx / k_voice_words), idx % k_voice_words);
    switch (idx) {
    case main_l:
    case main_r: {
        const uint16_t raw = g_spu_state.regs[idx];
        return (raw & 0x8000) ? uint16_t(g_spu_state.sweep_main[idx - main_l].level) : raw;
    }
    case endx_lo:
        // Comes from the latch, not the register file: fetch_block sets a bit, key on clears it,
        // and a guest write to this register leaves it alone.
        return g_spu_state.endx_latch & 0xFFFFu;
    case endx_hi:
        return g_spu_state.endx_latch >> 16;
    case stat:
        return stat_value();
    case cur_main_l:
    case cur_main_r: {
        const uint32_t side = idx - cur_main_l;
        return uint16_t(spu_effective_volume(g_spu_state.regs[main_l + side], g_spu_state.sweep_main[side]));
    }
    default:
        return g_spu_state.regs[idx];
    }
}

void spu_write(uint32_t addr, uint32_t value)
{
    // Must come before the store below, or frames owed from before this write would render with
    // the new value.
    spu_catch_up();
    if (addr < SPU_REG_BASE || addr > SPU_REG_END)
        return;
    const uint16_t v = uint16_t(value);
    audio_trace_event(AUDIO_EV_REG, addr, v);
    const uint32_t idx = (addr - SPU_REG_BASE) >> 1;
    // Stored before the side effects, because the interrupt checks and key on read their settings
    // back from the register file.
    g_spu_state.regs[idx] = v;
    if (idx < SPU_VOICES * k_voice_words) {
        voice_write(int(idx / k_voice_words), idx % k_voice_words, v);
        return;
    }
    switch (idx) {
    case main_l:
    case main_r:
        spu_volume_write(g_spu_state.sweep_main[idx - main_l], v);
        break;
    case kon_lo:
        g_spu_state.kon_latch = (g_spu_state.kon_latch & 0xFFFF0000u) | v;
        // Every set bit acts at once, whatever was written before: 0x0005 restarts voices 0 and 2
        // even if they are playing, and zero bits do nothing.
        for_voices(v, 0, key_on);
        break;
    case kon_hi:
        g_spu_state.kon_latch = (g_spu_state.kon_latch & 0xFFFFu) | uint32_t(v) << 16;
        for_voices(v, 16, key_on);
        break;
    case koff_lo:
        g_spu_state.koff_latch = (g_spu_state.koff_latch & 0xFFFF0000u) | v;
        for_voices(v, 0, key_off);
        break;
    case koff_hi:
        g_spu_state.koff_latch = (g_spu_state.koff_latch & 0xFFFFu) | uint32_t(v) << 16;
        for_voices(v, 16, key_off);
        break;
    case reverb_mbase:
        // Setting the work area's start also moves the reverb's running position there.
        g_spu_state.rev_cur = uint32_t(v) * 8u;
        break;
    case irq_addr:
        transfer_address_check();
        break;
    case transfer_addr:
        g_spu_state.transfer_addr = uint32_t(v) * 8u;
        if ((g_spu_state.regs[ctrl] & k_ctrl_irq) && !g_spu_state.irq_flag && v == g_spu_state.regs[irq_addr])
            raise_irq(uint32_t(v) * 8u);
        break;
    case transfer_fifo:
        manual_transfer(v);
        break;
    case ctrl:
        // Clearing the enable bit is how the guest acknowledges an interrupt. Writing it set keeps
        // a pending flag and tests the transfer address at once.
        if (!(v & k_ctrl_irq))
            g_spu_state.irq_flag = 0;
        else
            transfer_address_check();
        break;
    default:
        break;
    }
}

uint16_t spu_ctrl_read(void) { return g_spu_state.regs[ctrl]; }

// ---- DMA channel 4 -----------------------------------------------------------------------

uint32_t spu_dma_write(uint32_t word)
{
    uint32_t at;
    if (dma_word_at(at))
        std::memcpy(&g_spu_state.ram[at], &word, 4);
    // The address after the move, already wrapped to the start of sound RAM if it passed the end.
    return g_spu_state.transfer_addr;
}

uint32_t spu_dma_read(void)
{
    uint32_t at, word = 0;
    if (dma_word_at(at))
        std::memcpy(&word, &g_spu_state.ram[at], 4);
    return word;
}

int spu_dma_ready(void) { return 1; }

// ---- sound RAM ---------------------------------------------------------------------------

uint8_t* spu_get_ram(void) { return g_spu_state.ram; }
uint8_t* spu_get_ram_ptr(void) { return g_spu_state.ram; }
uint32_t spu_get_ram_bytes(void) { return SPU_RAM_BYTES; }

uint32_t spu_ram_peek(uint32_t offset, void* dst, uint32_t len)
{
    if (!dst || offset > k_ram_mask)
        return 0;
    // Subtracting from the size avoids overflow in offset + len. With 512 KiB, 0x40 bytes asked
    // for at 0x7FFF0 are cut to 0x10. Neither a catch-up nor an interrupt check happens here.
    const uint32_t n = len < SPU_RAM_BYTES - offset ? len : SPU_RAM_BYTES - offset;
    std::memcpy(dst, &g_spu_state.ram[offset], n);
    return n;
}

}  // extern "C"
