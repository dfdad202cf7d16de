// Shared by the configuration tests: TOML documents from text, and a
// project directory with a game.toml that the loader can read.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <toml.hpp>

#include "config/config_internal.h"

#include "tests/runtime/cdrom/psx_exe_fixture.h"

namespace config_test {

using psx_exe_test::ScratchDir;
using psx_exe_test::write_bytes;
using psx_exe_test::write_text;
namespace fs = std::filesystem;

inline toml::value doc(const std::string& text)
{
    std::istringstream in(text);
    return toml::parse(in, "test.toml");
}

// The runtime block of a game.toml text, with its project root at k_root.
inline const fs::path k_root = "/projects/title";
inline KestravinV4::RuntimeConfig runtime_of(const std::string& text)
{
    return KestravinV4::parse_runtime_block(doc(text), k_root);
}

// The text of the std::runtime_error `f` throws; fails the test when it
// throws nothing or something else.
template <class F>
std::string runtime_error_of(F&& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return {};
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

}  // namespace config_test
