/* What the runner of the published hardware programs must take, in one
 * program of ours: an EXE larger than a test image's program slot (its
 * table is hashed and the hash printed), a console log longer than the TTY
 * capture's ring (a thousand numbered lines), and a lid the user is asked to
 * open and close, with another disc put in meanwhile (its track count is
 * printed before and after). The CD-ROM is driven through its ports with
 * interrupts off, as cd.h says; an interrupt nobody asked for (the lid's)
 * is taken before the next command. */
#include "../cdrom/cd.h"
#include "../kernel/kernel_api.h"

extern const u32 runner_table[];
extern const u32 runner_table_words;

static u32 spin(u32 n)
{
    u32 acc = 0, i;
    for (i = 0; i < n; i++)
        acc += (0x7FFFFFFFu - i) / 3;
    return acc;
}

static u8 getstat(void)
{
    while (I_STAT & IRQ_CDROM)
        cd_take(0xFF);
    cd_send(CD_GETSTAT, 0, 0);
    while (cd_wait(CD_GETSTAT) != 3)
        ;
    return cd_resp[0];
}

static u32 tracks(void)
{
    while (I_STAT & IRQ_CDROM)
        cd_take(0xFF);
    cd_command(CD_GETTN, 0, 0, 0);
    return (u32)(cd_resp[2] >> 4) * 10 + (cd_resp[2] & 15);
}

int main(void)
{
    u32 h = 2166136261u, i, sum = 0;
    for (i = 0; i < runner_table_words; i++)
        h = (h ^ runner_table[i]) * 16777619u;
    bios_printf("table: %u words, hash %08x\n", runner_table_words, h);
    for (i = 1; i <= 1000; i++)
        bios_printf("line %04u of 1000: the quick brown fox jumps over the lazy dog %08x\n", i, i * 0x9E3779B9u);

    I_MASK = IRQ_CDROM;
    bios_printf("tracks: %u\n", tracks());
    bios_printf("open the shell\n");
    while (!(getstat() & 0x10))
        sum += spin(20000);
    bios_printf("the shell is open\n");
    bios_printf("close the shell\n");
    while (!(getstat() & 0x02))
        sum += spin(20000);
    bios_printf("the shell is closed\n");
    bios_printf("tracks: %u\n", tracks());
    guest_out[1] = sum;
    return 0;
}
