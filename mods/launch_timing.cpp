// The launch-timing ring and its scopes.
#include "mods/launch_timing.h"

#include <chrono>
#include <cstring>

namespace KestravinV4 {

namespace {

uint64_t steady_us()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// 1 when the label was cut.
uint32_t copy_label(char (&to)[HOST_LAUNCH_TIMING_LABEL], const char* from)
{
    to[0] = '\0';
    if (!from)
        return 0;
    const size_t n = strnlen(from, HOST_LAUNCH_TIMING_LABEL);
    // strnlen stops at 64, so a 63-character label gives n = 63 and is kept whole, while one of 64
    // or more gives n = 64, keeps 63 and leaves room for the NUL.
    const size_t keep = n < HOST_LAUNCH_TIMING_LABEL ? n : HOST_LAUNCH_TIMING_LABEL - 1;
    std::memcpy(to, from, keep);
    to[keep] = '\0';
    return keep < n ? 1u : 0u;
}

}  // namespace

HostLaunchTimingParent& host_launch_timing_parent()
{
    thread_local HostLaunchTimingParent parent;
    return parent;
}

HostLaunchTimingScope::HostLaunchTimingScope(uint32_t stage, const char* package, const char* feature)
    : ring_(&host_launch_timing_ring()), record_{}, previous_(host_launch_timing_parent())
{
    {
        // The mutex is held just for the id, so label copying and the timed stage itself run
        // without it.
        std::lock_guard<std::mutex> lock(ring_->mtx);
        record_.scope_id = ++ring_->last_scope_id;
    }
    // Ids count per ring, so a parent's id means something only within the same ring.
    record_.parent_id = previous_.ring == ring_ ? previous_.scope_id : 0;
    record_.stage = stage;
    if (package || feature)
        set_labels(package, feature);
    // The clock is read after the lock and the label copies, which keeps their cost out of the
    // duration.
    record_.start_us = steady_us();
    host_launch_timing_parent() = {ring_, record_.scope_id};
}

HostLaunchTimingScope::~HostLaunchTimingScope()
{
    // Taken before the lock, so waiting for other threads is not counted.
    record_.duration_us = steady_us() - record_.start_us;
    // Puts back what the constructor saved, so scopes on one thread must close in reverse order of
    // opening.
    host_launch_timing_parent() = previous_;
    std::lock_guard<std::mutex> lock(ring_->mtx);
    const uint64_t n = ring_->written++;
    // With n = 256 the record goes into slot 0 with seq 257, replacing seq 1.
    HostLaunchTimingEntry& e = ring_->entries[n % HOST_LAUNCH_TIMING_RING];
    e.seq = n + 1;
    e.record = record_;
}

void HostLaunchTimingScope::set_labels(const char* package, const char* feature)
{
    // The non-short-circuit | makes both copies run even when the first is cut; a null argument
    // empties its label.
    record_.labels_truncated = copy_label(record_.package, package) | copy_label(record_.feature, feature);
}

}  // namespace KestravinV4

extern "C" {

uint32_t host_launch_timing_snapshot(HostLaunchTimingEntry* out, uint32_t max, uint64_t* total, uint64_t* first_seq)
{
    KestravinV4::HostLaunchTimingRing& ring = KestravinV4::host_launch_timing_ring();
    std::lock_guard<std::mutex> lock(ring.mtx);
    const uint64_t written = ring.written;
    if (total)
        *total = written;
    if (first_seq)
        *first_seq = written > HOST_LAUNCH_TIMING_RING ? written - HOST_LAUNCH_TIMING_RING : 0;
    uint64_t n = written < HOST_LAUNCH_TIMING_RING ? written : HOST_LAUNCH_TIMING_RING;
    // The totals are already filled in, so a null out asks for the counts alone.
    if (!out)
        return 0;
    if (max < n)
        n = max;
    // With 300 written and n = 10, this reads slots 34 to 43, which hold seq 291 to 300.
    for (uint64_t i = 0; i < n; i++)
        out[i] = ring.entries[(written - n + i) % HOST_LAUNCH_TIMING_RING];
    return uint32_t(n);
}

const char* host_launch_timing_stage_name(uint32_t stage)
{
    static const char* const k_names[16] = {
        "provider_commit", "runtime_commit",    "commit",          "disc_hash",
        "prepare_resources", "media_provider",  "resolve",         "overlay_verify",
        "derived_disc",    "save_state",        "build_disc_index", "overlay_worker",
        "overlay_join",    "plugin_activation", "plugin_callback", "provider_netplay_commit",
    };
    return stage < 16 ? k_names[stage] : "unknown";
}

}  // extern "C"
