// The mod package manager: the one reader and validator of manifest.toml.
// A package that reads is trusted by everything after it; the selection
// rules and resolution do not check its rules again.
#pragma once

#include <filesystem>
#include <string>

#include "mods/mod_package.h"

namespace KestravinV4 {

class ModPackageManager {
public:
    // Reads one manifest.toml into out, accepted whole or refused whole: on
    // the first broken rule false, out a fresh package (nothing of the
    // refused one is kept) and, when error is given, "<path>: <message>".
    // The overlay payloads it names are read and hashed here. Never throws.
    static bool read_manifest(const std::filesystem::path& path, ModPackage& out, std::string* error);
};

}  // namespace KestravinV4
