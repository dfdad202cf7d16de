/* Prints the word a small function returns, as "value XXXXXXXX" on the TTY.
 * The function is the code a mod plan patches in RAM at the entry point:
 * the line shows whether the patched instruction or the stock one ran. */
#include "guest.h"

#define TTY (*(volatile u8*)0x1F802023u)

/* Kept out of line and out of the caller's constant folding, so that its
 * one instruction loading the constant stays where a patch finds it. */
u32 __attribute__((noipa)) shown_value(void) { return 0x5A17; }

int main(void)
{
    static const char digits[] = "0123456789abcdef";
    static const char label[] = "value ";
    const u32 v = shown_value();
    for (u32 i = 0; label[i]; i++)
        TTY = (u8)label[i];
    for (int shift = 28; shift >= 0; shift -= 4)
        TTY = (u8)digits[(v >> shift) & 15u];
    TTY = '\n';
    return 0;
}
