// A stand-in precision tracker and widescreen view for the tests of the
// GTE and of the GPU's triangle preparation. The functions those call of
// them (enhance/pgxp_hooks.h, enhance/widescreen_hooks.h), netplay's
// activity and the allocator are taken over at link time
// (kv_link_precision_double in CMakeLists.txt adds the --wrap options):
// left alone they answer as the inactive seams do; a test makes them play a
// tracker that records every projected position and answers from those (or
// from the records of guest words it is given), a widened view, netplay, or
// a failed allocation. Test-only.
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
    // Records of guest words by (address, value): what a precise load of
    // the word finds (x 16.16, the integer y the GTE stored, the depth), and
    // the precise vertex PGXP has for it (x and y 16.16, the depth).
    struct Word {
        int32_t x, y;
        uint16_t z;
    };
    std::map<std::pair<uint32_t, uint32_t>, Word> words, vertices;
    int32_t nw_offset = 0;  // the native-wide view's extra pixels per side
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
    std::vector<PgxpTriangleDetail> triangles;  // the triangle notes, with their precise counts
    std::vector<int> triangle_counts;
    std::vector<int> rect_bypasses;  // every pgxp_note_rect_bypass flag
    std::vector<int> switches;  // every pgxp_set_enabled flag
    int projection_tracking = -1;
};

State& state();
// The inactive answers again, with every GTE enhancement back at its
// neutral setting (and the GTE's records and statistics emptied).
void reset();
// Makes the double play what state() now says (the GTE learns which of
// its reports are wanted).
void apply();

}  // namespace precisiondouble
