// Launch-stage timing: scoped timers for the stages of a launch (the mod
// commit, the disc hash, the overlay worker's join, plugin activation, ...)
// and the one process-wide ring of the latest 256 stage records they leave.
// Start-up, the overlay-cache set-up and the mod runtime time their stages
// into the same ring; the debug server reads it through the snapshot.
//
// A scope records the scope that was open on the same thread when it began
// as its parent, and appends its record when it closes, so an inner stage
// is appended before its outer one. Scopes may open and close on any
// thread: the ring's mutex covers the id counter, the write counter and
// every record copy; the current scope is per thread. The ring is
// constant-initialised, so a scope opened by another static's constructor
// (or the overlay thread at start) can never find it unmade.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

extern "C" {

#define HOST_LAUNCH_TIMING_RING 256u
#define HOST_LAUNCH_TIMING_LABEL 64u  // bytes of a label field, its NUL included

// One timed stage; copied whole (176 bytes).
typedef struct HostLaunchTimingRecord {
    uint64_t scope_id;     // 1 for the process's first scope, then counting up
    uint64_t parent_id;    // the scope open on this thread when it began; 0 none
    uint64_t start_us;     // steady clock
    uint64_t duration_us;
    uint32_t stage;        // 0..15, named by host_launch_timing_stage_name
    uint32_t ok;
    uint32_t labels_truncated;  // a label was cut to 63 characters
    char package[HOST_LAUNCH_TIMING_LABEL];
    char feature[HOST_LAUNCH_TIMING_LABEL];
} HostLaunchTimingRecord;

typedef struct HostLaunchTimingEntry {
    uint64_t seq;  // 1-based: the record's place among all records written
    HostLaunchTimingRecord record;
} HostLaunchTimingEntry;

// Copies up to min(max, 256, records written) of the latest entries, oldest
// first, into out; *total gets the records written so far, *first_seq that
// minus 256 (0 below). Returns the number copied. Any thread.
uint32_t host_launch_timing_snapshot(HostLaunchTimingEntry* out, uint32_t max, uint64_t* total, uint64_t* first_seq);
// "provider_commit", "runtime_commit", ..., "provider_netplay_commit" for
// the stage ids 0..15; "unknown" for any other.
const char* host_launch_timing_stage_name(uint32_t stage);

}  // extern "C"

static_assert(sizeof(HostLaunchTimingRecord) == 176);

namespace KestravinV4 {

enum HostLaunchStage : uint32_t {
    k_launch_stage_provider_commit = 0,
    k_launch_stage_runtime_commit = 1,
    k_launch_stage_commit = 2,
    k_launch_stage_disc_hash = 3,
    k_launch_stage_prepare_resources = 4,
    k_launch_stage_media_provider = 5,
    k_launch_stage_resolve = 6,
    k_launch_stage_overlay_verify = 7,
    k_launch_stage_derived_disc = 8,
    k_launch_stage_save_state = 9,
    k_launch_stage_build_disc_index = 10,
    k_launch_stage_overlay_worker = 11,
    k_launch_stage_overlay_join = 12,
    k_launch_stage_plugin_activation = 13,
    k_launch_stage_plugin_callback = 14,
    k_launch_stage_provider_netplay_commit = 15,
};

struct HostLaunchTimingRing {
    std::mutex mtx;
    HostLaunchTimingEntry entries[HOST_LAUNCH_TIMING_RING] = {};
    uint64_t last_scope_id = 0;
    uint64_t written = 0;
};
// The process's one ring, all zero before anything runs.
inline HostLaunchTimingRing& host_launch_timing_ring()
{
    static constinit HostLaunchTimingRing ring{};
    return ring;
}

// The innermost open scope of the calling thread; empty when none.
struct HostLaunchTimingParent {
    HostLaunchTimingRing* ring = nullptr;
    uint64_t scope_id = 0;
};
HostLaunchTimingParent& host_launch_timing_parent();

class HostLaunchTimingScope {
public:
    // package and feature label the stage (either may be null, left empty);
    // each is cut to 63 characters, which sets the truncated flag.
    explicit HostLaunchTimingScope(uint32_t stage, const char* package = nullptr, const char* feature = nullptr);
    ~HostLaunchTimingScope();
    HostLaunchTimingScope(const HostLaunchTimingScope&) = delete;
    HostLaunchTimingScope& operator=(const HostLaunchTimingScope&) = delete;

    void set_ok(bool ok) { record_.ok = ok ? 1u : 0u; }
    // Labels given after the start, cut as the constructor's are.
    void set_labels(const char* package, const char* feature);
    const HostLaunchTimingRecord& record() const { return record_; }

private:
    HostLaunchTimingRing* ring_;
    HostLaunchTimingRecord record_;
    HostLaunchTimingParent previous_;
};

}  // namespace KestravinV4
