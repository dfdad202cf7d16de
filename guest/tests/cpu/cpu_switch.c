/* Dense switch statements compiled into jump tables (this program is built
 * without -fno-jump-tables): every case target must be a resume point the
 * dispatcher can enter. guest_out[1..] hold one result per input of
 * s_inputs, in order, for each of the two switches, then the result of the
 * switch inside a loop. */
#include "switch_loop.h"

static volatile u32 s_inputs[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 100, 0xFFFFFFFFu};
#define INPUTS (sizeof s_inputs / sizeof s_inputs[0])

/* Cases 0..7; bodies that are not plain constants, so the compiler keeps
 * one branch target per case instead of a value table. */
NOINLINE u32 from_zero(u32 v, u32 w)
{
    switch (v) {
    case 0: return w + 1;
    case 1: return w * 3;
    case 2: return w - 5;
    case 3: return w ^ 0x5A;
    case 4: return w << 4;
    case 5: return w | 0x100;
    case 6: return w >> 1;
    case 7: return (w & 7) + 70;
    default: return 0xDEFu;
    }
}

/* Cases 3..12 with holes: the index is rebased before the bound check and
 * the holes are table entries that lead to the default. */
NOINLINE u32 from_three(u32 v, u32 w)
{
    u32 r = 0x99u;
    switch (v) {
    case 3: r = w + 30; break;
    case 4: r = w * 5; break;
    case 5: r = w - 50; break;
    case 7: r = w ^ 0x77; break;
    case 8: r = w << 8; break;
    case 10: r = w | 0x1000; break;
    case 11: r = w >> 3; break;
    case 12: r = (w & 0xF) + 120; break;
    }
    return r;
}

int main(void)
{
    u32 k;
    for (k = 0; k < INPUTS; k++) {
        guest_out[1 + k] = from_zero(s_inputs[k], 40);
        guest_out[1 + INPUTS + k] = from_three(s_inputs[k], 40);
    }
    guest_out[1 + 2 * INPUTS] = switch_loop(s_inputs[13] & 100u);
    return 0x5C;
}
