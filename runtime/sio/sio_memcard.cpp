// The memory-card side of the port and the two card images behind it. The
// port hands every byte of a card exchange to mc_process_byte, which answers
// the read, write and 'S' commands with the card's flag byte, the 128-byte
// sector and its XOR checksum. Each slot is a raw 128 KiB image held in
// memory for the whole run; a sector the guest writes is flushed at once.
//
// Files are replaced, never rewritten in place: a flush writes the image to
// a temporary beside the card and renames it over the card, so a failed
// write leaves the previous file whole. A file of any size but 128 KiB is
// not a card: its slot stays absent and the file is never touched.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "debug/debug_hooks.h"
#include "platform/file_replace.h"
#include "runtime/sio/sio.h"
#include "runtime/sio/sio_internal.h"

namespace fs = std::filesystem;

// The two card images: the media in the slots, outside the port's state
// (sio_init keeps them; they live for the run and in their files).
namespace {
// One slot's medium. data may be used only while present is set: a slot can have a path but no
// card, when its file has the wrong size or could not be created, and the accessors below then
// refuse it.
struct Card {
    uint8_t data[MEMCARD_SIZE];
    char path[MEMCARD_PATH_MAX];  // empty: no file
    uint32_t present;             // a loaded or newly formatted card
    uint32_t dirty;               // differs from the file
};
}  // namespace
static Card cards[2];

// The transfer is in the port's state.
static SioState& S = g_sio_state;
// An alias into g_sio_state, so assigning to C changes the port's own record.
static SioCardState& C = g_sio_state.card;

// Transfer states.
enum : uint32_t {
    // The values are also compared as numbers: sio_mc_max_state keeps the highest one entered, so
    // renumbering changes what that counter means.
    k_idle = 0, k_command = 1, k_id1 = 2, k_id2 = 3, k_msb = 4, k_lsb = 5,
    k_rd_ack1 = 6, k_rd_ack2 = 7, k_rd_msb = 8, k_rd_lsb = 9, k_rd_data = 10, k_rd_sum = 11, k_rd_end = 12,
    k_wr_first = 13, k_wr_data = 14, k_wr_sum = 15, k_wr_ack1 = 16, k_wr_ack2 = 17, k_wr_end = 18,
    k_id_a = 19, k_id_b = 20, k_id_c = 21, k_id_d = 22
};

static constexpr uint8_t k_cmd_read = 0x52, k_cmd_write = 0x57, k_cmd_id = 0x53;
static constexpr uint8_t k_status_good = 0x47, k_status_bad_sum = 0x4E, k_status_bad_sector = 0xFF;

// The address bytes count as well as the data. Sector 0x0123 filled with zeros gives 0x01 ^ 0x23 =
// 0x22; 128 equal bytes cancel out, so a sector of 0xFF gives the same 0x22.
static uint8_t sector_checksum(uint8_t msb, uint8_t lsb, const uint8_t* data)
{
    uint8_t x = msb ^ lsb;
    for (uint32_t i = 0; i < MEMCARD_SECTOR_BYTES; i++)
        x ^= data[i];
    return x;
}

// ---- the card exchange --------------------------------------------------------------------

void mc_process_byte(uint8_t b)
{
    // Each call handles one byte: the case picks the answer, the acknowledge and the next state. A
    // case that leaves next alone returns to idle, which is how both a refused byte and the last
    // byte of a command end the transfer.
    McContext& mc = C.mc;
    uint8_t rx = 0xFF;
    bool acked = true;
    uint32_t next = k_idle;
    switch (mc.state) {
    case k_idle:
        // The slot is latched on the probe and used for the rest of the transfer, so a read or
        // write stays with the card that answered.
        C.mc_slot = S.selected_slot & 1u;
        // With no card present the probe gets 0xFF and no acknowledge, just like a byte other than
        // 0x81.
        acked = b == 0x81 && cards[C.mc_slot].present;
        if (acked) {
            sio_mc_ack_count++;
            next = k_command;
        }
        break;
    case k_command:
        if (b == k_cmd_read || b == k_cmd_write || b == k_cmd_id) {
            mc.cmd = b;
            // The flag byte goes out with the command byte, so the guest sees it before any
            // address or data.
            rx = mc.flag;
            sio_mc_cmd_count++;
            if (b == k_cmd_read)
                sio_mc_read_count++;
            next = k_id1;
        } else {
            acked = false;
        }
        break;
    case k_id1: rx = 0x5A; next = k_id2; break;
    // The 'S' command carries no address and branches off here; read and write go on to the two
    // sector bytes.
    case k_id2: rx = 0x5D; next = mc.cmd == k_cmd_id ? k_id_a : k_msb; break;
    case k_msb:
        mc.sector_msb = b;
        rx = 0x00;
        next = k_lsb;
        break;
    case k_lsb:
        mc.sector_lsb = b;
        // The high byte comes first: 0x01 then 0x23 is sector 0x0123, or 291. The two bytes can
        // name sectors past 1023, so each command checks the range itself.
        mc.sector = static_cast<uint16_t>(mc.sector_msb << 8 | b);
        mc.data_idx = 0;
        // A write echoes the address one byte late: the high byte is answered here and the low
        // byte on the first data byte.
        if (mc.cmd == k_cmd_write) {
            rx = mc.sector_msb;
            next = k_wr_first;
            break;
        }
        // A high byte of at most 3 means sector 0x03FF or lower. Beyond that the read still runs
        // its full length on 0xFF filler, and only the end status reports the bad sector.
        if (mc.sector_msb <= 3)
            memcard_read_sector(C.mc_slot, mc.sector, mc.data);
        else
            std::memset(mc.data, 0xFF, sizeof mc.data);
        // The whole sector is buffered and summed before its first byte goes out, so the data and
        // the checksum sent after it always agree.
        mc.checksum = sector_checksum(mc.sector_msb, mc.sector_lsb, mc.data);
        rx = 0x00;
        next = k_rd_ack1;
        break;
    case k_rd_ack1: rx = 0x5C; next = k_rd_ack2; break;
    case k_rd_ack2: rx = 0x5D; next = k_rd_msb; break;
    case k_rd_msb: rx = mc.sector_msb; next = k_rd_lsb; break;
    case k_rd_lsb: rx = mc.sector_lsb; next = k_rd_data; break;
    case k_rd_data:
        // The mask keeps the access inside the 128-byte buffer whatever the index holds. Index 127
        // sends the last byte, then becomes 128 and moves on to the checksum.
        rx = mc.data[mc.data_idx & 127u];
        mc.data_idx++;
        next = mc.data_idx >= MEMCARD_SECTOR_BYTES ? k_rd_sum : k_rd_data;
        break;
    case k_rd_sum: rx = mc.checksum; next = k_rd_end; break;
    case k_rd_end:
        rx = mc.sector > 0x3FF ? k_status_bad_sector : k_status_good;
        // The status is the last byte, so it is not acknowledged, and next is still k_idle.
        acked = false;
        sio_mc_read_done++;
        card_read_summary_record(C.mc_slot, mc.cmd, mc.sector, mc.checksum, mc.data_idx, mc.data);
        break;
    case k_wr_first:
        // The first data byte has its own state because its answer is the low address byte, not
        // 0x00. k_wr_data takes the other 127.
        mc.data[0] = b;
        mc.data_idx = 1;
        rx = mc.sector_lsb;
        next = k_wr_data;
        break;
    case k_wr_data:
        mc.data[mc.data_idx & 127u] = b;
        mc.data_idx++;
        rx = 0x00;
        next = mc.data_idx >= MEMCARD_SECTOR_BYTES ? k_wr_sum : k_wr_data;
        break;
    case k_wr_sum:
        // The range is tested before the checksum, so a bad sector answers 0xFF even if its data
        // arrived damaged. Neither failure touches the image. The checksum field is reused to
        // carry the status to k_wr_end.
        if (mc.sector >= MEMCARD_SECTORS) {
            mc.checksum = k_status_bad_sector;
        } else if (b != sector_checksum(mc.sector_msb, mc.sector_lsb, mc.data)) {
            mc.checksum = k_status_bad_sum;
        } else {
            mc.checksum = k_status_good;
            // The file is replaced during this byte, before the guest gets its status. That status
            // speaks for the image in memory; if the flush fails, the card stays dirty.
            if (memcard_write_sector(C.mc_slot, mc.sector, mc.data) == 0)
                memcard_flush(C.mc_slot);
        }
        rx = 0x00;
        next = k_wr_ack1;
        break;
    case k_wr_ack1: rx = 0x5C; next = k_wr_ack2; break;
    case k_wr_ack2: rx = 0x5D; next = k_wr_end; break;
    case k_wr_end:
        rx = mc.checksum;
        acked = false;
        // Any write that reaches its end clears the flag, including one that reports an error.
        mc.flag = 0x00;
        break;
    // The four answers 04 00 00 80 read as two big-endian numbers, 0x0400 sectors of 0x0080 bytes,
    // matching MEMCARD_SECTORS and MEMCARD_SECTOR_BYTES.
    case k_id_a: rx = 0x04; next = k_id_b; break;
    case k_id_b: rx = 0x00; next = k_id_c; break;
    case k_id_c: rx = 0x00; next = k_id_d; break;
    case k_id_d: rx = 0x80; acked = false; break;
    default: acked = false; break;
    }
    mc.state = next;
    if (next > sio_mc_max_state)
        sio_mc_max_state = next;
    S.sio_rx_data = rx;
    // The acknowledge bit is only ever set here, so a byte that is not acknowledged leaves an
    // earlier one standing.
    if (acked)
        S.sio_stat |= SIO_STAT_ACK;
    S.sio_stat |= SIO_STAT_TX_READY | SIO_STAT_RX_READY | SIO_STAT_TX_IDLE;
}

// A fresh McContext would put the flag back to 0x08, as if the card had never been written, so the
// flag is carried over.
static void clear_transfer(McContext& c)
{
    const uint8_t flag = c.flag;
    c = McContext{};
    c.flag = flag;
}

void mc_init(void) { C = SioCardState{}; }

void mc_clear_saved_transfers(void)
{
    // Only the parked contexts are cleared; the live transfer in C.mc is left as it is.
    for (McContext& c : C.mc_slots)
        clear_transfer(c);
}

// ---- files --------------------------------------------------------------------------------

static void set_path(Card& c, const char* p)
{
    std::snprintf(c.path, sizeof c.path, "%s", p ? p : "");
}

static void set_default_path(Card& c, const char* dir, int number)
{
    std::snprintf(c.path, sizeof c.path, "%s/card%d.mcd", dir, number);
}

// Writes image to path through a temporary name; true when the card file now
// holds exactly these bytes.
static bool write_image_file(const char* path, const uint8_t* image)
{
    if (!path || !path[0])
        return false;
    // The length is passed explicitly because the image is binary and contains zero bytes.
    return KestravinV4::host_file_replace(path, std::string_view(reinterpret_cast<const char*>(image), MEMCARD_SIZE));
}

// Missing is kept apart from unusable because load_slot creates a file only for the former. Every
// doubtful case must therefore come back as k_read_not_a_card, or an existing file could be
// replaced.
enum ReadResult { k_read_card, k_read_missing, k_read_not_a_card };

// A card file is exactly MEMCARD_SIZE bytes; anything else is left alone.
static ReadResult read_image_file(const char* path, uint8_t* image, uint64_t* bytes_read = nullptr,
                                  uint32_t* opened = nullptr)
{
    std::error_code ec;
    // If the existence check itself fails, the path is not taken for missing; the open below
    // decides.
    if (!fs::exists(path, ec) && !ec)
        return k_read_missing;
    std::FILE* f = std::fopen(path, "rb");
    if (!f)
        return k_read_not_a_card;
    if (opened)
        *opened = 1;
    const size_t n = std::fread(image, 1, MEMCARD_SIZE, f);
    uint8_t extra;
    // One more byte is requested after a full read to catch longer files: one of 131073 bytes
    // fills the buffer and still has a byte to give.
    const bool longer = n == MEMCARD_SIZE && std::fread(&extra, 1, 1, f) == 1;
    std::fclose(f);
    if (bytes_read)
        *bytes_read = n;
    return n == MEMCARD_SIZE && !longer ? k_read_card : k_read_not_a_card;
}

// The path must be set before the call. An empty one leaves the slot absent.
static void load_slot(Card& c)
{
    c.present = 0;
    c.dirty = 0;
    if (!c.path[0])
        return;
    switch (read_image_file(c.path, c.data)) {
    case k_read_card: c.present = 1; break;
    case k_read_missing:
        memcard_format(c.data);
        // A new card counts as present only once its file exists, so an unwritable location leaves
        // the slot absent.
        c.present = write_image_file(c.path, c.data) ? 1 : 0;
        break;
    // The buffer may hold part of the rejected file, so it is cleared.
    case k_read_not_a_card: std::memset(c.data, 0, sizeof c.data); break;
    }
}

// Creates the directory that holds path (everything before its last '/').
static void ensure_parent_dir(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    if (!slash || slash == path)
        return;
    char dir[MEMCARD_PATH_MAX];
    std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - path), path);
    memcard_ensure_dir(dir);
}

// Covers bytes 0 to 126; byte 127 is where the result is stored.
static inline uint8_t frame_checksum(const uint8_t* frame)
{
    uint8_t x = 0;
    for (int i = 0; i < 127; i++)
        x ^= frame[i];
    return x;
}

extern "C" {

void memcard_ensure_dir(const char* path)
{
    if (!path || !path[0])
        return;
    std::error_code ec;
    // Errors are dropped here; a directory that could not be made shows up when a file in it fails
    // to be written.
    fs::create_directories(fs::path(path), ec);
}

void memcard_format(uint8_t* image)
{
    if (!image)
        return;
    // The first 8192 bytes are block 0, 64 frames of 128 bytes, which holds the card's own tables.
    // The other 15 blocks are filled with 0xFF.
    std::memset(image, 0, 8192);
    std::memset(image + 8192, 0xFF, MEMCARD_SIZE - 8192);
    uint8_t* f = image;
    f[0] = 'M';
    f[1] = 'C';
    // Frames 1 to 15 are the directory, one for each data block; 0xFFFF in bytes 8 and 9 means no
    // next block.
    for (int n = 1; n <= 15; n++) {
        uint8_t* d = image + n * 128;
        d[0] = 0xA0;  // free block
        d[8] = d[9] = 0xFF;
    }
    for (int n = 16; n <= 35; n++) {
        uint8_t* d = image + n * 128;
        std::memset(d, 0xFF, 4);  // no bad sector
        d[8] = d[9] = 0xFF;
    }
    // Runs after all fields are set. Frame 0 gets 'M' ^ 'C' = 0x0E, a free directory frame 0xA0,
    // and a bad-sector frame 0x00 because its six 0xFF bytes cancel.
    for (int n = 0; n <= 35; n++)
        image[n * 128 + 127] = frame_checksum(image + n * 128);
    // Frame 63 is a copy of the header, taken last so that it includes the checksum.
    std::memcpy(image + 63 * 128, image, 128);
}

void memcard_init_slots(const char* dir, const MemcardSlotPaths* choice)
{
    // Both slots are emptied first, so a disabled one ends with no path and no card.
    for (Card& c : cards) {
        std::memset(c.data, 0, sizeof c.data);
        c.path[0] = 0;
        c.present = c.dirty = 0;
    }
    memcard_ensure_dir(dir);
    for (int s = 0; s < 2; s++) {
        const char* path = choice ? (s == 0 ? choice->card1_path : choice->card2_path) : nullptr;
        const int enabled = choice ? (s == 0 ? choice->card1_enabled : choice->card2_enabled) : 1;
        if (!enabled)
            continue;
        if (path && path[0])
            set_path(cards[s], path);
        else if (dir)
            set_default_path(cards[s], dir, s + 1);
        else
            continue;
        load_slot(cards[s]);
    }
}

void memcard_init(const char* dir) { memcard_init_slots(dir, nullptr); }

int memcard_is_present(uint32_t slot) { return slot < 2 ? static_cast<int>(cards[slot].present) : 0; }

int memcard_read_sector(uint32_t slot, uint32_t sector, uint8_t out[MEMCARD_SECTOR_BYTES])
{
    if (slot > 1 || sector >= MEMCARD_SECTORS || !cards[slot].present || !out)
        return -1;
    std::memcpy(out, cards[slot].data + sector * MEMCARD_SECTOR_BYTES, MEMCARD_SECTOR_BYTES);
    return 0;
}

int memcard_write_sector(uint32_t slot, uint32_t sector, const uint8_t in[MEMCARD_SECTOR_BYTES])
{
    if (slot > 1 || sector >= MEMCARD_SECTORS || !cards[slot].present || !in)
        return -1;
    std::memcpy(cards[slot].data + sector * MEMCARD_SECTOR_BYTES, in, MEMCARD_SECTOR_BYTES);
    // Only memory changes here; the caller must flush to reach the file.
    cards[slot].dirty = 1;
    return 0;
}

void memcard_flush(uint32_t slot)
{
    if (slot > 1)
        return;
    Card& c = cards[slot];
    if (c.dirty && c.path[0] && write_image_file(c.path, c.data))
        c.dirty = 0;
}

void memcard_flush_all(void)
{
    memcard_flush(0);
    memcard_flush(1);
}

int memcard_export_raw(uint32_t slot, uint8_t* out)
{
    if (slot > 1 || !out || !cards[slot].present)
        return -1;
    std::memcpy(out, cards[slot].data, MEMCARD_SIZE);
    return 0;
}

int memcard_import_raw(uint32_t slot, const uint8_t* in)
{
    // A path is required but a card is not, so an import can fill a slot that was absent.
    if (slot > 1 || !in || !cards[slot].path[0])
        return -1;
    Card& c = cards[slot];
    std::memcpy(c.data, in, MEMCARD_SIZE);
    c.present = 1;
    c.dirty = 1;
    memcard_flush(slot);
    return 0;
}

int memcard_rebind_dir(const char* dir)
{
    if (!dir || !dir[0])
        return -1;
    memcard_ensure_dir(dir);
    for (int s = 0; s < 2; s++) {
        Card& c = cards[s];
        if (!c.present && !c.path[0])
            continue;
        set_default_path(c, dir, s + 1);
        // The file at the new path does not hold this image yet; without the mark the flush would
        // skip a card that was unchanged.
        c.dirty = 1;
        memcard_flush(static_cast<uint32_t>(s));
    }
    return 0;
}

// Only the paths change. The images stay until memcard_reload_bound reads the new files, and a
// flush before that writes the old image to the new path.
void memcard_rebind_paths(const char* path1, const char* path2)
{
    if (path1 && path1[0])
        set_path(cards[0], path1);
    if (path2 && path2[0])
        set_path(cards[1], path2);
}

void memcard_rebind_path(uint32_t slot, const char* path)
{
    if (slot > 1)
        return;
    Card& c = cards[slot];
    // An empty path removes the card and drops changes that were not flushed.
    if (!path || !path[0]) {
        c.path[0] = 0;
        c.present = c.dirty = 0;
        return;
    }
    set_path(c, path);
    ensure_parent_dir(c.path);
}

void memcard_reload_bound(void)
{
    for (Card& c : cards) {
        c.dirty = 0;
        // Unlike load_slot, this creates nothing: a missing file leaves the slot absent.
        c.present = c.path[0] && read_image_file(c.path, c.data) == k_read_card ? 1 : 0;
    }
}

int memcard_format_file(const char* path)
{
    if (!path || !path[0])
        return -1;
    // Static to keep 128 KiB off the stack; the buffer is shared between calls, so they must not
    // overlap.
    static uint8_t image[MEMCARD_SIZE];
    memcard_format(image);
    return write_image_file(path, image) ? 0 : -1;
}

// Returns 0 even for a missing or unusable file; the caller has to look at opened and valid.
int memcard_summary_path(const char* path, MemcardSummary* out)
{
    if (!out)
        return -1;
    *out = MemcardSummary{};
    if (!path || !path[0])
        return 0;
    static uint8_t image[MEMCARD_SIZE];
    const ReadResult r = read_image_file(path, image, &out->bytes_read, &out->opened);
    out->frames = 15;
    if (r == k_read_card && image[0] == 'M' && image[1] == 'C') {
        out->valid = 1;
        for (int n = 1; n <= 15; n++) {
            // The high nibble decides: 0x51 counts as used, the 0xA0 of a formatted card as free.
            const bool used = (image[n * 128] & 0xF0) == 0x50;
            out->in_use[n - 1] = used ? 1 : 0;
            out->used_blocks += used ? 1 : 0;
        }
    }
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    if (!ec)
        out->mtime = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::file_clock::to_sys(t).time_since_epoch())
                         .count();
    return 0;
}

// ---- diagnostics ------------------------------------------------------------------------------

int memcard_debug_info(uint32_t slot, const char** path, uint8_t first[2], int* present, int* dirty)
{
    if (slot > 1)
        return -1;
    const Card& c = cards[slot];
    // Points into the slot's own buffer, so the text changes when the slot is bound to another
    // path.
    if (path)
        *path = c.path;
    if (first) {
        first[0] = c.data[0];
        first[1] = c.data[1];
    }
    if (present)
        *present = static_cast<int>(c.present);
    if (dirty)
        *dirty = static_cast<int>(c.dirty);
    return 0;
}

uint32_t memcard_debug_read_buffer(uint32_t slot, uint32_t offset, uint32_t length, uint8_t* out)
{
    if (slot > 1 || !cards[slot].present || offset >= MEMCARD_SIZE || length == 0 || !out)
        return 0;
    // Clamps to the end of the image: offset 131000 with length 200 copies 72 bytes. Comparing
    // with the remainder avoids the overflow that offset + length could have.
    const uint32_t n = length < MEMCARD_SIZE - offset ? length : MEMCARD_SIZE - offset;
    std::memcpy(out, cards[slot].data + offset, n);
    return n;
}

}  // extern "C"
