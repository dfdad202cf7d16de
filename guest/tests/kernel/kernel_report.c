/* The programs that test the kernel's calls report what they found as a
 * console program does: each result on a line of its own through printf,
 * read back by the tests from the TTY capture. */
#include "kernel_api.h"

int program(void);

int main(void)
{
    int ret = program();
    for (u32 i = 1; i < 64; i++)
        bios_printf("result %u = %x\n", i, guest_out[i]);
    return ret;
}
