// CD audio at the SPU's CD input: XA-ADPCM sectors generated here, decoded
// by the controller and compared with a reference decoder written from the
// public description of the format (sound groups of 128 bytes, 8 sound units
// of 28 four-bit samples, filters 0..3 with coefficients 0/0, 60/0,
// 115/-52, 98/-55 in 1/64); frame counts after the 44100 Hz resampling; the
// volume matrix; CD-DA tracks played on their own clock with position
// reports and their end.
#include "controller_fixture.h"

#include "runtime/cdrom/cdrom.h"

#include <algorithm>

namespace {

using namespace cdrom_test;
using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// ---- a reference XA-ADPCM decoder ---------------------------------------------------

struct RefChannel {
    int32_t old = 0, older = 0;
};

// One sound unit (block blk, nibble 0 or 1) of a sound group. Ranges 13 to
// 15 are reserved by the format; this system decodes them with shift 0.
void ref_unit(const uint8_t* group, int blk, int nibble, RefChannel& ch, int16_t out[28])
{
    static const int32_t pos[4] = {0, 60, 115, 98}, neg[4] = {0, 0, -52, -55};
    const uint8_t header = group[4 + blk * 2 + nibble];
    const int range = header & 0x0F;
    const int shift = range > 12 ? 0 : 12 - range;
    const int filter = (header & 0x30) >> 4;
    for (int j = 0; j < 28; j++) {
        int32_t t = (group[16 + blk + j * 4] >> (nibble * 4)) & 0x0F;
        if (t >= 8)
            t -= 16;
        int32_t s = t * (1 << shift) + ((ch.old * pos[filter] + ch.older * neg[filter] + 32) >> 6);
        s = std::clamp(s, -32768, 32767);
        out[j] = int16_t(s);
        ch.older = ch.old;
        ch.old = s;
    }
}

// A sector's frames, L R L R ..., before resampling.
Samples ref_decode(const Bytes& sector, bool stereo, RefChannel& left, RefChannel& right)
{
    Samples out;
    for (int g = 0; g < 18; g++) {
        const uint8_t* group = sector.data() + 24 + g * 128;
        for (int blk = 0; blk < 4; blk++) {
            int16_t a[28], b[28];
            if (stereo) {
                ref_unit(group, blk, 0, left, a);
                ref_unit(group, blk, 1, right, b);
                for (int j = 0; j < 28; j++)
                    out.insert(out.end(), {a[j], b[j]});
            } else {
                ref_unit(group, blk, 0, left, a);
                ref_unit(group, blk, 1, left, b);
                for (int j = 0; j < 28; j++)
                    out.insert(out.end(), {a[j], a[j]});
                for (int j = 0; j < 28; j++)
                    out.insert(out.end(), {b[j], b[j]});
            }
        }
    }
    return out;
}

// Linear interpolation to 44100 Hz from the sector's first frame, at most
// 9408 output frames.
Samples ref_resample(const Samples& in, int rate)
{
    const size_t n = in.size() / 2;
    Samples out;
    uint64_t pos = 0;  // input position in 1/44100 frames
    for (;;) {
        const size_t i = size_t(pos / 44100);
        if (i >= n || out.size() / 2 >= 9408)
            break;
        const int32_t frac = int32_t(pos % 44100);
        const size_t j = i + 1 < n ? i + 1 : n - 1;
        for (int c = 0; c < 2; c++) {
            const int64_t a = in[2 * i + c], b = in[2 * j + c];
            out.push_back(int16_t(a + (b - a) * frac / 44100));
        }
        pos += uint64_t(rate);
    }
    return out;
}

// ---- generated XA sectors ---------------------------------------------------------------

uint8_t bcd(uint32_t n) { return uint8_t((n / 10) * 16 + n % 10); }

// A real-time audio sector whose unit headers walk every range (0..15) and
// filter, with the unused top bits set in some, and pseudo-random samples.
Bytes xa_sector(uint32_t lba, uint8_t file, uint8_t channel, uint8_t coding, uint32_t seed)
{
    Bytes s(2352, 0);
    static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::copy(sync, sync + 12, s.begin());
    const uint32_t f = lba + 150;
    s[12] = bcd(f / 4500);
    s[13] = bcd(f / 75 % 60);
    s[14] = bcd(f % 75);
    s[15] = 2;
    const uint8_t sub[4] = {file, channel, 0x64, coding};  // real time, form 2, audio
    std::copy(sub, sub + 4, s.begin() + 16);
    std::copy(sub, sub + 4, s.begin() + 20);
    uint32_t x = seed * 2654435761u + 1;
    for (int g = 0; g < 18; g++) {
        uint8_t* group = s.data() + 24 + g * 128;
        for (int u = 0; u < 8; u++)
            group[4 + u] = uint8_t(((g * 8 + u + seed) % 16) | ((g + u) % 4) << 4 | (g % 3 == 0 ? 0xC0 : 0));
        std::copy(group + 4, group + 8, group);
        std::copy(group + 8, group + 12, group + 12);
        for (int b = 16; b < 128; b++) {
            x = x * 1103515245u + 12345u;
            group[b] = uint8_t(x >> 16);
        }
    }
    return s;
}

struct XaSpec {
    uint8_t channel, coding;
};

class AudioTest : public ControllerTest {
protected:
    // A disc of XA sectors from LBA 0, mounted.
    void mount_xa(const std::vector<XaSpec>& specs)
    {
        Bytes image;
        sectors.clear();
        for (size_t i = 0; i < specs.size(); i++) {
            sectors.push_back(xa_sector(uint32_t(i), 1, specs[i].channel, specs[i].coding, uint32_t(i + 7)));
            image.insert(image.end(), sectors.back().begin(), sectors.back().end());
        }
        write_file(dir / "xa.bin", image);
        ASSERT_EQ(cdrom_init((dir / "xa.bin").string().c_str()), 1);
        event_ring_clear();
        cdrom_doubles::state().pushes.clear();
    }
    // Reads the whole disc in mode `mode`, acknowledging what comes.
    void stream(uint8_t mode, size_t count)
    {
        set_mode(mode);
        setloc(0);
        send(0x1B);
        ack();
        const uint64_t period = (mode & 0x80) ? 225792 : 451584;
        const uint64_t end = now() + 2 * period + count * period - 1000;
        while (now() < end) {
            run_for(1000);
            if (flag())
                ack();
        }
    }
    static const std::vector<cdrom_doubles::AudioPush>& pushes() { return cdrom_doubles::state().pushes; }

    ScratchDir dir;
    std::vector<Bytes> sectors;
};

TEST_F(AudioTest, XaSectorsDecodeToTheReferenceWithExactFrameCounts)
{
    const struct {
        uint8_t coding;
        bool stereo;
        int rate;
        size_t frames;
    } codings[] = {
        {0x01, true, 37800, 2352},
        {0x00, false, 37800, 4704},
        {0x05, true, 18900, 4704},
        {0x04, false, 18900, 9408},
    };
    for (const auto& c : codings) {
        SCOPED_TRACE(int(c.coding));
        mount_xa({{0, c.coding}, {0, c.coding}});
        stream(0xC0, 2);
        ASSERT_EQ(pushes().size(), 2u);
        RefChannel l, r;
        for (size_t k = 0; k < 2; k++) {
            const Samples want = ref_resample(ref_decode(sectors[k], c.stereo, l, r), c.rate);
            ASSERT_EQ(want.size(), 2 * c.frames);
            EXPECT_EQ(pushes()[k].samples.size(), 2 * c.frames) << "sector " << k;
            EXPECT_EQ(pushes()[k].samples, want) << "sector " << k << ": the history runs on";
            if (!c.stereo) {
                for (size_t i = 0; i < want.size(); i += 2)
                    ASSERT_EQ(pushes()[k].samples[i], pushes()[k].samples[i + 1]);
            }
        }
        // A consumed sector is not data: nothing but the commands' answers.
        for (const Irq& i : irqs())
            EXPECT_EQ(i.type, 3);
    }
}

TEST_F(AudioTest, AnotherChannelStartsFromZeroHistoryAndTheFilterKeepsOne)
{
    mount_xa({{1, 0x01}, {1, 0x01}, {2, 0x01}});
    stream(0xC0, 3);
    ASSERT_EQ(pushes().size(), 3u);
    RefChannel l, r;
    ref_decode(sectors[0], true, l, r);
    ref_decode(sectors[1], true, l, r);
    RefChannel fresh_l, fresh_r;
    EXPECT_EQ(pushes()[2].samples, ref_resample(ref_decode(sectors[2], true, fresh_l, fresh_r), 37800));

    // Filtered to channel 2: the channel-1 sectors are neither decoded nor
    // delivered.
    mount_xa({{1, 0x01}, {2, 0x01}, {1, 0x01}});
    send(0x0D, {0x01, 0x02});
    ack();
    stream(0xC8, 3);
    ASSERT_EQ(pushes().size(), 1u);
    RefChannel a, b;
    EXPECT_EQ(pushes()[0].samples, ref_resample(ref_decode(sectors[1], true, a, b), 37800));
    for (const Irq& i : irqs())
        EXPECT_EQ(i.type, 3);
}

TEST_F(AudioTest, UndecodableCodingsAndMutedSectorsComeAsData)
{
    for (const uint8_t coding : {uint8_t(0x10), uint8_t(0x08), uint8_t(0x0C), uint8_t(0x31)}) {
        SCOPED_TRACE(int(coding));
        mount_xa({{0, coding}});
        stream(0xC0, 1);
        EXPECT_TRUE(pushes().empty());
        EXPECT_EQ(last_irq().type, 1);
        EXPECT_EQ(read_data(2048), Bytes(sectors[0].begin() + 24, sectors[0].begin() + 24 + 2048));
    }
    mount_xa({{0, 0x01}});
    send(0x0B);  // Mute
    ack();
    stream(0xC0, 1);
    EXPECT_TRUE(pushes().empty());
    EXPECT_EQ(last_irq().type, 1);
}

// Volume bytes: port 2 index 2 L->L, port 3 index 2 L->R, port 2 index 3
// R->L, port 1 index 3 R->R; bit 0x20 at port 3 index 3 applies them.
TEST_F(AudioTest, VolumeMatrixMixesAndSaturates)
{
    mount_xa({{0, 0x01}});
    wr(2, 2, 0xFF);
    wr(3, 2, 0x40);
    wr(2, 3, 0x00);
    wr(1, 3, 0x20);
    stream(0xC0, 1);
    ASSERT_EQ(pushes().size(), 1u);
    RefChannel l, r;
    const Samples plain = ref_resample(ref_decode(sectors[0], true, l, r), 37800);
    EXPECT_EQ(pushes()[0].samples, plain) << "pending volumes are not applied yet";

    mount_xa({{0, 0x01}});
    wr(3, 3, 0x20);
    stream(0xC0, 1);
    ASSERT_EQ(pushes().size(), 1u);
    bool saturated = false;
    for (size_t i = 0; i < plain.size(); i += 2) {
        const int32_t L = plain[i], R = plain[i + 1];
        const int32_t want_l = std::clamp(((255 * L) >> 7) + ((0 * R) >> 7), -32768, 32767);
        const int32_t want_r = std::clamp(((0x40 * L) >> 7) + ((0x20 * R) >> 7), -32768, 32767);
        ASSERT_EQ(pushes()[0].samples[i], want_l) << i;
        ASSERT_EQ(pushes()[0].samples[i + 1], want_r) << i;
        saturated |= want_l == 32767 || want_l == -32768;
    }
    EXPECT_TRUE(saturated) << "the sector drives left-to-left past full scale";
}

// ---- CD-DA --------------------------------------------------------------------------------

// The audio file's frames hold MARK | frame: left = frame, right = 0xA000.
constexpr int16_t k_right = int16_t(0xA000);

class CddaTest : public ControllerTest {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        mount("multi.cue");
        ASSERT_TRUE(multi.Open(fixture("multi.cue").string()));
        cdrom_doubles::state().pushes.clear();
    }
    static const std::vector<cdrom_doubles::AudioPush>& pushes() { return cdrom_doubles::state().pushes; }
    PS1::ISOReader multi;
};

TEST_F(CddaTest, TracksPlayOneSectorPerPeriodWhateverTheSpeed)
{
    for (const uint8_t mode : {uint8_t(0x00), uint8_t(0x80)}) {
        SCOPED_TRACE(int(mode));
        mount("multi.cue");
        cdrom_doubles::state().pushes.clear();
        set_mode(mode);
        const uint64_t t0 = now();
        send(0x03, {0x02});
        EXPECT_EQ(response(), Bytes{0x82});
        ack();
        // CD-DA adds no deadline: it plays whenever the controller is
        // advanced, here every 1000 cycles.
        while (now() < t0 + 3 * 451584 + 100)
            run_for(1000);
        ASSERT_EQ(pushes().size(), 3u);
        for (size_t k = 0; k < 3; k++) {
            EXPECT_GE(pushes()[k].cycle, t0 + (k + 1) * 451584) << k;
            EXPECT_LT(pushes()[k].cycle, t0 + (k + 1) * 451584 + 1000) << k;
            ASSERT_EQ(pushes()[k].samples.size(), 2u * 588);
            EXPECT_EQ(pushes()[k].samples[0], int16_t(150 + k)) << "track 2 starts after its stored pregap";
            EXPECT_EQ(pushes()[k].samples[1], k_right);
        }
        send(0x11);  // GetlocP while playing
        const Bytes loc = response();
        ASSERT_EQ(loc.size(), 8u);
        EXPECT_EQ(loc[0], 0x02);
        EXPECT_EQ(loc[2], 0x00);
        EXPECT_EQ(loc[4], 0x03) << "three sectors into the track";
        ack();
        send(0x09);  // Pause stops it
        ack();
        run_for(2 * 451584);
        EXPECT_EQ(pushes().size(), 3u);
    }
    // Muted, the sectors play as silence.
    mount("multi.cue");
    cdrom_doubles::state().pushes.clear();
    send(0x0B);
    ack();
    send(0x03, {0x02});
    ack();
    run_for(451584 + 100);
    ASSERT_EQ(pushes().size(), 1u);
    EXPECT_EQ(pushes()[0].samples, Samples(2 * 588, 0));
}

TEST_F(CddaTest, PositionReportsAlternateAbsoluteAndRelativeTime)
{
    const uint32_t start = multi.TrackStartLBA(2);
    set_mode(0x04);
    send(0x03, {0x02});
    ack();
    // The first two reported sectors: frame numbers that are multiples of 10.
    std::vector<Bytes> reports;
    std::vector<uint32_t> lbas;
    while (reports.size() < 2) {
        const Irq irq = wait_irq(1);
        ASSERT_EQ(irq.type, 1);
        reports.push_back(response());
        lbas.push_back(start + uint32_t(pushes().size()) - 1);
        ack();
    }
    for (size_t k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        const uint32_t lba = lbas[k], frame = (lba + 150) % 75;
        ASSERT_EQ(frame % 10, 0u);
        Bytes want = {0x82, 0x02, 0x01};
        if ((frame / 10) % 2) {
            const uint32_t d = lba - start;
            want.insert(want.end(), {bcd(d / 4500), uint8_t(bcd(d / 75 % 60) | 0x80), bcd(d % 75)});
        } else {
            const uint32_t a = lba + 150;
            want.insert(want.end(), {bcd(a / 4500), bcd(a / 75 % 60), bcd(a % 75)});
        }
        const uint32_t peak = 150 + (lba - start);  // the left sample of that sector
        want.insert(want.end(), {uint8_t(peak), uint8_t(peak >> 8)});
        EXPECT_EQ(reports[k], want);
    }
    EXPECT_EQ(lbas[1], lbas[0] + 10);
}

TEST_F(CddaTest, PlaybackRunsOnAcrossTracksAndStopsAtTheLastWithADataEnd)
{
    const uint32_t t2 = multi.TrackStartLBA(2), t3 = multi.TrackStartLBA(3);
    const uint32_t end = multi.GetSectorCount();
    // From track 2 through track 3's inserted pregap to the disc's end.
    send(0x03, {0x02});
    ack();
    const Irq data_end = wait_irq(4, uint64_t(end - t2 + 10) * 451584);
    EXPECT_EQ(pushes().size(), end - t2);
    EXPECT_EQ(pushes()[t3 - t2 - 150].samples[0], 0) << "the inserted pregap is silence";
    EXPECT_EQ(pushes()[t3 - t2].samples[0], int16_t(750)) << "track 3's first sector";
    EXPECT_EQ(pushes().back().samples[0], int16_t(1049));
    EXPECT_EQ(response(), Bytes{0x02}) << "playing stopped";
    ack();
    (void)data_end;

    // Auto-pause ends at the track's end; the data end waits for the
    // acknowledgement of the interrupt before it.
    mount("multi.cue");
    cdrom_doubles::state().pushes.clear();
    set_mode(0x02);
    send(0x03, {0x02});
    run_to(now() + uint64_t(t3 - 150 - t2 + 2) * 451584);
    EXPECT_EQ(pushes().size(), t3 - 150 - t2) << "up to track 3's pregap";
    EXPECT_EQ(flag(), 3) << "Play's answer still waits";
    const uint64_t a = now();
    ack();
    const Irq late = wait_irq(4);
    EXPECT_GE(late.set, a);
}

// Driven step by step without the service loop.
TEST_F(CddaTest, AStalledControllerPushesAtMostSixteenSectors)
{
    send(0x03, {0x02});
    ack();
    psx_cycle_count += 40 * 451584;
    cdrom_advance(40 * 451584);
    EXPECT_EQ(pushes().size(), 16u);
    psx_cycle_count += 451584 - 1;
    cdrom_advance(451584 - 1);
    EXPECT_EQ(pushes().size(), 16u);
    psx_cycle_count += 1;
    cdrom_advance(1);
    EXPECT_EQ(pushes().size(), 17u) << "the backlog was dropped: one period later";
}

}  // namespace
