/* Hands xlate_dump two hiragana (82 A0 82 A2, NUL-ended) in a0; the callee
 * prints the bytes it was given, up to and including their terminator (a
 * NUL or FF FF), as one line of hex pairs on the TTY. */
#include "guest.h"

#define TTY (*(volatile u8*)0x1F802023u)

static const u8 hiragana[] = {0x82, 0xA0, 0x82, 0xA2, 0x00};

static void put_hex(u8 b)
{
    static const char digits[] = "0123456789abcdef";
    TTY = (u8)digits[b >> 4];
    TTY = (u8)digits[b & 15u];
}

void __attribute__((noinline)) xlate_dump(const u8* s)
{
    u32 i;
    for (i = 0; i < 32u; i++) {
        if (i)
            TTY = ' ';
        put_hex(s[i]);
        if (s[i] == 0 || (s[i] == 0xFF && i > 0 && s[i - 1] == 0xFF))
            break;
    }
    TTY = '\n';
}

int main(void)
{
    xlate_dump(hiragana);
    return 0x600D;
}
