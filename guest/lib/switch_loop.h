/* A switch inside a loop, as games' state machines are written: gcc (with
 * jump tables) computes the table base and the first bound check before the
 * loop and the bound again on the loop's way back, so the jump is proven
 * only over every way into it. Shared by a test program and the benchmark. */
#ifndef SWITCH_LOOP_H
#define SWITCH_LOOP_H

#include "guest.h"

static const u8 s_switch_loop_ops[16] = {0, 3, 1, 7, 2, 9, 4, 6, 5, 8, 2, 0, 11, 3, 6, 1};

static NOINLINE u32 switch_loop(u32 n)
{
    u32 acc = 0;
    for (u32 i = 0; i < n; i++) {
        switch (s_switch_loop_ops[i & 15u]) {
        case 0: acc += 3; break;
        case 1: acc ^= i; break;
        case 2: acc -= 7; break;
        case 3: acc = (acc << 1) | (acc >> 31); break;
        case 4: acc += i << 2; break;
        case 5: acc ^= 0x5A5Au; break;
        case 6: acc += acc >> 3; break;
        case 7: acc -= i; break;
        case 8: acc += 0x1234u; break;
        case 9: acc ^= acc >> 5; break;
        default: acc += 1; break;
        }
    }
    return acc;
}

#endif
