// Test doubles for what the resident packs take from the mod runtime: the
// committed plan's fingerprint (none can be committed in this build), the
// named counters, kept here (and passed on) so tests can read them, and a
// count of the files read from the disc (passed on). Linked with --wrap.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace resident_doubles {

struct State {
    std::string fingerprint;                  // what mod_runtime_fingerprint returns
    std::map<std::string, uint64_t> counters;  // psx_mod_counter_add by name
    uint64_t disc_file_reads = 0;              // mod_runtime_read_disc_file_sectors calls
};

State& state();
void reset();
uint64_t counter(const std::string& name);

}  // namespace resident_doubles
