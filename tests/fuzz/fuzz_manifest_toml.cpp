// manifest.toml through the package manager's reader, which never throws:
// nothing is caught here, so an escaping exception is a finding. The
// payload files an input names are looked up beside the memory file, in the
// scratch folder, where nothing else lies.
#include "mods/mod_package_manager.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile file("manifest.toml");
    file.set(data, size);
    KestravinV4::ModPackage package;
    std::string error;
    KestravinV4::ModPackageManager::read_manifest(file.path(), package, &error);
    return 0;
}
