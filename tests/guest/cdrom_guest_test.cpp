// The CD-ROM controller as a guest program drives it through its ports, with
// no BIOS, against the generated test disc: every response byte and
// interrupt type the program logged, the file it found through ISO 9660 and
// read whole, the cycle distances of the interrupts, a second response held
// back by an unacknowledged first, and a drive without a disc. Each case
// runs against the gcc and the tcc build of the program.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "debug/debug_hooks.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "tests/harness/guest_harness.h"

using guest::Machine;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t k_guest_out = 0x801F0000u;

std::string fixture(const std::string& name) { return std::string(KV_CDROM_FIXTURES) + "/" + name; }

struct Answer {
    uint8_t command, type;
    Bytes bytes;
    bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Answer& a)
{
    o << "{" << std::hex << int(a.command) << " INT" << int(a.type) << ":";
    for (uint8_t b : a.bytes)
        o << " " << int(b);
    return o << "}" << std::dec;
}

struct Irq {
    uint8_t type;
    uint64_t set, raised;
};

class GuestCdrom : public ::testing::TestWithParam<const char*> {
protected:
    void boot(uint32_t session, const char* disc, const char* program = "cd_session")
    {
        m.reset();
        m = std::make_unique<Machine>(program, GetParam());
        psx_cycles_reset_for_boot();
        interrupts_init();
        timers_init();
        const uint8_t id[4] = {'S', 'C', 'E', 'A'};
        cdrom_set_id_bytes(id);
        ASSERT_EQ(cdrom_init(disc ? fixture(disc).c_str() : ""), disc ? 1 : 0);
        event_ring_clear();
        std::memcpy(g_psx_ram + ((k_guest_out + 4) & g_psx_ram_mask), &session, 4);
    }

    void run()
    {
        ASSERT_TRUE(m->run()) << m->error();
        EXPECT_EQ(m->out(0), 0u) << "the program's own checks";
    }

    std::vector<Answer> answers() const
    {
        const uint32_t log = m->symbol("cd_log"), len = m->word(m->symbol("cd_log_len"));
        std::vector<Answer> out;
        for (uint32_t at = 0; at + 3 <= len;) {
            Answer a{byte(log + at), byte(log + at + 1), {}};
            const uint32_t n = byte(log + at + 2);
            for (uint32_t i = 0; i < n; i++)
                a.bytes.push_back(byte(log + at + 3 + i));
            out.push_back(a);
            at += 3 + n;
        }
        return out;
    }

    uint8_t byte(uint32_t addr) const { return g_psx_ram[addr & g_psx_ram_mask]; }

    // Cycles of the executed commands, in order.
    static std::vector<std::pair<uint8_t, uint64_t>> commands()
    {
        const CdromCommandRecord* h = nullptr;
        const uint64_t n = cdrom_debug_get_command_history(&h);
        std::vector<std::pair<uint8_t, uint64_t>> out;
        for (uint64_t i = 0; i < n && i < CDROM_COMMAND_RECORDS; i++)
            if (h[i].kind == 'C')
                out.push_back({h[i].command, h[i].cycle});
        return out;
    }

    // Every interrupt the controller set, with the cycle it reached the
    // interrupt controller.
    static std::vector<Irq> irqs()
    {
        const EventRingRecord* ring = nullptr;
        const uint64_t n = event_ring_get(&ring);
        std::vector<Irq> out;
        for (uint64_t i = 0; i < n && i < EVENT_RING_RECORDS; i++) {
            if (ring[i].kind == 10 && ring[i].detail == 19)
                out.push_back({uint8_t(ring[i].aux), ring[i].cycle, 0});
            else if (ring[i].kind == 3 && ring[i].detail == 2 && !out.empty())
                out.back().raised = ring[i].cycle;
        }
        return out;
    }

    static const Irq* irq_at(const std::vector<Irq>& all, uint64_t cycle)
    {
        for (const Irq& i : all)
            if (i.set == cycle)
                return &i;
        return nullptr;
    }

    static std::vector<Irq> after(const std::vector<Irq>& all, uint64_t cycle, size_t n)
    {
        std::vector<Irq> out;
        for (const Irq& i : all)
            if (i.set > cycle && out.size() < n)
                out.push_back(i);
        return out;
    }

    void expect_session();
    void expect_cycle_distances();

    // What a run of cd_resume shows after the point where main broke the
    // read off: the interrupts, their cycles counted from that point.
    struct Resumed {
        std::vector<Irq> irqs;
        Bytes file;
    };
    void run_resume(uint32_t lba, uint32_t size, uint64_t restore_later, Resumed& out);

    std::unique_ptr<Machine> m;
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestCdrom, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

std::vector<Answer> disc_session_answers()
{
    PS1::ISOReader r;
    EXPECT_TRUE(r.Open(std::string(KV_CDROM_FIXTURES) + "/game.cue"));
    const uint32_t end = r.GetSectorCount() + 150;
    const auto bcd = [](uint32_t n) { return uint8_t((n / 10) * 16 + n % 10); };
    const Bytes id = {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'};
    const Answer pause1{0x09, 3, {0x02}}, pause2{0x09, 2, {0x02}};
    std::vector<Answer> a = {
        {0x0A, 3, {0x02}}, {0x0A, 2, {0x02}},
        {0x01, 3, {0x02}},
        {0x19, 3, {0x94, 0x09, 0x19, 0xC0}},
        {0x1A, 3, {0x02}}, {0x1A, 2, id},
        {0x13, 3, {0x02, 0x01, 0x01}},
        {0x14, 3, {0x02, bcd(end / 4500), bcd(end / 75 % 60)}},
        {0x14, 3, {0x02, 0x00, 0x02}},
        {0x0E, 3, {0x02}},
        {0x02, 3, {0x02}},
        {0x15, 3, {0x42}}, {0x15, 2, {0x02}},
        // The volume descriptor, then the root directory.
        {0x06, 3, {0x22}}, {0x06, 1, {0x22}}, pause1, pause2,
        {0x02, 3, {0x02}}, {0x06, 3, {0x22}}, {0x06, 1, {0x22}}, pause1, pause2,
        // BIG.DAT: three sectors.
        {0x02, 3, {0x02}}, {0x1B, 3, {0x22}},
        {0x1B, 1, {0x22}}, {0x1B, 1, {0x22}}, {0x1B, 1, {0x22}}, pause1, pause2,
        {0x1A, 3, {0x02}}, {0x1A, 2, id},
        {0x1E, 3, {0x02}}, {0x1E, 2, {0x02}},
    };
    return a;
}

// One session checks everything a run shows: the answers, the file, and
// the cycles (ReadTOC alone is 30 million of them). Session 0 takes the
// file's sectors through the data port, session 1 through DMA channel 3.
TEST_P(GuestCdrom, ASessionReadsAFileThroughTheDataPortAndEveryInterruptComesOnItsCycle)
{
    boot(0, "game.cue");
    run();
    expect_session();
}

TEST_P(GuestCdrom, ASessionReadsAFileThroughDmaAndEveryInterruptComesOnItsCycle)
{
    boot(1, "game.cue");
    run();
    expect_session();
}

void GuestCdrom::expect_session()
{
    EXPECT_EQ(answers(), disc_session_answers());

    std::ifstream f(std::string(KV_CDROM_FIXTURES) + "/tree/BIG.DAT", std::ios::binary);
    const Bytes want((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(m->out(2), want.size());
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(fixture("game.cue")));
    PS1::ISOFileEntry e;
    ASSERT_TRUE(r.FindFile("BIG.DAT", e));
    EXPECT_EQ(m->out(3), e.lba);
    Bytes got(want.size());
    for (size_t i = 0; i < got.size(); i++)
        got[i] = byte(m->out(4) + uint32_t(i));
    EXPECT_EQ(got, want) << "the file's bytes, identical to the source";
    expect_cycle_distances();
}

// Every interrupt reached the interrupt controller 5000 cycles after it was
// set; every command answered at once; sectors came at the drive's pace;
// the GetID whose first answer was left waiting answered late.
void GuestCdrom::expect_cycle_distances()
{
    const std::vector<Irq> all = irqs();
    for (const Irq& i : all)
        ASSERT_EQ(i.raised, i.set + CDROM_IRQ_PRESENT_DELAY) << "INT" << int(i.type) << " set at " << i.set;
    uint64_t readn = 0, reads = 0, getid = 0;
    for (const auto& [c, cycle] : commands()) {
        const Irq* first = irq_at(all, cycle);
        ASSERT_NE(first, nullptr) << "command " << int(c);
        if (c == 0x06 && !readn)
            readn = cycle;
        if (c == 0x1B)
            reads = cycle;
        if (c == 0x1A)
            getid = cycle;
    }
    // Double speed: the first sector 451584 cycles after ReadN, the next
    // ones a sector period apart.
    const std::vector<Irq> first = after(all, readn, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].type, 1);
    EXPECT_EQ(first[0].set, readn + 451584);
    const std::vector<Irq> file = after(all, reads, 3);
    ASSERT_EQ(file.size(), 3u);
    for (size_t k = 0; k < 3; k++) {
        EXPECT_EQ(file[k].type, 1);
        EXPECT_EQ(file[k].set, reads + 451584 + k * 225792) << "sector " << k;
    }
    // The last GetID's second answer waited for the first's acknowledgement.
    EXPECT_EQ(m->out(5), 1u) << "nothing was raised while the first answer waited";
    EXPECT_EQ(m->out(6), 3u);
    const std::vector<Irq> second = after(all, getid, 1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].type, 2);
    EXPECT_GT(second[0].set, getid + 33868 + 50000);
}

// With restore_later, the controller is saved where main returned, and the
// clock moved on that far, reset and restored before finish runs.
void GuestCdrom::run_resume(uint32_t lba, uint32_t size, uint64_t restore_later, Resumed& out)
{
    boot(lba, "game.cue", "cd_resume");
    run();
    psx_devices_service_to_now();
    uint64_t t = psx_cycle_count;
    if (restore_later) {
        Bytes saved(cdrom_snapshot_bytes());
        cdrom_snapshot_write(saved.data());
        psx_cycle_count += restore_later;
        t = psx_cycle_count;
        ASSERT_EQ(cdrom_init(fixture("game.cue").c_str()), 1);
        ASSERT_EQ(cdrom_snapshot_read(saved.data(), saved.size()), 1);
        Bytes again(cdrom_snapshot_bytes());
        cdrom_snapshot_write(again.data());
        EXPECT_EQ(again, saved) << "written right after the restore";
    }
    psx_cycles_resync_after_restore(&m->ctx);
    ASSERT_TRUE(m->run_out(2)) << m->error();
    for (const Irq& i : irqs())
        if (i.set >= t)
            out.irqs.push_back({i.type, i.set - t, i.raised ? i.raised - t : 0});
    for (uint32_t i = 0; i < size; i++)
        out.file.push_back(byte(m->out(3) + i));
}

TEST_P(GuestCdrom, AControllerSavedMidReadAndRestoredLaterGoesOnAsIfNeverSaved)
{
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(fixture("game.cue")));
    PS1::ISOFileEntry e;
    ASSERT_TRUE(r.FindFile("BIG.DAT", e));
    Resumed plain, restored;
    run_resume(e.lba, e.size, 0, plain);
    run_resume(e.lba, e.size, 1'000'000'007, restored);

    std::ifstream f(std::string(KV_CDROM_FIXTURES) + "/tree/BIG.DAT", std::ios::binary);
    const Bytes want((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(plain.file, want);
    EXPECT_EQ(restored.file, want);
    // Sector 2, Pause's two answers and GetID's two, each raised 5000
    // cycles after it was set.
    ASSERT_EQ(plain.irqs.size(), 5u);
    ASSERT_EQ(restored.irqs.size(), plain.irqs.size());
    for (size_t k = 0; k < plain.irqs.size(); k++) {
        EXPECT_EQ(restored.irqs[k].type, plain.irqs[k].type) << k;
        EXPECT_EQ(restored.irqs[k].set, plain.irqs[k].set) << "INT" << int(plain.irqs[k].type) << " " << k;
        EXPECT_EQ(restored.irqs[k].raised, plain.irqs[k].raised) << k;
        EXPECT_EQ(plain.irqs[k].raised, plain.irqs[k].set + CDROM_IRQ_PRESENT_DELAY) << k;
    }
}

TEST_P(GuestCdrom, WithoutADiscCommandsAnswerTheirErrors)
{
    boot(2, nullptr);
    run();
    const std::vector<Answer> want = {
        {0x01, 3, {0x10}},
        {0x0A, 3, {0x10}}, {0x0A, 2, {0x10}},
        {0x1A, 3, {0x10}}, {0x1A, 5, {0x18, 0x80}},
        {0x06, 5, {0x11}},
        {0x15, 5, {0x15}},
        {0x14, 5, {0x11, 0x80}},
        {0x13, 3, {0x10, 0x01, 0x01}},
    };
    EXPECT_EQ(answers(), want);
}

// The host swaps the disc before the program starts; the guest sees the
// lid-open interrupt, Getstat reporting the open shell for two seconds of
// guest time, the shell bit once after the close, and the new disc.
TEST_P(GuestCdrom, ASwapShowsTheLidToTheGuestAtItsCycles)
{
    boot(0, "game.cue", "cd_lid");
    const std::string a = fixture("game.cue"), b = fixture("multi.cue");
    const char* paths[] = {a.c_str(), b.c_str()};
    cdrom_disc_roster_set(paths, 2, 1);
    const uint64_t t0 = psx_cycle_count;
    ASSERT_EQ(cdrom_disc_select(2), 1);
    run();

    const uint32_t getstats = m->out(1);
    ASSERT_GE(getstats, 5u);
    std::vector<Answer> want = {{0xFF, 5, {0x11, 0x08}}};
    for (uint32_t i = 0; i + 2 < getstats; i++)
        want.push_back({0x01, 3, {0x11}});
    want.push_back({0x01, 3, {0x12}});
    want.push_back({0x01, 3, {0x02}});
    want.push_back({0x13, 3, {0x02, 0x01, 0x03}});
    EXPECT_EQ(answers(), want);

    const std::vector<Irq> all = irqs();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].type, 5);
    EXPECT_EQ(all[0].set, t0);
    EXPECT_EQ(all[0].raised, t0 + CDROM_IRQ_PRESENT_DELAY);
    const CdromCommandRecord* h = nullptr;
    const uint64_t n = cdrom_debug_get_command_history(&h);
    uint64_t last_open = 0, first_closed = 0;
    for (uint64_t i = 0; i < n; i++) {
        if (h[i].command != 0x01)
            continue;
        if (h[i].response[0] == 0x11)
            last_open = h[i].cycle;
        else if (!first_closed)
            first_closed = h[i].cycle;
    }
    EXPECT_LT(last_open, t0 + CDROM_LID_OPEN_CYCLES);
    EXPECT_GE(first_closed, t0 + CDROM_LID_OPEN_CYCLES);
    EXPECT_LT(first_closed - last_open, 10'000'000u) << "Getstat asked often enough to bracket the close";
}

}  // namespace
