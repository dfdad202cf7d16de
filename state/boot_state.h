// Savestate images: the whole guest machine as one byte image, and back.
//
// An image is a 36-byte header of nine little-endian u32 (magic, version,
// BIOS word sum, entry PC, the translated code's three build constants,
// section count, layout cookie) and then section records: u32 id, u32 flags
// (0 stored, 1 compressed: a u32 length and a zlib stream that inflates to
// exactly it), u64 payload length, payload. Each device owns the layout of
// its own payload; this file only carries them. Images reach us from files,
// so a load checks the header, then builds and checks the whole section
// table (each payload through its owner's validation) before the first byte
// of machine state changes.
//
// Emulation thread only, at points where the guest stands between blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/core/psx_cpu.h"

extern "C" {

#define BOOT_STATE_MAGIC         0x50535842u  // "BXSP"
#define BOOT_STATE_VERSION       9u
#define BOOT_STATE_VERSION_MIN   7u
#define BOOT_STATE_CODEGEN_HASH  0x0BEA7895u
#define BOOT_STATE_ABI_TAG       0x0002001Eu
#define BOOT_STATE_CODEGEN_VER   18u
#define BOOT_STATE_HEADER_BYTES  36u
#define BOOT_STATE_RECORD_BYTES  16u
#define BOOT_STATE_MAX_BYTES     67108864u    // an image, a payload, an inflated payload
#define BOOT_STATE_MAX_SECTIONS  256u
// Payloads this long and longer are compressed (except by raw writers).
#define BOOT_STATE_COMPRESS_MIN  256u

typedef struct BootStateHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t bios_checksum;
    uint32_t entry_pc;
    uint32_t codegen_hash;
    uint32_t abi_tag;
    uint32_t codegen_version;
    uint32_t section_count;
    uint32_t layout_cookie;
} BootStateHeader;

enum BootStateSectionId {
    BOOT_STATE_CPU = 1,
    BOOT_STATE_RAM = 2,
    BOOT_STATE_SCRATCHPAD = 3,
    BOOT_STATE_INTERRUPTS = 4,
    BOOT_STATE_TIMERS = 5,
    BOOT_STATE_CYCLES = 6,
    BOOT_STATE_GPU = 7,
    BOOT_STATE_VRAM = 8,
    BOOT_STATE_SPU = 9,
    BOOT_STATE_SPU_RAM = 10,
    BOOT_STATE_CDROM = 11,
    BOOT_STATE_DMA = 12,
    BOOT_STATE_SIO = 13,
    BOOT_STATE_DIRTY_RAM = 14,
    BOOT_STATE_MDEC = 15,
    BOOT_STATE_ICACHE = 16,
    BOOT_STATE_MOD_MEMORY = 17,
    BOOT_STATE_GAME_STARTED = 18,
    BOOT_STATE_CYCLE_SCALE = 19,
    BOOT_STATE_CPU_TIMING = 20,
    BOOT_STATE_SPU_CD = 21,
    BOOT_STATE_LAST_ID = 21
};

// Where one save goes: every byte to the file when there is one, else
// appended to the growable buffer (malloc'd, owned by the caller). raw
// stores every payload uncompressed and takes VRAM from the mirror while
// the GPU tracks dirty rows: the fast in-memory snapshot.
typedef struct BootStateWriter {
    FILE* file;
    uint8_t* buffer;
    uint64_t used;
    uint64_t capacity;
    uint32_t raw;
} BootStateWriter;

// 1 when the header of the image is accepted for this run. reason (when
// given) is emptied first and gets the refusal's reasons joined by ",";
// one that does not fit is dropped, so the text always ends inside it.
int boot_state_check_buffer(const uint8_t* data, size_t length, uint32_t expected_bios_checksum,
                            uint32_t expected_entry_pc, char* reason, size_t reason_size);

// The whole machine into the writer: 1, or 0 at the first failure.
int boot_state_save_to(BootStateWriter* writer, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc);
// Into a file: a temporary beside it, renamed over the path only when the
// image is whole; on failure whatever was at the path stays as it was.
int boot_state_save(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, const char* path);
// Into a malloc'd image the caller frees: compressed, or raw. On failure 0
// with *data null and *length 0.
int boot_state_save_buffer(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** data,
                           size_t* length);
int boot_state_save_buffer_raw(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** data,
                               size_t* length);

// Restores the machine from an image: 1, or 0 when it was refused (nothing
// restored) or a device refused its payload after the table had checked
// out (the sections before it restored: a caller loading into a running
// machine keeps a raw snapshot to go back to). Device deadlines, the
// interrupt controller and the front end are the caller's to resynchronise.
int boot_state_load_buffer(const uint8_t* data, size_t length, uint32_t expected_bios_checksum,
                           uint32_t expected_entry_pc, CPUState* cpu);
int boot_state_load(const char* path, uint32_t expected_bios_checksum, uint32_t expected_entry_pc, CPUState* cpu);

// Milliseconds on the host's monotonic clock.
double boot_state_mono_ms(void);

// The boot capture: armed with a path (at most 511 characters) and the
// header words, taken once when the game first reaches its entry point.
void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc);
void boot_state_trigger_capture(CPUState* cpu);

// The VRAM mirror of raw saves: rows the last synchronisation copied (512
// for a whole copy) and whether it copied only dirty rows; the reset
// declares it invalid.
uint32_t boot_state_last_vram_dirty_rows(void);
int boot_state_last_vram_incremental(void);
void boot_state_vram_mirror_reset(void);

}  // extern "C"
