/* Krom2RawAdd and Krom2Offset: the ROM's 16x15 glyphs of two Shift-JIS
 * ranges, 8140h-84BEh (symbols, digits, kana and the other non-kanji of set
 * 2) and 889Fh-9872h (the first level of kanji, set 3). A glyph is 15 rows
 * of 2 bytes, the leftmost pixel in bit 7 of a row's first byte. The glyphs
 * (font.py) lie in code order with the unassigned codes of a range blank;
 * a code outside both ranges, or whose second byte is no Shift-JIS trail
 * byte, has none. */
#include "bios.h"

#define GLYPH_BYTES 30
#define LEAD_CODES 188   /* trail bytes 40h-7Eh and 80h-FCh */
#define SET2_GLYPHS 690  /* 8140h-84BEh */

extern const u8 k_font_glyphs[]; /* ROM: set 2's glyphs, then set 3's */

/* The glyph's index in the font, or -1. */
static s32 glyph_of(u32 code)
{
    u32 lead = code >> 8, trail = code & 0xFFu;
    if (trail < 0x40 || trail == 0x7F || trail > 0xFC)
        return -1;
    s32 t = (s32)(trail - 0x40 - (trail > 0x7F));
    if (code >= 0x8140 && code <= 0x84BE)
        return (s32)(lead - 0x81) * LEAD_CODES + t;
    if (code >= 0x889F && code <= 0x9872)
        return SET2_GLYPHS + (s32)(lead - 0x88) * LEAD_CODES + t - (0x9F - 0x41);
    return -1;
}

/* Krom2Offset(sjis), B0:53: the glyph's offset in the font, or -1. */
s32 k_krom2offset(u32 code)
{
    s32 g = glyph_of(code);
    return g < 0 ? -1 : g * GLYPH_BYTES;
}

/* Krom2RawAdd(sjis), B0:51: the glyph's ROM address, or -1. */
s32 k_krom2raw_add(u32 code)
{
    s32 off = k_krom2offset(code);
    return off < 0 ? -1 : (s32)(k_font_glyphs + off);
}
