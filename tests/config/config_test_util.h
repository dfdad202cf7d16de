// Shared by the configuration tests: TOML documents from text, and a
// project directory with a game.toml that the loader can read.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

#include <toml.hpp>

#include "config/config.h"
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

// The text of the exception of type E that `f` throws; fails the test when
// it throws nothing or something else.
template <class E, class F>
std::string error_of(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return {};
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

// A refusal's message.
template <class F>
std::string runtime_error_of(F&& f)
{
    return error_of<std::runtime_error>(std::forward<F>(f));
}

// The TOML library's type error: a wrong type, or a value in a table's place.
template <class F>
std::string type_error_of(F&& f)
{
    return error_of<toml::type_error>(std::forward<F>(f));
}

// A [game] table whose layout needs no executable, and the least
// [recompiler] table.
inline const std::string k_game =
    "[game]\nname = \"Title\"\nexe = \"GAME.EXE\"\nload_address = \"0x80010000\"\n"
    "entry_pc = \"0x80010000\"\ntext_size = \"0x1000\"\nstack_base = \"0x801FFFF0\"\n";
inline const std::string k_recompiler = "[recompiler]\nseeds = \"seeds.txt\"\n";

// A project directory (pinned as the root by its license marker) holding
// one game.toml.
class Project {
public:
    Project() { write_text(dir_.path() / "licenses" / "kestravin-LICENSE", ""); }

    fs::path root() const { return dir_.path(); }
    fs::path config() const { return dir_ / "game.toml"; }

    KestravinV4::GameConfig load(const std::string& text) const
    {
        write_text(config(), text);
        return KestravinV4::load_game_config(config());
    }
    std::string refusal(const std::string& text) const
    {
        write_text(config(), text);
        return runtime_error_of([&] { KestravinV4::load_game_config(config()); });
    }
    // The text of the TOML library's type error the load ends with.
    std::string type_refusal(const std::string& text) const
    {
        write_text(config(), text);
        return type_error_of([&] { KestravinV4::load_game_config(config()); });
    }
    // `message` with every "{path}" replaced by the absolute config path.
    std::string with_path(std::string message) const
    {
        for (size_t at; (at = message.find("{path}")) != std::string::npos;)
            message.replace(at, 6, config().string());
        return message;
    }

private:
    ScratchDir dir_;
};

}  // namespace config_test
