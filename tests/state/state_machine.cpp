/*
 * Brings the process-wide devices to a known start, runs a guest program on them, and converts
 * between savestate bytes and editable records. A test powers on, steps frames and saves; parse
 * splits the saved bytes into an Image, whose payloads stay as stored until unpacked, and build
 * joins them again for load. Save and load pass the same BIOS checksum and entry address. Setup
 * and format failures throw, while load hands its result back for the test to judge.
 */
#include "tests/state/state_machine.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/core/psx_memory.h"
#include "runtime/mdec/mdec.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"
#include "state/boot_state.h"

namespace state_test {

namespace {

// The top byte is widened before its shift because, as an int, a value of 0x80 or more would reach
// the sign bit.
uint32_t get_u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put_u32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; i++)
        v.push_back(uint8_t(x >> (8 * i)));
}

}  // namespace

std::unique_ptr<guest::Machine> power_on(const std::string& variant, const std::string& program,
                                         std::initializer_list<uint32_t> inputs, const std::string& disc)
{
    auto m = std::make_unique<guest::Machine>(program, variant);
    guest::start_devices(inputs);
    spu_set_output_gate(nullptr);
    spu_init();
    spu_output_flush();
    if (!disc.empty()) {
        const uint8_t id[4] = {'S', 'C', 'E', 'A'};
        cdrom_set_id_bytes(id);
    }
    // The expected result depends on the request: 0 for an empty path, 1 for a mounted disc.
    if (cdrom_init(disc.c_str()) != (disc.empty() ? 0 : 1))
        throw std::runtime_error("cannot mount " + disc);
    sio_init();
    mdec_init();
    // This memory outlives a Machine, so without the clearing an earlier test's contents would
    // reach the next one.
    std::memset(memory_get_scratchpad_ptr(), 0, PSX_SCRATCHPAD_SIZE);
    dirty_ram_set_bitmap_words(nullptr, 0);
    fntrace_restore_game_started(0);
    boot_state_vram_mirror_reset();
    if (!m->run())
        throw std::runtime_error(program + " main: " + m->error());
    return m;
}

void frame(guest::Machine& m)
{
    if (!m.run_out(1))
        throw std::runtime_error("frame: " + m.error());
}

void resync_after_load(CPUState& ctx)
{
    psx_cycles_resync_after_restore(&ctx);
    interrupts_resync_after_restore();
    gpu_depth24_on_savestate_loaded();
    dirty_ram_irq_ambient_resync_after_restore();
}

uint32_t bios_checksum() { return memory_get_bios_checksum(); }

// Returns the first match, or null. The pointer goes into records, so adding or removing records
// can invalidate it.
Record* Image::find(uint32_t id)
{
    for (Record& r : records)
        if (r.id == id)
            return &r;
    return nullptr;
}

// Drops every record with this id and leaves header[7] alone; build writes the new count by
// default.
void Image::remove(uint32_t id)
{
    std::erase_if(records, [id](const Record& r) { return r.id == id; });
}

// Needs at least the 36 bytes of the nine header words. Word 7 is the record count; each record is
// id, flags, a 64-bit length in two words, then the payload.
Image parse(const std::vector<uint8_t>& bytes)
{
    Image im;
    for (int i = 0; i < 9; i++)
        im.header[i] = get_u32(bytes.data() + 4 * i);
    size_t at = 36;
    for (uint32_t i = 0; i < im.header[7]; i++) {
        Record r;
        r.id = get_u32(&bytes.at(at));
        r.flags = get_u32(&bytes.at(at + 4));
        const uint64_t n = get_u32(&bytes.at(at + 8)) | uint64_t(get_u32(&bytes.at(at + 12))) << 32;
        at += 16;
        // Compared with the bytes left, because at + n could wrap for a huge stated length.
        if (n > bytes.size() - at)
            throw std::runtime_error("record past the image");
        r.payload.assign(bytes.begin() + long(at), bytes.begin() + long(at + n));
        at += n;
        im.records.push_back(std::move(r));
    }
    return im;
}

std::vector<uint8_t> build(const Image& image, int64_t count)
{
    std::vector<uint8_t> out;
    // With three records, the default count writes 3, while a count of 5 writes 5 and still only
    // three records follow.
    for (int i = 0; i < 9; i++)
        put_u32(out, i == 7 ? uint32_t(count < 0 ? image.records.size() : uint64_t(count)) : image.header[i]);
    for (const Record& r : image.records) {
        put_u32(out, r.id);
        put_u32(out, r.flags);
        put_u32(out, uint32_t(r.payload.size()));
        // The high half of the 64-bit length.
        put_u32(out, 0);
        out.insert(out.end(), r.payload.begin(), r.payload.end());
    }
    return out;
}

// The length prefix is stated, not plain.size(), so a test can store one that disagrees with the
// data.
std::vector<uint8_t> packed(const std::vector<uint8_t>& plain, uint32_t stated)
{
    uLongf n = compressBound(uLong(plain.size()));
    std::vector<uint8_t> out(4 + n);
    if (compress2(out.data() + 4, &n, plain.data(), uLong(plain.size()), 1) != Z_OK)
        throw std::runtime_error("compress2");
    out.resize(4 + n);
    for (int i = 0; i < 4; i++)
        out[i] = uint8_t(stated >> (8 * i));
    return out;
}

std::vector<uint8_t> unpacked(const Record& r)
{
    if (r.flags == 0)
        return r.payload;
    uLongf n = get_u32(r.payload.data());
    std::vector<uint8_t> out(n);
    // uncompress sets n to the bytes produced, so a stream shorter than its prefix states is
    // refused too.
    if (uncompress(out.data(), &n, r.payload.data() + 4, uLong(r.payload.size() - 4)) != Z_OK || n != out.size())
        throw std::runtime_error("uncompress");
    return out;
}

std::vector<uint8_t> save(const CPUState& ctx, bool raw)
{
    uint8_t* data = nullptr;
    size_t n = 0;
    const int ok = raw ? boot_state_save_buffer_raw(&ctx, bios_checksum(), k_entry, &data, &n)
                       : boot_state_save_buffer(&ctx, bios_checksum(), k_entry, &data, &n);
    if (!ok)
        throw std::runtime_error("save failed");
    std::vector<uint8_t> out(data, data + n);
    // The save call allocates the buffer and the caller owns it, so it is freed once copied.
    std::free(data);
    return out;
}

int load(const std::vector<uint8_t>& bytes, CPUState& ctx)
{
    return boot_state_load_buffer(bytes.data(), bytes.size(), bios_checksum(), k_entry, &ctx);
}

}  // namespace state_test
