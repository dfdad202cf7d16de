// Saves loaded again after more frames: the frames after the load are those
// after the save, and those of a run that was never saved, in the guest's
// own hashes, in RAM and VRAM whole, in the clock, in what the guest
// printed, in the sound the SPU put out and in every device's state digest.
// First a guest program that changes RAM, VRAM, the SPU and the counters in
// every frame, saved between two frames; then one that keeps a device busy
// across the save (a CD-ROM read streaming, voices mid-envelope with
// reverb, a pad and card exchange a byte at a time, MDEC decoding by DMA,
// GPU DMA with the counters in sync modes and the GTE mid-command), saved
// after several of its steps. Translated by gcc and by tcc, and
// interpreted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/core/psx_guest_tty.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"
#include "state/boot_state.h"
#include "state/state_digest.h"
#include "tests/state/state_machine.h"

namespace {

namespace fs = std::filesystem;

struct Frames {
    std::vector<uint32_t> guest_hash;
    std::vector<uint64_t> machine_hash;  // all of RAM and VRAM
    std::vector<uint64_t> cycles;
    std::vector<uint64_t> sound;         // the SPU's output frames of each frame
    std::vector<std::vector<uint32_t>> digests;
    std::vector<std::string> tty;

    bool operator==(const Frames&) const = default;
};

uint64_t fnv(const void* p, size_t n, uint64_t h = 0xCBF29CE484222325ull)
{
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * 0x100000001B3ull;
    return h;
}

// Each device's digest, in this order.
constexpr const char* k_digest_names[] = {"cpu", "clock", "timers", "ram", "gpu+vram", "cdrom", "spu",
                                          "mdec", "dma",  "sio",    "scratchpad"};

std::vector<uint32_t> digests(const CPUState& ctx)
{
    uint32_t core[PSX_DIGEST_CORE_PARTS];
    netplay_core_digest_parts(&ctx, core);  // brings the devices to one instant first
    return {core[PSX_DIGEST_CPU],  core[PSX_DIGEST_CLK],  core[PSX_DIGEST_TIM], core[PSX_DIGEST_RAM],
            netplay_av_digest(),   netplay_cdrom_digest(), netplay_spu_digest(), netplay_mdec_digest(),
            netplay_dma_digest(),  netplay_sio_digest(),  netplay_spad_digest()};
}

uint64_t sound()
{
    uint64_t h = fnv(nullptr, 0);
    int16_t frames[2 * 512];
    while (const uint32_t n = spu_output_pop(frames, 512))
        h = fnv(frames, 4 * n, h);
    return h;
}

Frames run(guest::Machine& m, int n)
{
    Frames f;
    psx_guest_tty_reset();
    for (int i = 0; i < n; i++) {
        state_test::frame(m);
        f.guest_hash.push_back(m.out(2));
        f.digests.push_back(digests(m.ctx));
        f.sound.push_back(sound());
        f.machine_hash.push_back(fnv(gpu_get_vram(), 1024 * 512 * 2, fnv(g_psx_ram, g_psx_ram_size)));
        f.cycles.push_back(m.cycles());
    }
    f.tty = guest::tty_lines();
    return f;
}

// The first frame and the first field where two runs part, for the message.
std::string first_difference(const Frames& a, const Frames& b)
{
    for (size_t i = 0; i < a.cycles.size() && i < b.cycles.size(); i++) {
        std::string what;
        if (a.guest_hash[i] != b.guest_hash[i])
            what += " guest";
        if (a.machine_hash[i] != b.machine_hash[i])
            what += " ram/vram";
        if (a.cycles[i] != b.cycles[i])
            what += " clock(" + std::to_string(int64_t(a.cycles[i] - b.cycles[i])) + ")";
        if (a.sound[i] != b.sound[i])
            what += " sound";
        for (size_t d = 0; d < a.digests[i].size(); d++)
            if (a.digests[i][d] != b.digests[i][d])
                what += std::string(" ") + k_digest_names[d];
        if (!what.empty())
            return "frame " + std::to_string(i) + ":" + what;
    }
    return a.cycles.size() == b.cycles.size() ? "none" : "length";
}

void expect_same(const Frames& got, const Frames& want, const char* what)
{
    EXPECT_TRUE(got == want) << what << ", first difference at " << first_difference(got, want);
}

const char* const k_ways[] = {"gcc", "tcc", guest::k_interp};

class StateRoundTrip : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Ways, StateRoundTrip, ::testing::ValuesIn(k_ways),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(StateRoundTrip, FramesAfterALoadAreThoseAfterTheSave)
{
    constexpr int k_frames = 8;
    Frames straight;
    {
        auto m = state_test::power_on(GetParam());
        run(*m, k_frames);
        straight = run(*m, k_frames);
    }
    auto m = state_test::power_on(GetParam());
    const Frames before = run(*m, k_frames);
    const std::vector<uint8_t> image = state_test::save(m->ctx);
    const Frames after_save = run(*m, k_frames);
    ASSERT_EQ(state_test::load(image, m->ctx), 1);
    state_test::resync_after_load(m->ctx);
    const Frames after_load = run(*m, k_frames);

    ASSERT_EQ(straight.tty.size(), size_t(k_frames));
    EXPECT_NE(before.guest_hash, straight.guest_hash) << "the frames differ from each other";
    expect_same(after_save, straight, "saving changed the run");
    expect_same(after_load, straight, "the load");
}

// ---- devices busy across the save ----------------------------------------------------

struct Busy {
    const char* name;
    uint32_t scenario;  // state_busy's
    int steps;
    std::vector<int> saves;  // after these steps
    uint32_t progress;       // at least this much work done (guest_out[3])
};

const Busy k_busy[] = {
    // Sectors; saved between a sector's two halves (12), with an interrupt
    // held (20, 48), just after its acknowledgement (24, 52), and with
    // Pause's second answer due (64).
    {"cdrom", 0, 72, {3, 12, 14, 20, 24, 44, 48, 52, 56, 60, 64}, 6},
    // SPU interrupts taken.
    {"spu", 1, 30, {2, 9, 17}, 10},
    // Bytes acknowledged; saved in the pad's exchange, in the card's
    // header, its data and its end.
    {"sio", 2, 150, {2, 4, 6, 9, 40, 146}, 140},
    // Decodes done, saved with the DMA in and out running.
    {"mdec", 3, 24, {1, 4, 8}, 8},
    // The interrupt lines seen: vblank, DMA, the three counters.
    {"gpu_timers_gte_irq", 4, 24, {1, 6, 11}, 0x79},
};

void PrintTo(const Busy& b, std::ostream* os) { *os << b.name; }

using BusyCase = std::tuple<Busy, const char*>;

class BusyRoundTrip : public ::testing::TestWithParam<BusyCase> {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        m_cards = fs::path(KV_TEST_OUT) / "busy_cards" / name;
        fs::remove_all(m_cards);
        fs::create_directories(m_cards);
    }

    std::unique_ptr<guest::Machine> power_on()
    {
        const auto& [busy, way] = GetParam();
        auto m = state_test::power_on(way, "state_busy", {busy.scenario},
                                      busy.scenario == 0 ? std::string(KV_CDROM_FIXTURES) + "/game.cue" : "");
        sio_init();
        sio_connect_pad(0);
        sio_set_pad_state_slot(0, 0xFFFF ^ 0x0048u);
        memcard_init_slots(m_cards.c_str(), nullptr);
        return m;
    }

    fs::path m_cards;
};

std::string busy_name(const ::testing::TestParamInfo<BusyCase>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(Devices, BusyRoundTrip, ::testing::Combine(::testing::ValuesIn(k_busy), ::testing::ValuesIn(k_ways)),
                         busy_name);

TEST_P(BusyRoundTrip, FramesAfterALoadAreThoseOfAStraightRun)
{
    const Busy& busy = std::get<0>(GetParam());
    Frames straight;
    {
        auto m = power_on();
        straight = run(*m, busy.steps);
        EXPECT_GE(m->out(3), busy.progress) << "the device did less than the case needs";
    }
    ASSERT_EQ(straight.tty.size(), size_t(busy.steps));
    for (int at : busy.saves) {
        SCOPED_TRACE("saved after step " + std::to_string(at));
        auto m = power_on();
        run(*m, at);
        const std::vector<uint8_t> image = state_test::save(m->ctx);
        const Frames after_save = run(*m, busy.steps - at);
        ASSERT_EQ(state_test::load(image, m->ctx), 1);
        state_test::resync_after_load(m->ctx);
        const Frames after_load = run(*m, busy.steps - at);

        Frames tail = straight;
        auto cut = [at](auto& v) { v.erase(v.begin(), v.begin() + at); };
        cut(tail.guest_hash), cut(tail.machine_hash), cut(tail.cycles), cut(tail.sound), cut(tail.digests), cut(tail.tty);
        expect_same(after_save, tail, "saving changed the run");
        expect_same(after_load, tail, "the load");
    }
}

}  // namespace
