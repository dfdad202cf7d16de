// In-game text translation: translation files under the project's
// "translations" folder pair the game's Shift-JIS bytes with replacement
// text. Texts passed to guest functions by pointer are replaced at dispatch
// on the guest stack; messages, glyph labels and separators at fixed RAM
// addresses are patched once their source bytes appear; VRAM rectangles are
// patched after the uploads that bring their source pixels. Emulation
// thread; one mutex guards the tables (see text_xlate_internal.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/psx_cpu.h"

extern "C" {

// Non-zero while the capture or replacements are on: the one byte the
// dispatcher tests before it calls text_xlate_on_dispatch.
extern uint8_t g_text_xlate_gate;

// Once at start-up after game.toml: base_dir is the project root (its
// "translations" folder is read), lang the configured language. PSX_LANG
// overrides the language, PSX_XLATE_CAPTURE ("0"/"1") the capture. Either
// argument may be null or empty (then the value held is kept).
void text_xlate_init(const char* base_dir, const char* lang);
// After settings.toml: reloads the tables when the language (PSX_LANG, else
// lang, else "") differs from the one held.
void text_xlate_set_language(const char* lang);

// Per-dispatch hook: a0..a3 pointing at known text are pointed at its
// translation, written below the stack.
void text_xlate_on_dispatch(CPUState* ctx, uint32_t addr);
// After every committed CPU-to-VRAM upload: may overwrite configured
// rectangles inside the uploaded area.
void text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h);
// The status report of the debug server's xlate command: sub is "stats"
// (also for null), "reload", "vpatch", "glyph", "todo" or anything else
// (the whole capture list). Returns the characters written (never more than
// size - 1, NUL-terminated); 0 for a null buf or size < 1.
int text_xlate_debug_json(const char* sub, char* buf, int size);

}  // extern "C"

// Pairs of hex digits (either case) from the start; any other character
// empties the result, an odd last digit is ignored.
std::vector<uint8_t> hex_to_bytes(const std::string& hex);
// hex_to_bytes read as 16-bit values, low byte first; empty for an odd
// byte count.
std::vector<uint16_t> hex_to_halfwords(const std::string& hex);
// The full-width Shift-JIS code of one ASCII character (0x8140, the
// full-width space, for those it has none).
uint16_t fw_sjis_for_ascii(uint32_t ch);
// The runtime's 64-bit FNV-1a, the key of the message and capture tables.
uint64_t psx_fnv1a64(const uint8_t* bytes, size_t len);
