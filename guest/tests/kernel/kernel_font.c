/* Krom2RawAdd and Krom2Offset over both code ranges, their ends and the
 * codes around them. The host reads the glyphs at the addresses. */
#include "kernel_api.h"

static const u32 k_codes[] = {
    0x8140, 0x8141, 0x817E, 0x8180, 0x84BE, 0x889F, 0x9872, 0x849F, 0x84A0, 0x88EA, /* glyphs */
    0x8100, 0x813F, 0x817F, 0x81FD, 0x84BF, 0x8540, 0x889E, 0x9873, 0x0041, 0x12345, /* none */
};

int program(void)
{
    u32 n = sizeof k_codes / sizeof k_codes[0];
    for (u32 i = 0; i < n; i++)
        guest_out[1 + i] = (u32)Krom2RawAdd(k_codes[i]);
    guest_out[30] = (u32)Krom2Offset(0x8140);
    guest_out[31] = (u32)Krom2Offset(0x889F);
    guest_out[32] = (u32)Krom2Offset(0x9873);
    return 0;
}
