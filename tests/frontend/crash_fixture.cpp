// A test-only program: the default title run headless in this process, with
// one deed done from the host work of its 60th vblank, on the emulation
// thread, so that the crash handlers, the fatal halt and the freeze
// watchdog meet it as they would in the product.
//   crash_fixture MODE STATE_DIR
// MODE: null_write (a store through a null pointer), abort, fatal_quote (a
// fatal stop whose reason holds a quote and a line end), fatal_long (one
// of 800 bytes, 400 two-byte characters), fatal_null (one with no reason),
// hold (the thread kept in host code for three seconds, or until the
// watchdog's dump is there),
// hold_paused (the same inside a pause, as a menu holds it),
// unknown_dispatch (three segment misses at two addresses and a block of
// the interpreter logged, a dispatch survived at 0x80123450, as with the
// fail-fast stop switched off, then one at 0x801FFF00 that stops the run).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "debug/debug_hooks.h"
#include "frontend/fatal_halt.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_segment_miss.h"
#include "runtime/core/psx_translated.h"
#include "tests/frontend/demo_program.h"
#include "tests/support/fault_access.h"

namespace {

std::string s_mode;
std::string s_state_dir;
constexpr uint64_t k_deed_frame = 60;

bool freeze_dump_written()
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(s_state_dir, ec))
        if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0)
            return true;
    return false;
}

void hold() { std::this_thread::sleep_for(std::chrono::seconds(3)); }

// The same, and on until the watchdog's dump is there: on a loaded machine
// its passes come late, and the thread must still be held while it walks
// the stack (a second after the file appears; twenty at most in all).
void hold_for_dump()
{
    const auto start = std::chrono::steady_clock::now();
    hold();
    if (freeze_dump_written())
        return;
    while (!freeze_dump_written() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

void after_vblank(uint64_t frame)
{
    // The crash and fatal deeds meet no automatic dump of the watchdog on
    // its way: their own fatal dump would be refused while one is written.
    if (frame == 1 && s_mode.rfind("hold", 0) != 0)
        freeze_heartbeat_set_paused(1);
    if (frame != k_deed_frame)
        return;
    if (s_mode == "null_write") {
        kv_test::fault_write(0);
    } else if (s_mode == "abort") {
        std::abort();
    } else if (s_mode == "fatal_quote") {
        psx_fatal_halt("bad \"gate\"\nat the second line");
    } else if (s_mode == "fatal_long") {
        static std::string s_reason;
        for (int i = 0; i < 400; i++)
            s_reason += "\xC3\xA9";
        psx_fatal_halt(s_reason.c_str());
    } else if (s_mode == "unknown_dispatch") {
        psx_segment_miss_reset();
        psx_segment_miss_record_kind(0x00012340u, 0x80012340u, 0x80011110u, 0x801FFF00u, 7, 0);
        psx_segment_miss_record_kind(0x00012340u, 0x80012340u, 0x80011114u, 0x801FFF00u, 8, 0);
        psx_segment_miss_record_kind(0xA0000500u, 0xBFC00500u, 0x80011118u, 0x801FFEF0u, 9, 1);
        g_dirty_ram_block_log = {g_dirty_ram_block_log_seq++, 0x80100000u, 0x80010008u, 1, 2, 3, 4, 5, 6, 7,
                                 0x801FFF00u, 9};
        psx_unknown_dispatch_record(0x80123450u, 0x00123450u, 0x80010010u, 1, 2);
        psx_unknown_dispatch(debug_cpu_ptr, 0x801FFF00u, 0x001FFF00u);
    } else if (s_mode == "fatal_null") {
        psx_fatal_halt(nullptr);
    } else if (s_mode == "hold") {
        hold_for_dump();
        kv_demo::stop();
    } else if (s_mode == "hold_paused") {
        freeze_heartbeat_set_paused(1);
        hold();
        freeze_heartbeat_set_paused(0);
        kv_demo::stop();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: crash_fixture MODE STATE_DIR\n", stderr);
        return 2;
    }
    s_mode = argv[1];
    s_state_dir = argv[2];
    return kv_demo::run(argv[2], {"--headless"}, after_vblank);
}
