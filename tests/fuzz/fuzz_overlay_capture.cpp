// The overlay capture records as kestravin-game reads them, then the
// analysis, the overlay library's source and its manifest in memory, for
// each of the first records of the file.
#include "tests/fuzz/fuzz_support.h"
#include "tools/translator/emit_c.h"
#include "tools/translator/overlay_input.h"
#include "tools/translator/program.h"

#include <string>

namespace tr = KestravinV4::translator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile captures("overlay_captures.json");
    captures.set(data, size);
    std::string error;
    const int n = tr::overlay_record_count(captures.path(), error);
    for (int k = 0; k < n && k < 4; k++) {
        tr::OverlayRecord r;
        if (!tr::read_overlay_record(captures.path(), k, r, error))
            continue;
        tr::AnalyseOptions options;
        options.jump_tables = true;
        options.discovery = tr::Discovery::Reachable;
        options.seeds = r.entries;
        options.entry_point = false;
        const tr::Program program = tr::analyse(r.image, options);
        const uint64_t pair = tr::overlay_pair_id(r, tr::k_generator_version);
        std::string c;
        tr::emit_overlay_module(program, pair, c, error);
        tr::overlay_manifest(program, pair);
    }
    return 0;
}
