// The adaptive-rate resampling ring: carries audio from the emulation
// thread, which produces it in bursts at the guest's pace, to the audio
// device's callback thread, which consumes it at the device's rate. A ring
// of float frames is read through a polyphase windowed-sinc filter whose
// step is the nominal rate ratio times (1 + a small correction); a PI
// controller steers the correction so that the fill stays near a target
// latency, absorbing the drift between the guest and the device clocks
// without audible pitch jumps. The state belongs to the caller; host audio
// output owns the one instance.
//
// Push and pull may run on different threads but neither locks: the owner
// serialises them (host audio output holds the device lock around the push;
// the pull runs inside the device callback, which SDL calls with that lock
// held). Nothing allocates after rab_init.
#pragma once

#include <cstdint>

extern "C" {

struct RabConfig {
    int channels;           // 1 or 2, interleaved
    double in_rate;         // producer rate, Hz
    double out_rate;        // consumer (device) rate, Hz
    int taps;               // filter length, even, at least 4
    int phases;             // sub-sample phases, at least 16
    double target_ms;       // fill the controller aims for, ms of input
    double capacity_ms;     // least ring capacity, ms of input
    double kp;              // proportional gain
    double ki;              // integral gain, per second
    double max_adjust;      // largest correction
    double filter_ms;       // time constant of the error low-pass
    double slew_pct_per_s;  // largest change of the correction, percent per second
    double deadband_ms;     // fill error ignored around the target
    double reserved_a;      // carried, not read
    double reserved_b;
};

struct RabState {
    RabConfig cfg;
    int half_taps;
    float* coeffs;  // phases x taps, owned
    float* ring;    // ring_frames x channels, interleaved, owned
    int64_t ring_frames;
    uint64_t write_pos;  // frames ever written
    double read_pos;     // fractional frame position, same numbering
    double ratio;        // input frames per output frame
    double err_filtered, adjust, integral;
    double gain;  // 0..1 output fade
    int primed;
    float last_l, last_r;
    uint64_t pushed, pulled, underruns, overrun_drops;
    double fill_ms;
    double correction;
};

struct RabStats {
    uint64_t pushed, pulled, underruns, overrun_drops;
    double fill_ms;
    double correction;
};

// rab_init results.
enum {
    RAB_OK = 0, RAB_ERR_NULL = 1, RAB_ERR_CHANNELS = 2, RAB_ERR_TAPS = 3, RAB_ERR_PHASES = 4, RAB_ERR_RATE = 5,
    RAB_ERR_COEFF_ALLOC = 6, RAB_ERR_RING_ALLOC = 7
};

void rab_config_defaults(RabConfig* cfg);
// 0, or the first failing RAB_ERR_* code; on success the state owns two
// allocations until rab_free.
int rab_init(RabState* state, const RabConfig* cfg);
void rab_free(RabState* state);
// Appends count interleaved signed 16-bit frames; a full ring sacrifices
// its oldest frame for each new one. Never blocks or fails.
int rab_push(RabState* state, const int16_t* frames, int count);
// Produces count interleaved signed 16-bit frames at the output rate:
// silence until the fill first reaches the target, then the filtered ring,
// holding and fading the last frame when it runs dry.
int rab_pull(RabState* state, int16_t* out, int count);
double rab_fill_ms(const RabState* state);
void rab_get_stats(const RabState* state, RabStats* stats);

}  // extern "C"
