// A resident pack file, read as a reload reads one from the cache. The key
// and the file count a reload expects are taken from the input itself, so
// that inputs get past the header to the records, bounds and hashes; a pack
// that loads is then walked by its records.
#include <cstdint>
#include <cstring>

#include "runtime/cdrom/resident_internal.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile file("title.pack");
    file.set(data, size);
    uint8_t key[32] = {};
    uint32_t file_count = 1;
    if (size >= 56) {
        std::memcpy(key, data + 24, 32);
        std::memcpy(&file_count, data + 12, 4);
    }
    const auto pack = resident::load_pack(file.path(), key, file_count);
    if (!pack)
        return 0;
    // Everything a query reaches through the records lies in the data.
    uint64_t sum = 0;
    for (const PSXResidentPack::FileRec& f : pack->files) {
        const PSXResidentPack::Blob& b = pack->blobs.at(f.blob);
        for (uint32_t i = 0; i < f.data_len; i += 512)
            sum += pack->data.at(b.offset + i);
    }
    for (const PSXResidentPack::DerivedRec& d : pack->derived)
        sum += pack->blobs.at(d.blob).length + pack->files.at(d.file).size;
    volatile uint64_t sink = sum;
    (void)sink;
    return 0;
}
