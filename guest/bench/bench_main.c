/* Benchmark driver: guest_out[2] chooses the kernel (0 the instruction mix,
 * 1 calls and returns, 2 a switch inside a loop); guest_out[1] reports the
 * iterations it ran and guest_out[0] the kernel's checksum. */
#include "switch_loop.h"

#define MIX_ITERATIONS (1u << 21)
#define CALL_ITERATIONS (1u << 21)
#define TABLE_ITERATIONS (1u << 21)

u32 bench_kernel(u32 iterations, u32* buffer);
void bench_calls(u32 iterations);

static u32 s_buffer[3] = {0x12345678u, 0x9ABCDEF0u, 0};

int main(void)
{
    switch (guest_out[2]) {
    case 1:
        guest_out[1] = CALL_ITERATIONS;
        bench_calls(CALL_ITERATIONS);
        return 0;
    case 2:
        guest_out[1] = TABLE_ITERATIONS;
        return (int)switch_loop(TABLE_ITERATIONS);
    default:
        guest_out[1] = MIX_ITERATIONS;
        return (int)bench_kernel(MIX_ITERATIONS, s_buffer);
    }
}
