// Cue sheets and the disc layout they make: the sheet's text up to the
// first NUL byte is sheet.cue, the bytes after it (when there is a NUL)
// are track.bin; without them track.bin holds 20 raw Mode 2 sectors. A
// second file, audio.bin, holds 10 sectors of silence. The sheet goes
// through the parser, the disc path resolution (from track.bin, which finds
// the sheet beside it), identification with a netplay expectation, and a
// mount whose tracks and spans are read at their edges.
#include "runtime/cdrom/cdrom.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> default_track()
{
    std::vector<uint8_t> t;
    uint8_t user[2048];
    for (uint32_t lba = 0; lba < 20; ++lba) {
        std::memset(user, int(lba), sizeof user);
        kv_fuzz::append_raw_sector(t, lba, 2, user, sizeof user);
    }
    return t;
}

void read_edges(PS1::ISOReader& r)
{
    uint8_t raw[PS1::kRawSectorSize];
    auto read = [&](uint32_t lba) {
        r.ReadSector(lba, raw);
        r.ReadRawSector(lba, raw);
        r.SpanForLBA(lba);
    };
    const uint32_t count = r.GetSectorCount();
    read(0);
    if (count > 0)
        read(count - 1);
    read(count);
    for (int n = 0; n <= int(r.TrackCount()) + 1; ++n) {
        const uint32_t start = r.TrackStartLBA(n);
        const uint32_t pregap = r.TrackPregapLBA(n);
        r.TrackIsAudio(n);
        read(start);
        read(pregap);
        if (start > 0)
            read(start - 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kv_fuzz::MemFile sheet("sheet.cue");
    static kv_fuzz::MemFile track("track.bin");
    static kv_fuzz::MemFile audio("audio.bin");
    static const std::vector<uint8_t> fallback = default_track();
    static bool once = [] {
        audio.set(std::vector<uint8_t>(10 * PS1::kRawSectorSize, 0));
        return true;
    }();
    (void)once;

    const uint8_t* nul = static_cast<const uint8_t*>(size ? std::memchr(data, 0, size) : nullptr);
    const size_t text = nul ? size_t(nul - data) : size;
    sheet.set(data, text);
    if (nul)
        track.set(nul + 1, size - text - 1);
    else
        track.set(fallback);

    const KestravinV4::CueSheet cue = KestravinV4::parse_cue_sheet(sheet.path());
    cue.usable();
    cue.has_non_binary_file();
    cue.data_file_index();
    KestravinV4::resolve_disc_path(track.path());
    KestravinV4::NetplayDiscExpect expect;
    expect.require_cue = true;
    expect.required_tracks = 2;
    KestravinV4::identify_disc(sheet.path(), "", 0, false, false, &expect);
    bool raw = false;
    PS1::ISOReader::FirstFileIsRaw(sheet.path(), &raw);
    PS1::ISOReader r;
    if (r.Open(sheet.path()))
        read_edges(r);
    return 0;
}
