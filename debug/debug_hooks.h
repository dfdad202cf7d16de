// Hooks of the debug server and the crash trace that the machine core calls,
// and the diagnostic data they share with it. The server itself is opt-in
// (nothing in the shipped program starts it); its hooks and crash-trace
// rings work in every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/core/psx_cpu.h"

extern "C" {

// ---- shared diagnostic data (debug_data.cpp) ----------------------------------
extern uint32_t g_debug_current_func_addr; // key of the last BIOS table hit
extern uint64_t s_frame_count;             // guest frames, one per vblank

extern uint32_t g_debug_last_store_pc;     // guest PC of the last store
extern uint32_t g_psx_last_fn_entry;       // last translated function entered
// Set while the RAM read watch is armed: the bus's raw word reads then call
// debug_server_trace_ram_read_watch.
extern int g_ram_read_watch_active;

// ---- dispatch and thread hooks ---------------------------------------------------
void debug_server_trace_dispatch(uint32_t key);
// A probe note of translated code (kind, address, value).
void debug_server_log_probe(uint32_t kind, uint32_t addr, uint32_t value);
void debug_server_log_thread_event(uint32_t kind, CPUState* ctx, uint32_t from_tcb, uint32_t to_tcb, uint32_t pc);
// Hooks kept for their callers; nothing is traced through them.
void debug_server_log_restore_event(void);
void debug_server_log_sio_write(uint32_t reg, uint32_t value);
void debug_server_trace_mmio_write(uint32_t addr, uint32_t value, uint32_t size);
void debug_server_trace_mmio_read(uint32_t addr, uint32_t value, uint32_t size);
void debug_server_cyc_observe(void);
void debug_server_log_call_entry_cpu(CPUState* ctx);
void host_sampler_start(void);
// A store of size bytes of value at RAM offset o, before it lands, on a page
// that has the write trace's attention (only pages a debug-server range or
// watchpoint covers have it); handed to the sink the server set, if any.
void debug_server_trace_write_check(uint32_t o, uint32_t value, uint32_t size);
typedef void (*DebugWriteSink)(uint32_t o, uint32_t value, uint32_t size);
void debug_server_set_write_sink(DebugWriteSink sink);

// ---- the unrunnable-dispatch ring (every run) -----------------------------------------
// The last 65536 dispatches to addresses nothing can run, and how often
// each physical address came (1024 distinct ones are counted).
typedef struct UnknownDispatchEntry {
    uint64_t seq;
    uint32_t addr, phys, ra, a0, a1;
    uint32_t frame;  // low 32 bits of s_frame_count
    uint8_t reserved[8];
} UnknownDispatchEntry;
void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
// Entry index (mod 65536); the entries recorded so far.
void crash_trace_unknown_get(UnknownDispatchEntry* out, uint64_t index);
uint64_t crash_trace_unknown_seq_get(void);

// The BIOS-call ring: no caller in this build.
void psx_bioscall_record(uint32_t table, uint32_t index, uint32_t func, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t ra);
// A raw word read while the read watch is armed: recorded when it lies in
// the watched range during the recorded frame (400000 at most, then counted
// as overflow).
void debug_server_trace_ram_read_watch(uint32_t address, uint32_t value);
void debug_server_log_call_entry_fn(uint32_t addr);
uint32_t debug_guest_sp(void);  // register 29 of the CPU context, 0 before
// After a savestate load: the fingerprints start again when a client asked.
void debug_server_note_savestate_loaded(void);
// The cycle watch and the dirty-RAM break at a dirty-RAM dispatch of
// address; 1 when the break fires (once per arming).
int debug_server_dirty_break_maybe_pause(uint32_t address, CPUState* cpu);
// The host sampler is not supported here: no sample is ever taken.
int host_sampler_supported(void);
uint64_t host_sampler_seq(void);
uint64_t host_sampler_image_base(void);
int host_sampler_get(uint64_t index, void* out);
// The call-entry stack profile of the crash report (nothing is profiled);
// the characters written.
size_t ce_profile_json(char* buf, size_t size);

// Pairs "lo,hi" separated by ';' (C-notation numbers, physical, lo < hi):
// the count, -1 for bad text or arguments, -2 past capacity.
typedef struct PsxTraceRange {
    uint32_t lo, hi;
} PsxTraceRange;
int psx_debug_parse_trace_ranges(const char* text, PsxTraceRange* ranges, int capacity);

// ---- per-frame records and overrides (the pad sampling reads these once a frame) -------
// The per-frame recorder: history, display ring and fingerprint ring.
void debug_server_record_frame(void);
int debug_server_get_input_override(void);        // -1 none, else buttons (active low)
int debug_server_get_input_override_port2(void);
int debug_server_get_axis_override(int* sticks);  // 1 and four stick bytes when on
int debug_server_get_host_pad(uint16_t* buttons, uint32_t* axes, uint8_t* lt, uint8_t* rt);
int debug_server_get_pad_type_override(void);     // -1 none
int debug_server_get_trigger_override(int* lt, int* rt);
int debug_server_turbo_enabled(void);
// Quiet movie playback: the recorder only counts frames while it is on
// (allowed unless PSX_DEBUG_FMV_QUIET starts with '0').
void debug_server_set_fmv_quiet(int on);
int debug_server_fmv_quiet(void);
int debug_server_check_watchpoints(void);

// The displayed frame with its native-wide columns as an RGB PNG at path:
// null when written (its size through the pointers given), else why not.
const char* write_wide_png(const char* path, unsigned* width, unsigned* height);
// Freezes the GP0 ring, the present image ring and the GPU timeline and
// keeps capture_mark_<frame>_wide.png; once until released.
void debug_server_capture_mark(void);

// The file a command writes for a client's relative path: "debug/<path>"
// in out, its folders made; null when usable, else the error to reply
// (absolute paths and ".." components are refused).
const char* debug_output_path(const char* requested, char* out, size_t size);

// ---- freeze-dump sections -------------------------------------------------------------
// Each writes its JSON array to f ("[]" when it holds nothing); a null f
// writes nothing.
void debug_server_freeze_dump_wtrace_all_json(FILE* f, int count);
void debug_server_freeze_dump_wtrace_json(FILE* f, int count);
void debug_server_freeze_dump_sio_pc_json(FILE* f, int count);
void debug_server_freeze_dump_thread_trace_json(FILE* f, int count);
void debug_server_freeze_dump_restore_trace_json(FILE* f, int count);
void debug_server_freeze_dump_fn_entry_json(FILE* f, int count);
// The newest count frames of the per-frame history.
void debug_server_freeze_dump_frame_history_json(FILE* f, int count);
void debug_server_freeze_dump_dirty_block_json(FILE* f, int count);
// The same sections through the caller's writer, with no stdio and nothing
// allocated: the freeze watchdog's dump, which a crash handler may write.
typedef void (*DebugSectionPut)(void* ctx, const char* text, size_t n);
enum {
    DEBUG_FREEZE_WTRACE_ALL,
    DEBUG_FREEZE_WTRACE,
    DEBUG_FREEZE_FRAME_HISTORY,
    DEBUG_FREEZE_SIO_PC,
    DEBUG_FREEZE_THREAD_TRACE,
    DEBUG_FREEZE_RESTORE_TRACE,
    DEBUG_FREEZE_FN_ENTRY,
    DEBUG_FREEZE_DIRTY_BLOCK,
};
void debug_server_freeze_dump_section(int section, int count, DebugSectionPut put, void* ctx);

// Polled by long interpreted runs and every 1024th SIO register access; the
// wait returns at once unless a client paused the guest.
void debug_server_poll(void);
void debug_server_wait_if_paused(void);

// ---- the crash trace's recent-dispatch ring --------------------------------------
uint64_t crash_trace_dispatch_seq_get(void);
uint32_t crash_trace_dispatch_ring_get(uint16_t index);

// ---- the GPU timeline (gpu_timeline.cpp) ------------------------------------------------
// The last 32768 GPU events. Kinds: 1 vblank, 2 display start, 3 draw-area
// origin, 4 linked-list walk start, 5 its end, 6 present, 7 skipped present,
// 8 display capture, 9 fill; a and b are the emitter's two words.
#define GPU_TIMELINE_RECORDS 32768u
typedef struct GpuTimelineRecord {
    uint64_t cycle;
    uint32_t frame;  // s_frame_count when noted
    uint32_t a, b;
    uint8_t kind;
} GpuTimelineRecord;
// Records one event unless the timeline is frozen.
void gpu_timeline_note(uint32_t kind, uint32_t a, uint32_t b);
int gpu_timeline_set_frozen(int flag);  // returns the flag
uint64_t gpu_timeline_total(void);
// 1 and a copy of event `sequence` while it is among the newest 32768, else 0.
int gpu_timeline_get(uint64_t sequence, GpuTimelineRecord* out);
const char* gpu_timeline_kind_name(uint32_t kind);  // "?" outside 1..9

// ---- the guest cycle profile (guest_cycle_profile.cpp) ---------------------------------
// A sample each time guest time passes a sample point (the device service
// calls the hook), weighted by the periods it stands for; the last 524288
// samples are held.
#define GCP_RECORDS 524288u
typedef struct GcpSample {
    uint64_t cycle;
    uint32_t frame;   // s_frame_count
    uint32_t block;   // g_psx_last_block
    uint32_t fn;      // g_psx_last_fn_entry
    uint32_t ra;      // debug_guest_ra()
    uint32_t native;  // native overlay function in progress, 0 when none
    uint32_t disp;    // function last dispatched from a static table
    uint32_t weight;  // periods this sample stands for, at least 1
    uint8_t phase;    // 1 interpreter, 2 native overlay, 3 translated code, 4 GPU work
    uint8_t flags;    // 1 while a guest exception handler runs
} GcpSample;
// Register 31 of the CPU context handed over at start-up, 0 before.
uint32_t debug_guest_ra(void);
// The period from PSX_GCP_PERIOD (any C base; 0 turns sampling off; unset,
// empty or not a 32-bit number: 4096) and gcp_record as the core's sample
// hook; returns the period.
uint32_t guest_cycle_profile_install(void);
void gcp_record(uint64_t cycle, uint32_t weight);
uint32_t guest_cycle_profile_period(void);
uint64_t guest_cycle_profile_total(void);
uint32_t guest_cycle_profile_capacity(void);
// The oldest sample still held (0 until the ring wraps).
uint64_t guest_cycle_profile_oldest(void);
// 1 and a copy of sample `sequence` while it is held, else 0.
int guest_cycle_profile_get(uint64_t sequence, GcpSample* out);
// The held samples of frames first..last as CSV rows under a header; their
// count and weight sum (0 when nothing was written); 0 when the file cannot
// be created.
int guest_cycle_profile_write_csv(const char* path, uint32_t first_frame, uint32_t last_frame, uint64_t* rows,
                                  uint64_t* weight_sum);

// ---- the present-latency ring (latency_ring.cpp) ---------------------------------------
// Host-clock stamps of each of the last 4096 frames' way to the screen:
// input sampled, paced, swap begun, swap ended.
#define LATENCY_RING_RECORDS 4096u
// Opens the next frame's record with its input stamp.
void latency_ring_frame_begin(void);
// Stamps the newest frame: kind 1 paced, 2 swap begins, 3 swap ended;
// other kinds, or no frame yet, do nothing.
void latency_ring_mark(uint32_t kind);
// The newest frame's input stamp again (input sampled again after pacing).
void latency_ring_restamp_input(void);
// Summary labels; a null name is ignored, a longer one is cut at 15 bytes.
void latency_ring_set_backend(const char* name);
void latency_ring_set_present_mode(int mode);
// Statistics over the newest frames (240 when frames < 1): frame_period,
// input_to_swap, swap_block, input_to_paced, each mean, min, max, p50, p95
// and n in microseconds, as one JSON object of under 1 KiB; the length.
size_t latency_ring_summary_json(char* buffer, size_t size, int frames);
// The newest frames' records still held (120 when frames < 1) as a JSON
// array, stamps in microseconds from the first listed input (-1.0: not
// stamped), stopping while fewer than 128 bytes remain; the length.
size_t latency_ring_dump_json(char* buffer, size_t size, int frames);

// ---- the present image ring (present_image_ring.cpp) ------------------------------------
// Pictures 120 rows high of the last 600 presented frames, kept as RGB565 and
// handed out as RGB888. Its store is made at the first push or lookup; with
// PSX_PRESENT_IMAGE_RING starting with "0" (or no memory for it) pushes are
// ignored and lookups find nothing. Nothing in this build pushes pictures.
#define PRESENT_IMAGE_RING_ENTRIES 600u
#define PRESENT_IMAGE_ROWS 120u
#define PRESENT_IMAGE_MAX_WIDTH 720u
// The width of a 120-row picture of that aspect, 1..720; 0 for a size below 1.
int present_image_ring_thumb_w(int width, int height);
// 1 when a push would be stored (not frozen, on, store made).
int present_image_ring_accepting(void);
// A ready 120-row picture of 4-byte pixels (red, green, blue in bytes 0..2),
// width 1..720, stride in bytes; bottom_up reads row 119 first.
void present_image_ring_push(uint32_t frame, const uint8_t* pixels, int width, int stride, int bottom_up);
// A 0xAARRGGBB frame box-filtered down to 120 rows (stride in pixels).
void present_image_ring_push_argb(uint32_t frame, const uint32_t* pixels, int width, int height, int stride);
// Frozen, pushes are ignored; lookups still answer.
void present_image_ring_set_frozen(int flag);
int present_image_ring_frozen(void);
// The frame numbers' range over the pictures held (0 when none); the count.
int present_image_ring_span(uint32_t* lowest, uint32_t* highest, int* count);
// The sequence numbers' range (the first picture is 1); returns the highest, 0 when empty.
uint32_t present_image_ring_sequence_span(uint32_t* lowest, uint32_t* highest);
// 1 with a malloc'd RGB888 copy (width x 120) of the first picture held of
// that frame, or of that sequence number; the caller frees it.
int present_image_ring_get_rgb(uint32_t frame, uint8_t** pixels, int* width, int* height);
int present_image_ring_get_sequence_rgb(uint32_t sequence, uint8_t** pixels, int* width, int* height,
                                        uint32_t* frame);

// ---- the server (debug_server*.cpp) ------------------------------------------------------
// A local JSON server on 127.0.0.1 (port 4370 unless init names another):
// one request line per connection, the reply ended by the server closing
// it. Nothing in the shipped program starts it; while it is not running the
// poll returns at once and every reply append is discarded.
extern CPUState* debug_cpu_ptr;  // the guest CPU context, null before boot
// Stores the CPU pointer for the server and the diagnostics.
void debug_server_set_cpu(CPUState* ctx);
void debug_server_init(int port);
// Stops the IO thread and the listener; prompt while a client is connected
// or accept is blocked. Safe when the server never started.
void debug_server_shutdown(void);
// Each pointer optional: 1 while listening, the port, the last socket error.
void debug_server_get_status(int* listening, unsigned* port, int* listen_error);
// Milliseconds spent in reply sends so far; replies dropped (none ever are).
uint64_t debug_server_get_tcp_stall_ms(void);
uint64_t debug_server_get_tcp_drops(void);
int debug_server_is_connected(void);  // 0: no connection outlives its request
// Sends a reply on a connection in pieces, within 2 s a piece and 15 s in
// all; the milliseconds it took. A short send is not reported otherwise.
uint64_t send_all_blocking(int fd, const char* data, uint64_t length);
void io_thread_main(void);
// Reply appends of a running command: the text and a line feed.
void debug_server_send_fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug_server_send_line(const char* text);
void send_ok(int id);
// The value of key in a request line into out (cut to size - 1); null, out
// unchanged, when the key is absent. A bare decimal value comes back as
// "0x%llX" so that commands reading hexadecimal get the number meant.
char* json_get_str(const char* line, const char* key, char* out, size_t size);
// A JSON array of count words "0x%08X" at buf + *pos, stopping once *pos
// reaches size - 16; *pos is advanced past the ']'.
void append_word_array(char* buf, size_t size, size_t* pos, const uint32_t* words, size_t count);
// ---- memory-card read summary and data-write watch (card_watch.cpp) ---------------------
// The first 32 card read transactions since the last reset, never
// overwritten.
#define CARD_READ_SUMMARY_RECORDS 32u
typedef struct CardReadSummaryRecord {
    uint64_t seq;  // transactions numbered since the reset
    uint64_t cyc;
    uint32_t current_func;   // function last dispatched from a static table
    uint32_t last_store_pc;
    uint16_t sector;
    uint8_t slot, cmd, checksum;
    uint8_t data_idx;        // data bytes transferred
    uint32_t dest_ram;       // 0 until card_read_summary_set_dest
    uint8_t data_peek[16];   // the sector's first 16 bytes, zero without data
} CardReadSummaryRecord;
// At the end of each read transaction: the record's index, or the count
// unchanged once 32 are held.
int card_read_summary_record(uint32_t slot, uint8_t command, uint16_t sector, uint8_t checksum,
                             uint32_t data_index, const uint8_t* data);
void card_read_summary_set_dest(uint32_t address);  // of the newest record
int card_read_summary_get(const CardReadSummaryRecord** out);  // the records; their count
void card_read_summary_reset(void);
// The data-write watch: one-shot, armed with each card data byte the guest
// reads; the next guest RAM store whose low byte matches is recorded (the
// address in KSEG0) and disarms it. The last 4096 records are held.
#define CARD_DATA_WRITE_RECORDS 4096u
typedef struct CardDataWriteRecord {
    uint64_t seq;
    uint64_t cyc;
    uint32_t addr;
    uint32_t store_pc;
    uint32_t func;
    uint32_t value;     // the whole word, half-word or byte stored
    uint16_t mc_state;  // the card's protocol state, data index and slot when armed
    uint8_t mc_idx;
    uint8_t width;      // 1, 2 or 4
    uint8_t slot;
} CardDataWriteRecord;
void card_data_writes_arm(uint8_t value, uint32_t card_state, uint32_t data_index, uint32_t slot);
// A guest RAM store (from the dirty-RAM tracker's slow path); 1 when recorded.
int card_data_writes_check(uint32_t address, uint32_t value, uint32_t size);
// The ring, records ever written and the next slot; the records held.
int card_data_writes_get(const CardDataWriteRecord** out, uint64_t* total, uint32_t* head);
void card_data_writes_reset(void);

// ---- the runtime event ring (event_ring.cpp) ---------------------------------------
// The last 65536 interrupt and device-timing events, each stamped with the
// guest cycle, the last store PC, the current function and the interrupt
// registers. Kinds: 1 IRQ_DELIVER, 2 IRQ_GATE, 3 ISTAT_RAISE, 4 ISTAT_CHANGE,
// 5 DMA_KICK, 6 DMA_DONE, 7 MODE, 8 DMA_SCHED, 9 ENQ, 10 DEQ. ENQ and DEQ
// details name the source: 1..7 DMA channel + 1, 16 vblank, 17 CD-ROM
// command, 18 CD-ROM read stream, 19 CD-ROM interrupt, 24..26 root counters,
// 28 SIO.
#define EVENT_RING_RECORDS 65536u
typedef struct EventRingRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t pc;      // guest PC of the last store
    uint32_t func;    // function last dispatched from a static table
    uint32_t ovl;     // native overlay function in progress, 0 when none
    uint32_t istat;
    uint32_t imask;
    uint32_t aux;
    uint16_t kind;
    uint8_t mode;     // 1 translated code, 2 native overlay, 3 interpreter
    uint8_t detail;
} EventRingRecord;
void event_ring_record_aux(uint16_t kind, uint8_t detail, uint32_t aux);
void event_ring_record(uint16_t kind, uint8_t detail);
void event_ring_clear(void);
// Stores the ring's address in *out (when not null); returns the events
// recorded since the last clear. Event n is in slot n % EVENT_RING_RECORDS.
uint64_t event_ring_get(const EventRingRecord** out);
// "NONE" for kinds outside 1..10; "UNKNOWN" for modes outside 1..3.
const char* event_ring_kind_name(uint16_t kind);
const char* event_ring_mode_name(uint8_t mode);
// Writes the events still held, oldest first, as a JSON array to path
// ("event_ring.json" when null); the number written, -1 when the file
// cannot be created.
int event_ring_dump_file(const char* path);
// The newest n events (256 when n < 1) as {"total":..,"events":[..]} in
// buffer, adding events while more than 600 bytes remain; the text length.
size_t event_ring_dump_json(char* buffer, size_t size, int n);

// ---- the parity and device-event traces (parity_trace.cpp) ---------------------------
// The parity trace keeps, for one watched thread (every thread with block
// 0), each dispatch and yield with up to six watched words and their last
// writers; it freezes at the trigger address until a reset. The device
// trace keeps every raised interrupt line. Both start disarmed; getters copy
// the n newest records, oldest first, and return how many.
#define PARITY_TRACE_RECORDS 131072u
#define PARITY_WATCH_SLOTS 6
#define DEVICE_TRACE_RECORDS 1048576u
typedef struct ParityRecord {
    uint64_t seq;
    uint32_t frame;
    uint32_t kind;     // 0 dispatch, 1 changethread, 2 rfe, 3 yield, 4 save, 5 restore, 6 trigger
    uint64_t cycle;
    uint32_t cur_tcb;  // current thread control block
    uint32_t pc, ra, sp;
    uint32_t epc, state;  // the watched block's resume-PC and state words
    uint32_t target;      // compared with the trigger
    uint32_t w[PARITY_WATCH_SLOTS];     // the watched words now
    uint32_t wwpc[PARITY_WATCH_SLOTS];  // their last writers: PC, cycle, frame, thread
    uint64_t wwcy[PARITY_WATCH_SLOTS];
    uint32_t wwf[PARITY_WATCH_SLOTS];
    uint32_t wwt[PARITY_WATCH_SLOTS];
} ParityRecord;
typedef struct DeviceTraceRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t src;  // the interrupt line 0..10
    uint32_t detail;
} DeviceTraceRecord;
// Reads the guest word at addr without side effects.
typedef uint32_t (*ParityReadFn)(CPUState* ctx, uint32_t addr);
// Count is clamped to 0..6; the last-write records and the read ring's count
// are cleared.
void parity_trace_config(uint32_t watched_tcb, uint32_t trigger, uint32_t epc_off, uint32_t state_off,
                         const uint32_t* watch, int count);
void parity_trace_arm(int on);
int parity_trace_is_armed(void);
int parity_trace_is_frozen(void);
uint64_t parity_trace_total(void);
// Both rings, both counts, the freeze, the last writers and the last thread.
void parity_trace_reset(void);
// The same flags, for the emitters' one test.
extern int g_parity_trace_armed;
extern int g_device_trace_armed;
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target, ParityReadFn read,
                         CPUState* ctx);
// A guest store of size bytes at addr (the slow store path of a watched page).
void parity_trace_note_write(uint32_t addr, uint32_t size, uint32_t writer_pc);
// The read ring: nothing in this build records reads.
void parity_trace_note_read(uint32_t addr, uint32_t b, uint32_t c);
uint64_t parity_trace_reads_total(void);
int parity_trace_get(ParityRecord* out, int n);
int parity_trace_reads_get(ParityRecord* out, int n);
const char* parity_kind_str(uint32_t kind);
void device_trace_arm(int on);
int device_trace_is_armed(void);
uint64_t device_trace_total(void);
void device_trace_reset(void);
void device_trace_note(uint32_t source, uint32_t value);
int device_trace_get(DeviceTraceRecord* out, int n);
const char* device_source_str(uint32_t source);  // "?" outside 0..10

}  // extern "C"
