// Screenshot requests: a requester names a file, the next present that
// reaches its capture point takes the request and reports how it went.
// The requester reads the sequence number, makes the request, and polls
// until the number changes; the ok flag then tells whether the file was
// written. The OpenGL renderer captures at its swap.
#pragma once

#include <cstdint>

extern "C" {

// Screenshots land below this folder of the working directory.
#define PRESENT_SHOT_DIR "screenshots/"

// Queues a screenshot to PRESENT_SHOT_DIR + path (at most 511 characters
// of the whole are kept); a request made while one is pending replaces its
// path. 0 for a null or empty path, an absolute path, a path with a ".."
// component and in headless runs, which never present. Any thread.
int present_shot_request(const char* path);
// 1 when a request was pending: its path is copied into buf (at most
// size - 1 characters, terminated), the request is cleared and the
// screenshot folder made when missing. 0 when none
// is pending, buf is null or size < 1. Emulation thread (the presenter).
int present_shot_take(char* buf, int size);
// Completes the request taken last: the ok flag (ok != 0) is stored, then
// the sequence number advances. Returns ok != 0.
int present_shot_done(int ok);
// Completed screenshots, written or not (only grows), and whether the last
// one was written. Read the sequence number first.
uint32_t present_shot_seq(void);
uint32_t present_shot_ok(void);

}  // extern "C"
