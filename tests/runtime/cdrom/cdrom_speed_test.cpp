// Load acceleration: the delays each divisor and instant rate give, the
// delays that are never shortened, the game speed taking over at the
// game's start, warm routes, the hold for a guest that has not taken its
// sector, and the post-load boost.
#include "controller_fixture.h"

#include <cstdlib>

namespace {

using namespace cdrom_test;
using Bytes = std::vector<uint8_t>;

class SpeedTest : public ControllerTest {
protected:
    void TearDown() override
    {
        cdrom_set_instant_rate(32);
        cdrom_set_game_speed(1);
        cdrom_set_speed(1);
    }
    // The delay of a command's second response, read from the deadline.
    static uint32_t second_delay(uint8_t command, std::initializer_list<uint8_t> params = {})
    {
        send(command, params);
        ack();
        return cdrom_cycles_to_irq(0xFFFFFFFFu);
    }
    static uint32_t first_read_delay(uint8_t mode)
    {
        set_mode(mode);
        setloc(16);
        send(0x06);
        ack();
        return cdrom_cycles_to_irq(0xFFFFFFFFu);
    }
    // The next data-ready, acknowledged within 50 cycles (at *acked), before
    // even an instant drive has the next sector.
    static Irq next_data_ready(uint64_t* acked)
    {
        for (int i = 0; i < 100000 && flag() != 1; i++)
            run_for(50);
        const Irq irq = last_irq();
        EXPECT_EQ(irq.type, 1);
        *acked = now();
        ack();
        return irq;
    }
    static std::string stats()
    {
        char buf[1024];
        cdrom_warm_route_stats_json(buf, sizeof buf);
        return buf;
    }
};

TEST_F(SpeedTest, EachDivisorGivesItsSeekReadMotorAndStopDelays)
{
    const struct {
        const char* name;
        int divisor, rate;
        uint32_t near, far, first, next, motor;
    } cases[] = {
        {"console speed", 1, 32, 2048, 1806336, 451584, 225792, 30000},
        {"divisor 2", 2, 32, 1024, 903168, 225792, 112896, 15000},
        {"divisor 3", 3, 32, 682, 602112, 150528, 75264, 10000},
        {"divisor 8: the floor", 8, 32, 500, 225792, 56448, 28224, 3750},
        {"instant, 32 a frame", 0, 32, 17640, 17640, 17640, 17640, 17640},
        {"instant, 4096 a frame", 0, 4096, 500, 500, 500, 500, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mount("game.cue");
        cdrom_set_speed(c.divisor);
        cdrom_set_instant_rate(c.rate);
        setloc(1000);
        EXPECT_EQ(second_delay(0x15), c.far);
        setloc(1010);
        EXPECT_EQ(second_delay(0x15), c.near);
        EXPECT_EQ(second_delay(0x08), c.motor) << "Stop";
        wait_irq(2);
        ack();
        EXPECT_EQ(second_delay(0x07), c.motor) << "MotorOn";
        EXPECT_EQ(first_read_delay(0x80), c.first);
        uint64_t a_ack = 0, b_ack = 0;
        const Irq a = next_data_ready(&a_ack);
        const Irq b = next_data_ready(&b_ack);
        // An accelerated drive holds its clock until the guest takes the
        // sector: the period runs from the acknowledgement.
        EXPECT_EQ(b.set - (c.divisor == 1 ? a.set : a_ack), c.next);
        // Never shortened: Pause, Init, GetID, ReadTOC, an XA or filtered
        // read, and the interrupt's presentation.
        EXPECT_EQ(second_delay(0x09), 18u * 42596 / 4500 + 1124584) << "Pause while reading";
        EXPECT_EQ(second_delay(0x0A), 131072u);
        EXPECT_EQ(second_delay(0x1A), 33868u);
        EXPECT_EQ(second_delay(0x1E), 30000000u);
        EXPECT_EQ(first_read_delay(0xC0), 451584u) << "XA mode";
        EXPECT_EQ(first_read_delay(0x88), 451584u) << "filter";
        send(0x01);
        EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), CDROM_IRQ_PRESENT_DELAY);
        ack();
    }
}

TEST_F(SpeedTest, CdDaKeepsItsOwnClockAtAnyDivisor)
{
    mount("multi.cue");
    cdrom_set_speed(8);
    cdrom_doubles::state().pushes.clear();
    const uint64_t t0 = now();
    send(0x03, {0x02});
    ack();
    while (cdrom_doubles::state().pushes.empty() && now() < t0 + 1'000'000)
        run_for(1000);
    ASSERT_FALSE(cdrom_doubles::state().pushes.empty());
    EXPECT_GE(cdrom_doubles::state().pushes[0].cycle, t0 + 451584);
}

TEST_F(SpeedTest, TheGameSpeedTakesOverWhenTheGameStarts)
{
    cdrom_set_game_speed(4);
    setloc(1000);
    EXPECT_EQ(second_delay(0x15), 1806336u) << "the boot runs at the console's speed";
    cdrom_notify_game_started();
    setloc(1010);
    EXPECT_EQ(second_delay(0x15), 512u);
    mount("game.cue");
    setloc(1020);
    setloc(1025);
    EXPECT_EQ(second_delay(0x15), 2048u) << "a reset is the boot again";

    cdrom_set_instant_rate(0);
    EXPECT_EQ(cdrom_get_instant_rate(), 1);
    cdrom_set_instant_rate(5000);
    EXPECT_EQ(cdrom_get_instant_rate(), 4096);
}

TEST_F(SpeedTest, AnAcceleratedReadWaitsOneSectorForABusyGuest)
{
    cdrom_set_speed(2);
    first_read_delay(0x80);
    const Irq first = wait_irq(1);
    // Unacknowledged: a console-speed drive would have read the next two
    // sectors by now; this one waits for the guest up to one sector period.
    run_to(first.set + 225792);
    EXPECT_EQ(sectors_read(), 1u);
    run_to(first.set + 225792 + 2 * 112896 + 1);
    EXPECT_GE(sectors_read(), 2u) << "then it reads on despite the guest";
}

TEST_F(SpeedTest, WarmRoutesAreRecognisedAndReadAtTheirRate)
{
    const int32_t lbas[] = {200, 300, 400};
    std::vector<int32_t> many(65, 1);
    cdrom_register_warm_route(100, many.data(), 65, 64);
    cdrom_register_warm_route(-1, lbas, 3, 64);
    cdrom_register_warm_route(100, nullptr, 3, 64);
    EXPECT_NE(stats().find("\"configured\":0"), std::string::npos) << "all three refused";
    cdrom_register_warm_route(100, lbas, 3, 0);
    EXPECT_NE(stats().find("\"routes\":1,\"active_route\":-1,\"arm_lba\":100,\"route_entries\":3,\"next_entry\":0,"
                           "\"rate\":1"),
              std::string::npos)
        << stats();
    mount("game.cue");  // a reset forgets the routes
    EXPECT_NE(stats().find("\"routes\":0"), std::string::npos);

    cdrom_register_warm_route(100, lbas, 3, 64);
    setloc(100);
    EXPECT_NE(stats().find("\"armed\":1,\"active\":0"), std::string::npos) << stats();
    setloc(200);
    EXPECT_NE(stats().find("\"armed\":0,\"active\":1,\"routes\":1,\"active_route\":0"), std::string::npos) << stats();
    setloc(300);
    setloc(300);  // the same target again changes nothing
    EXPECT_NE(stats().find("\"next_entry\":2,\"rate\":64,\"matches\":1,\"mismatches\":0"), std::string::npos)
        << stats();

    // Read at the route's rate, and held without limit for a busy guest.
    set_mode(0x80);
    send(0x06);
    ack();
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 564480u / 64);
    const Irq first = wait_irq(1);
    run_to(first.set + 20 * 225792);
    EXPECT_EQ(sectors_read(), 1u) << "no sector was read past the waiting guest";
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu) << "the held clock adds no deadline";
    ack();
    const Irq second = wait_irq(1);
    EXPECT_GE(second.set, first.set + 20 * 225792);
    EXPECT_NE(stats().find("\"sectors\":2"), std::string::npos) << stats();
    EXPECT_EQ(stats().find("\"consumer_waits\":0"), std::string::npos) << stats();
    ack();

    setloc(999);  // off the route
    EXPECT_NE(stats().find("\"active\":0"), std::string::npos);
    EXPECT_NE(stats().find("\"mismatches\":1"), std::string::npos) << stats();
    cdrom_warm_route_set_enabled(0);
    setloc(100);
    EXPECT_NE(stats().find("\"enabled\":0,\"armed\":0"), std::string::npos) << stats();
}

TEST_F(SpeedTest, AfterASavestateLoadPendingDelaysAreCapped)
{
    send(0x1A);
    ack();
    run_for(3868);
    ASSERT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 30000u);
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    ::testing::internal::CaptureStderr();
    cdrom_accelerate_after_savestate();
    const std::string log = ::testing::internal::GetCapturedStderr();
    unsetenv("PSX_POST_LOAD_PROBE");
    EXPECT_NE(log.find("cdrom: savestate clamped pending cmd=0x1A delay 30000 -> 4096\n"), std::string::npos) << log;
    EXPECT_NE(log.find("cdrom: savestate boost armed for 180 vblanks (delay cap 4096)\n"), std::string::npos) << log;
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 4096u);
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 180);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1);
    const uint64_t t = now();
    EXPECT_EQ(wait_irq(2).set, t + 4096);
    ack();
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0) << "nothing pending";

    // Every vblank of the boost caps again: a read's first sector, an
    // interrupt's presentation.
    first_read_delay(0x80);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1);
    EXPECT_EQ(cdrom_savestate_boost_vblank(), 179);
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 4096u);
    send(0x01);
    EXPECT_EQ(cdrom_savestate_boost_vblank(), 178);
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 4096u);
    for (int i = 0; i < 200; i++)
        cdrom_savestate_boost_vblank();
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);
}

TEST_F(SpeedTest, StreamingReadsCountAsAMoviePending)
{
    EXPECT_EQ(cdrom_fmv_stream_pending(), 0);
    first_read_delay(0x80);
    EXPECT_EQ(cdrom_fmv_stream_pending(), 0) << "a data read";
    first_read_delay(0xA0);
    EXPECT_EQ(cdrom_fmv_stream_pending(), 1) << "whole sectors";
    send(0x09);
    ack();
    EXPECT_EQ(cdrom_fmv_stream_pending(), 0);
}

}  // namespace
