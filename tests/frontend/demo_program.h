// The program on the default title (the demo), started inside this process
// the way kestravin-run starts it, with a look at every vblank: the caller's
// function runs after each vblank's host work, and every wait the frame
// pacer is asked for is recorded. For the tests and the bench of windowed
// and headless runs. The program's start-up runs once per process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv_demo {

struct PacerWait {
    uint64_t frame;    // the vblank that asked
    double period_ms;  // the period it waited for
};
// Every wait of the run so far, in order.
extern std::vector<PacerWait> g_waits;

using AfterVblank = void (*)(uint64_t frame);

// Runs the program on the demo's game.toml and disc with our BIOS, its
// memory cards in card_dir, and the extra arguments; returns its exit
// status. after (may be null) runs after every vblank's host work.
int run(const std::string& card_dir, const std::vector<std::string>& extra, AfterVblank after);
// Ends the run at the vblank that asks (from the after function).
void stop(void);

}  // namespace kv_demo
