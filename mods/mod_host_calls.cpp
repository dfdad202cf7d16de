// Plugin code acting on the machine: calls of guest functions (charged to
// guest time or not), host data copied into guest RAM, guest RAM uploaded
// into SPU RAM, and pictures uploaded into VRAM the way the game's own
// library does. Inside a host-output call of own-view netplay none of them
// touches the machine: each answers 0.
//
// A guest call keeps the caller's registers: what the guest changes of them
// is put back, what it stores in memory stays. An uncharged call also puts
// back the CPU's pipeline timing unless its span overran and thawed into
// ordinary time, where the timing is the guest's own.
#include <cstddef>
#include <cstring>
#include <vector>

#include "mods/mod_host_calls.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/spu/spu.h"

using KestravinV4::mod_host_output_scope;

namespace {

struct GuestRegisters {
    uint32_t gpr[32];
    uint32_t pc, hi, lo;
};

// The pipeline timing: from the multiply/divide ready cycle to the end.
constexpr size_t k_timing_offset = offsetof(CPUState, muldiv_ready);
constexpr size_t k_timing_size = sizeof(CPUState) - k_timing_offset;
struct GuestTiming {
    uint8_t bytes[k_timing_size];
};

GuestRegisters keep_registers(const CPUState* cpu)
{
    GuestRegisters r;
    std::memcpy(r.gpr, cpu->gpr, sizeof r.gpr);
    r.pc = cpu->pc, r.hi = cpu->hi, r.lo = cpu->lo;
    return r;
}
void put_back_registers(CPUState* cpu, const GuestRegisters& r)
{
    std::memcpy(cpu->gpr, r.gpr, sizeof r.gpr);
    cpu->pc = r.pc, cpu->hi = r.hi, cpu->lo = r.lo;
}

uint32_t call_guest(CPUState* cpu, uint32_t function, uint32_t ret, uint32_t a0, uint32_t a1, uint32_t a2,
                    uint32_t a3)
{
    const GuestRegisters kept = keep_registers(cpu);
    cpu->gpr[4] = a0, cpu->gpr[5] = a1, cpu->gpr[6] = a2, cpu->gpr[7] = a3;
    cpu->gpr[31] = ret;
    psx_snapshot_host_call_begin();
    psx_dispatch_call(cpu, function, ret);
    psx_snapshot_host_call_end();
    const uint32_t v0 = cpu->gpr[2];
    put_back_registers(cpu, kept);
    return v0;
}

// addr..addr+length lies in main RAM through a KUSEG, KSEG0 or KSEG1 alias.
bool in_main_ram(uint32_t addr, uint64_t length)
{
    const uint32_t phys = addr & 0x1FFFFFFFu;
    return addr < 0xC0000000u && phys < g_psx_ram_size && uint64_t(phys) + length <= g_psx_ram_size;
}

constexpr uint32_t k_spu_ram_bytes = 0x80000;
constexpr uint32_t k_spu_transfer_address = 0x1F801DA6u;
constexpr uint32_t k_spu_control = 0x1F801DAAu;

}  // namespace

extern "C" {

uint32_t psx_mod_call_guest(CPUState* cpu, uint32_t function, uint32_t return_address, uint32_t a0, uint32_t a1,
                            uint32_t a2, uint32_t a3)
{
    if (!cpu || mod_host_output_scope())
        return 0;
    return call_guest(cpu, function, return_address, a0, a1, a2, a3);
}

uint32_t psx_mod_call_guest_uncharged_counted(CPUState* cpu, uint32_t function, uint32_t return_address,
                                              uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                              uint32_t cycle_limit, int32_t* out_thawed, uint64_t* out_counted)
{
    if (out_thawed)
        *out_thawed = 0;
    if (out_counted)
        *out_counted = 0;
    if (!cpu || mod_host_output_scope())
        return 0;
    CycleFreezeState span;
    if (!psx_cycle_uncharged_begin(&span, cycle_limit))
        return call_guest(cpu, function, return_address, a0, a1, a2, a3);
    GuestTiming timing;
    std::memcpy(timing.bytes, reinterpret_cast<const uint8_t*>(cpu) + k_timing_offset, k_timing_size);
    const uint32_t v0 = call_guest(cpu, function, return_address, a0, a1, a2, a3);
    const uint64_t counted = psx_cycle_uncharged_counted();
    const bool discarded = psx_cycle_uncharged_end(&span) != 0;
    if (discarded)
        std::memcpy(reinterpret_cast<uint8_t*>(cpu) + k_timing_offset, timing.bytes, k_timing_size);
    if (out_thawed)
        *out_thawed = discarded ? 0 : 1;
    if (out_counted)
        *out_counted = counted;
    return v0;
}

uint32_t psx_mod_call_guest_uncharged(CPUState* cpu, uint32_t function, uint32_t return_address, uint32_t a0,
                                      uint32_t a1, uint32_t a2, uint32_t a3, uint32_t cycle_limit,
                                      int32_t* out_thawed)
{
    return psx_mod_call_guest_uncharged_counted(cpu, function, return_address, a0, a1, a2, a3, cycle_limit,
                                                out_thawed, nullptr);
}

int psx_mod_host_write_ram(uint32_t address, const uint8_t* data, uint32_t length)
{
    if ((!data && length) || !in_main_ram(address, length) || mod_host_output_scope())
        return 0;
    uint32_t i = 0;
    for (; i < length && ((address + i) & 3u); i++)
        psx_host_write_byte(address + i, data[i]);
    for (; length - i >= 4; i += 4) {
        uint32_t word;
        std::memcpy(&word, data + i, 4);
        psx_host_write_word(address + i, word);
    }
    for (; i < length; i++)
        psx_host_write_byte(address + i, data[i]);
    return 1;
}

int psx_mod_dma_write_ram(uint32_t address, const uint8_t* data, uint32_t length, int flag)
{
    if ((!data && length) || mod_host_output_scope())
        return 0;
    // The words may sit anywhere in the plugin's memory.
    std::vector<uint32_t> words((length + 3) / 4);
    if (length)
        std::memcpy(words.data(), data, length);
    return dma_host_cdrom_write(address, words.data(), length, flag);
}

int psx_mod_spu_upload(uint32_t spu_address, uint32_t guest_address, uint32_t length, int stop_after)
{
    if ((guest_address & 3u) || (spu_address & 7u) || spu_address >= k_spu_ram_bytes || length > k_spu_ram_bytes ||
        (length & 3u) || !in_main_ram(guest_address, length) || mod_host_output_scope())
        return 0;
    // The transfer port wraps at the end of SPU RAM: an upload that would
    // run past it is refused rather than overwrite its start.
    if (spu_address + length > k_spu_ram_bytes)
        return 0;
    spu_write(k_spu_transfer_address, spu_address / 8);
    const uint16_t control = spu_ctrl_read() & 0xFFCFu;
    spu_write(k_spu_control, control | 0x20u);
    for (uint32_t i = 0; i < length; i += 4)
        spu_dma_write(psx_mod_read_word(guest_address + i));
    if (stop_after)
        spu_write(k_spu_control, control);
    return 1;
}

int psx_mod_psyq_load_image(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t address)
{
    if (x > 1023 || width < 1 || width > 1024 || y > 511 || height < 1 || height > 512 || (address & 3u) ||
        address > 0xBFFFFFFFu)
        return 0;
    const uint32_t pixels = width * height;
    const uint32_t words = (pixels + 1) / 2;
    if (!in_main_ram(address, uint64_t(words) * 4) || mod_host_output_scope())
        return 0;
    gpu_write_gp1(0x04000000u);  // no DMA while the CPU feeds GP0
    gpu_set_gp0_source(GPU_GP0_PORT_ADDR);
    gpu_write_gp0(0x01000000u);
    gpu_set_gp0_source(GPU_GP0_PORT_ADDR);
    gpu_write_gp0(0xA0000000u);
    gpu_set_gp0_source(GPU_GP0_PORT_ADDR);
    gpu_write_gp0(x | y << 16);
    gpu_set_gp0_source(GPU_GP0_PORT_ADDR);
    gpu_write_gp0(width | height << 16);
    for (uint32_t i = 0; i < words; i++) {
        gpu_set_gp0_source(address + 4 * i);
        gpu_write_gp0(psx_mod_read_word(address + 4 * i));
    }
    // The library hands larger images to DMA and leaves it pointed at GP0.
    if (pixels > 30)
        gpu_write_gp1(0x04000002u);
    return 1;
}

}  // extern "C"
