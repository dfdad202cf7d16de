// A stand-in precision tracker and widescreen view for the GTE's tests.
// The functions the GTE calls of them (enhance/pgxp_hooks.h,
// enhance/widescreen_hooks.h), netplay's activity and the allocator are
// taken over at link time (kv_link_precision_double in CMakeLists.txt adds
// the --wrap options): left alone they answer as the inactive seams do;
// a test makes them play a tracker that records every projected position
// and answers from those, a widened view, netplay, or a failed allocation.
// Test-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "enhance/pgxp_hooks.h"

namespace precisiondouble {

struct Position {
    int32_t x, y;  // 16.16
};

struct Push {
    int32_t x, y;
    uint32_t z, sxy;
};

struct State {
    // ---- what it plays -------------------------------------------------------------
    bool pgxp = false;           // recording: every pushed position is kept
    bool wide = false;           // the picture is not presented at native 4:3
    bool precise_nclip = false;  // the widened view tracks precise NCLIP signs
    bool culling = false;        // precise back-face culling
    bool netplay = false;
    // The precise NCLIP area (32.32); unset, it comes from the positions.
    std::optional<int64_t> area;
    // Precise positions by integer SXY word: pushes add theirs while
    // recording, a test may add its own.
    std::map<uint32_t, Position> precise;
    // One failure each for the next allocation of exactly this many bytes.
    size_t fail_calloc_bytes = 0, fail_realloc_bytes = 0;

    // ---- what it saw ---------------------------------------------------------------
    std::vector<Push> pushes;
    std::vector<std::pair<uint32_t, uint32_t>> reg_writes, stores;  // (register, value), (address, register)
    std::vector<uint32_t> op_ends;
    std::vector<PgxpMvmvaRecord> mvmva;
    int nclip_notes = 0, nclip_culled = 0;
    int invalidations = 0;
    int projections_noted = 0;  // the widened view's count of projected vertices
};

State& state();
// The inactive answers again, with every GTE enhancement back at its
// neutral setting (and the GTE's records and statistics emptied).
void reset();
// Makes the double play what state() now says (the GTE learns which of
// its reports are wanted).
void apply();

}  // namespace precisiondouble
