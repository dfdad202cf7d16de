/* Counts the primes below 20000 with a sieve and returns the count
 * (2262). */
#include "guest.h"

#define LIMIT 20000

static u8 s_composite[LIMIT];

int main(void)
{
    u32 i, j, count = 0;
    for (i = 2; i < LIMIT; i++) {
        if (s_composite[i])
            continue;
        count++;
        for (j = i * i; j < LIMIT; j += i)
            s_composite[j] = 1;
    }
    guest_out[1] = count;
    return (int)count;
}
