/* A disc swap as the guest sees it: the host opens the lid before the
 * program starts. The program takes the lid-open interrupt, then asks
 * Getstat about every few million cycles until the lid has closed (the
 * motor bit is back), once more, and GetTN of the new disc. Every answer is
 * logged (see cd.h); guest_out[1] is the number of Getstat commands. */
#include "cd.h"

/* Burns cycles cheaply: each divide keeps the CPU waiting for its result. */
static u32 spin(u32 n, u32 d)
{
    u32 acc = 0, i;
    for (i = 0; i < n; i++)
        acc += (0x7FFFFFFFu - i) / d;
    return acc;
}

int main(void)
{
    u32 sum = 0, n = 0;
    I_MASK = IRQ_CDROM;
    cd_wait(0xFF);
    for (;;) {
        n++;
        cd_command(CD_GETSTAT, 0, 0, 0);
        if (cd_resp[0] & 0x02)
            break;
        sum += spin(60000, 3 + (n & 1));
    }
    cd_command(CD_GETSTAT, 0, 0, 0);
    cd_command(CD_GETTN, 0, 0, 0);
    guest_out[1] = n + 1;
    guest_out[2] = sum;
    return 0;
}
