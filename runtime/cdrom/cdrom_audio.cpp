// CD audio: XA-ADPCM sectors met by the read stream and CD-DA tracks
// started by Play, both ending in the SPU's CD input as 44100 Hz stereo
// 16-bit frames through the CD volume matrix. XA is decoded from its 4-bit
// sound units with the ADPCM filters, resampled by linear interpolation
// restarted at every sector (so a sector's frame count is exact: 2352 for
// 37800 Hz stereo up to 9408 for 18900 Hz mono); CD-DA runs on its own
// clock of one sector per 451584 cycles whatever the read speed, and may
// report its position to the guest with interrupt 1. Everything works on
// stack buffers of one sector.
#include "runtime/cdrom/cdrom_internal.h"

#include <cstring>

#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_iso.h"
#include "runtime/core/psx_timing.h"
#include "runtime/spu/spu.h"

namespace {

CdromState& S = g_cdrom_state;
CdromDriveState& D = g_cdrom_drive_state;
// The audio side only reads the volumes; the port writes in the controller change them, so a new
// matrix takes effect at the next sector decoded.
const CdromVolumeState& V = g_cdrom_volume;

// ---- XA-ADPCM ---------------------------------------------------------------------
// Filter coefficients by the 2-bit filter number, in 1/64.
constexpr int32_t k_k0[4] = {0, 60, 115, 98};
constexpr int32_t k_k1[4] = {0, 0, -52, -55};

// 24 bytes are the 12-byte sync, the 4-byte header and the 8-byte subheader; the 18 groups after
// them end at raw offset 2328.
constexpr int k_sound_data = 24;  // raw offset of the first sound group
constexpr int k_groups = 18;
constexpr int k_group_bytes = 128;
constexpr int k_unit_samples = 28;
constexpr int k_mono_frames = k_groups * 8 * k_unit_samples;    // 4032
constexpr int k_stereo_frames = k_groups * 4 * k_unit_samples;  // 2016
constexpr int32_t k_out_rate = 44100;
// The longest case is mono at 18900 Hz: 4032 * 44100 / 18900 = 9408. It sizes the output buffer
// and bounds the resampler's loop.
constexpr int32_t k_max_out_frames = 9408;

// Coding byte: bit 0 stereo, bits 2-3 the rate, bits 4-5 the sample size.
constexpr uint8_t k_coding_stereo = 0x01;

// Silence shorter than this is not reported.
constexpr int32_t k_silence_run = 64;
constexpr uint32_t k_trace_xa_zero = 9;
// Bit 28 lies just above the two 14-bit fields that report_silence packs, so the flag can't
// collide with a length or a start.
constexpr uint32_t k_trace_resampled = 0x10000000;

// ---- CD-DA ---------------------------------------------------------------------------
constexpr int32_t k_cdda_sector_cycles = int32_t(CDROM_SECTOR_CYCLES_1X);
constexpr int k_cdda_frames = 588;
// Bounds the work of one step: at most 16 sectors are read and pushed however many cycles have
// elapsed.
constexpr int k_cdda_max_sectors_per_step = 16;

// push hands an array of these over as interleaved 16-bit samples, so the struct must stay two
// int16_t, left first, with nothing added.
struct Frame {
    int16_t l, r;
};

int16_t clamp16(int32_t v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// Holds for 0 to 99: 75 gives 7 * 16 + 5 = 0x75.
uint8_t bcd(uint32_t n) { return uint8_t((n / 10) * 16 + n % 10); }

// One sound unit's 28 samples, carrying the channel's history.
void decode_unit(const uint8_t* group, int unit, int32_t hist[2], int16_t out[k_unit_samples])
{
    const uint8_t header = group[4 + unit];
    // The low four bits are a range: 0 scales a nibble by 4096, 12 by 1. Ranges 13 to 15 would
    // make the shift negative, so they are treated as 12.
    int shift = 12 - (header & 0x0F);
    if (shift < 0)
        shift = 0;
    const int filter = (header >> 4) & 3;
    for (int k = 0; k < k_unit_samples; k++) {
        // The eight units are interleaved: each of the 28 rows is four bytes, and each byte holds
        // two units, the even one in the low nibble. Unit 5 takes the high nibble of byte 16 + 4k
        // + 2.
        const uint8_t b = group[16 + 4 * k + unit / 2];
        const int32_t nibble = ((unit & 1) ? b >> 4 : b & 0x0F);
        // Sign-extends four bits: 15 becomes 7 - 8 = -1, 8 becomes 0 - 8 = -8, and 7 stays 15 - 8
        // = 7.
        const int32_t n = (nibble ^ 8) - 8;
        // The scale is a multiplication because n may be negative. Adding 32 before the shift by 6
        // rounds the prediction to the nearest 1/64 unit.
        const int32_t s = (n * (1 << shift)) + ((hist[0] * k_k0[filter] + hist[1] * k_k1[filter] + 32) >> 6);
        const int16_t c = clamp16(s);
        // The history takes the clamped sample, not the raw sum, so an overshoot does not feed
        // into the next predictions. The older entry must be saved before the newer one is
        // replaced.
        hist[1] = hist[0];
        hist[0] = c;
        out[k] = c;
    }
}

void report_silence(const Frame* f, int n, int32_t lba, uint32_t flag)
{
    int start = -1;
    // Runs one step past the end, where zero is forced false, so that a run reaching the last
    // frame is closed and reported too.
    for (int i = 0; i <= n; i++) {
        const bool zero = i < n && f[i].l == 0 && f[i].r == 0;
        if (zero && start < 0)
            start = i;
        if (!zero && start >= 0) {
            const int len = i - start;
            // Length goes in bits 0-13 and start in bits 14-27. The longest buffer, 9408 frames,
            // fits both fields.
            if (len >= k_silence_run)
                audio_trace_event(k_trace_xa_zero, uint32_t(lba),
                                  uint32_t(len > 0x3FFF ? 0x3FFF : len) | (uint32_t(start) & 0x3FFF) << 14 | flag);
            start = -1;
        }
    }
}

// Volumes are in 1/128, so 0x80 is unity; with left to left and right to right at unity and no
// crossing, the matrix changes nothing.
bool volume_is_identity(void)
{
    const uint8_t* v = V.volume_active;
    return v[0] == 0x80 && v[1] == 0 && v[2] == 0 && v[3] == 0x80;
}

void apply_volume(Frame* f, int n)
{
    if (volume_is_identity())
        return;
    const int32_t ll = V.volume_active[0], lr = V.volume_active[1], rl = V.volume_active[2],
                  rr = V.volume_active[3];
    for (int i = 0; i < n; i++) {
        const int32_t l = f[i].l, r = f[i].r;
        // Both outputs need both inputs, hence the copies taken above. A volume of 0xFF nearly
        // doubles a sample: 32767 * 255 >> 7 = 65278, which the clamp brings back to 32767.
        f[i].l = clamp16(((ll * l) >> 7) + ((rl * r) >> 7));
        f[i].r = clamp16(((lr * l) >> 7) + ((rr * r) >> 7));
    }
}

// Linear interpolation from rate to 44100 Hz, from the sector's first frame.
int resample(const Frame* in, int n, int32_t rate, Frame* out)
{
    // The phase counts 1/44100 parts of an input frame, so no rounding error builds up. At 37800
    // the first three outputs stand at phases 0, 37800 and, one frame on, 31500; seven outputs use
    // up exactly six inputs.
    int32_t phase = 0;
    int index = 0, m = 0;
    while (index < n && m < k_max_out_frames) {
        // The last frame has no successor in this sector and serves as its own, so the output
        // holds its value there instead of reading past n.
        const Frame a = in[index], b = in[index + 1 < n ? index + 1 : n - 1];
        // A full-scale step times the phase passes 2^31: the product is 64-bit.
        out[m].l = int16_t(a.l + (int64_t(b.l) - a.l) * phase / k_out_rate);
        out[m].r = int16_t(a.r + (int64_t(b.r) - a.r) * phase / k_out_rate);
        m++;
        phase += rate;
        if (phase >= k_out_rate) {
            index += phase / k_out_rate;
            phase %= k_out_rate;
        }
    }
    return m;
}

void push(const Frame* f, int n) { spu_cd_audio_push(&f[0].l, n); }

void stop_cdda_at_end(void)
{
    cdrom_cdda_stop();
    // The flag is set before the delivery is tried: with an interrupt still unacknowledged the
    // call below does nothing, and the flag keeps the report for a later call.
    D.cdda_data_end_pending = 1;
    cdrom_deliver_cdda_data_end();
}

// The position report of a CD-DA sector: where it is and how loud.
void report_position(int32_t lba, const Frame* f)
{
    const int32_t start = int32_t(iso_cdda_track_start_lba(g_cdrom_iso, D.cdda_track));
    const uint32_t frame = uint32_t(lba + 150) % 75;
    uint8_t t[3];
    // Reports alternate by tens of frames: 0, 20, 40 and 60 carry the absolute time, 10, 30, 50
    // and 70 the time relative to the track's start, marked by 0x80 in the seconds. LBA 10015 is
    // absolute frame 10165, which is 02:15:40, so it sends the absolute form.
    if ((frame / 10) & 1) {
        const uint32_t d = uint32_t(lba >= start ? lba - start : start - lba);
        t[0] = bcd(d / 4500);
        t[1] = uint8_t(bcd(d % 4500 / 75) | 0x80);
        t[2] = bcd(d % 75);
    } else {
        const uint32_t a = uint32_t(lba + 150);
        t[0] = bcd(a / 4500);
        t[1] = bcd(a % 4500 / 75);
        t[2] = bcd(a % 75);
    }
    int32_t peak = 0;
    for (int i = 0; i < k_cdda_frames; i++) {
        // The sample is widened before it is negated, so -32768 becomes 32768 rather than
        // overflowing; the cap below then makes it 32767.
        const int32_t v = f[i].l < 0 ? -int32_t(f[i].l) : f[i].l;
        peak = v > peak ? v : peak;
    }
    if (peak > 0x7FFF)
        peak = 0x7FFF;
    cdrom_response_clear();
    // Eight bytes: stat, track, index (0 while still in the pregap), three of time, then the peak
    // with its low byte first.
    for (uint8_t b : {S.stat_reg, bcd(uint32_t(D.cdda_track)), uint8_t(lba >= start ? 1 : 0), t[0], t[1], t[2],
                      uint8_t(peak), uint8_t(peak >> 8)})
        cdrom_response_push(b);
    cdrom_set_irq(CDROM_INT_DATA_READY);
    cdrom_irq_set_done();
}

void play_cdda_sector(void)
{
    const int32_t lba = D.cdda_lba;
    uint8_t raw[PS1::kRawSectorSize];
    // An unreadable sector plays as silence, so the position and the clock move on as usual.
    if (!iso_read_cdda_sector(g_cdrom_iso, uint32_t(lba), raw, sizeof raw))
        std::memset(raw, 0, sizeof raw);
    Frame f[k_cdda_frames];
    for (int i = 0; i < k_cdda_frames; i++) {
        const uint8_t* p = raw + 4 * i;
        f[i].l = int16_t(p[0] | p[1] << 8);
        f[i].r = int16_t(p[2] | p[3] << 8);
    }
    // The report replaces the response FIFO, so it is skipped, not postponed, while the guest has
    // an interrupt unacknowledged. It comes before mute and volume, so the peak is the level on
    // the disc.
    if ((S.mode_reg & CDROM_MODE_REPORT) && (uint32_t(lba + 150) % 75) % 10 == 0 && S.irq_flag == 0)
        report_position(lba, f);
    // A muted sector is still pushed, as zeros, so the SPU keeps receiving 588 frames a sector.
    if (S.muted)
        std::memset(f, 0, sizeof f);
    apply_volume(f, k_cdda_frames);
    push(f, k_cdda_frames);
    D.cdda_sectors_played++;
    trace_cdrom('d', 0, uint32_t(lba), uint8_t(D.cdda_track));
    // Added rather than assigned, so that lateness carries over: a delay of -1000 becomes 450584,
    // and the average rate stays exact.
    D.cdda_delay += k_cdda_sector_cycles;
    D.cdda_lba = lba + 1;

    const int32_t count = iso_cdda_track_count(g_cdrom_iso);
    // A track ends where the next one's pregap begins; the last track ends with the disc. An end
    // of 0 counts as reached.
    const uint32_t end = D.cdda_track > 0 && D.cdda_track < count
                             ? iso_cdda_track_pregap_lba(g_cdrom_iso, D.cdda_track + 1)
                             : iso_cdda_sector_count(g_cdrom_iso);
    if (end != 0 && uint32_t(D.cdda_lba) < end)
        return;
    // Playback runs on only into another audio track and without autopause. The count is tested
    // first, so the track after the last is not looked up.
    if ((S.mode_reg & CDROM_MODE_AUTOPAUSE) || D.cdda_track >= count ||
        !iso_cdda_track_is_audio(g_cdrom_iso, D.cdda_track + 1))
        stop_cdda_at_end();
    else
        D.cdda_track++;
}

}  // namespace

// Expects a raw sector and returns false, with the stream state untouched, for a coding it can't
// decode. On success the ADPCM history stays in D, so the sectors of one stream must arrive in
// order.
bool cdrom_xa_decode_sector(const uint8_t* raw, int32_t lba)
{
    const uint8_t file = raw[16], channel = raw[17], coding = raw[19];
    const uint32_t rate_code = (coding >> 2) & 3;
    // Only 4-bit samples and rate codes 0 and 1 are decoded.
    if ((coding & 0x30) || rate_code > 1)
        return false;
    const bool stereo = (coding & k_coding_stereo) != 0;
    const int32_t rate = rate_code ? 18900 : 37800;
    // The history carries on only within one stream. A different file, channel or coding, or a
    // reset through cdrom_xa_reset, makes the decoder start from zeros; otherwise the predictor
    // would work from another stream's samples.
    if (!D.xa_stream_active || file != D.xa_stream_file || channel != D.xa_stream_channel ||
        coding != D.xa_stream_coding) {
        D.xa_hist_l[0] = D.xa_hist_l[1] = D.xa_hist_r[0] = D.xa_hist_r[1] = 0;
        D.xa_stream_file = file;
        D.xa_stream_channel = channel;
        D.xa_stream_coding = coding;
        D.xa_stream_active = 1;
    }

    Frame in[k_mono_frames];
    int n;
    if (stereo) {
        for (int g = 0; g < k_groups; g++) {
            const uint8_t* group = raw + k_sound_data + g * k_group_bytes;
            Frame* out = in + g * 4 * k_unit_samples;
            // Even units are left and odd ones right, so four pairs give 112 frames per group;
            // group 3 starts at frame 336.
            for (int p = 0; p < 4; p++) {
                int16_t l[k_unit_samples], r[k_unit_samples];
                decode_unit(group, 2 * p, D.xa_hist_l, l);
                decode_unit(group, 2 * p + 1, D.xa_hist_r, r);
                for (int k = 0; k < k_unit_samples; k++)
                    out[p * k_unit_samples + k] = {l[k], r[k]};
            }
        }
        n = k_stereo_frames;
    } else {
        int16_t mono[k_mono_frames];
        for (int g = 0; g < k_groups; g++) {
            const uint8_t* group = raw + k_sound_data + g * k_group_bytes;
            // In mono all eight units follow one another in time and share the left history, so
            // they must be decoded in this order.
            for (int u = 0; u < 8; u++)
                decode_unit(group, u, D.xa_hist_l, mono + (g * 8 + u) * k_unit_samples);
        }
        for (int i = 0; i < k_mono_frames; i++)
            in[i] = {mono[i], mono[i]};
        D.xa_hist_r[0] = D.xa_hist_l[0];
        D.xa_hist_r[1] = D.xa_hist_l[1];
        n = k_mono_frames;
    }
    // Silence is looked for twice: here as decoded, and below after resampling and volume. A run
    // found only by the second search came from the volume or the conversion, not from the disc.
    report_silence(in, n, lba, 0);

    Frame out[k_max_out_frames];
    const int m = resample(in, n, rate, out);
    apply_volume(out, m);
    report_silence(out, m, lba, k_trace_resampled);
    push(out, m);
    // The frame count is traced in units of 32, low byte only: 2352 shows as 73, and 9408 as 294 &
    // 255 = 38.
    trace_cdrom('A', 0, uint32_t(file) << 24 | uint32_t(channel) << 16 | uint32_t(coding) << 8 | uint32_t(m / 32 & 0xFF),
                0);
    return true;
}

void cdrom_cdda_step(uint32_t elapsed)
{
    if (!D.cdda_playing)
        return;
    // Subtracted in 64 bits and then limited, so that a huge elapsed count can't wrap the delay
    // back to a positive value.
    const int64_t left = int64_t(D.cdda_delay) - elapsed;
    D.cdda_delay = left < -0x7FFFFFFF ? -0x7FFFFFFF : int32_t(left);
    if (D.cdda_delay > 0)
        return;
    int played = 0;
    // Each sector adds 451584 to the delay. With 1000 left and 500000 elapsed it goes to -499000,
    // then -47416, then 404168, so two sectors play. cdda_playing is tested again because a sector
    // may end playback.
    while (D.cdda_playing && D.cdda_delay <= 0 && played < k_cdda_max_sectors_per_step) {
        play_cdda_sector();
        played++;
    }
    // A stalled controller drops its backlog instead of bursting it out.
    if (D.cdda_playing && D.cdda_delay <= 0)
        D.cdda_delay = k_cdda_sector_cycles;
}

void cdrom_deliver_cdda_data_end(void)
{
    // May be called at any time: it acts once per end of playback, and only when no interrupt is
    // waiting, since it overwrites the response FIFO.
    if (!D.cdda_data_end_pending || S.irq_flag != 0)
        return;
    D.cdda_data_end_pending = 0;
    cdrom_response_clear();
    cdrom_response_push(S.stat_reg);
    cdrom_set_irq(CDROM_INT_DATA_END);
    cdrom_irq_set_done();
}
