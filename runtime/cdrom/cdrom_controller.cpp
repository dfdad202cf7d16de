// CD-ROM controller: the register file behind the four ports, the parameter
// and response FIFOs, the command processor with its first and second
// responses, the one-deep command queue, and the interrupt with its
// presentation rule: a response's interrupt reaches the interrupt controller
// once, no earlier than 5000 cycles after the response was set, and only
// while the guest enables it.
#include "runtime/cdrom/cdrom_internal.h"

#include <cstring>
#include <initializer_list>

#include "debug/debug_hooks.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_iso.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timing.h"
#include "runtime/spu/spu.h"

// The audio code binds to these same objects. In the LBA fields last_sector_lba and setloc_lba, -1
// means none yet, so code that resets them must not use 0, which is a real sector.
CdromState g_cdrom_state;
CdromDriveState g_cdrom_drive_state;
CdromVolumeState g_cdrom_volume;
// Null means no disc image. cdrom_disc_present tests it together with the lid, and commands that
// need the image check that first.
PS1::ISOReader* g_cdrom_iso;
uint8_t g_cdrom_id_bytes[4];
CdromCounters g_cdrom_counters;

namespace {

// Commands the controller knows; every other byte answers an error.
enum : uint8_t {
    k_getstat = 0x01, k_setloc = 0x02, k_play = 0x03, k_readn = 0x06, k_motor_on = 0x07, k_stop = 0x08,
    k_pause = 0x09, k_init = 0x0A, k_mute = 0x0B, k_demute = 0x0C, k_setfilter = 0x0D, k_setmode = 0x0E,
    k_getparam = 0x0F, k_getlocl = 0x10, k_getlocp = 0x11, k_gettn = 0x13, k_gettd = 0x14, k_seekl = 0x15,
    k_seekp = 0x16, k_test = 0x19, k_getid = 0x1A, k_reads = 0x1B, k_readtoc = 0x1E,
};

// Second-response delays (cycles).
constexpr uint32_t k_motor_delay = 30000;
constexpr uint32_t k_stop_delay = 30000;
constexpr uint32_t k_init_delay = 131072;
constexpr uint32_t k_getid_delay = 33868;
constexpr uint32_t k_readtoc_delay = 30000000;
constexpr uint32_t k_seek_near_delay = 2048;
// Equals four single-speed sectors of 451584 cycles.
constexpr uint32_t k_seek_far_delay = 1806336;
constexpr uint32_t k_pause_idle_delay = 5000;
constexpr uint32_t k_pause_base = 1124584;  // plus 42596 per 4500 sectors of head position
constexpr uint32_t k_pause_per_minute = 42596;
constexpr uint32_t k_cdda_first_delay = CDROM_SECTOR_CYCLES_1X;
// The lead-out a disc image stands for: a seek farther past the last track
// finds no sector and fails (the console's disc was readable 3:35 into its
// lead-out and not 4:05 into it).
constexpr int32_t k_leadout_sectors = 4 * 60 * 75;

// Event-ring kinds and sources.
constexpr uint16_t k_ev_istat_raise = 3, k_ev_enq = 9, k_ev_deq = 10;
constexpr uint8_t k_src_command = 17, k_src_irq = 19;

CdromState& S = g_cdrom_state;
CdromDriveState& D = g_cdrom_drive_state;
CdromVolumeState& V = g_cdrom_volume;

// 0x59 is 89, less 5 * 6, which gives 59. Digits are not checked: 0x1A gives 20.
uint8_t from_bcd(uint8_t v) { return uint8_t(v - (v / 16) * 6); }
uint8_t to_bcd(uint32_t n) { return uint8_t((n / 10) * 16 + n % 10); }

// An LBA as minutes, seconds, sectors of max(lba + 150, 0).
void msf_of(int32_t lba, uint8_t out[3])
{
    // Widened first so that adding 150 can't overflow. LBA 16 becomes 166, or 00:02:16; anything
    // before LBA -150 reads as 00:00:00.
    const int64_t v = int64_t(lba) + 150;
    const uint32_t f = v < 0 ? 0 : uint32_t(v);
    out[0] = to_bcd(f / 4500);
    out[1] = to_bcd(f % 4500 / 75);
    out[2] = to_bcd(f % 75);
}

// A count of sectors as minutes, seconds, sectors (no lead-in added).
void duration_of(int32_t sectors, uint8_t out[3]) { msf_of((sectors < 0 ? 0 : sectors) - 150, out); }

// Only the low three bits, the response type, can reach the guest's interrupt; the enable register
// holds five.
bool irq_enabled(void) { return (S.irq_flag & S.irq_enable & 7) != 0; }

// Sends stat_reg as it stands at the call, so whether a command changes stat before or after this
// line decides what the guest sees. The FIFO must already have been cleared, which exec_command
// and cdrom_process_pending do.
void answer_stat(uint8_t type)
{
    cdrom_response_push(S.stat_reg);
    cdrom_set_irq(type);
}

// The error answer: stat with the error bits, stat_reg itself unchanged.
void answer_error(uint8_t bits)
{
    cdrom_response_push(uint8_t(S.stat_reg | bits));
    cdrom_set_irq(CDROM_INT_ERROR);
}

// As answer_error, with a second byte that gives the reason.
void answer_error2(uint8_t bits, uint8_t code)
{
    cdrom_response_push(uint8_t(S.stat_reg | bits));
    cdrom_response_push(code);
    cdrom_set_irq(CDROM_INT_ERROR);
}

// There is a single slot for second responses, and scheduling overwrites it. The response is sent
// by cdrom_process_pending once due has passed and no interrupt is waiting.
void schedule(uint8_t command, uint32_t delay)
{
    S.pending.command = command;
    S.pending.active = 1;
    S.pending.armed = 1;
    S.pending.due = psx_cycle_count + delay;
    switch (command) {
    case k_motor_on: cdrom_probe_add(CDROM_PROBE_MOTOR, delay); break;
    case k_stop: cdrom_probe_add(CDROM_PROBE_STOP, delay); break;
    case k_pause: cdrom_probe_add(CDROM_PROBE_PAUSE, delay); break;
    case k_seekl:
    case k_seekp: cdrom_probe_add(CDROM_PROBE_SEEK, delay); break;
    default: break;
    }
}

// Must run before the read is stopped, because it depends on whether the drive is reading or
// playing and where the head stands. An idle drive gets the short fixed delay.
uint32_t pause_delay(void)
{
    int32_t lba;
    if (D.reading)
        lba = cdrom_head_lba();
    else if (S.stat_reg & (CDROM_STAT_READ | CDROM_STAT_PLAY))
        lba = D.last_sector_lba;
    else
        return k_pause_idle_delay;
    const uint64_t l = lba < 0 ? 0 : uint64_t(lba);
    // At LBA 9000 this is 9000 * 42596 / 4500 + 1124584 = 1209776 cycles, doubled to 2419552 at
    // single speed. 64 bits keep the product from overflowing.
    uint64_t d = l * k_pause_per_minute / 4500 + k_pause_base;
    if (!(S.mode_reg & CDROM_MODE_DOUBLE))
        d *= 2;
    return d > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(d);
}

void setloc(const uint8_t* p, int32_t n)
{
    // The answer goes out before the parameters are looked at, so a Setloc with fewer than three
    // bytes is acknowledged but changes nothing.
    answer_stat(CDROM_INT_ACK);
    if (n < 3)
        return;
    // The old target has to be worked out before the fields are overwritten; it stands in for the
    // head position when no sector has been read yet. The 150 makes 00:02:00 LBA 0.
    const int32_t previous = S.seek_min * 4500 + S.seek_sec * 75 + S.seek_sect - 150;
    S.seek_min = from_bcd(p[0]);
    S.seek_sec = from_bcd(p[1]);
    S.seek_sect = from_bcd(p[2]);
    S.setloc_lba = S.seek_min * 4500 + S.seek_sec * 75 + S.seek_sect - 150;
    S.setloc_pending = 1;
    const int32_t reference = D.last_sector_lba != -1 ? D.last_sector_lba : previous;
    const int64_t distance = int64_t(S.setloc_lba) - reference;
    // Only records whether the next seek is long; the seek command picks its delay from it, and
    // the seek's completion clears it.
    S.setloc_seek_far = (distance < 0 ? -distance : distance) > CDROM_SEEK_NEAR_SECTORS ? 1 : 0;
    cdrom_warm_route_setloc(S.setloc_lba);
}

void read_command(uint8_t c)
{
    if (!cdrom_disc_present()) {
        answer_error(CDROM_STAT_ERROR);
        return;
    }
    // A read command during a read, with no new target or with one the head is already on, leaves
    // the stream running instead of restarting it.
    if (D.reading && (!S.setloc_pending || S.setloc_lba == cdrom_head_lba())) {
        S.setloc_pending = 0;
        answer_stat(CDROM_INT_ACK);
        return;
    }
    cdrom_start_read_stream(c);
    answer_stat(CDROM_INT_ACK);
}

// Reading stops for playback; the XA state is left as it is.
void stop_read_for_play(void)
{
    cdrom_stop_read();
    spu_cd_audio_reset();
}

void play(const uint8_t* p, int32_t n)
{
    if (!cdrom_disc_present()) {
        answer_error(CDROM_STAT_ERROR);
        return;
    }
    const int32_t count = iso_cdda_track_count(g_cdrom_iso);
    // Track 0, or no parameter, means play from the Setloc position; any other number starts at
    // that track.
    int32_t t = n >= 1 ? from_bcd(p[0]) : 0;
    uint32_t start = 0;
    bool audio = false;
    if (t != 0) {
        start = iso_cdda_track_start_lba(g_cdrom_iso, t);
        audio = t <= count && iso_cdda_track_is_audio(g_cdrom_iso, t);
        // A track beyond the last one or a data track is refused before anything is stopped, so a
        // read in progress carries on.
        if (!audio) {
            answer_error2(CDROM_STAT_ERROR, 0x10);
            return;
        }
    } else {
        // Without a Setloc target the position is rebuilt from the seek fields, and one before LBA
        // 0 is taken as 0.
        const int32_t v = S.setloc_lba != -1 ? S.setloc_lba
                                             : S.seek_min * 4500 + S.seek_sec * 75 + S.seek_sect - 150;
        const uint32_t at = v < 0 ? 0 : uint32_t(v);
        if (count >= 1 && at >= iso_cdda_track_pregap_lba(g_cdrom_iso, 1)) {
            t = 1;
            // Takes the last track whose pregap begins at or before the position. With pregaps at
            // 0, 10000 and 20000, position 15000 is in track 2.
            for (int32_t k = 2; k <= count; k++) {
                if (iso_cdda_track_pregap_lba(g_cdrom_iso, k) > at)
                    break;
                t = k;
            }
            start = at;
            audio = iso_cdda_track_is_audio(g_cdrom_iso, t) != 0;
        }
    }
    stop_read_for_play();
    // A position on a data track, or before the first track's pregap, is still acknowledged as
    // playing below, but the CD-DA clock is not started.
    if (audio) {
        D.cdda_playing = 1;
        D.cdda_track = t;
        D.cdda_lba = int32_t(start);
        D.cdda_delay = int32_t(k_cdda_first_delay);
    } else {
        D.cdda_data_end_pending = 0;
    }
    // The mask clears play, seek, read and motor and leaves the shell and error bits; play and
    // motor are then set again.
    S.stat_reg = uint8_t((S.stat_reg & 0x1D) | CDROM_STAT_PLAY | CDROM_STAT_MOTOR);
    answer_stat(CDROM_INT_ACK);
}

// GetlocL answers the last sector header the drive read: none before the
// first seek or read since power-on, and none with the motor stopped.
void getlocl(void)
{
    if (D.last_sector_lba == -1 || !(S.stat_reg & CDROM_STAT_MOTOR)) {
        answer_error2(CDROM_STAT_ERROR, 0x80);
        return;
    }
    uint8_t msf[3];
    msf_of(D.last_sector_lba, msf);
    for (uint8_t b : msf)
        cdrom_response_push(b);
    // When the raw header of that sector isn't held, mode 2 is reported.
    cdrom_response_push(D.last_sector_have_raw ? D.last_sector_raw_mode : 2);
    cdrom_response_push(D.last_sector_xa_file);
    cdrom_response_push(D.last_sector_xa_channel);
    cdrom_response_push(D.last_sector_xa_submode);
    cdrom_response_push(D.last_sector_xa_coding);
    cdrom_set_irq(CDROM_INT_ACK);
}

// The subchannel position of a sector: its track (0xAA past the last one,
// in the lead-out), index 0 in a track's pregap, where the relative time
// counts down to the track's start, else index 1 and the time since it.
struct SubchannelQ {
    uint8_t track_bcd, index;
    int32_t relative;
};

SubchannelQ subchannel_at(int32_t position)
{
    const int32_t end = int32_t(iso_cdda_sector_count(g_cdrom_iso));
    if (position >= end)
        return {0xAA, 1, position - end};
    // With no track list the disc counts as one track, so the search below still gives track 1.
    const int32_t count = iso_cdda_track_count(g_cdrom_iso) < 1 ? 1 : iso_cdda_track_count(g_cdrom_iso);
    int32_t t = 1;
    for (int32_t k = 2; k <= count; k++) {
        // Tracks are divided at their pregaps, so a position in a pregap already belongs to the
        // track that follows it.
        if (position < int32_t(iso_cdda_track_pregap_lba(g_cdrom_iso, k)))
            break;
        t = k;
    }
    // Track 1 counts from LBA 0, so it has no index 0 part for positions from there on.
    const int32_t start = t == 1 ? 0 : int32_t(iso_cdda_track_start_lba(g_cdrom_iso, t));
    // With a start at 10000, position 9850 gives 149 and position 9999 gives 0; position 10000
    // then begins index 1 at 0.
    if (position < start)
        return {to_bcd(uint32_t(t)), 0, start - position - 1};
    return {to_bcd(uint32_t(t)), 1, position - start};
}

void getlocp(void)
{
    if (!(S.stat_reg & CDROM_STAT_MOTOR)) {
        answer_error2(CDROM_STAT_ERROR, 0x80);
        return;
    }
    // During CD-DA the playing sector is the position; otherwise the head is.
    const int32_t position = D.cdda_playing ? D.cdda_lba : cdrom_head_lba();
    const SubchannelQ q = subchannel_at(position);
    uint8_t rel[3], abs[3];
    // The relative time must not include the 150-sector lead-in that msf_of adds, so duration_of
    // takes it off beforehand.
    duration_of(q.relative, rel);
    msf_of(position, abs);
    cdrom_response_push(q.track_bcd);
    cdrom_response_push(q.index);
    for (uint8_t b : rel)
        cdrom_response_push(b);
    for (uint8_t b : abs)
        cdrom_response_push(b);
    cdrom_set_irq(CDROM_INT_ACK);
}

// The first response of command c with the parameters p[0..n-1]. tracks and
// td_lba receive what GetTN and GetTD answered, for the cross-check line.
void first_response(uint8_t c, const uint8_t* p, int32_t n, int32_t* tracks, int32_t* td_lba)
{
    const bool disc = cdrom_disc_present();
    switch (c) {
    case k_getstat: {
        // The shell bit is cleared only after the answer, so the first Getstat after the lid is
        // closed still reports it and later ones don't.
        S.stat_reg |= disc ? CDROM_STAT_MOTOR : CDROM_STAT_SHELL;
        answer_stat(CDROM_INT_ACK);
        if (!D.lid_open && D.lid_shell_latch) {
            D.lid_shell_latch = 0;
            S.stat_reg &= uint8_t(~CDROM_STAT_SHELL);
        }
        break;
    }
    case k_setloc:
        setloc(p, n);
        break;
    case k_play:
        play(p, n);
        break;
    case k_readn:
    case k_reads:
        read_command(c);
        break;
    case k_motor_on:
        // Starting a motor that already runs is an error, and no second response is scheduled.
        if (S.stat_reg & CDROM_STAT_MOTOR) {
            answer_error2(CDROM_STAT_ERROR, 0x20);
            break;
        }
        answer_stat(CDROM_INT_ACK);
        schedule(c, D.xa_stream_active ? k_motor_delay : cdrom_speed_scaled(k_motor_delay));
        break;
    case k_stop:
        cdrom_stop_read_play_xa();
        // Play, seek and read go off at once; the motor bit stays until the second response, which
        // masks with 0x1D.
        S.stat_reg &= 0x1F;
        answer_stat(CDROM_INT_ACK);
        schedule(c, cdrom_speed_scaled(k_stop_delay));
        break;
    case k_pause: {
        // Taken before the stop below, which would otherwise make the drive look idle and shorten
        // the delay.
        const uint32_t delay = pause_delay();
        cdrom_stop_read_play_xa();
        // Clears play and read.
        S.stat_reg &= 0x5F;
        answer_stat(CDROM_INT_ACK);
        schedule(c, delay);
        break;
    }
    case k_init:
        cdrom_stop_read_play_xa();
        S.stat_reg = disc ? CDROM_STAT_MOTOR : CDROM_STAT_SHELL;
        // The drive goes back to its park position, reading headers on the
        // way once it has read any since power-on.
        cdrom_set_head_lba(CDROM_PARK_LBA);
        // Left at -1 if nothing has been read since power-on, so that GetlocL goes on answering
        // its error.
        if (D.last_sector_lba != -1)
            D.last_sector_lba = CDROM_PARK_LBA;
        answer_stat(CDROM_INT_ACK);
        schedule(c, k_init_delay);
        break;
    case k_mute:
    case k_demute:
        S.muted = c == k_mute;
        answer_stat(CDROM_INT_ACK);
        break;
    case k_setfilter:
        // The filter changes only when both bytes are there, though the command is acknowledged
        // either way. The reset makes the next XA sector start with a fresh history.
        if (n >= 2) {
            S.filter_file = p[0];
            S.filter_channel = p[1];
            cdrom_xa_reset();
        }
        answer_stat(CDROM_INT_ACK);
        break;
    case k_setmode:
        if (n >= 1) {
            S.mode_reg = p[0];
            // Turning XA off drops both the decoder's history and the audio already handed to the
            // SPU's CD input.
            if (!(S.mode_reg & CDROM_MODE_XA)) {
                cdrom_xa_reset();
                spu_cd_audio_reset();
            }
        }
        answer_stat(CDROM_INT_ACK);
        break;
    case k_getparam:
        cdrom_response_push(S.stat_reg);
        cdrom_response_push(S.mode_reg);
        cdrom_response_push(0x00);
        cdrom_response_push(S.filter_file);
        cdrom_response_push(S.filter_channel);
        cdrom_set_irq(CDROM_INT_ACK);
        break;
    case k_getlocl:
        getlocl();
        break;
    case k_getlocp:
        getlocp();
        break;
    case k_gettn: {
        // Without a disc or a track list the answer is still a valid range, tracks 1 to 1.
        int32_t last = g_cdrom_iso ? iso_cdda_track_count(g_cdrom_iso) : 1;
        if (last < 1)
            last = 1;
        *tracks = last;
        cdrom_response_push(S.stat_reg);
        cdrom_response_push(0x01);
        cdrom_response_push(to_bcd(uint32_t(last)));
        cdrom_set_irq(CDROM_INT_ACK);
        break;
    }
    case k_gettd: {
        if (!disc) {
            answer_error2(CDROM_STAT_ERROR, 0x80);
            break;
        }
        const uint8_t t = n >= 1 ? from_bcd(p[0]) : 0;
        // 0xAA is tested on the raw byte, since from_bcd would turn it into 110. It, track 0 and a
        // missing parameter all ask for the end of the disc.
        const bool end = n < 1 || t == 0 || p[0] == 0xAA;
        const uint32_t lba = end ? iso_cdda_sector_count(g_cdrom_iso) : iso_cdda_track_start_lba(g_cdrom_iso, t);
        *td_lba = int32_t(lba);
        uint8_t msf[3];
        msf_of(int32_t(lba), msf);
        cdrom_response_push(S.stat_reg);
        // The reply has minutes and seconds only; the sector part is dropped, so the guest gets
        // the time rounded down to a second.
        cdrom_response_push(msf[0]);
        cdrom_response_push(msf[1]);
        cdrom_set_irq(CDROM_INT_ACK);
        break;
    }
    case k_seekl:
    case k_seekp:
        if (!disc) {
            answer_error(CDROM_STAT_ERROR | CDROM_STAT_SEEK_ERR);
            break;
        }
        cdrom_stop_read_play_xa();
        // The target is fixed here, so a Setloc sent while the seek is under way doesn't move
        // where it ends.
        D.seek_target_lba = S.seek_min * 4500 + S.seek_sec * 75 + S.seek_sect - 150;
        S.stat_reg = uint8_t((S.stat_reg & 0x3F) | CDROM_STAT_SEEK);
        answer_stat(CDROM_INT_ACK);
        // The first answer already shows the seek bit; the head moves only in the second response,
        // after this delay.
        schedule(c, cdrom_speed_scaled(S.setloc_seek_far ? k_seek_far_delay : k_seek_near_delay));
        break;
    case k_test:
        if (n >= 1 && p[0] == 0x20) {
            // The controller's version: 1994-09-19, version 0xC0.
            for (uint8_t b : {uint8_t(0x94), uint8_t(0x09), uint8_t(0x19), uint8_t(0xC0)})
                cdrom_response_push(b);
            cdrom_set_irq(CDROM_INT_ACK);
        } else {
            answer_stat(CDROM_INT_ACK);
        }
        break;
    case k_getid:
        // Acknowledged even without a disc; the second response checks for one when it is due and
        // then sends either the ID or the error.
        answer_stat(CDROM_INT_ACK);
        schedule(c, k_getid_delay);
        break;
    case k_readtoc:
        answer_stat(CDROM_INT_ACK);
        schedule(c, k_readtoc_delay);
        break;
    default:
        answer_error(CDROM_STAT_ERROR);
        break;
    }
}

// Runs only from cdrom_process_pending, which has emptied the FIFO and made sure no interrupt is
// waiting. Each case must set exactly one interrupt.
void second_response(uint8_t c)
{
    switch (c) {
    case k_motor_on:
        S.stat_reg |= CDROM_STAT_MOTOR;
        answer_stat(CDROM_INT_COMPLETE);
        break;
    case k_stop:
        S.stat_reg &= 0x1D;
        answer_stat(CDROM_INT_COMPLETE);
        break;
    case k_pause:
        S.stat_reg &= 0xDF;
        answer_stat(CDROM_INT_COMPLETE);
        break;
    case k_seekl:
    case k_seekp:
        S.setloc_seek_far = 0;
        S.setloc_pending = 0;
        // The limit is 18000 sectors past the end of the disc: up to there a seek completes, from
        // there on it fails and leaves the head position as it was.
        if (D.seek_target_lba >= int32_t(iso_cdda_sector_count(g_cdrom_iso)) + k_leadout_sectors) {
            // Past the disc's end: the drive finds nothing and stops.
            S.stat_reg &= uint8_t(~(CDROM_STAT_MOTOR | CDROM_STAT_SEEK | CDROM_STAT_READ));
            cdrom_response_push(uint8_t(S.stat_reg | CDROM_STAT_SEEK_ERR));
            cdrom_set_irq(CDROM_INT_ERROR);
            break;
        }
        // The head stands on the target, whose header it has read; the
        // drive holds there, neither seeking nor reading.
        cdrom_set_head_lba(D.seek_target_lba);
        D.last_sector_lba = D.seek_target_lba;
        // Clears seek and read.
        S.stat_reg &= 0x9F;
        answer_stat(CDROM_INT_COMPLETE);
        break;
    case k_getid:
        if (!cdrom_disc_present()) {
            cdrom_response_push(uint8_t(S.stat_reg | CDROM_STAT_ID_ERR));
            cdrom_response_push(0x80);
            cdrom_set_irq(CDROM_INT_ERROR);
            break;
        }
        // Four status bytes and the four ID bytes make up the eight-byte reply.
        for (uint8_t b : {S.stat_reg, uint8_t(0x00), uint8_t(0x20), uint8_t(0x00)})
            cdrom_response_push(b);
        for (uint8_t b : g_cdrom_id_bytes)
            cdrom_response_push(b);
        cdrom_set_irq(CDROM_INT_COMPLETE);
        break;
    default:  // Init, ReadTOC
        answer_stat(CDROM_INT_COMPLETE);
        break;
    }
}

// Runs a command at once, with its parameters taken from the FIFO. The caller makes sure no
// interrupt is waiting, because the response FIFO is overwritten here.
void exec_command(uint8_t c)
{
    trace_cdrom('C', 0, c, 0);
    event_ring_record_aux(k_ev_enq, k_src_command, c);
    // A new command cancels the second response still owed to the previous one. This must come
    // before first_response, which may fill the same slot.
    if (S.pending.active) {
        trace_cdrom('X', 0, S.pending.command, 0);
        S.pending.active = 0;
    }
    uint8_t params[16];
    const int32_t n = cdrom_fifo_count(S.param_count);
    std::memcpy(params, S.param_fifo, size_t(n));
    cdrom_response_clear();
    int32_t tracks = 0, td_lba = -1;
    first_response(c, params, n, &tracks, &td_lba);
    S.param_count = 0;
    // The interrupt just set is normally not due for another 5000 cycles, so this call mostly
    // records it; a later cdrom_present_irq raises it.
    cdrom_irq_set_done();
    record_command_history('C', c, params, n);
    cd_bisect_cmd_log("ISSUE", c, params, n, tracks, td_lba);
}

// Used while an interrupt is unacknowledged. The queue holds one command, so another write
// replaces it. Its parameters are copied away and the FIFO emptied, so the guest can begin the
// next set.
void queue_command(uint8_t c)
{
    const int32_t n = cdrom_fifo_count(S.param_count);
    S.queued_cmd.command = c;
    std::memcpy(S.queued_cmd.params, S.param_fifo, size_t(n));
    S.queued_cmd.length = n;
    S.queued_cmd.valid = 1;
    S.param_count = 0;
    trace_cdrom('Q', 0, c, 0);
    record_command_history('Q', c, S.queued_cmd.params, n);
    cd_bisect_cmd_log("QUEUE", c, S.queued_cmd.params, n, 0, -1);
}

void acknowledge(uint8_t v)
{
    const uint8_t old = S.irq_flag;
    // Each 1 written to bits 0-4 clears that bit of the flag: with flag 3, writing 7 leaves 0 and
    // writing 1 leaves 2. The top three bits are not affected.
    S.irq_flag = uint8_t(S.irq_flag & (~v | 0xE0));
    if ((old & 0x1F) && !(S.irq_flag & 0x1F)) {
        S.intc_request_latched = 0;
        cdrom_present_lid_open_irq_if_ready();
    }
    // Bit 6 empties the parameter FIFO. It has to happen before the queued command runs, which
    // refills that FIFO with its own parameters.
    if (v & 0x40)
        S.param_count = 0;
    // A data-ready response held back until now gets its time here, counted from the
    // acknowledgement.
    if (D.pending_dataready && D.pending_present_due == 0)
        D.pending_present_due = psx_cycle_count + CDROM_HELD_READY_DELAY;
    // The order matters: a due second response goes first and its interrupt keeps the queued
    // command waiting for the next acknowledgement. The other way round, the queued command would
    // cancel that response.
    cdrom_process_pending();
    cdrom_run_queued();
}

uint8_t status_byte(void)
{
    const CdromSectorSlot& slot = cdrom_current_slot();
    const bool data_on = (S.request_reg & 0x80) != 0;
    uint8_t v = uint8_t(S.index_reg & 3);
    // Bit 3 means the parameter FIFO is empty and bit 4 that it has room, so an empty one sets
    // both.
    if (S.param_count == 0)
        v |= 0x08;
    if (S.param_count < 16)
        v |= 0x10;
    if (S.response_read < S.response_count)
        v |= 0x20;
    // Data counts as ready only while the guest has requested it with bit 7 of the request
    // register.
    if (data_on && cdrom_slot_unread(slot))
        v |= 0x40;
    if (S.queued_cmd.valid)
        v |= 0x80;
    // Only counts polls that find the current slot used up while the ring still holds a sector;
    // the returned byte is not affected.
    if (data_on && !cdrom_slot_unread(slot) && D.ring_read != D.ring_write && D.ring[D.ring_write].size > 0)
        g_cdrom_counters.ring_starved++;
    return v;
}

uint8_t data_byte(void)
{
    CdromSectorSlot& slot = cdrom_current_slot();
    // With data not requested or the slot used up, the read gives 0 and the position stays where
    // it is.
    if (!(S.request_reg & 0x80) || !cdrom_slot_unread(slot))
        return 0;
    return slot.data[slot.pos++];
}

}  // namespace

// ---- shared steps --------------------------------------------------------------------

void cdrom_set_irq(uint8_t type)
{
    // Goes through unsigned because overflow of a signed integer is undefined.
    S.irq_generation = int32_t(uint32_t(S.irq_generation) + 1);  // counts on through the wrap
    S.irq_flag = type;
    // Each new response may interrupt once, so the mark left by the previous one is removed and a
    // new earliest time set.
    S.intc_request_latched = 0;
    S.irq_present_due = psx_cycle_count + CDROM_IRQ_PRESENT_DELAY;
    cdrom_timing_irq_set();
    trace_cdrom('I', 0, type, 0);
    event_ring_record_aux(k_ev_deq, k_src_irq, type);
}

void cdrom_present_irq(void)
{
    if (S.irq_present_due != 0 && psx_cycle_count < S.irq_present_due)
        return;
    // The request isn't lost while the guest has it disabled: nothing is latched, so a later call
    // presents it once enabled. After that the latch prevents a second raise for the same
    // response.
    if (!irq_enabled() || S.intc_request_latched)
        return;
    psx_irq_raise(PSX_IRQ_CDROM, S.irq_flag);
    S.intc_request_latched = 1;
    S.intc_latched_generation = S.irq_generation;
    event_ring_record(k_ev_istat_raise, PSX_IRQ_CDROM);
    trace_cdrom('F', 0, S.irq_flag, 0);
    cdrom_timing_irq_presented(S.irq_flag);
}

void cdrom_irq_set_done(void)
{
    if (!irq_enabled())
        trace_cdrom('f', 0, S.irq_flag, 0);
    cdrom_present_irq();
}

void cdrom_response_clear(void)
{
    // Only the indices are reset; the old bytes remain but can't be read, since reads stop at
    // response_count.
    S.response_read = 0;
    S.response_count = 0;
}

void cdrom_response_push(uint8_t byte)
{
    // A seventeenth byte is dropped.
    if (S.response_count < 16)
        S.response_fifo[S.response_count++] = byte;
}

void cdrom_process_pending(void)
{
    CdromPendingResponse& p = S.pending;
    // A response whose time has come still waits for the guest to acknowledge the current
    // interrupt, so it can't overwrite an answer not yet taken.
    if (!p.active || psx_cycle_count < p.due || S.irq_flag != 0)
        return;
    // The slot is released before the response is made; p refers to S.pending itself, so its
    // command stays readable for the log line below.
    p.active = 0;
    p.due = 0;
    cdrom_response_clear();
    second_response(p.command);
    cdrom_irq_set_done();
    cd_bisect_cmd_log("DONE", p.command, nullptr, 0, 0, -1);
}

void cdrom_run_queued(void)
{
    if (!S.queued_cmd.valid || S.irq_flag != 0)
        return;
    const int32_t n = cdrom_fifo_count(S.queued_cmd.length);
    // exec_command takes its parameters from the FIFO, so the saved ones go back there, replacing
    // what the guest may have written since.
    std::memcpy(S.param_fifo, S.queued_cmd.params, size_t(n));
    S.param_count = n;
    S.queued_cmd.valid = 0;
    exec_command(S.queued_cmd.command);
}

bool cdrom_disc_present(void) { return g_cdrom_iso != nullptr && !D.lid_open; }

void cdrom_xa_reset(void)
{
    // Clearing the active mark is enough to make the next sector start a new stream, even if its
    // file, channel and coding happen to be 0xFF.
    D.xa_stream_active = 0;
    D.xa_stream_file = 0xFF;
    D.xa_stream_channel = 0xFF;
    D.xa_stream_coding = 0xFF;
    D.xa_hist_l[0] = D.xa_hist_l[1] = 0;
    D.xa_hist_r[0] = D.xa_hist_r[1] = 0;
}

// The full stop shared by Stop, Pause, Init and the seeks. Play uses stop_read_for_play instead,
// which keeps the XA state.
void cdrom_stop_read_play_xa(void)
{
    cdrom_stop_read();
    cdrom_cdda_stop();
    cdrom_xa_reset();
    spu_cd_audio_reset();
}

extern "C" {

// ---- init and reset ---------------------------------------------------------------------

void cdrom_set_id_bytes(const uint8_t bytes[4])
{
    // A null pointer leaves the current bytes in place.
    if (bytes)
        std::memcpy(g_cdrom_id_bytes, bytes, sizeof g_cdrom_id_bytes);
}

// ---- guest ports ---------------------------------------------------------------------------

uint32_t cdrom_read(uint32_t addr)
{
    uint8_t v = 0;
    switch (addr) {
    case CDROM_PORT_BASE:
        v = status_byte();
        break;
    case CDROM_PORT_BASE + 1:
        // Reading takes a byte out of the FIFO; once it is empty the port gives 0.
        if (S.response_read < S.response_count)
            v = S.response_fifo[S.response_read++];
        break;
    case CDROM_PORT_BASE + 2:
        v = data_byte();
        break;
    case CDROM_PORT_BASE + 3:
        // Odd indices read the interrupt flag with its top three bits set, even ones the enable
        // register.
        v = (S.index_reg & 1) ? uint8_t(S.irq_flag | 0xE0) : S.irq_enable;
        break;
    default:
        break;
    }
    trace_cdrom('R', addr, v, 1);
    return v;
}

void cdrom_write(uint32_t addr, uint32_t value)
{
    const uint8_t v = uint8_t(value);
    trace_cdrom('W', addr, v, 1);
    const uint8_t index = S.index_reg;
    switch (addr) {
    case CDROM_PORT_BASE:
        S.index_reg = v & 3;
        break;
    case CDROM_PORT_BASE + 1:
        if (index == 0) {
            // A command runs at once only if the last interrupt has been acknowledged; otherwise
            // it waits in the queue for acknowledge to start it. Indices 1 and 2 do nothing on
            // this port.
            if (S.irq_flag == 0)
                exec_command(v);
            else
                queue_command(v);
        } else if (index == 3) {
            // The four pending volumes are spread over three ports and take effect together, when
            // bit 5 is written to port 3 with index 3.
            V.volume_pending[3] = v;
        }
        break;
    case CDROM_PORT_BASE + 2:
        if (index == 0) {
            // A seventeenth parameter is ignored.
            if (S.param_count < 16)
                S.param_fifo[S.param_count++] = v;
        } else if (index == 1) {
            S.irq_enable = v & 0x1F;
        } else {
            V.volume_pending[index == 2 ? 0 : 2] = v;
        }
        break;
    case CDROM_PORT_BASE + 3:
        if (index == 0) {
            S.request_reg = v;
            // Dropping the data request rewinds the current slot, so the next request reads the
            // sector from its first byte again.
            if (!(v & 0x80))
                cdrom_current_slot().pos = 0;
        } else if (index == 1) {
            acknowledge(v);
        } else if (index == 2) {
            V.volume_pending[1] = v;
        } else if (v & 0x20) {
            // All four volumes change in one step, so no sector is mixed with half of a new
            // matrix.
            std::memcpy(V.volume_active, V.volume_pending, sizeof V.volume_active);
        }
        break;
    default:
        return;
    }
    // A write may have set a response or a second response nearer than the
    // deadline the service loop set before it.
    if (!psx_in_device_service && !g_psx_guest_time_frozen)
        psx_devices_recompute_deadline();
}

// ---- queries ---------------------------------------------------------------------------------

int32_t cdrom_get_setloc_lba(void) { return S.setloc_lba; }

int32_t cdrom_get_delivered_lba(void) { return D.last_sector_lba; }

}  // extern "C"
