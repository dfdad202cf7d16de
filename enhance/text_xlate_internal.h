// The translator's state, shared by its three files: the tables and their
// loading (text_xlate.cpp), the substitution at dispatch
// (text_xlate_dispatch.cpp) and the fixed-place passes, VRAM patches and
// status (text_xlate_places.cpp).
//
// Every table, list and pending count is read and written under g_mtx. The
// two switches are bytes the hot paths read without it (the loader writes
// them under it); the counters are atomic. Guest addresses are usable when
// their physical part lies below 8 MiB; their bytes sit in main RAM at the
// physical address under g_psx_ram_mask, so a file's address can never reach
// outside the RAM buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/core/psx_memory.h"

namespace text_xlate {

enum : uint32_t { k_term_none = 0, k_term_nul = 1, k_term_ffff = 2 };

struct TableEntry {
    std::string text;
    uint32_t term = k_term_nul;
};
struct MsgInplace {
    uint32_t addr = 0;
    std::vector<uint8_t> src;
    std::string text;
    uint32_t term = k_term_nul;
    bool patched = false;
};
struct GlyphLabel {
    uint32_t addr = 0, width = 0;
    std::vector<uint8_t> src;
    std::string text;
    bool patched = false;
};
struct VramPatch {
    int32_t x = 0, y = 0, w = 0, h = 0;
    std::vector<uint16_t> src, dst;  // row-major, w x h
    uint64_t applied = 0;
};
struct NulSep {
    uint32_t addr = 0;
    bool patched = false;
};
inline constexpr uint32_t k_capture_bytes = 96, k_capture_max = 60000;
struct CapturedText {
    uint8_t bytes[k_capture_bytes] = {};
    uint8_t stored_len = 0;
    uint16_t full_len = 0;
    uint32_t addr = 0, pc = 0, ra = 0, first_frame = 0;
    uint64_t seen = 0;
    uint32_t term = k_term_nul;
    bool translated = false;
};

extern std::string g_lang, g_dir;
extern std::mutex g_mtx;
extern std::unordered_map<uint64_t, TableEntry> g_table;
extern std::vector<MsgInplace> g_msg_inplace;
extern std::vector<GlyphLabel> g_glyph_labels;
extern std::vector<VramPatch> g_vram_patches;
extern std::vector<NulSep> g_msg_seps;
extern std::unordered_map<uint64_t, CapturedText> g_inv;  // survives reloads
extern uint8_t g_capture_on, g_apply_armed;
extern std::atomic<int32_t> g_glyph_pending, g_msg_inplace_pending, g_msg_sep_pending, g_vram_patch_n;
extern std::atomic<uint64_t> g_calls, g_hits;

// Rebuilds every table from g_dir; the caller holds g_mtx.
void load_tables_locked();

// One UTF-8 character from s at i (advanced): malformed bytes read as one
// space each.
uint32_t utf8_next(const std::string& s, size_t& i);
// Full-width forms to ASCII; whatever ASCII cannot show becomes a space.
uint32_t fold_char(uint32_t c);

inline bool usable(uint32_t a) { return (a & 0x1FFFFFFFu) < 0x800000u; }
inline uint8_t* ram_at(uint32_t a) { return g_psx_ram + ((a & 0x1FFFFFFFu) & g_psx_ram_mask); }
inline uint8_t ram_byte(uint32_t a) { return usable(a) ? *ram_at(a) : 0; }

// The fixed-place passes, each under g_mtx by itself.
void glyph_labels_pass();
void msg_inplace_pass();
void msg_seps_pass();
// Caller holds g_mtx.
void msg_seps_patch_locked(uint8_t* ram);
int vram_patches_apply_locked(int x, int y, int w, int h, bool force);

}  // namespace text_xlate
