// Shared by the configuration tests: TOML documents from text, and a
// project directory with a game.toml that the loader can read.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <toml.hpp>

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
