// The exit trace psx_cps_exit_trace.json: where the guest was when the
// scheduler returned (pc, ra, sp), the last function entries of the trace
// ring and the words around the stack pointer. A JSON text in a fixed form
// that tools read.
#pragma once

#include "runtime/core/psx_cpu.h"

// The file's name, in the working directory.
inline constexpr const char* k_exit_trace_file = "psx_cps_exit_trace.json";

// Tail lines of the function-entry ring and stack words written.
inline constexpr unsigned k_exit_trace_tail = 128;
inline constexpr int k_exit_trace_stack_first = -64;  // byte offsets from sp & ~3
inline constexpr int k_exit_trace_stack_last = 92;

// Writes the trace to path, replacing an older file; a file that cannot be
// opened is skipped silently. Stack words are read through ctx->read_word.
void write_exit_trace(const char* path, const CPUState* ctx);
