// The process environment shared between threads: the settings menus change
// variables while the game runs, and the presentation, which may run on a
// thread of its own, reads some of them at every present. setenv and
// getenv are not safe against each other, so those writes and reads go
// through here, under one lock.
#pragma once

#include <cstddef>

namespace KestravinV4 {

// Sets name to value, replacing what it held.
void host_env_set(const char* name, const char* value);
// Copies name's value (cut to size - 1) into out; false, with out empty,
// when it is unset.
bool host_env_copy(const char* name, char* out, std::size_t size);

}  // namespace KestravinV4
