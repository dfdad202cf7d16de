// What the configuration library's loaders share among themselves and
// nothing outside the library calls (its tests aside): hexadecimal fields,
// output stems, path resolution, the runtime block and the small value
// readers of the game.toml tables.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <toml.hpp>

#include "config/config.h"

namespace KestravinV4 {

// A hexadecimal text field as the C library's strtoul reads it in base 16
// (blanks, a sign, an optional 0x, digits, anything after ignored), held to
// 32 bits on every host; "-1" is 0xFFFFFFFF. A text without digits or above
// 32 bits throws the library's one hex message, naming `field`.
uint32_t parse_hex(const std::string& text, const std::string& field);

// The file name without one final ".bin" or ".exe" of any letter case.
std::string derive_out_stem(const std::string& name);

// `p` unchanged when absolute, else below `base`, made absolute against the
// working directory when `base` was relative too. Nothing is normalised and
// the target need not exist.
std::filesystem::path resolve_config_path(const std::filesystem::path& base,
                                          const std::filesystem::path& p);

// A TOML file parsed from the checked text of read_toml_text (its refusals
// as there). A syntax error is the library's toml::syntax_error, unwrapped.
toml::value parse_toml_file(const std::filesystem::path& path, const char* what);

// The runtime tables of a parsed game.toml (the root table); relative paths
// are taken below `project_root`.
RuntimeConfig parse_runtime_block(const toml::value& root,
                                  const std::filesystem::path& project_root);

// Value readers of the widescreen tables, each given the table it reads.
void read_cull_hex_list(const toml::value& cull, const std::string& key,
                        std::vector<uint32_t>& out);
void read_cone_hex_triple(const toml::value& cone, const std::filesystem::path& config_path,
                          const std::string& key, std::array<uint32_t, 3>& out);
int read_site_reg(const toml::value& site, const std::filesystem::path& config_path,
                  const std::string& key, int default_value);
uint32_t read_bg2d_hex(const toml::value& bg2d, const std::string& key);
uint32_t read_bg2d_positive(const toml::value& bg2d, const std::string& key,
                            uint32_t default_value);

}  // namespace KestravinV4
