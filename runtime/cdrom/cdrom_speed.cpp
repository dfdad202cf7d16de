// Load speed: how the drive shortens its delays without the game noticing.
// The boot runs at the console's own speed (divisor 1) and the game at its
// configured divisor; divisor 0 is instant mode, a fixed number of sectors
// per 60 Hz frame. Warm routes are known sequences of Setloc targets read
// at a route's own rate once recognised. No delay drops below 500 cycles,
// and an accelerated read waits for a guest that has not taken its last
// sector, so every step keeps its order. After a savestate load a boost
// caps every pending delay for 180 vblanks. Also the load queries the
// host's per-frame work asks.
#include "runtime/cdrom/cdrom_internal.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/core/psx_timing.h"

extern "C" {
extern uint64_t s_frame_count;
}

// ---- speeds -------------------------------------------------------------------------
int32_t g_disc_speed_divisor = 1;
// Setting this changes nothing by itself: cdrom_notify_game_started copies it into
// g_disc_speed_divisor, which is the value the delay code reads.
int32_t g_game_divisor = 1;
int32_t g_instant_max_per_frame = 32;

namespace {

constexpr uint32_t k_min_accelerated_delay = 500;
constexpr int32_t k_max_rate = 4096;
constexpr int32_t k_invalid_route_rate = 32;
constexpr uint32_t k_boost_vblanks = 180;
constexpr uint32_t k_boost_cap = 4096;
// A load counts as going on for this many frames after its last sector.
constexpr uint32_t k_load_tail_frames = 30;

CdromState& S = g_cdrom_state;
CdromDriveState& D = g_cdrom_drive_state;
CdromWarmRoutes& W = g_cdrom_drive_state.warm;

// ---- the post-load boost -----------------------------------------------------------------
// Host-side: how long a restored load is still hurried; a reset keeps it.
int32_t s_savestate_cd_boost_vblanks = 0;

int32_t clamp_rate(int rate) { return rate < 1 ? 1 : rate > k_max_rate ? k_max_rate : rate; }

// Spreads a 60 Hz frame evenly over rate sectors. Once the rate passes CDROM_FRAME_CYCLES / 500
// the floor takes over and a higher rate gains nothing.
uint32_t frame_share(int32_t rate)
{
    const uint32_t d = CDROM_FRAME_CYCLES / uint32_t(rate > 0 ? rate : 1);
    return d < k_min_accelerated_delay ? k_min_accelerated_delay : d;
}

// Returns null when no route is active, and also when the active flag is set but the index lies
// outside the table. In that second case callers fall back to k_invalid_route_rate instead of
// reading a bad entry.
const CdromWarmRoute* active_route(void)
{
    if (!W.warm_route_active || W.warm_route_active_index < 0 || W.warm_route_active_index >= W.warm_routes_count)
        return nullptr;
    return &W.warm_routes[W.warm_route_active_index];
}

bool xa_streaming(void) { return D.xa_stream_active != 0; }

}  // namespace

// Divisor 0 ignores the nominal delay altogether, and a negative divisor counts as 1. With nominal
// 10000, divisor 4 gives 2500, while divisor 40 gives 250, which is raised to 500. The floor holds
// at divisor 1 too.
uint32_t cdrom_speed_scaled(uint32_t nominal)
{
    if (g_disc_speed_divisor == 0)
        return frame_share(g_instant_max_per_frame);
    const uint32_t d = nominal / uint32_t(g_disc_speed_divisor > 0 ? g_disc_speed_divisor : 1);
    return d < k_min_accelerated_delay ? k_min_accelerated_delay : d;
}

// An active route overrides the divisor, instant mode included, and the nominal delay then plays
// no part.
uint32_t cdrom_read_delay_scaled(uint32_t nominal)
{
    if (W.warm_route_active) {
        const CdromWarmRoute* r = active_route();
        return frame_share(r ? r->rate : k_invalid_route_rate);
    }
    return cdrom_speed_scaled(nominal);
}

// Forgets only the progress through a route. The registered routes, the enabled flag and the
// counters stay.
void cdrom_warm_route_disarm(void)
{
    W.warm_route_armed = 0;
    W.warm_route_armed_lba = -1;
    W.warm_route_active = 0;
    W.warm_route_active_index = -1;
    W.warm_route_next = 0;
    W.warm_route_last_lba = -1;
}

// Moves through idle, armed and active: a route's arm_lba arms it, its first entry makes it
// active, and each further entry must then come in order.
void cdrom_warm_route_setloc(int32_t t)
{
    if (!W.warm_route_configured || !W.warm_route_enabled)
        return;
    // Arm targets are tested before anything else, so one restarts the sequence even in the middle
    // of an active route, and no mismatch is counted. An entry equal to some route's arm_lba would
    // therefore arm again rather than advance.
    for (int32_t i = 0; i < W.warm_routes_count; i++) {
        if (W.warm_routes[i].arm_lba == t) {
            cdrom_warm_route_disarm();
            W.warm_route_armed = 1;
            W.warm_route_armed_lba = t;
            W.warm_route_last_lba = t;
            return;
        }
    }
    if (W.warm_route_active) {
        // Without this test a repeated Setloc would be compared with the following entry and end
        // the route.
        if (t == W.warm_route_last_lba)
            return;  // the same target again
        const CdromWarmRoute* r = active_route();
        // After its last entry a route stays active, so the reads that follow keep its rate. With
        // 3 entries, warm_route_next is 3 after the third, and the next different target ends the
        // route here and adds one to the mismatches.
        if (!r || W.warm_route_next >= r->count || t != r->lbas[W.warm_route_next]) {
            cdrom_warm_route_disarm();
            W.warm_route_mismatches++;
            return;
        }
        W.warm_route_last_lba = t;
        W.warm_route_next++;
        return;
    }
    if (!W.warm_route_armed)
        return;
    // Routes may share an arm target; the first entry tells them apart, and the one registered
    // earliest wins if that is equal too.
    for (int32_t i = 0; i < W.warm_routes_count; i++) {
        if (W.warm_routes[i].arm_lba == W.warm_route_armed_lba && W.warm_routes[i].lbas[0] == t) {
            cdrom_warm_route_disarm();
            W.warm_route_active = 1;
            W.warm_route_active_index = i;
            // Entry 0 has just been matched, so entry 1 is expected next.
            W.warm_route_next = 1;
            W.warm_route_last_lba = t;
            W.warm_route_matches++;
            return;
        }
    }
    // One target that begins none of the armed routes is enough to drop the arming; the arm target
    // has to be seen again.
    W.warm_route_armed = 0;
    W.warm_route_armed_lba = -1;
    W.warm_route_mismatches++;
}

bool cdrom_warm_route_active(void) { return W.warm_route_active != 0; }

// The wait counters grow only while a route is active; at other speeds the answer is false,
// whatever the guest is doing.
bool cdrom_warm_route_consumer_wait(uint32_t elapsed, bool guest_busy)
{
    if (!W.warm_route_active || !guest_busy)
        return false;
    W.warm_route_consumer_waits++;
    W.warm_route_consumer_wait_cycles += elapsed;
    return true;
}

void cdrom_warm_route_sector(void)
{
    if (W.warm_route_active)
        W.warm_route_sectors++;
}

// 0 can only mean that no route is active, since registered rates are clamped to at least 1.
int32_t cdrom_warm_route_rate(void)
{
    if (!W.warm_route_active)
        return 0;
    const CdromWarmRoute* r = active_route();
    return r ? r->rate : k_invalid_route_rate;
}

extern "C" {

// ---- speeds ------------------------------------------------------------------------------

void cdrom_set_speed(int divisor) { g_disc_speed_divisor = divisor; }
void cdrom_set_game_speed(int divisor) { g_game_divisor = divisor; }
void cdrom_notify_game_started(void) { g_disc_speed_divisor = g_game_divisor; }
void cdrom_set_instant_rate(int rate) { g_instant_max_per_frame = clamp_rate(rate); }
int cdrom_get_instant_rate(void) { return g_instant_max_per_frame; }

// ---- warm routes ---------------------------------------------------------------------------

void cdrom_register_warm_route(int32_t arm_lba, const int32_t* lbas, int count, int rate)
{
    // A route that does not fit is dropped without a word. The bound on count also keeps the copy
    // below inside the fixed lbas array.
    if (W.warm_routes_count >= CDROM_WARM_ROUTES || count < 1 || count > CDROM_WARM_ROUTE_LBAS || arm_lba < 0 || !lbas)
        return;
    CdromWarmRoute& r = W.warm_routes[W.warm_routes_count++];
    r.arm_lba = arm_lba;
    for (int i = 0; i < count; i++)
        r.lbas[i] = lbas[i];
    r.count = count;
    r.rate = clamp_rate(rate);
    W.warm_route_configured = 1;
    // Registering a route turns the feature back on even if it had been disabled, and drops any
    // progress made so far.
    W.warm_route_enabled = 1;
    cdrom_warm_route_disarm();
}

void cdrom_warm_route_set_enabled(int enabled)
{
    W.warm_route_enabled = enabled != 0;
    if (!W.warm_route_enabled)
        cdrom_warm_route_disarm();
}

// Writes bare members without the enclosing braces, which the caller has to supply. With no active
// route the first registered one is described, while active_route still reads -1.
void cdrom_warm_route_stats_json(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return;
    const CdromWarmRoute* shown = active_route();
    if (!shown && W.warm_routes_count > 0)
        shown = &W.warm_routes[0];
    std::snprintf(buffer, size_t(size),
                  "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,\"active_route\":%d,"
                  "\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,\"matches\":%llu,"
                  "\"mismatches\":%llu,\"sectors\":%llu,\"consumer_waits\":%llu,\"consumer_wait_cycles\":%llu",
                  W.warm_route_configured, W.warm_route_enabled, W.warm_route_armed, W.warm_route_active,
                  W.warm_routes_count, W.warm_route_active ? W.warm_route_active_index : -1,
                  shown ? shown->arm_lba : -1, shown ? shown->count : 0, W.warm_route_next, shown ? shown->rate : 0,
                  (unsigned long long)W.warm_route_matches, (unsigned long long)W.warm_route_mismatches,
                  (unsigned long long)W.warm_route_sectors, (unsigned long long)W.warm_route_consumer_waits,
                  (unsigned long long)W.warm_route_consumer_wait_cycles);
}

// ---- the post-load boost ----------------------------------------------------------------------

void cdrom_apply_savestate_delay_caps(int log)
{
    // Due times are absolute cycle counts, so the cap is taken from the current count. Each test
    // below only pulls a later time forward; one that is already nearer stays as it is.
    const uint64_t cap = psx_cycle_count + k_boost_cap;
    if (S.pending.active && S.pending.due > cap) {
        if (log) {
            const uint64_t left = S.pending.due - psx_cycle_count;
            std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n", S.pending.command,
                         int(left > 0x7FFFFFFFu ? 0x7FFFFFFFu : left), int(k_boost_cap));
        }
        S.pending.due = cap;
    }
    if (D.reading && !xa_streaming() && D.read_delay > int32_t(k_boost_cap)) {
        if (log)
            std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", D.read_delay, int(k_boost_cap));
        // The same wait is held as a relative delay and as an absolute due time, so both have to
        // change together.
        D.read_delay = int32_t(k_boost_cap);
        D.timing_next_due = cap;
    }
    if (S.irq_present_due > cap)
        S.irq_present_due = cap;
}

// Caps what is pending at once, then leaves cdrom_savestate_boost_vblank to cap later delays.
// Setting PSX_POST_LOAD_PROBE to any value prints the summary line; the single clamps are logged
// only if it starts with 1.
void cdrom_accelerate_after_savestate(void)
{
    s_savestate_cd_boost_vblanks = k_boost_vblanks;
    const char* probe = std::getenv("PSX_POST_LOAD_PROBE");
    if (!probe) {
        cdrom_apply_savestate_delay_caps(0);
        return;
    }
    cdrom_apply_savestate_delay_caps(probe[0] == '1');
    std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n", int(k_boost_vblanks),
                 int(k_boost_cap));
}

// Caps before counting down, so the vblank that takes the counter from 1 to 0 is still covered.
// The result is the number left after this one.
int cdrom_savestate_boost_vblank(void)
{
    if (s_savestate_cd_boost_vblanks > 0) {
        cdrom_apply_savestate_delay_caps(0);
        s_savestate_cd_boost_vblanks--;
    }
    return s_savestate_cd_boost_vblanks;
}

int cdrom_savestate_boost_vblanks_remaining(void) { return s_savestate_cd_boost_vblanks; }

// Reports a wait only while the boost lasts: either a command that is not yet due or a data read
// that is not an XA stream.
int cdrom_savestate_cd_wait_active(void)
{
    if (s_savestate_cd_boost_vblanks <= 0)
        return 0;
    const bool pending = S.pending.active && cdrom_remaining(S.pending.due) > 0;
    return pending || (D.reading && !xa_streaming()) ? 1 : 0;
}

// ---- load queries ----------------------------------------------------------------------------------

int cdrom_data_read_active(void) { return D.reading && !xa_streaming() ? 1 : 0; }

int cdrom_load_in_progress(void)
{
    if (xa_streaming())
        return 0;
    if (D.reading)
        return 1;
    uint32_t end = 0;
    // Unsigned subtraction keeps the frame distance right when the 32-bit count wraps: an end of
    // 0xFFFFFFF0 and a current low word of 5 give 21, which is within the tail of 30.
    return cdrom_burst_newest_end(&end) && uint32_t(s_frame_count) - end <= k_load_tail_frames ? 1 : 0;
}

int cdrom_xa_stream_active(void) { return xa_streaming() ? 1 : 0; }

// A read with any of the three mode bits set counts even before xa_stream_active is set; the mode
// bits without a read do not.
int cdrom_fmv_stream_pending(void)
{
    const bool streaming_read = D.reading && (S.mode_reg & (CDROM_MODE_XA | CDROM_MODE_WHOLE | CDROM_MODE_FILTER));
    return xa_streaming() || streaming_read ? 1 : 0;
}

}  // extern "C"
