// The process environment shared between threads: the settings menus change
// variables while the game runs, and the presentation, which may run on a
// thread of its own, reads some of them at every present. setenv and
// getenv are not safe against each other, so those writes and reads go
// through here, under one lock.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace KestravinV4 {

// Sets name to value, replacing what it held.
void host_env_set(const char* name, const char* value);
// Copies name's value (cut to size - 1) into out; false, with out empty,
// when it is unset.
bool host_env_copy(const char* name, char* out, std::size_t size);
// This process's environment as a child's block ("NAME=value" each) with
// each of set's variables given its value, replacing one of the same name.
// The environment itself is left as it is.
std::vector<std::string> host_env_block(const std::vector<std::pair<std::string, std::string>>& set);

}  // namespace KestravinV4
