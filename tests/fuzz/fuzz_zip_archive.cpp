// A mod package archive through the checks an install makes before it
// writes anything, then every file entry expanded in memory as the install
// would extract it; nothing is written to disk.
#include "mods/mod_archive.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    KestravinV4::ZipArchive archive;
    std::string error;
    if (!archive.open(bytes, &error))
        return 0;
    std::vector<uint8_t> content;
    for (const KestravinV4::ZipEntry& entry : archive.entries()) {
        if (!entry.is_directory)
            archive.read_entry(entry, content, &error);
    }
    return 0;
}
