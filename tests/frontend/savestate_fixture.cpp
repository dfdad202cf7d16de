// A test-only program: the default title run headless in this process, with
// a save of slot 0 asked for from the host work of one vblank, as the
// menu's keys ask for it in a window (a headless run has no keys).
//   savestate_fixture VBLANK STATE_DIR
#include <cstdint>
#include <cstdlib>

#include "state/savestate.h"
#include "tests/frontend/demo_program.h"

namespace {

uint64_t s_save_at = 0;

void after_vblank(uint64_t frame)
{
    if (frame == s_save_at)
        savestate_request_save(0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    s_save_at = std::strtoull(argv[1], nullptr, 10);
    return kv_demo::run(argv[2], {"--headless"}, after_vblank);
}
