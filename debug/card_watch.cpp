// Two recorders that follow memory-card data into the game. The read
// summary keeps the first 32 card read transactions since its reset. The
// data-write watch is armed with each card data byte the guest reads from
// the SIO port and records the next guest RAM store whose low byte matches,
// once.
//
// Stores reach the watch through the dirty-RAM tracker's slow path: while
// the watch waits, every RAM page carries its attention, so translated
// code's inline stores leave their one-test path; otherwise no store pays
// anything. Turning the attention on or off rebuilds the store classes, so
// after a match it stays on until k_cool_stores stores have passed unarmed:
// a card read arms and matches once per byte, and the pages change twice
// per read burst rather than twice per byte.
#include <cstring>

#include "debug/debug_hooks.h"
#include "runtime/core/psx_dirty_ram_diag.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_translated.h"

namespace {

constexpr uint32_t k_cool_stores = 4096;

CardReadSummaryRecord s_reads[CARD_READ_SUMMARY_RECORDS];
int s_read_count = 0;
uint64_t s_read_seq = 0;

struct WatchState {
    bool armed;
    uint8_t value;
    uint16_t state;
    uint8_t idx, slot;
    bool pages;         // every RAM page carries the watch's attention
    uint32_t cool;      // stores seen unarmed since the last match
};
WatchState s_watch;
CardDataWriteRecord s_writes[CARD_DATA_WRITE_RECORDS];
uint32_t s_write_head = 0;
uint64_t s_write_seq = 0;

void pages(bool on)
{
    if (s_watch.pages == on)
        return;
    s_watch.pages = on;
    dirty_ram_card_watch_all(on ? 1 : 0);
}

}  // namespace

extern "C" {

int card_read_summary_record(uint32_t slot, uint8_t command, uint16_t sector, uint8_t checksum, uint32_t data_index,
                             const uint8_t* data)
{
    const uint64_t seq = s_read_seq++;
    if (s_read_count >= static_cast<int>(CARD_READ_SUMMARY_RECORDS))
        return s_read_count;
    CardReadSummaryRecord& r = s_reads[s_read_count];
    r = {};
    r.seq = seq;
    r.cyc = psx_get_cycle_count();
    r.current_func = g_debug_current_func_addr;
    r.last_store_pc = g_debug_last_store_pc;
    r.sector = sector;
    r.slot = static_cast<uint8_t>(slot);
    r.cmd = command;
    r.checksum = checksum;
    r.data_idx = static_cast<uint8_t>(data_index);
    if (data)
        std::memcpy(r.data_peek, data, sizeof r.data_peek);
    return s_read_count++;
}

void card_read_summary_set_dest(uint32_t address)
{
    if (s_read_count > 0)
        s_reads[s_read_count - 1].dest_ram = address;
}

int card_read_summary_get(const CardReadSummaryRecord** out)
{
    if (out)
        *out = s_reads;
    return s_read_count;
}

void card_read_summary_reset(void)
{
    std::memset(s_reads, 0, sizeof s_reads);
    s_read_count = 0;
    s_read_seq = 0;
}

void card_data_writes_arm(uint8_t value, uint32_t state, uint32_t data_index, uint32_t slot)
{
    s_watch.armed = true;
    s_watch.value = value;
    s_watch.state = static_cast<uint16_t>(state);
    s_watch.idx = static_cast<uint8_t>(data_index);
    s_watch.slot = static_cast<uint8_t>(slot);
    s_watch.cool = 0;
    pages(true);
}

int card_data_writes_check(uint32_t address, uint32_t value, uint32_t size)
{
    if (!s_watch.armed) {
        if (s_watch.pages && ++s_watch.cool >= k_cool_stores)
            pages(false);
        return 0;
    }
    if ((value & 0xFFu) != s_watch.value)
        return 0;
    CardDataWriteRecord& r = s_writes[s_write_head];
    r.seq = s_write_seq++;
    r.cyc = psx_get_cycle_count();
    r.addr = address;
    r.store_pc = g_debug_last_store_pc;
    r.func = g_debug_current_func_addr;
    r.value = value;
    r.mc_state = s_watch.state;
    r.mc_idx = s_watch.idx;
    r.width = static_cast<uint8_t>(size);
    r.slot = s_watch.slot;
    s_write_head = (s_write_head + 1) % CARD_DATA_WRITE_RECORDS;
    s_watch.armed = false;
    s_watch.cool = 0;
    return 1;
}

int card_data_writes_get(const CardDataWriteRecord** out, uint64_t* total, uint32_t* head)
{
    if (out)
        *out = s_writes;
    if (total)
        *total = s_write_seq;
    if (head)
        *head = s_write_head;
    return static_cast<int>(s_write_seq < CARD_DATA_WRITE_RECORDS ? s_write_seq : CARD_DATA_WRITE_RECORDS);
}

void card_data_writes_reset(void)
{
    std::memset(s_writes, 0, sizeof s_writes);
    s_write_head = 0;
    s_write_seq = 0;
    s_watch.armed = false;
    pages(false);
}

}  // extern "C"
