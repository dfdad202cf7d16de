// The savestate slot manager: twelve slot files per game, BIOS and disc,
// their thumbnails, and the one-time move of slot files from before slots
// were kept per BIOS. Slot files are outside input: every read is checked
// against the image's 64 MiB cap, and the move leaves every name that is
// not exactly a legacy slot name alone. Requests and their service:
// savestate_requests.cpp.
#include "state/savestate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fnmatch.h>
#include <sys/stat.h>

#include "runtime/gpu/gpu.h"
#include "state/boot_state.h"

namespace fs = std::filesystem;

namespace {

// Turns slot numbers into file names and does the reading, writing and checking behind them.
// savestate_configure fills the statics below; slot_file builds a name from them on each call, and
// the slot and thumbnail functions go through it, so they return 0 before configuration.
// Configuration also moves legacy files into their BIOS folder and then counts those without a
// disc part, so savestate_set_disc_scope has to run first for that count to be printed. Images
// pass through as plain bytes; boot_state_check_buffer judges them against the checksum and entry
// PC kept here.
constexpr size_t k_path_max = 512;
constexpr uint32_t k_thumb_magic = 0x48545350u;  // "PSTH"
constexpr int k_thumb_w = PSX_SAVESTATE_THUMB_W, k_thumb_h = PSX_SAVESTATE_THUMB_H;
// Its presence in the root marks the move as done; deleting it makes the next configuration with a
// BIOS name scan the root again.
constexpr const char* k_note_name = ".pst_bios_isolated";

bool s_configured = false;
char s_root[k_path_max] = "";
char s_dir[k_path_max] = "";
char s_bios_token[32] = "";
// 0 means the built-in BIOS is unknown; legacy_target then sends no file to its folder.
uint32_t s_openbios_wordsum = 0;
uint32_t s_bios_checksum = 0;
uint32_t s_entry_pc = 0;
char s_disc_scope[16] = "";

// Every missing level of a path of at most 511 characters; failures are
// the later open's to report.
void make_dirs(const char* path)
{
    // An empty path stands for the working folder, so there is nothing to make.
    if (!path[0] || std::strlen(path) >= k_path_max)
        return;
    // Passing an error_code makes the call report failure through it instead of throwing.
    std::error_code ec;
    fs::create_directories(path, ec);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "state_" + 1..8 hexadecimal digits + "_slot" + two digits + ".pst": a
// slot file named before disc scopes (a disc part does not qualify).
bool legacy_slot_name(const std::string& name)
{
    if (name.rfind("state_", 0) != 0)
        return false;
    size_t at = 6;
    while (at < name.size() && is_hex(name[at]))
        at++;
    const size_t hex = at - 6;
    // For "state_80010000_slot03.pst" the digits end at 14 and the length is 14 + 11 = 25: five
    // characters of "_slot", two digits and four of ".pst". The length test comes before the
    // indexing, so name[at + 5] and name[at + 6] exist when they are read. A name with "_disc2"
    // after the digits fails the "_slot" comparison.
    return hex >= 1 && hex <= 8 && name.size() == at + 11 && name.compare(at, 5, "_slot") == 0 &&
           is_digit(name[at + 5]) && is_digit(name[at + 6]) && name.compare(at + 7, 4, ".pst") == 0;
}

// Where a legacy file belongs: the built-in BIOS's folder when its header
// says it was saved on it, else the other.
const char* legacy_target(const fs::path& file)
{
    uint8_t head[12] = {};
    FILE* f = std::fopen(file.c_str(), "rb");
    const bool read = f && std::fread(head, 1, sizeof head, f) == sizeof head;
    if (f)
        std::fclose(f);
    // The top byte is made unsigned before its shift, because as an int a value of 0x80 or more
    // would reach the sign bit.
    auto word = [&](int i) { return head[4 * i] | head[4 * i + 1] << 8 | head[4 * i + 2] << 16 | uint32_t(head[4 * i + 3]) << 24; };
    if (read && word(0) == BOOT_STATE_MAGIC && word(1) >= BOOT_STATE_VERSION_MIN && word(1) <= BOOT_STATE_VERSION &&
        s_openbios_wordsum != 0 && word(2) == s_openbios_wordsum)
        return "openbios";
    return "scph1001";
}

// Needs s_openbios_wordsum to be set already, since legacy_target compares against it.
void migrate_legacy(const fs::path& root)
{
    std::error_code ec;
    if (fs::exists(root / k_note_name, ec))
        return;
    make_dirs(root.c_str());
    int moved = 0, skipped = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(root, ec)) {
        const std::string name = e.path().filename().string();
        if (fnmatch("state_*.pst", name.c_str(), 0) != 0 || e.is_directory(ec) || !legacy_slot_name(name))
            continue;
        const fs::path dir = root / legacy_target(e.path());
        make_dirs(dir.c_str());
        const fs::path to = dir / name;
        // rename replaces an existing target on POSIX systems, so a slot already in the BIOS
        // folder is looked for first; the legacy file then stays in the root and counts as
        // skipped.
        if (fs::exists(to, ec) || std::rename(e.path().c_str(), to.c_str()) != 0)
            skipped++;
        else
            moved++;
    }
    // The note is written even when nothing moved or some files were skipped, so those skipped are
    // not tried again at the next start.
    if (FILE* f = std::fopen((root / k_note_name).c_str(), "wb")) {
        std::fprintf(f, "kestravin-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved, skipped);
        std::fclose(f);
    }
    if (moved || skipped) {
        std::printf("kestravin: savestate BIOS isolate — migrated %d legacy .pst (skipped %d) under %s\n", moved,
                    skipped, root.c_str());
        std::fflush(stdout);
    }
}

// With a disc scope, the slot files of the folder named without one are
// not this disc's: say so once.
void note_unscoped_slots()
{
    if (!s_disc_scope[0] || !s_dir[0])
        return;
    int n = 0;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(s_dir, ec))
        if (legacy_slot_name(e.path().filename().string()))
            n++;
    if (n) {
        std::printf("kestravin: %d savestate(s) in %s predate per-disc naming and are not listed; nothing in them "
                    "says which disc they were taken on, so rename with the disc token to use one.\n",
                    n, s_dir);
        std::fflush(stdout);
    }
}

bool slot_file(int slot, char* out, size_t size)
{
    if (!s_configured || slot < 0 || slot >= PSX_SAVESTATE_SLOTS || !out || !size)
        return false;
    // With folder "saves/openbios", entry 0x80010000, scope "_disc2" and slot 3 this gives
    // "saves/openbios/state_80010000_disc2_slot03.pst". Without a folder the slash is left out
    // too, or the name would point at the filesystem root.
    const int n = std::snprintf(out, size, "%s%sstate_%08X%s_slot%02d.pst", s_dir, s_dir[0] ? "/" : "", s_entry_pc,
                                s_disc_scope, slot);
    // snprintf returns the length it wanted, so a result equal to size was already cut by the
    // terminator.
    return n > 0 && size_t(n) < size;
}

// A companion of the slot file: its name with a suffix.
bool companion(int slot, const char* suffix, char* out, size_t size)
{
    // A folder of 511 characters plus at most 41 for the slash and file name makes 552, which fits
    // in 576 with its terminator. A longer name part needs this margin checked in the other path
    // buffers too.
    char base[k_path_max + 64];
    if (!slot_file(slot, base, sizeof base))
        return false;
    const int n = std::snprintf(out, size, "%s%s", base, suffix);
    return n > 0 && size_t(n) < size;
}

// Stores the low byte first whatever the host's byte order: 0xFF102030 becomes 30 20 10 FF.
// get_u32 is its inverse.
void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" {

void savestate_set_disc_scope(int index)
{
    // The largest int has ten digits, so "_disc" and the number take at most 15 characters and
    // exactly fill the 16-byte buffer with the terminator. slot_file reads the scope at each call,
    // so a change applies to the next name built.
    if (index >= 1)
        std::snprintf(s_disc_scope, sizeof s_disc_scope, "_disc%d", index);
    else
        s_disc_scope[0] = '\0';
}

const char* savestate_disc_scope(void) { return s_disc_scope; }

void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t game_token, const char* bios_name,
                         uint32_t openbios_word_sum)
{
    s_bios_checksum = bios_checksum;
    s_entry_pc = game_token;
    s_configured = true;
    // Cleared before the early returns, so a second configuration keeps no folder or BIOS token
    // from the first.
    s_root[0] = s_dir[0] = s_bios_token[0] = '\0';
    s_openbios_wordsum = 0;
    if (!root || !*root)
        return;
    // Without a BIOS name there is no folder to sort into: nothing is moved, and s_root and the
    // token stay empty.
    if (!bios_name || !*bios_name) {
        std::snprintf(s_dir, sizeof s_dir, "%s", root);
        make_dirs(s_dir);
        return;
    }
    std::snprintf(s_root, sizeof s_root, "%s", root);
    // Strips trailing separators so that the joined path has one: "saves//" becomes "saves".
    // Stopping at one character keeps a root of "/" intact.
    for (size_t n = std::strlen(s_root); n > 1 && (s_root[n - 1] == '/' || s_root[n - 1] == '\\'); n--)
        s_root[n - 1] = '\0';
    std::snprintf(s_bios_token, sizeof s_bios_token, "%s", bios_name);
    // Has to be set before migrate_legacy, which sorts files by it.
    s_openbios_wordsum = openbios_word_sum;
    migrate_legacy(s_root);
    const int n = std::snprintf(s_dir, sizeof s_dir, "%s/%s", s_root, s_bios_token);
    // A joined path that doesn't fit is dropped for the root itself, as a cut one would name some
    // other folder.
    if (n < 0 || size_t(n) >= sizeof s_dir)
        std::snprintf(s_dir, sizeof s_dir, "%s", s_root);
    make_dirs(s_dir);
    note_unscoped_slots();
}

int savestate_slot_path(int slot, char* buffer, size_t size)
{
    if (slot_file(slot, buffer, size))
        return 1;
    if (buffer && size)
        buffer[0] = '\0';  // never a cut name
    return 0;
}

// An empty file counts as no slot, in line with savestate_read_slot, which refuses a size of 0.
// mtime may be null, and savestate_slot_exists relies on that.
int savestate_slot_mtime(int slot, int64_t* mtime)
{
    char path[k_path_max + 64];
    struct stat st;
    if (!slot_file(slot, path, sizeof path) || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return 0;
    if (mtime)
        *mtime = int64_t(st.st_mtime);
    return 1;
}

int savestate_slot_exists(int slot) { return savestate_slot_mtime(slot, nullptr); }

int savestate_read_slot(int slot, uint8_t** data, size_t* length)
{
    if (!data || !length)
        return 0;
    *data = nullptr;
    *length = 0;
    char path[k_path_max + 64];
    if (!slot_file(slot, path, sizeof path))
        return 0;
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return 0;
    // Stays -1 when the seek fails, which the range test below then rejects.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    uint8_t* buf = nullptr;
    // The order matters: the size is checked before it is used for the allocation, and the file is
    // rewound before it is read. A short read fails the whole call, and the caller's outputs are
    // set only after success.
    const bool ok = size >= 1 && size <= long(BOOT_STATE_MAX_BYTES) && std::fseek(f, 0, SEEK_SET) == 0 &&
                    (buf = static_cast<uint8_t*>(std::malloc(size_t(size)))) != nullptr &&
                    std::fread(buf, 1, size_t(size), f) == size_t(size);
    std::fclose(f);
    if (!ok) {
        // buf is still null when an earlier test failed, and free accepts null.
        std::free(buf);
        return 0;
    }
    *data = buf;
    *length = size_t(size);
    return 1;
}

// Until the rename the old slot file is untouched, so a write that fails halfway costs only the
// temporary, which is removed.
int savestate_write_slot(int slot, const uint8_t* data, size_t length)
{
    if (!data || !length)
        return 0;
    char path[k_path_max + 64], tmp[k_path_max + 80];
    if (!slot_file(slot, path, sizeof path)) {
        std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n",
                     slot, s_dir, s_configured ? 1 : 0);
        return 0;
    }
    // The folder may have gone since configuration, so it is made again before the open.
    make_dirs(s_dir);
    std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE* f = std::fopen(tmp, "wb");
    if (!f) {
        std::fprintf(stderr, "savestate: write_slot fopen('%s') failed: %s\n", tmp, std::strerror(errno));
        return 0;
    }
    const size_t wrote = std::fwrite(data, 1, length, f);
    if (wrote != length) {
        std::fprintf(stderr, "savestate: write_slot fwrite('%s') %zu/%zu failed: %s\n", tmp, wrote, length,
                     std::strerror(errno));
        std::fclose(f);
        std::remove(tmp);
        return 0;
    }
    // fwrite may only have filled the stream's buffer, so a full disk can first show up here or in
    // fclose.
    const bool flushed = std::fflush(f) == 0;
    // fclose stands first so that the stream is closed even after a failed flush; the rename runs
    // only if both succeeded.
    if (std::fclose(f) != 0 || !flushed || std::rename(tmp, path) != 0) {
        std::fprintf(stderr, "savestate: write_slot flush/close('%s') failed: %s\n", tmp, std::strerror(errno));
        std::remove(tmp);
        return 0;
    }
    return 1;
}

int savestate_slot_compatible(int slot, char* reason, size_t reason_size)
{
    if (reason && reason_size)
        reason[0] = '\0';
    auto say = [&](const char* text) {
        if (reason && reason_size)
            std::snprintf(reason, reason_size, "%s", text);
        return 0;
    };
    if (!s_configured)
        return say("not_configured");
    uint8_t* data = nullptr;
    size_t length = 0;
    // "missing" also covers a bad slot number and an empty, oversized or unreadable file, as
    // savestate_read_slot returns 0 for them alike.
    if (!savestate_read_slot(slot, &data, &length))
        return say("missing");
    const int ok = boot_state_check_buffer(data, length, s_bios_checksum, s_entry_pc, reason, reason_size);
    std::free(data);
    return ok;
}

int savestate_capture_thumb(int slot)
{
    char path[k_path_max + 80];
    if (!companion(slot, ".thumb", path, sizeof path))
        return 0;
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    // A size of 0 or less falls back to 320 x 240, so the scaling below has a picture to step
    // through.
    const int w = info.width > 0 ? info.width : 320, h = info.height > 0 ? info.height : 240;
    // 12 header bytes and 4 x 128 x 96 = 49152 pixel bytes, kept static to spare the stack; calls
    // must therefore not overlap.
    static uint8_t file[12 + 4 * k_thumb_w * k_thumb_h];
    put_u32(file, k_thumb_magic);
    put_u32(file + 4, k_thumb_w);
    put_u32(file + 8, k_thumb_h);
    uint8_t* p = file + 12;
    // Takes the nearest source pixel, rounding down: at width 320 column 1 reads 2 and column 127
    // reads 317, so the index stays below the width. A disabled display gives opaque black, and
    // alpha is forced to 0xFF either way.
    for (int y = 0; y < k_thumb_h; y++)
        for (int x = 0; x < k_thumb_w; x++, p += 4)
            put_u32(p, info.disabled ? 0xFF000000u
                                     : 0xFF000000u | gpu_display_pixel_argb(&info, w * x / k_thumb_w, h * y / k_thumb_h));
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return 0;
    const bool ok = std::fwrite(file, 1, sizeof file, f) == sizeof file;
    // A partly written thumbnail is removed, so the slot shows none instead of a broken one.
    if (std::fclose(f) != 0 || !ok) {
        std::remove(path);
        return 0;
    }
    return 1;
}

int savestate_read_thumb(int slot, uint32_t* pixels, int width, int height)
{
    char path[k_path_max + 80];
    if (!pixels || width != k_thumb_w || height != k_thumb_h || !companion(slot, ".thumb", path, sizeof path))
        return 0;
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return 0;
    uint8_t head[12];
    // The stored size has to match the built-in one, because body and the caller's buffer are laid
    // out for exactly that many pixels.
    bool ok = std::fread(head, 1, sizeof head, f) == sizeof head && get_u32(head) == k_thumb_magic &&
              get_u32(head + 4) == uint32_t(k_thumb_w) && get_u32(head + 8) == uint32_t(k_thumb_h);
    static uint8_t body[4 * k_thumb_w * k_thumb_h];
    ok = ok && std::fread(body, 1, sizeof body, f) == sizeof body;
    std::fclose(f);
    if (!ok)
        return 0;
    // Reached only after a whole read, so on failure the caller's pixels are left as they were.
    for (int i = 0; i < k_thumb_w * k_thumb_h; i++)
        pixels[i] = get_u32(body + 4 * i);
    return 1;
}

int savestate_configured(void) { return s_configured ? 1 : 0; }
const char* savestate_dir(void) { return s_dir; }
const char* savestate_root_dir(void) { return s_root; }
const char* savestate_bios_token(void) { return s_bios_token; }
uint32_t savestate_openbios_wordsum(void) { return s_openbios_wordsum; }

// Hands out the two values a save is written with and a load is checked against; either pointer
// may be null.
void savestate_get_integrity(uint32_t* checksum, uint32_t* entry_pc)
{
    if (checksum)
        *checksum = s_bios_checksum;
    if (entry_pc)
        *entry_pc = s_entry_pc;
}
}
