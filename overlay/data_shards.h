// Data shards: memoised calls of guest functions (data_shards.cpp), their
// ".dss" file form and the hooks the memory accessors call while a
// recording is armed. Emulation thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/core/psx_cpu.h"

// Main RAM (0..0x7FFFFF) then the scratchpad (0x800000..0x8003FF).
#define DS_INDEX_SPACE 0x800400u
#define DS_MAGIC 0x31534450u               // "PDS1"
// No count of a file may exceed the index space: more cannot be meant.
#define DS_MAX_COUNT DS_INDEX_SPACE

struct DsRange {
    uint32_t index, len;
};

struct DataShard {
    DataShard* next = nullptr;
    uint32_t addr = 0;
    uint32_t key[4] = {};                  // a0..a3 at entry
    uint32_t in_crc = 0;                   // CRC-32 of in_bytes
    std::vector<DsRange> in_ranges, out_ranges;
    std::vector<uint8_t> in_bytes, out_bytes;
    uint32_t out_ctx[19] = {};             // r1..r15, r24, r25, hi, lo at return
    uint64_t cycles = 0;
    uint64_t hits = 0;
};

extern "C" {

// Sets the shard directory <root>/<game>/datashards and creates it.
void ds_init(const char* cache_root, const char* game_id);
void ds_set_enabled(int on);
// The statistics as JSON members without braces; snprintf's answer.
int ds_stats_json(char* buf, size_t size);
// 1 when a shard was replayed (pc is then ra); else a recording may be armed.
int psx_datashard_enter(CPUState* cpu, uint32_t addr);
void psx_datashard_ret(CPUState* cpu);

void ds_note_read(unsigned addr, unsigned len);
void ds_note_write(unsigned addr, unsigned len);
void ds_note_mmio(void);
void ds_note_dma_write(void);
void ds_note_thread_switch(void);

// Writes the shard's output bytes and registers and charges its cycles: the
// cycles charged.
uint64_t ds_apply(CPUState* cpu, const DataShard* shard);

}  // extern "C"

// Runs of flagged bytes over the touched pages, with their bytes (first-read
// values, or current memory with take_current): the range count.
uint32_t ds_build_ranges(const uint8_t* flags, std::vector<DsRange>* out_ranges, std::vector<uint8_t>* out_bytes,
                         const uint8_t* first_read, int take_current, uint32_t* out_byte_count);
// The ".dss" file: written under a temporary name and moved into place (1
// on success); read back whole, or null when any count, total or range is
// out of bounds or the file is short.
int ds_write_file(const char* path, const DataShard* shard);
DataShard* ds_read_file(const char* path);
// Forgets every shard and statistic (tests).
void ds_reset_for_tests();
