// User BIOS modules (see psx_bios_module.h): the known dumps, a file's
// identity, the module cache, loading and checking a module, and the
// acquisition start-up asks for.
//
// A module is trusted only as far as it is checked: it must answer this
// build's ABI tag and code-generation hash (the hash is also part of the
// cache path, so another build never even looks at it), and its descriptor
// must name the very image it is asked for, by CRC-32 and size, before it
// is registered. Whatever fails after the library was opened closes it
// again, so a rejected module is never left mapped and can be deleted and
// built anew in its place.
#include "runtime/core/psx_bios_module.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "debug/debug_hooks.h"
#include "mods/mod_runtime.h"
#include "overlay/overlay_loader.h"
#include "platform/module.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_bios_hle.h"
#include "runtime/core/psx_bios_module_build.h"
#include "psx_bios_module_codegen.h"  // generated: PSX_BIOS_MODULE_CODEGEN_HASH
#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_kernel_bless.h"
#include "runtime/core/psx_segment_miss.h"

namespace fs = std::filesystem;
using KestravinV4::bios_module_note;

// The two 32-bit fields take 8 bytes and the 23 pointers after them 184, which makes 192. A module
// reads this table by offset, so a field added, dropped or resized must come with a new ABI tag.
static_assert(sizeof(BiosModuleCallbacks) == 192, "the callback table is 192 bytes");
// The offsets pin the order as well as the size: bios_hle_hook is the 15th pointer, so 8 + 14 * 8
// = 120, and mod_dispatch_guest_function is the last, so 8 + 22 * 8 = 184.
static_assert(offsetof(BiosModuleCallbacks, bios_hle_hook) == 120 &&
              offsetof(BiosModuleCallbacks, mod_dispatch_guest_function) == 184);

extern "C" {

const PsxKnownBiosImage psx_known_bios_images[PSX_KNOWN_BIOS_IMAGE_COUNT] = {
    {"SCPH1001", "SCPH-1001", 0x37157331u, 524288u},
    {"SCPH5500", "SCPH-5500", 0xFF3EEB8Cu, 524288u},
    {"SCPH5501", "SCPH-5501", 0x8D8CB7E4u, 524288u},
    {"SCPH5552", "SCPH-5552", 0xD786F0B9u, 524288u},
};

}  // extern "C"

// ---- state -------------------------------------------------------------------------------------
static PsxBiosModuleProgressFn s_progress_fn = nullptr;
// Passed back untouched with each report; it must stay valid until another callback is set.
static void* s_progress_ctx = nullptr;
// Empty until the first note. Callers get a pointer to this buffer itself, so the next note
// changes the text they hold.
static char s_note[512] = "";
// Handed to every module's initialisation; modules may keep the pointer.
static BiosModuleCallbacks s_callbacks;

namespace {

// Files of no bytes or more than this have no identity.
constexpr uint64_t k_identity_max = 0x800000u;
// 0x80000 is 524288, the size shared by all four rows of the table above.
constexpr uint32_t k_known_size = 0x80000u;

// What a file is recognised by. The size is 64 bits wide so that a file's length is compared whole
// against the table's 32-bit sizes.
struct Identity {
    uint32_t crc32 = 0;
    uint64_t size = 0;
};

// The size and CRC-32 of the whole file, read in one piece.
bool read_identity(const char* path, Identity* id)
{
    // The error_code overloads report failure by value; a missing or unreadable path gives false
    // instead of an exception.
    std::error_code ec;
    if (!path || !fs::is_regular_file(path, ec))
        return false;
    // The size is checked before the buffer is allocated, so a huge file costs no memory and an
    // empty one never reaches the checksum.
    const uintmax_t size = fs::file_size(path, ec);
    if (ec || size == 0 || size > k_identity_max)
        return false;
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // A read that ends short of the size fails here, so a file that shrinks meanwhile gets no
    // checksum of partial data.
    if (!f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        return false;
    // *id is written only once the whole file has been read; on each failure above it keeps what
    // it held.
    id->size = size;
    id->crc32 = crc32_compute(bytes.data(), bytes.size());
    return true;
}

// Size and CRC-32 must both match. The pointer returned is into the static table and stays valid;
// null means an unknown image.
const PsxKnownBiosImage* known_image(const Identity& id)
{
    for (const PsxKnownBiosImage& k : psx_known_bios_images)
        if (id.size == k.size && id.crc32 == k.crc32)
            return &k;
    return nullptr;
}

bool regular_file(const std::string& p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Compares descriptor addresses, not contents: opening a library that is already loaded yields the
// same descriptor address.
bool registered(const PsxBiosBackend* b)
{
    // Called for its effect alone: it seeds the registry, so the loop below doesn't read a count
    // that is still zero.
    psx_bios_registry_seeded_count();
    for (uint32_t i = 0; i < psx_bios_registry_count; i++)
        if (psx_bios_registry[i] == b)
            return true;
    return false;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // Longer text is cut at 767 characters; vsnprintf still ends it with a zero.
    char buf[768];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Text that doesn't fit is cut to size - 1 characters and terminated; a null or zero-sized buffer
// is left alone, so callers may pass none.
void copy_message(const std::string& text, char* out, size_t size)
{
    if (out && size > 0)
        std::snprintf(out, size, "%s", text.c_str());
}

// Loads the module at path; with want, its descriptor must be for that image.
const PsxBiosBackend* load_module(const std::string& path, const Identity* want, std::string* why)
{
    if (!regular_file(path)) {
        *why = "module file missing";
        return nullptr;
    }
    std::string error;
    KestravinV4::HostModule* m = KestravinV4::host_module_open(path.c_str(), &error);
    if (!m) {
        *why = "dlopen failed (" + error + ")";
        return nullptr;
    }
    const PsxBiosBackend* b = nullptr;
    // All four exports are looked up before any is called, so a library that lacks one is turned
    // away without running its functions.
    const auto abi = reinterpret_cast<PsxBiosModuleAbiFn>(KestravinV4::host_module_symbol(m, "psx_bios_module_abi"));
    const auto hash =
        reinterpret_cast<PsxBiosModuleHashFn>(KestravinV4::host_module_symbol(m, "psx_bios_module_codegen_hash"));
    const auto init = reinterpret_cast<PsxBiosModuleInitFn>(KestravinV4::host_module_symbol(m, "psx_bios_module_init"));
    const auto backend =
        reinterpret_cast<PsxBiosModuleBackendFn>(KestravinV4::host_module_symbol(m, "psx_bios_module_backend"));
    if (!abi || !hash || !init || !backend) {
        *why = "not a BIOS module (exports missing)";
    } else if (abi() != PSX_BIOS_MODULE_ABI_TAG) {
        *why = format("ABI tag %08x != host %08x", abi(), PSX_BIOS_MODULE_ABI_TAG);
    } else if (hash() != PSX_BIOS_MODULE_CODEGEN_HASH) {
        *why = format("codegen hash %08x != host %08x", hash(), PSX_BIOS_MODULE_CODEGEN_HASH);
    } else {
        // Filled only after the tag and hash agree, because both sides must share the table's
        // layout before init reads it. The table is static, so a pointer the module keeps outlives
        // this call.
        psx_bios_module_fill_callbacks(&s_callbacks);
        if (!init(overlay_loader_callbacks(), &s_callbacks)) {
            *why = "module init refused the callback tables";
        } else if (!(b = backend()) || !b->image || !b->dispatch || !b->dispatch_call) {
            *why = "module descriptor incomplete";
            // b was already assigned in the condition. Setting it back to null sends this case
            // through the shared exit below, which closes the library; the two branches further
            // down do the same.
            b = nullptr;
        } else if (want && (b->image->crc32 != want->crc32 || b->image->size != want->size)) {
            *why = format("module built for another image (CRC %08X, %u bytes)", b->image->crc32, b->image->size);
            b = nullptr;
        } else if (registered(b)) {
            // The same library opened again: the first opening keeps it.
            KestravinV4::host_module_close(m);
            return b;
        } else if (!psx_bios_register(b)) {
            *why = "backend registry full";
            b = nullptr;
        }
    }
    if (!b) {
        KestravinV4::host_module_close(m);
        return nullptr;
    }
    bios_module_note("loaded %s (%s, CRC %08X)", path.c_str(), b->image->image_id ? b->image->image_id : "?",
                     b->image->crc32);
    return b;
}

// Tries the cheapest source first: a registered back end, then the cached module, then a build.
// *why is set on each path that returns null.
const PsxBiosBackend* acquire(const char* bios_path, const char* exe_dir, int allow_build, std::string* why)
{
    // The three checks run as one chain, and known is set only when all pass. A null known
    // therefore stands for each of these failures, with the reason already in *why.
    Identity id;
    const PsxKnownBiosImage* known = nullptr;
    if (!psx_bios_bundled())
        *why = "no bundled backend (setup host)";
    else if (!read_identity(bios_path, &id))
        *why = "cannot read the BIOS file";
    else if (!(known = known_image(id)))
        *why = "no shipped profile matches this image (size/CRC)";
    if (!known)
        return nullptr;
    // A hit here avoids touching the disk cache, so asking twice for the same image gives the same
    // back end. It also matches a built-in back end for that image.
    for (uint32_t i = 0; i < psx_bios_registry_count; i++) {
        const PsxBiosImage* img = psx_bios_registry[i]->image;
        if (img->crc32 == id.crc32 && img->size == k_known_size)
            return psx_bios_registry[i];
    }
    char path[PSX_BIOS_MODULE_PATH_MAX];
    // A null exe_dir also ends here, before it could reach the toolchain search, which takes a
    // std::string.
    if (!psx_bios_module_cache_path(exe_dir, known->model, id.crc32, path, sizeof path)) {
        *why = "cache path too long";
        return nullptr;
    }
    // A cached module is tried even when building is not allowed, and needs no toolchain.
    if (regular_file(path)) {
        std::string rejected;
        if (const PsxBiosBackend* b = load_module(path, &id, &rejected))
            return b;
        bios_module_note("cached module %s rejected: %s (rebuilding)", path, rejected.c_str());
        std::error_code ec;
        // Deletion comes before the allow_build check, so a rejected file goes even when no build
        // follows. The caller then reads "not built yet", while the note above holds the actual
        // reason.
        fs::remove(path, ec);
    }
    if (!allow_build) {
        *why = "not built yet";
        return nullptr;
    }
    // The toolchain is looked for only now, so a player with a cached module can start without
    // one.
    const KestravinV4::BiosToolchain tc = KestravinV4::bios_toolchain_find(exe_dir);
    if (!tc.usable) {
        *why = "no overlay toolchain beside the executable (or no compiler)";
        return nullptr;
    }
    // Every folder the path names, at the one length limit the path has.
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    // True means the builder exited with 0 and a regular file stands at path; on failure the build
    // has put its own reason in *why.
    if (!KestravinV4::bios_module_build(tc, bios_path, known->model, path, why))
        return nullptr;
    std::string rejected;
    // The new module passes the same checks as a cached one. A rejection here ends the call, so a
    // builder that keeps producing unfit modules can't cause an endless loop.
    if (const PsxBiosBackend* b = load_module(path, &id, &rejected))
        return b;
    *why = "freshly built module rejected: " + rejected;
    return nullptr;
}

}  // namespace

namespace KestravinV4 {

// The text is formatted once into s_note and printed from there, so the log and the last message
// agree, both cut at 511 characters.
void bios_module_note(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(s_note, sizeof s_note, fmt, ap);
    va_end(ap);
    std::printf("psx_bios_module: %s\n", s_note);
    std::fflush(stdout);
}

void bios_module_report(float fraction, const char* text)
{
    if (s_progress_fn)
        s_progress_fn(s_progress_ctx, fraction, text);
}

}  // namespace KestravinV4

extern "C" {

int psx_bios_module_supported(const char* exe_dir)
{
    // The null test has to come first: the toolchain search takes a std::string, which can't be
    // made from a null pointer.
    return exe_dir && psx_bios_bundled() && KestravinV4::bios_toolchain_find(exe_dir).usable ? 1 : 0;
}

const char* psx_bios_module_known_id(uint32_t crc32, uint64_t size)
{
    const PsxKnownBiosImage* k = known_image(Identity{crc32, size});
    return k ? k->label : nullptr;
}

int psx_bios_module_cache_path(const char* exe_dir, const char* stem, uint32_t crc32, char* buf, size_t size)
{
    if (!exe_dir || !stem || !buf || size == 0)
        return 0;
    // For the first known dump the path ends in "bm2_<hash>_f2/SCPH1001_37157331.so". Format, hash
    // and flavor are in the folder name, so changing one of them leads to another folder.
    const int n = std::snprintf(buf, size, "%s/cache/bios/%s/bm%u_%08x_f%u/%s_%08X.so", exe_dir,
                                overlay_loader_arch_abi(), PSX_BIOS_MODULE_FORMAT, PSX_BIOS_MODULE_CODEGEN_HASH,
                                PSX_BIOS_MODULE_FLAVOR, stem, crc32);
    // snprintf returns the length it wanted to write, without the final zero. With a 1400-byte
    // buffer, 1399 fits and 1400 means the path was cut.
    return n > 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

// Looks only for the file and doesn't open it, so acquiring may still reject the module and need a
// build.
int psx_bios_module_is_cached(const char* bios_path, const char* exe_dir)
{
    Identity id;
    const PsxKnownBiosImage* known = read_identity(bios_path, &id) ? known_image(id) : nullptr;
    char path[PSX_BIOS_MODULE_PATH_MAX];
    return known && psx_bios_module_cache_path(exe_dir, known->model, id.crc32, path, sizeof path) &&
                   regular_file(path)
               ? 1
               : 0;
}

// message is written only on failure; after a success it holds whatever the caller had in it.
const PsxBiosBackend* psx_bios_module_acquire(const char* bios_path, const char* exe_dir, int allow_build,
                                              char* message, size_t message_size)
{
    std::string why;
    const PsxBiosBackend* b = acquire(bios_path, exe_dir, allow_build, &why);
    if (!b)
        copy_message(why, message, message_size);
    return b;
}

// No image is asked for, so the descriptor's CRC and size go unchecked. A null path becomes an
// empty one and fails as a missing file.
const PsxBiosBackend* psx_bios_module_load(const char* path, char* message, size_t message_size)
{
    std::string why;
    const PsxBiosBackend* b = load_module(path ? path : "", nullptr, &why);
    if (!b)
        copy_message(why, message, message_size);
    return b;
}

// The initialisers are positional and must follow the struct's field order. Variables go in by
// address, so a module sees their current values and not a copy from start-up.
void psx_bios_module_fill_callbacks(BiosModuleCallbacks* t)
{
    *t = BiosModuleCallbacks{sizeof(BiosModuleCallbacks),
                             0,
                             psx_arith_overflow,
                             psx_break,
                             psx_unaligned_access,
                             psx_rfe_escape_check,
                             dirty_ram_dispatch,
                             dirty_ram_is_dirty,
                             dirty_ram_text_native_ok,
                             psx_kernel_bless_dispatchable,
                             psx_game_address_in_text,
                             fntrace_is_game_started,
                             fntrace_record,
                             debug_server_trace_dispatch,
                             debug_server_log_probe,
                             psx_segment_miss_record_kind,
                             &g_psx_bios_hle_hook,
                             &g_psx_dispatch_depth,
                             &g_dispatch_static_hits,
                             &g_debug_current_func_addr,
                             &g_psx_bail_flattened,
                             &g_psx_ram_mask,
                             &s_frame_count,
                             &g_psx_mod_guest_functions,
                             psx_mod_dispatch_guest_function};
}

// A null fn turns reports off; they are then dropped without a trace.
void psx_bios_module_set_progress(PsxBiosModuleProgressFn fn, void* ctx)
{
    s_progress_fn = fn;
    s_progress_ctx = ctx;
}

const char* psx_bios_module_last_message(void) { return s_note; }

}  // extern "C"
