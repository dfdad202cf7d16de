/*
 * Encodes a pad test as a byte script, has a guest program play it and decodes the log left in
 * guest RAM. Script appends opcodes and operands to a byte vector; Fixture copies that to the
 * guest, runs the machine and turns the log into Records. Meanwhile the wrappers stamp cycles into
 * three global vectors, which are emptied before each load, so a test reads them after the run.
 */
#include "tests/guest/sio_script.h"

#include <cstring>

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"

namespace sioscript {
std::vector<SioWrite> s_writes;
std::vector<uint64_t> s_sio_irqs;
std::vector<uint64_t> s_vblanks;
}  // namespace sioscript

extern "C" {
void __real_sio_write(uint32_t addr, uint32_t value);
void __real_psx_irq_raise(uint32_t line, uint32_t source);
void __real_gpu_vblank_tick(void);
void __wrap_sio_write(uint32_t addr, uint32_t value)
{
    sioscript::s_writes.push_back({psx_cycle_count, addr, value});
    __real_sio_write(addr, value);
}
void __wrap_psx_irq_raise(uint32_t line, uint32_t source)
{
    // Other interrupt lines go unstamped, so entry i can be matched with the i-th acknowledged
    // byte.
    if (line == PSX_IRQ_SIO0)
        sioscript::s_sio_irqs.push_back(psx_cycle_count);
    __real_psx_irq_raise(line, source);
}
void __wrap_gpu_vblank_tick(void)
{
    sioscript::s_vblanks.push_back(psx_cycle_count);
    __real_gpu_vblank_tick();
}
}

namespace sioscript {

// The guest's log records start with these same values. Open, close and spin have no record form
// in records().
enum : uint8_t {
    k_exchange = 0, k_open = 1, k_send = 2, k_close = 3, k_spin = 4, k_stat = 5, k_burst = 6, k_tx_and_stop = 7,
    k_end = 0xFF
};

void Script::put_bytes(const Bytes& bytes)
{
    // The length is 16 bits, low byte first: 300 bytes give 0x2C, 0x01.
    m_b.push_back(static_cast<uint8_t>(bytes.size()));
    m_b.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    m_b.insert(m_b.end(), bytes.begin(), bytes.end());
}

Script& Script::exchange(int port, const Bytes& bytes)
{
    m_b.push_back(k_exchange);
    m_b.push_back(static_cast<uint8_t>(port));
    put_bytes(bytes);
    return *this;
}

Script& Script::open(int port)
{
    m_b.push_back(k_open);
    m_b.push_back(static_cast<uint8_t>(port));
    return *this;
}

Script& Script::send(const Bytes& bytes)
{
    m_b.push_back(k_send);
    put_bytes(bytes);
    return *this;
}

Script& Script::close()
{
    m_b.push_back(k_close);
    return *this;
}

Script& Script::spin(uint32_t turns)
{
    m_b.push_back(k_spin);
    for (int i = 0; i < 4; i++)
        m_b.push_back(static_cast<uint8_t>(turns >> (8 * i)));
    return *this;
}

Script& Script::stat(uint8_t byte)
{
    m_b.push_back(k_stat);
    m_b.push_back(byte);
    return *this;
}

Script& Script::burst(uint8_t a, uint8_t b, uint8_t c)
{
    m_b.insert(m_b.end(), {k_burst, a, b, c});
    return *this;
}

Script& Script::tx_and_stop(uint8_t byte)
{
    m_b.insert(m_b.end(), {k_tx_and_stop, byte});
    return *this;
}

// Goes on with the machine that run() left and clears no stamps, so the vectors cover both halves
// of the poll.
void Fixture::finish_tx(uint32_t more) { ASSERT_TRUE(m->run_out(1, {more})) << m->error(); }

void Fixture::load_and_run(const Script& s)
{
    const uint32_t at = m->symbol("sio_script");
    Bytes b = s.bytes();
    // The end mark counts towards the 8192 bytes, leaving 8191 for the script.
    b.push_back(k_end);
    ASSERT_LE(b.size(), 8192u);
    std::memcpy(g_psx_ram + (at & g_psx_ram_mask), b.data(), b.size());
    s_writes.clear();
    s_sio_irqs.clear();
    s_vblanks.clear();
    ASSERT_TRUE(m->run()) << m->error();
    EXPECT_EQ(m->out(0), 0u);
}

void Fixture::run(const Script& s)
{
    // Destroyed first, because assignment alone would build the new machine while the old one
    // still lived.
    m.reset();
    m = std::make_unique<guest::Machine>("sio_script", GetParam());
    psx_cycles_reset_for_boot();
    psx_video_timing_set_pal(0);
    interrupts_init();
    timers_init();
    load_and_run(s);
}

// Unlike run(), leaves the cycle count, interrupts and timers as they stand, so the port carries
// on from the previous script.
void Fixture::run_more(const Script& s)
{
    m.reset();
    m = std::make_unique<guest::Machine>("sio_script", GetParam());
    load_and_run(s);
}

std::vector<Record> Fixture::records() const
{
    const uint32_t log = m->symbol("sio_log") & g_psx_ram_mask;
    const uint32_t len = m->word(m->symbol("sio_log_len"));
    const uint8_t* p = g_psx_ram + log;
    std::vector<Record> out;
    // Each branch advances i past its own record: 00 02 00 FF 01 FF 00 is an exchange with rx {FF,
    // FF} and acked {1, 0}.
    for (uint32_t i = 0; i < len;) {
        Record r{p[i++], {}, {}, {}};
        if (r.op == k_exchange || r.op == k_send || r.op == k_tx_and_stop) {
            const uint32_t n = p[i] | p[i + 1] << 8;
            i += 2;
            for (uint32_t k = 0; k < n; k++, i += 2) {
                r.rx.push_back(p[i]);
                r.acked.push_back(p[i + 1]);
            }
        } else if (r.op == k_stat) {
            r.rx.push_back(p[i]);
            r.stat_ack.assign(p + i + 1, p + i + 4);
            i += 4;
        } else if (r.op == k_burst) {
            r.rx.push_back(p[i++]);
        } else {
            // An unknown record has no known length, so decoding cannot skip it and stops.
            ADD_FAILURE() << "unknown log record " << int(r.op);
            break;
        }
        out.push_back(r);
    }
    return out;
}

// Counts writes, not bytes sent: a burst gives three entries even when the port drops the third.
std::vector<uint64_t> Fixture::tx_cycles()
{
    std::vector<uint64_t> out;
    for (const SioWrite& w : s_writes)
        if (w.addr == SIO_DATA_ADDR)
            out.push_back(w.cycle);
    return out;
}

}  // namespace sioscript
