// What the capture store's files share: the frozen input of one capture,
// its writer, and the preserve writer's queue.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/core/psx_dirty_ram.h"

namespace kv_overlay {

// One capture's input, copied on the emulation thread so that writing never
// reads live guest memory.
struct CaptureSnapshot {
    std::vector<uint8_t> ram;       // the RAM size
    std::vector<uint8_t> dispatch;  // one bit per RAM word
    std::vector<uint8_t> seg;       // the three segment planes in a row
    std::vector<uint8_t> exec;
    uint32_t pages[PSX_DIRTY_BITMAP_WORDS] = {};  // the pages this capture selects
    uint32_t word_count = 0;
    uint64_t sig = 0;  // 0: not written
    uint64_t seq = 0;
    uint64_t retry_frame = 0;
    uint32_t attempts = 0;
    CaptureSnapshot* next = nullptr;  // the preserve queue
    uint32_t retries = 0;
};

// A snapshot of RAM and the evidence with the executed pages of
// [start, end) selected (widened by a page each side) and the next
// sequence number; null when memory runs out.
CaptureSnapshot* capture_snapshot_create(uint32_t start, uint32_t end);
// Writes the snapshot's capture and commits it with its history: the
// signature, 0 when it failed.
uint64_t write_and_commit_snapshot(const CaptureSnapshot& s, const char* reason);

// The preserve writer: starts it once (0 when it cannot run), queues a
// snapshot it then owns (false: not queued, the caller keeps it), and
// stops it after it has drained its queue.
int preserve_writer_start();
bool preserve_enqueue(CaptureSnapshot* s);
void preserve_writer_stop();

// 1 once the first CD DMA after the game's start arrived.
bool capture_store_active();
bool capture_store_enabled();
// The interpreter's evidence of all RAM dropped (after a snapshot took it).
void capture_evidence_drop_all();
// Auto-capture back to its first state; the writer is joined first.
void autocapture_reset();

}  // namespace kv_overlay
