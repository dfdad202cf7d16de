// The pieces the crash report, the freeze heartbeat and the freeze dumps
// are built of: a text in a fixed buffer that grows by whole pieces, JSON
// strings made from texts of any bytes, and the guest's registers and
// memory around its return address as both files show them.
//
// Nothing here allocates, locks or touches a stream, so the crash handlers
// may use all of it; guest state is read word by word with atomic loads,
// so the heartbeat thread may read it while the emulation thread runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/psx_cpu.h"

// ---- a text built by pieces -----------------------------------------------------------
// A piece that does not fit whole (its terminating NUL included) is not
// kept: the text stays as it was, so a full buffer ends at a piece boundary.
struct CrashText {
    char* buf;
    size_t cap;
    size_t len = 0;
    // False when the piece was not kept.
    bool add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool put(const char* piece);
    bool put(const char* piece, size_t n);
};

// ---- JSON strings ----------------------------------------------------------------------
// How the bytes a JSON string cannot hold as they are become text. In all
// three a character of several bytes is kept whole or not at all, and a
// byte that is no part of a valid UTF-8 character is written as \u00XX
// (underscore: as '_'), so that the file stays valid JSON whatever the
// source held.
enum class CrashEscape {
    drop_controls,   // '"' and '\' get a backslash; bytes below 0x20 are left out
    blank_controls,  // the same, but bytes below 0x20 become blanks
    underscore,      // control bytes, '"' and '\' become '_' (symbol names)
};
// Up to max_in bytes of s (stopping at its NUL) into out as the contents of
// a JSON string; out always ends in a NUL, and a source that does not fit
// is cut at a character. Returns the length written. A null s is "".
size_t crash_json_escape(char* out, size_t cap, const char* s, size_t max_in, CrashEscape how);
// Room out needs for any max_in bytes under any rule.
constexpr size_t crash_json_escape_room(size_t max_in) { return max_in * 6 + 1; }

// ---- the guest -----------------------------------------------------------------------------
// The guest memory the peeks read: main RAM (size a power of two) and the
// scratchpad. Null pointers mean the memory is not there.
struct CrashGuestMemory {
    const uint8_t* ram = nullptr;
    uint32_t ram_size = 0;
    const uint8_t* scratchpad = nullptr;
};
constexpr uint32_t k_crash_scratchpad_base = 0x1F800000u;
constexpr uint32_t k_crash_scratchpad_bytes = 1024;
// The running machine's memory.
CrashGuestMemory crash_guest_memory();

// The registers both files show, copied out of a context (null: all zero).
struct CrashCpu {
    bool present = false;
    uint32_t pc = 0, hi = 0, lo = 0, sr = 0, cause = 0, epc = 0;
    uint32_t gpr[32] = {};
};
CrashCpu crash_cpu_read(const CPUState* ctx);
// The context the diagnostics show (debug_cpu_ptr), null before boot.
const CPUState* crash_cpu_context();

// {"addr":"0x%08X","len":N,"hex":"..."}: up to n bytes at guest address a,
// from the scratchpad when a lies in its window (cut at its end), from RAM
// when below 8 MiB (cut at the RAM's size), else none.
bool hb_append_ram_peek(CrashText& t, const CrashGuestMemory& m, uint32_t a, uint32_t n);
// The "ra", "s0", "jal_target" and "overlay_80165000" peeks (and the
// "scratchpad" one when asked) as the members of one object on one line:
// 64 bytes from 32 before ra, 48 from 16 before s0, 64 at the target of a
// J or JAL two words before ra, 64 at 0x80165000.
bool crash_append_ram_peeks(CrashText& t, const CrashGuestMemory& m, const CrashCpu& cpu, bool scratchpad);
// The CPU block of the heartbeat file and the dumps, its members each on a
// line of its own indented by two blanks, "cpu" and "ram_peeks" on one
// line and the scratchpad as one hex string; returns its length (0 when it
// does not fit).
size_t hb_format_cpu_scratchpad(char* buffer, size_t size);
