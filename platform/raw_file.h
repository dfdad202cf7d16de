// Host files written without the C library's streams: open, write, close,
// rename and unlink alone, with no allocation and no lock, so that a crash
// handler, which may have interrupted the stream code itself, can still
// leave its record. Every call is a plain system call and may be made from a
// signal handler.
#pragma once

#include <cstddef>

namespace KestravinV4 {

// Creates path for writing, or empties it when it exists (mode 0644 before
// the umask); -1 when it cannot be opened.
int host_raw_create(const char* path);
// Writes all len bytes, resuming after interruptions and short writes;
// false when the system refuses some of them.
bool host_raw_write(int fd, const void* data, std::size_t len);
// Flushes what was written to the disk; false when the system cannot.
bool host_raw_sync(int fd);
// False when the close reports an error (data may then be lost).
bool host_raw_close(int fd);
// The whole of data into path, replacing what it held; false on any failure
// (a file that was created stays, with what reached it).
bool host_raw_write_file(const char* path, const void* data, std::size_t len);
// Moves from over to, replacing it in one step: a reader sees the old file
// or the new one, never a part. False on failure.
bool host_raw_rename(const char* from, const char* to);
bool host_raw_remove(const char* path);

}  // namespace KestravinV4
