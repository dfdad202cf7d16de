/* The 2D text overlay: 8x8 sprites cut from the font texture, which holds
 * the 64 characters from ' ' to '_' in a grid of 16 by 4 cells. Every
 * sprite goes into the table's front entry, so the text lies over the
 * scene. */
#include "demo.h"

#define GLYPH 8
#define FIRST_CHAR ' '
#define LAST_CHAR '_'

static Texture s_font;

void text_init(const Texture* font) { s_font = *font; }

void text_print(s32 x, s32 y, u32 rgb, const char* s)
{
    for (; *s; s++, x += GLYPH) {
        u32 c = (u8)*s, cell;
        u32* p;
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        if (c == ' ')
            continue;
        if (c < FIRST_CHAR || c > LAST_CHAR)
            c = '?';
        cell = c - FIRST_CHAR;
        p = gfx_packet(OT_OVERLAY, 3);
        if (!p)
            return;
        p[1] = 0x74000000u | (rgb & 0xFFFFFFu); /* 8x8 sprite, textured */
        p[2] = (u32)y << 16 | ((u32)x & 0xFFFFu);
        p[3] = (u32)s_font.clut << 16 | (cell / 16u * GLYPH) << 8 | (cell % 16u * GLYPH);
    }
}

void text_end(void)
{
    u32* p = gfx_packet(OT_OVERLAY, 1);
    if (p)
        p[1] = 0xE1000000u | s_font.tpage;
}

char* fmt_uint(char* out, u32 v, u32 digits)
{
    char tmp[10];
    u32 n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10u);
        v /= 10u;
    } while (v && n < sizeof tmp);
    while (digits > n) {
        *out++ = '0';
        digits--;
    }
    while (n)
        *out++ = tmp[--n];
    *out = 0;
    return out;
}

char* fmt_str(char* out, const char* s)
{
    while (*s)
        *out++ = *s++;
    *out = 0;
    return out;
}
