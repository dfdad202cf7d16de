// DMA controller: the register file, the start of every channel's transfer,
// the transfers that move words with device time (MDEC in and out, CD-ROM),
// the delayed completions of the transfers that move at once, and the
// completion interrupt. The GPU's linked-list walk is psx_dma_ot.cpp.
//
// Every transfer address is a word of main RAM: MADR & RAM mask & 0x7FFFFC,
// stepped by 4 and wrapped the same way, so no base or length can reach host
// memory outside RAM.
#include "runtime/core/psx_dma.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "debug/debug_hooks.h"
#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dma_internal.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_traps.h"
#include "runtime/gpu/gpu.h"
#include "runtime/mdec/mdec.h"
#include "runtime/spu/spu.h"

extern "C" {
// The transfer in progress.
int32_t g_dma_exec_depth = 0;
// -1 means that no channel is moving words. CurrentTransfer sets and restores the channel, address
// and BCR together, and the transfer loops move the address on as they go.
int32_t g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr = 0;
uint32_t g_dma_cur_bcr = 0;
// CurrentTransfer does not put this one back, so it still names the last start after that transfer
// has ended.
uint32_t g_dma_initiator_pc = 0;

extern uint32_t g_debug_last_store_pc;
}

// ---- the controller (psx_dma_internal.h) -------------------------------------------
DmaState g_dma_state;

// ---- who started each channel (traces and the walk's records) ----------------------
static uint32_t s_dma_ch_initiator_pc[PSX_DMA_CHANNELS];

// ---- event-ring kinds (diagnostics) ----------------------------------------------
enum : uint16_t { k_ev_dma_kick = 5, k_ev_dma_done = 6, k_ev_dma_sched = 8, k_ev_enq = 9, k_ev_deq = 10 };

// The RAM mask folds mirrors together and 0x7FFFFC drops the two low bits. With a mask of
// 0x1FFFFF, 0x80200006 becomes 0x000004.
static inline uint32_t ram_word_addr(uint32_t a) { return a & g_psx_ram_mask & 0x7FFFFCu; }
static inline uint32_t step_addr(uint32_t a, uint32_t chcr)
{
    // Unsigned wrap makes both ends of RAM meet: with a mask of 0x1FFFFF, stepping back from 0
    // gives 0x1FFFFC, and stepping on from 0x1FFFFC gives 0.
    return ram_word_addr((chcr & PSX_DMA_CHCR_BACKWARD) ? a - 4u : a + 4u);
}
static inline uint32_t sync_mode(uint32_t chcr) { return (chcr >> PSX_DMA_CHCR_SYNC_SHIFT) & 3u; }
static inline bool from_ram(uint32_t chcr) { return (chcr & PSX_DMA_CHCR_FROM_RAM) != 0; }
// A low half of 0 stands for 0x10000 words, so the result is never 0 and can be used as a divisor.
static inline uint32_t bcr_low(uint32_t bcr) { return (bcr & 0xFFFFu) ? (bcr & 0xFFFFu) : 0x10000u; }
static inline uint32_t bcr_blocks(uint32_t bcr) { return (bcr >> 16) ? (bcr >> 16) : 1u; }
static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }
// An unsigned sum smaller than one of its operands has wrapped, so it is held at the maximum
// instead of losing the credit.
static inline uint32_t sat_add(uint32_t a, uint32_t b) { return a + b < a ? 0xFFFFFFFFu : a + b; }
// Both bounds are inclusive. Callers test only a transfer's start address, not its whole range.
static inline bool in_capture_skip(uint32_t a) { return a >= PSX_DMA_CAPTURE_SKIP_LO && a <= PSX_DMA_CAPTURE_SKIP_HI; }

// Bit 31 of DICR: forced, or enabled with a flag pending.
static inline bool master_flag(uint32_t dicr)
{
    // The flags are bits 24 to 30. The channel enable bits play no part here; they decide in
    // dma_complete_transfer whether a flag is set at all.
    return (dicr & PSX_DMA_DICR_FORCE) || ((dicr & PSX_DMA_DICR_MASTER) && (dicr & 0x7F000000u));
}

// Words of a transfer by the general rule (the drive's sector size for a
// CD-ROM transfer whose BCR low half is 0).
static uint64_t general_word_count(uint32_t ch)
{
    const DmaChannelRegs& c = g_dma_state.channels[ch];
    uint64_t per_block = (ch == PSX_DMA_CDROM && (c.bcr & 0xFFFFu) == 0) ? cdrom_dma_sector_word_count()
                                                                          : bcr_low(c.bcr);
    // Only sync mode 1 multiplies by the block count. BCR 0x00040010 is 16 * 4 = 64 words there
    // and 16 words in the other modes.
    return sync_mode(c.chcr) == 1 ? per_block * bcr_blocks(c.bcr) : per_block;
}

// Sets the current-transfer globals for ch; the returned record puts them back.
namespace {
// Works by scope: the constructor saves the old values and the destructor restores them on every
// way out, so a transfer begun inside another gives the outer one its channel, address and BCR
// back.
struct CurrentTransfer {
    int32_t ch;
    uint32_t madr, bcr;
    CurrentTransfer(int32_t c, uint32_t m, uint32_t b)
        : ch(g_dma_cur_ch), madr(g_dma_cur_madr), bcr(g_dma_cur_bcr)
    {
        // The initialisers above have already saved the old globals, so they may be overwritten
        // from here on.
        g_dma_exec_depth++;
        g_dma_cur_ch = c;
        g_dma_cur_madr = m;
        g_dma_cur_bcr = b;
    }
    ~CurrentTransfer()
    {
        g_dma_exec_depth--;
        g_dma_cur_ch = ch;
        g_dma_cur_madr = madr;
        g_dma_cur_bcr = bcr;
    }
    // A copy would run the destructor twice, taking the depth down once too often.
    CurrentTransfer(const CurrentTransfer&) = delete;
    CurrentTransfer& operator=(const CurrentTransfer&) = delete;
};
}  // namespace

// For transfers whose words have already moved: CHCR keeps its start bit, so the guest sees the
// channel busy until dma_advance has counted the cycles down and completes it.
static void arm_delayed_completion(uint32_t ch, uint32_t words, uint32_t cycles)
{
    g_dma_state.delayed[ch] = {1, words, cycles};
    event_ring_record_aux(k_ev_dma_sched, static_cast<uint8_t>(ch), g_dma_state.channels[ch].chcr);
}

// ---- channel starts ------------------------------------------------------------------

static void start_mdec(uint32_t ch)
{
    DmaMdecAsync& a = g_dma_state.mdec_async[ch];
    // A second start while words are still moving leaves the running transfer and its counts as
    // they are.
    if (a.active)
        return;
    const uint32_t words = static_cast<uint32_t>(general_word_count(ch));
    // Total and remaining both begin at the word count, which is fixed now. The address is not
    // kept here: advance_mdec_channel takes it from MADR at each step and writes it back.
    a = {1, 1, words, words, 0, 0};
    const uint32_t addr = ram_word_addr(g_dma_state.channels[ch].madr);
    if (ch == PSX_DMA_MDEC_IN)
        mdec_debug_dma_in_start(addr);
    else
        mdec_debug_dma_out_start(addr);
}

// When each word of a GPU block transfer moves, as the console times it: a
// word a cycle and one more after every 16 words; in sync mode 1 ten more
// for each block, and a block begins only once the GPU asks for it (it has
// started everything it holds); with chopping (sync mode 0) the CPU's window
// and six cycles more between DMA windows.
namespace {
// Call next() once per word, in order, then end(). With sync mode 1, blocks of 16 and no request,
// words 0 to 15 move at cycles 0 to 15. Word 16 waits 10 for its block and 1 for the 16-word rule,
// so it moves at 27. After 32 words t is 43 and end() gives 53.
struct GpuBlockClock {
    // block is the raw BCR half and may be 0 outside sync mode 1. next() divides by it in sync
    // mode 1 only, where start_gpu_block has already turned away a zero product.
    uint32_t sync, block, dma_window, cpu_window;
    bool request;  // blocks wait for the GPU's request
    uint64_t t;    // the next word's cycle
    uint32_t i = 0;

    GpuBlockClock(uint32_t chcr, uint32_t bcr, uint64_t now, bool waits)
        : sync(sync_mode(chcr)), block(bcr & 0xFFFFu), dma_window(1u << ((chcr >> 16) & 7u)),
          cpu_window(1u << ((chcr >> 20) & 7u)), request(waits), t(now)
    {
        // A window of 0 switches chopping off in next().
        if (!(chcr & PSX_DMA_CHCR_CHOP) || sync != 0)
            dma_window = 0;
        // The first block waits for the GPU's request as the later ones do; next() adds no delay
        // before word 0.
        if (sync == 1 && request)
            t = std::max(t, gpu_dma_block_ready_at());
    }
    // The cycle the next word moves.
    uint64_t next()
    {
        // The gaps fall between words. With a DMA window of 8 and a CPU window of 4, words 0 to 7
        // move at cycles 0 to 7 and word 8 at 8 + 4 + 6 = 18.
        if (i > 0) {
            if (sync == 1 && i % block == 0)
                t = request ? std::max(t + 10, gpu_dma_block_ready_at()) : t + 10;
            else if (dma_window && i % dma_window == 0)
                t += cpu_window + 6;
            // Counts words of the whole transfer, not of the block, and adds to a block or window
            // gap that falls on the same word.
            if (i % 16 == 0)
                t++;
        }
        i++;
        // Returns this word's cycle and leaves t one past it.
        return t++;
    }
    // The cycle the transfer completes, after its last word.
    uint64_t end() const { return sync == 1 ? t + 10 : t; }
};
}  // namespace

// Moves every word within the start itself, giving the GPU the cycle at which each one would
// arrive. Only the completion is put off, by the time the clock ran.
static void start_gpu_block(void)
{
    DmaChannelRegs& c = g_dma_state.channels[PSX_DMA_GPU];
    const uint32_t sync = sync_mode(c.chcr);
    // Unlike general_word_count, a zero in either half means no words in sync mode 1. The largest
    // product, 0xFFFF * 0xFFFF, still fits 32 bits.
    const uint32_t m = sync == 1 ? (c.bcr >> 16) * (c.bcr & 0xFFFFu) : bcr_low(c.bcr);
    const bool out = from_ram(c.chcr);
    // Reading from the GPU is done in sync mode 1 only. Other reads and empty transfers complete
    // at once with nothing moved.
    if (m == 0 || (!out && sync != 1)) {
        dma_complete_transfer(PSX_DMA_GPU);
        return;
    }
    const uint64_t now = psx_get_cycle_count();
    GpuBlockClock clock(c.chcr, c.bcr, now, out);
    uint32_t addr = ram_word_addr(c.madr);
    for (uint32_t i = 0; i < m; i++) {
        g_dma_cur_madr = addr;
        const uint64_t at = clock.next();
        if (out) {
            const uint32_t w = psx_read_word(addr);
            gpu_set_gp0_source(addr);
            gpu_dma_write_gp0(w, at);
        } else {
            psx_write_word(addr, gpu_read_gpuread());
        }
        addr = step_addr(addr, c.chcr);
    }
    // MADR is left at the address after the last word, as stepped and wrapped.
    c.madr = addr;
    // Includes the time spent waiting for the GPU's requests, since the clock started at now.
    const uint64_t cycles = clock.end() - now;
    if (g_psx_render_pass_active)
        dma_complete_transfer(PSX_DMA_GPU);
    else
        arm_delayed_completion(PSX_DMA_GPU, m, cycles > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(cycles));
}

// Only records the transfer. advance_cdrom moves the words as device time passes and the drive has
// data.
static void start_cdrom(void)
{
    DmaChannelRegs& c = g_dma_state.channels[PSX_DMA_CDROM];
    if (from_ram(c.chcr)) {
        // The drive cannot take data: the request is dropped without a trace.
        c.chcr &= ~(PSX_DMA_CHCR_START | PSX_DMA_CHCR_TRIGGER);
        return;
    }
    if (g_dma_state.cdrom_async.active)
        return;
    const uint32_t words = static_cast<uint32_t>(general_word_count(PSX_DMA_CDROM));
    // Opened before the test for zero so that an empty transfer also gets its record, closed just
    // below. The count can be 0 only when it comes from the drive's sector size.
    dma_cdrom_history_open(words);
    if (words == 0) {
        dma_cdrom_history_close(1, c.madr);
        dma_complete_transfer(PSX_DMA_CDROM);
        return;
    }
    // The last field keeps the start address for the overlay capture and the disc log, because
    // MADR moves on with each batch of words.
    g_dma_state.cdrom_async = {1, 0, words, words, 0, ram_word_addr(c.madr)};
}

// Moves all words at once, like the GPU's block transfer, and then delays the completion by a
// fixed cost per word.
static void start_spu(void)
{
    DmaChannelRegs& c = g_dma_state.channels[PSX_DMA_SPU];
    const uint32_t words = static_cast<uint32_t>(general_word_count(PSX_DMA_SPU));
    const uint32_t start = ram_word_addr(c.madr);
    uint32_t addr = start;
    const bool out = from_ram(c.chcr);
    for (uint32_t i = 0; i < words; i++) {
        g_dma_cur_madr = addr;
        if (out)
            spu_dma_write(psx_read_word(addr));
        else
            psx_write_word(addr, spu_dma_read());
        addr = step_addr(addr, c.chcr);
    }
    audio_trace_event(out ? 8u : 11u, words, start);
    c.madr = addr;
    if (g_psx_render_pass_active) {
        dma_complete_transfer(PSX_DMA_SPU);
        return;
    }
    // Multiplied in 64 bits and then clamped, so that a long transfer cannot wrap to a short
    // delay.
    const uint64_t cycles = static_cast<uint64_t>(words) * PSX_DMA_SPU_CYCLES_PER_WORD;
    arm_delayed_completion(PSX_DMA_SPU, words, cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(cycles));
}

// No device is modelled here: words from RAM are read and dropped, words to RAM are written as 0,
// and the channel completes at once.
static void start_pio(void)
{
    DmaChannelRegs& c = g_dma_state.channels[PSX_DMA_PIO];
    const uint32_t words = static_cast<uint32_t>(general_word_count(PSX_DMA_PIO));
    uint32_t addr = ram_word_addr(c.madr);
    for (uint32_t i = 0; i < words; i++) {
        g_dma_cur_madr = addr;
        if (from_ram(c.chcr))
            (void)psx_read_word(addr);
        else
            psx_write_word(addr, 0);
        addr = step_addr(addr, c.chcr);
    }
    c.madr = addr;
    dma_complete_transfer(PSX_DMA_PIO);
}

// Ordering-table clear: a list running down from MADR, each word pointing at
// the one below it and the lowest holding the terminator.
static void start_otc(void)
{
    // Sync mode and direction are not consulted, and MADR is not written back: it still holds the
    // head of the list afterwards.
    DmaChannelRegs& c = g_dma_state.channels[PSX_DMA_OTC];
    const uint32_t n = bcr_low(c.bcr);
    uint32_t addr = ram_word_addr(c.madr);
    for (uint32_t i = 0; i < n; i++) {
        g_dma_cur_madr = addr;
        // With MADR 0x1000 and a count of 3, 0x1000 holds 0x000FFC, 0x0FFC holds 0x000FF8 and
        // 0x0FF8 holds the terminator 0xFFFFFF.
        psx_write_word(addr, i + 1 == n ? 0xFFFFFFu : (addr - 4u) & 0xFFFFFFu);
        addr = ram_word_addr(addr - 4u);
    }
    dma_complete_transfer(PSX_DMA_OTC);
}

// Reached from a CHCR write that sets the start bit. It checks, traces and hands over to the
// channel's own start, which either completes the transfer, arms a delay or leaves the rest to
// dma_advance.
static void try_execute(uint32_t ch)
{
    DmaChannelRegs& c = g_dma_state.channels[ch];
    // A start on a channel that DPCR disables does nothing yet, but its start bit stays set in
    // CHCR.
    if (!dma_channel_running(ch))
        return;
    // The OTC channel has no request line: only the trigger starts it.
    if (ch == PSX_DMA_OTC && !(c.chcr & PSX_DMA_CHCR_TRIGGER))
        return;
    // The trigger is used up as the transfer begins; the start bit remains until completion or
    // cancellation.
    c.chcr &= ~PSX_DMA_CHCR_TRIGGER;
    const uint64_t words = general_word_count(ch);
    dma_trace_start(ch, static_cast<uint32_t>(words));
    event_ring_record_aux(k_ev_dma_kick, static_cast<uint8_t>(ch), c.chcr);
    event_ring_record_aux(k_ev_enq, static_cast<uint8_t>(ch + 1), static_cast<uint32_t>(words));

    const uint32_t sync = sync_mode(c.chcr);
    // A list's length comes from its nodes and not from BCR, so the length test below leaves it
    // out.
    const bool linked_list = ch == PSX_DMA_GPU && sync == 2;
    if (!linked_list && (sync == 1 || (ch == PSX_DMA_CDROM && (c.bcr & 0xFFFFu) == 0)) &&
        words > PSX_DMA_MAX_WORDS) {
        char msg[160];
        std::snprintf(msg, sizeof msg,
                      "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)",
                      static_cast<int>(ch), static_cast<unsigned>(words), c.madr, c.bcr, c.chcr);
        std::fprintf(stderr, "kestravin: %s\n", msg);
        trap_crash(msg);
    }

    // The copy per channel outlasts the global, which the next start on another channel
    // overwrites.
    s_dma_ch_initiator_pc[ch] = g_debug_last_store_pc;
    g_dma_initiator_pc = g_debug_last_store_pc;
    // Lives to the end of the function, so the words moved by an immediate start are attributed to
    // this channel. Transfers that move later set their own record in each step.
    CurrentTransfer cur(static_cast<int32_t>(ch), ram_word_addr(c.madr), c.bcr);
    switch (ch) {
    case PSX_DMA_MDEC_IN:
    case PSX_DMA_MDEC_OUT:
        start_mdec(ch);
        break;
    case PSX_DMA_GPU:
        if (!linked_list)
            start_gpu_block();
        else if ((c.chcr & 0x601u) == 0x401u)
            dma_ot_start(c.chcr);
        else
            dma_complete_transfer(PSX_DMA_GPU);  // a list cannot be read back
        break;
    case PSX_DMA_CDROM:
        start_cdrom();
        break;
    case PSX_DMA_SPU:
        start_spu();
        break;
    case PSX_DMA_PIO:
        start_pio();
        break;
    default:
        start_otc();
        break;
    }
}

// The guest wrote 0 to the start bit: the transfer ends with no flag and no interrupt, and words
// already moved stay where they are.
static void cancel_async_transfer(uint32_t ch)
{
    if (ch <= PSX_DMA_MDEC_OUT)
        g_dma_state.mdec_async[ch] = {};
    else if (ch == PSX_DMA_GPU && dma_ot_active())
        dma_ot_cancel();
    else if (ch == PSX_DMA_CDROM) {
        // 0 marks the record as broken off, where a transfer that ran to its end passes 1.
        dma_cdrom_history_close(0, g_dma_state.channels[PSX_DMA_CDROM].madr);
        g_dma_state.cdrom_async = {};
    }
    // For a GPU block or SPU transfer the data has moved already, so this takes back only the
    // pending completion.
    g_dma_state.delayed[ch] = {};
}

// ---- transfers moving with device time ----------------------------------------------------

static void finish_async_mdec_transfer(uint32_t ch, uint32_t addr, uint32_t total)
{
    if (ch == PSX_DMA_MDEC_IN)
        mdec_debug_dma_in_end(addr, total);
    else
        mdec_debug_dma_out_end(addr, total);
    // The caller's record is cleared here, before completion; addr and total were passed by value
    // and stay valid.
    g_dma_state.mdec_async[ch] = {};
    g_dma_state.delayed[ch] = {};
    dma_complete_transfer(ch);
}

// In sync mode 1 the MDEC's output request is looked at once a block: a
// block that has begun moves whole, and the words past what the MDEC holds
// read as its empty output port does.
static bool mdec_out_mid_block(const DmaMdecAsync& a, const DmaChannelRegs& c)
{
    // With blocks of 32 words, a total of 64 and 50 remaining, 14 words have moved; 14 % 32 is not
    // 0, so the block is still open.
    return sync_mode(c.chcr) == 1 && (a.total - a.remaining) % bcr_low(c.bcr) != 0;
}

static bool mdec_out_may_move(const DmaMdecAsync& a, const DmaChannelRegs& c)
{
    return mdec_dma_read_ready() || mdec_out_mid_block(a, c);
}

// Cycles become credit and credit buys words at a fixed cost each. What is left over carries to
// the next step, so the rate does not depend on how time is sliced.
static void advance_mdec_channel(uint32_t ch, uint32_t n)
{
    DmaMdecAsync& a = g_dma_state.mdec_async[ch];
    DmaChannelRegs& c = g_dma_state.channels[ch];
    if (!a.active || !dma_channel_running(ch))
        return;
    const bool in = ch == PSX_DMA_MDEC_IN;
    if (in != from_ram(c.chcr)) {  // the wrong way: completes at once
        finish_async_mdec_transfer(ch, ram_word_addr(c.madr), a.total);
        return;
    }
    // Returns before the credit is added: time during which the MDEC cannot go on is not saved up
    // for a burst later.
    if (!(in ? mdec_dma_write_ready() : mdec_out_may_move(a, c)))
        return;
    a.credit = sat_add(a.credit, n);
    const uint32_t cost = in ? PSX_DMA_MDEC_IN_CYCLES_PER_WORD : PSX_DMA_MDEC_OUT_CYCLES_PER_WORD;
    // At a cost of 4, for example, a credit of 10 buys 2 words and leaves 2 cycles for the next
    // step.
    uint32_t k = a.credit / cost;
    if (k == 0)
        return;
    uint32_t addr = ram_word_addr(c.madr);
    uint32_t moved = 0;
    CurrentTransfer cur(static_cast<int32_t>(ch), addr, c.bcr);
    if (!in) {
        // Readiness is asked again for each word, since the word just read may have been the last
        // the MDEC held.
        while (a.remaining > 0 && moved < k && mdec_out_may_move(a, c)) {
            g_dma_cur_madr = addr;
            psx_write_word(addr, mdec_dma_read_word());
            addr = step_addr(addr, c.chcr);
            a.remaining--;
            moved++;
        }
    } else if (c.chcr & PSX_DMA_CHCR_BACKWARD) {
        while (a.remaining > 0 && moved < k && mdec_dma_write_ready()) {
            g_dma_cur_madr = addr;
            mdec_dma_write_word(psx_read_word(addr));
            addr = step_addr(addr, c.chcr);
            a.remaining--;
            moved++;
        }
    } else {
        // Forwards: blocks straight from RAM, never past its end.
        while (a.remaining > 0 && moved < k && mdec_dma_write_ready()) {
            // The source pointer runs through host memory and cannot wrap. In 2 MiB of RAM,
            // address 0x1FFFF8 leaves 2 words; the next round goes on from address 0.
            const uint32_t to_end = (g_psx_ram_size - addr) / 4u;
            const uint32_t want = min_u32(min_u32(a.remaining, k - moved), to_end);
            if (want == 0)
                break;
            g_dma_cur_madr = addr;
            const uint32_t* src = reinterpret_cast<const uint32_t*>(g_psx_ram + addr);
            // The MDEC may take fewer words than offered. The loop then asks again, and a take of
            // 0 ends it, as it would otherwise never finish.
            const uint32_t took = min_u32(mdec_dma_write_words(src, want), want);
            if (took == 0)
                break;
            addr = ram_word_addr(addr + 4u * took);
            a.remaining -= took;
            moved += took;
        }
    }
    // Charges only the words that moved; credit unspent because the MDEC stopped is kept.
    a.credit -= moved * cost;
    c.madr = addr;
    if (a.remaining == 0)
        finish_async_mdec_transfer(ch, addr, a.total);
}

// Moves one word per cycle of credit while the drive has data, and does the capture and completion
// work around the first and last word.
static void advance_cdrom(uint32_t n)
{
    DmaCdromAsync& a = g_dma_state.cdrom_async;
    DmaChannelRegs& c = g_dma_state.channels[PSX_DMA_CDROM];
    if (!dma_cdrom_transfer_active() || !cdrom_dma_ready())
        return;
    a.credit = sat_add(a.credit, n);
    CurrentTransfer cur(PSX_DMA_CDROM, ram_word_addr(c.madr), c.bcr);
    // Nothing has moved yet, so the overlay capture still sees the old contents of the range. This
    // must come before the first write below.
    if (a.remaining == a.total && !in_capture_skip(a.start))
        overlay_capture_before_dma(a.start, min_u32(a.total * 4u, g_psx_ram_size - a.start));
    uint32_t addr = ram_word_addr(c.madr);
    uint32_t moved = 0;
    while (a.remaining > 0 && moved < a.credit && cdrom_dma_ready()) {
        g_dma_cur_madr = addr;
        const uint32_t word = cdrom_dma_read();
        psx_write_word(addr, word);
        dma_cdrom_history_feed(word);
        // Data from the disc may be code, so each word is marked as it lands rather than when the
        // whole transfer ends.
        dirty_ram_mark_executable_range(addr, 4);
        addr = step_addr(addr, c.chcr);
        a.remaining--;
        moved++;
    }
    a.credit -= moved;
    c.madr = addr;
    if (a.remaining != 0)
        return;
    const uint32_t start = a.start, total = a.total;
    dma_cdrom_history_close(1, addr);
    // start and len describe an ascending range, which a backward transfer does not fill, so that
    // one is not logged or captured.
    if (total != 0 && !(c.chcr & PSX_DMA_CHCR_BACKWARD) && !in_capture_skip(start)) {
        const uint32_t len = min_u32(total * 4u, g_psx_ram_size - start);
        if (cdrom_get_setloc_lba() >= 0)
            dma_cd_log_append(cdrom_get_setloc_lba(), start, len);
        overlay_capture_on_dma(start, len, g_psx_ram + start);
    }
    // The record is cleared before completion, so a new transfer can be started from then on.
    g_dma_state.cdrom_async = {};
    g_dma_state.delayed[PSX_DMA_CDROM] = {};
    dma_complete_transfer(PSX_DMA_CDROM);
}

// ---- shared with the walk ----------------------------------------------------------------

DmaChannelRegs& dma_channel(uint32_t ch) { return g_dma_state.channels[ch]; }
// Each channel has four bits in DPCR with its enable on top: for channel 2 that is bit 11.
bool dma_channel_enabled(uint32_t ch) { return (g_dma_state.dpcr >> (4u * ch + 3u)) & 1u; }
bool dma_channel_running(uint32_t ch)
{
    return (g_dma_state.channels[ch].chcr & PSX_DMA_CHCR_START) && dma_channel_enabled(ch);
}
uint32_t dma_channel_initiator_pc(uint32_t ch) { return s_dma_ch_initiator_pc[ch]; }

// The common end of every finished transfer: drops the busy bits, sets the flag if it is enabled
// and raises the interrupt on a rising master flag. Callers clear their own transfer record.
void dma_complete_transfer(uint32_t ch)
{
    DmaChannelRegs& c = g_dma_state.channels[ch];
    // Taken before anything changes, so the trace can show the state on both sides of the
    // completion.
    const uint32_t dicr_before = dma_get_dicr(), i_stat_before = i_stat;
    c.chcr &= ~(PSX_DMA_CHCR_START | PSX_DMA_CHCR_TRIGGER);
    const uint32_t enable = 1u << (16u + ch);
    // Without the master enable and the channel's own enable, no flag is left behind. For channel
    // 2 the enable is bit 18 and the flag bit 26.
    if ((g_dma_state.dicr & PSX_DMA_DICR_MASTER) && (g_dma_state.dicr & enable)) {
        const bool was_on = master_flag(g_dma_state.dicr);
        g_dma_state.dicr |= 1u << (24u + ch);
        // Only the change from off to on interrupts. A completion while another flag is still
        // unacknowledged adds its flag silently.
        if (!was_on)
            psx_irq_raise(PSX_IRQ_DMA, (g_dma_state.dicr >> 24) & 0x7Fu);
    }
    dma_trace_complete(ch, dicr_before, i_stat_before);
    event_ring_record_aux(k_ev_dma_done, static_cast<uint8_t>(ch), c.chcr);
    event_ring_record_aux(k_ev_deq, static_cast<uint8_t>(ch + 1), c.chcr);
}

extern "C" {

// ---- init ----------------------------------------------------------------------------------

void dma_init(void)
{
    g_dma_state = DmaState{};
    // This channel's direction bit is fixed; dma_write_masked forces it again on every CHCR write.
    g_dma_state.channels[PSX_DMA_OTC].chcr = PSX_DMA_CHCR_BACKWARD;
    std::memset(s_dma_ch_initiator_pc, 0, sizeof s_dma_ch_initiator_pc);
    g_dma_exec_depth = 0;
    g_dma_cur_ch = -1;
    g_dma_cur_madr = 0;
    g_dma_cur_bcr = 0;
    g_dma_initiator_pc = 0;
    dma_ot_reset();
    dma_diag_reset();
}

// ---- guest ports ---------------------------------------------------------------------------

uint32_t dma_read(uint32_t addr)
{
    if (addr == PSX_DMA_DICR_ADDR)
        return dma_get_dicr();
    if (addr == PSX_DMA_DPCR_ADDR)
        return g_dma_state.dpcr;
    if (addr >= PSX_DMA_BASE && addr < PSX_DMA_DPCR_ADDR && (addr & 3u) == 0) {
        // Sixteen bytes per channel: offset 0x28 is channel 2, register 2, its CHCR.
        const uint32_t ch = (addr - PSX_DMA_BASE) / 16u;
        switch ((addr >> 2) & 3u) {
        case 0:
            return g_dma_state.channels[ch].madr;
        case 1:
            return g_dma_state.channels[ch].bcr;
        case 2:
            if (ch == PSX_DMA_GPU)
                dma_ot_note_chcr_read();
            return g_dma_state.channels[ch].chcr;
        // The fourth word of each channel reads as 0 and is not counted as an open-bus read.
        default:
            return 0;
        }
    }
    g_io_openbus_reads++;
    return 0;
}

void dma_write(uint32_t addr, uint32_t value) { dma_write_masked(addr, value, 0xFFFFFFFFu); }

// mask names the bits the store covers; the others keep their value. A full word store comes
// through dma_write with all bits set.
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t mask)
{
    if (addr == PSX_DMA_DPCR_ADDR) {
        // Enabling a channel does not start a transfer already requested.
        g_dma_state.dpcr = (g_dma_state.dpcr & ~mask) | (value & mask);
        return;
    }
    if (addr == PSX_DMA_DICR_ADDR) {
        const uint32_t dicr_before = dma_get_dicr(), i_stat_before = i_stat;
        const uint32_t wm = mask & PSX_DMA_DICR_WRITABLE;
        // Must be read before the register changes, because the interrupt below depends on the
        // change from off to on.
        const bool was_on = master_flag(g_dma_state.dicr);
        g_dma_state.dicr = (g_dma_state.dicr & ~wm) | (value & wm);
        // A flag bit written as 0, or outside the mask, stays pending.
        g_dma_state.dicr &= ~(value & mask & 0x7F000000u);  // written 1 = acknowledged
        if (!was_on && ((value & mask & PSX_DMA_DICR_FORCE) ||
                        ((g_dma_state.dicr & PSX_DMA_DICR_MASTER) && (g_dma_state.dicr & 0x7F000000u))))
            psx_irq_raise(PSX_IRQ_DMA, (g_dma_state.dicr >> 24) & 0x7Fu);
        dma_trace_dicr_write(value, mask, dicr_before, i_stat_before);
        return;
    }
    if (addr < PSX_DMA_BASE || addr >= PSX_DMA_DPCR_ADDR || (addr & 3u) != 0) {
        g_io_openbus_writes++;
        return;
    }
    const uint32_t ch = (addr - PSX_DMA_BASE) / 16u;
    DmaChannelRegs& c = g_dma_state.channels[ch];
    switch ((addr >> 2) & 3u) {
    case 0:
        c.madr = (c.madr & ~mask) | (value & mask);
        return;
    case 1:
        c.bcr = (c.bcr & ~mask) | (value & mask);
        return;
    case 2:
        c.chcr = (c.chcr & ~mask) | (value & mask);
        if (ch == PSX_DMA_OTC)
            c.chcr = (c.chcr & PSX_DMA_OTC_CHCR_WRITABLE) | PSX_DMA_CHCR_BACKWARD;
        // A narrow store that does not cover the start bit changes the register but neither starts
        // nor cancels, even if the bit is already set.
        if (!(mask & PSX_DMA_CHCR_START))
            return;
        if (!(value & PSX_DMA_CHCR_START))
            cancel_async_transfer(ch);
        else
            try_execute(ch);
        // A transfer just armed may be due before the deadline in force.
        if (!g_psx_guest_time_frozen && !psx_in_device_service)
            psx_devices_recompute_deadline();
        return;
    default:
        return;
    }
}

// ---- advance and deadlines -------------------------------------------------------------------

void dma_advance(uint32_t n)
{
    // Drives everything that takes device time: the MDEC channels, the list walk, the drive, then
    // the countdowns of transfers that moved at their start.
    if (n == 0)
        return;
    g_dma_exec_depth++;
    advance_mdec_channel(PSX_DMA_MDEC_IN, n);
    advance_mdec_channel(PSX_DMA_MDEC_OUT, n);
    if (dma_ot_active() && dma_channel_running(PSX_DMA_GPU))
        dma_ot_advance(n);
    if (g_dma_state.cdrom_async.active)
        advance_cdrom(n);
    for (uint32_t ch = 0; ch < PSX_DMA_CHANNELS; ch++) {
        DmaDelayedComplete& d = g_dma_state.delayed[ch];
        if (!d.pending)
            continue;
        // A delay of 100 stepped by 60 has 40 left, and the next step of 60 completes it.
        if (d.cycles <= n) {
            // Cleared first, so that the completion does not leave a countdown behind that would
            // fire again.
            d = {};
            dma_complete_transfer(ch);
        } else {
            d.cycles -= n;
        }
    }
    g_dma_exec_depth--;
    g_dma_cur_ch = -1;
}

// Tells how far time may run before dma_advance has work to do; 0xFFFFFFFF means nothing is due. A
// channel waiting for its device adds no deadline.
uint32_t dma_cycles_to_internal_event(void)
{
    uint32_t e = 0xFFFFFFFFu;
    for (uint32_t ch = PSX_DMA_MDEC_IN; ch <= PSX_DMA_MDEC_OUT; ch++) {
        const DmaMdecAsync& a = g_dma_state.mdec_async[ch];
        if (!a.active || a.remaining == 0 || !dma_channel_running(ch))
            continue;
        const bool in = ch == PSX_DMA_MDEC_IN;
        // A transfer in the wrong direction completes at the next advance, so it is due in one
        // cycle.
        if (in != from_ram(g_dma_state.channels[ch].chcr))
            e = min_u32(e, 1);
        else if (in && mdec_dma_write_ready())
            e = min_u32(e, 1);
        else if (!in && mdec_out_may_move(a, g_dma_state.channels[ch]))
            e = min_u32(e, a.credit >= PSX_DMA_MDEC_OUT_CYCLES_PER_WORD ? 1u
                                                                         : PSX_DMA_MDEC_OUT_CYCLES_PER_WORD - a.credit);
    }
    if (g_dma_state.cdrom_async.active && g_dma_state.cdrom_async.remaining > 0 && dma_channel_running(PSX_DMA_CDROM)) {
        if (from_ram(g_dma_state.channels[PSX_DMA_CDROM].chcr) || cdrom_dma_ready())
            e = min_u32(e, 1);
    }
    if (dma_ot_active() && dma_channel_running(PSX_DMA_GPU))
        e = min_u32(e, dma_ot_cycles_to_event());
    for (const DmaDelayedComplete& d : g_dma_state.delayed)
        if (d.pending)
            e = min_u32(e, d.cycles);
    return e;
}

// Estimates the next completion as words remaining less credit, at one cycle per word and without
// asking whether the device is ready. Delayed completions and the list walk give their own cycle
// counts.
static uint32_t cycles_to_completion(uint32_t irq_mask, bool deliverable_only)
{
    // With the DMA line masked out, no completion can interrupt.
    if (!(irq_mask & (1u << PSX_IRQ_DMA)))
        return 0xFFFFFFFFu;
    const uint32_t dicr = g_dma_state.dicr;
    // With deliverable_only, a channel counts only if DICR would let its completion set a flag,
    // the same two bits dma_complete_transfer tests.
    auto counts = [&](uint32_t ch) {
        return !deliverable_only || ((dicr & PSX_DMA_DICR_MASTER) && (dicr & (1u << (16u + ch))));
    };
    uint32_t e = 0xFFFFFFFFu;
    for (uint32_t ch = PSX_DMA_MDEC_IN; ch <= PSX_DMA_MDEC_OUT; ch++) {
        const DmaMdecAsync& a = g_dma_state.mdec_async[ch];
        if (a.active && a.remaining > 0 && counts(ch))
            e = min_u32(e, a.remaining > a.credit ? a.remaining - a.credit : 0u);
    }
    const DmaCdromAsync& cd = g_dma_state.cdrom_async;
    if (cd.active && cd.remaining > 0 && counts(PSX_DMA_CDROM))
        e = min_u32(e, cd.remaining > cd.credit ? cd.remaining - cd.credit : 0u);
    if (dma_ot_active() && counts(PSX_DMA_GPU))
        e = min_u32(e, dma_ot_cycles_to_event());
    for (uint32_t ch = 0; ch < PSX_DMA_CHANNELS; ch++)
        if (g_dma_state.delayed[ch].pending && counts(ch))
            e = min_u32(e, g_dma_state.delayed[ch].cycles);
    return e;
}

uint32_t dma_cycles_to_irq(uint32_t irq_mask) { return cycles_to_completion(irq_mask, false); }
uint32_t dma_cycles_to_deliverable_irq(uint32_t irq_mask) { return cycles_to_completion(irq_mask, true); }

// ---- query state ---------------------------------------------------------------------------------

uint32_t dma_get_dicr(void) { return g_dma_state.dicr | (master_flag(g_dma_state.dicr) ? 0x80000000u : 0u); }
uint32_t dma_get_dpcr(void) { return g_dma_state.dpcr; }
int dma_gpu_linked_list_active(void) { return dma_ot_active() ? 1 : 0; }

int dma_cdrom_transfer_active(void)
{
    const uint32_t chcr = g_dma_state.channels[PSX_DMA_CDROM].chcr;
    // An active record alone is not enough: clearing the channel's DPCR enable pauses the transfer
    // without losing its progress.
    return g_dma_state.cdrom_async.active && (chcr & PSX_DMA_CHCR_START) && !from_ram(chcr) &&
           dma_channel_enabled(PSX_DMA_CDROM);
}

// ---- host writes -----------------------------------------------------------------------------------

int dma_host_cdrom_write(uint32_t addr, const uint32_t* words, uint32_t len, int32_t lba)
{
    // Returns 0 with nothing written if the arguments do not fit. A null source is accepted only
    // with a length of 0.
    if ((addr & 3u) || (len & 3u) || (!words && len != 0))
        return 0;
    const uint32_t start = addr & g_psx_ram_mask & 0x7FFFFCu;
    // Added in 64 bits so the sum cannot wrap. Unlike a guest transfer, a range running past the
    // end of RAM is refused and not wrapped.
    if (static_cast<uint64_t>(start) + len > g_psx_ram_size)
        return 0;
    if (len == 0)
        return 1;
    // Only the current-transfer globals show channel 3's work; the guest's channel registers and
    // interrupt flags are not touched.
    CurrentTransfer cur(PSX_DMA_CDROM, start, len / 4u);
    if (!in_capture_skip(start))
        overlay_capture_before_dma(start, len);
    for (uint32_t i = 0; i < len / 4u; i++) {
        g_dma_cur_madr = start + 4u * i;
        psx_write_word(start + 4u * i, words[i]);
    }
    // Same order as a transfer from the drive: capture the old contents, write, mark the range,
    // then capture the new contents.
    dirty_ram_mark_executable_range(start, len);
    if (!in_capture_skip(start)) {
        // A negative lba means that there is no disc position to log; the capture below is made
        // all the same.
        if (lba >= 0)
            dma_cd_log_append(lba, start, len);
        overlay_capture_on_dma(start, len, g_psx_ram + start);
    }
    return 1;
}

}  // extern "C"
