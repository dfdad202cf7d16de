// The command handlers the table names, one block per command family; each
// family keeps its handlers in its own file and adds its rows to the table
// in debug_server_commands.cpp. A handler takes the request id and the
// whole request line, finds its arguments by key (arg_int, arg_addr,
// json_get_str) and appends its reply.
#pragma once

namespace KestravinV4::dbg {

// ---- lockstep checks, ping, translation status, traces (debug_server_cmd_checks.cpp)
void handle_ping(int id, const char* line);

// ---- frames, fingerprints, registers and RAM (debug_server_cmd_frames.cpp)
void handle_frame(int id, const char* line);
void handle_read_ram(int id, const char* line);  // read_ram and dump_ram

// ---- watchpoints and the write, read, MMIO, GP1 and call-focus traces (debug_server_cmd_watch.cpp)
void handle_wtrace_add(int id, const char* line);    // wtrace_arm and wtrace_add
void handle_wtrace_del(int id, const char* line);    // wtrace_disarm and wtrace_del
void handle_wtrace_clear(int id, const char* line);  // wtrace_reset and wtrace_clear

}  // namespace KestravinV4::dbg
