/* Benchmark driver: runs the kernel a fixed number of times. */
#include "guest.h"

#define BENCH_ITERATIONS (1u << 21)

u32 bench_kernel(u32 iterations, u32* buffer);

static u32 s_buffer[3] = {0x12345678u, 0x9ABCDEF0u, 0};

int main(void)
{
    guest_out[1] = BENCH_ITERATIONS;
    return (int)bench_kernel(BENCH_ITERATIONS, s_buffer);
}
