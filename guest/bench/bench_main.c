/* Benchmark driver: guest_out[2] chooses the kernel (0 the instruction mix,
 * 1 calls and returns, 2 a switch inside a loop); guest_out[1] reports the
 * iterations it ran and guest_out[0] the kernel's checksum. */
#include "guest.h"

#define MIX_ITERATIONS (1u << 21)
#define CALL_ITERATIONS (1u << 21)
#define TABLE_ITERATIONS (1u << 21)

u32 bench_kernel(u32 iterations, u32* buffer);
void bench_calls(u32 iterations);

static u32 s_buffer[3] = {0x12345678u, 0x9ABCDEF0u, 0};
static const u8 s_ops[16] = {0, 3, 1, 7, 2, 9, 4, 6, 5, 8, 2, 0, 11, 3, 6, 1};

/* gcc compiles the switch into a jump table whose bound check and base the
 * loop shares, as games' state machines are compiled. */
static NOINLINE u32 bench_table(u32 iterations)
{
    u32 acc = 0;
    for (u32 i = 0; i < iterations; i++) {
        switch (s_ops[i & 15u]) {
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

int main(void)
{
    switch (guest_out[2]) {
    case 1:
        guest_out[1] = CALL_ITERATIONS;
        bench_calls(CALL_ITERATIONS);
        return 0;
    case 2:
        guest_out[1] = TABLE_ITERATIONS;
        return (int)bench_table(TABLE_ITERATIONS);
    default:
        guest_out[1] = MIX_ITERATIONS;
        return (int)bench_kernel(MIX_ITERATIONS, s_buffer);
    }
}
