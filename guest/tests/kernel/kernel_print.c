/* printf, puts and putchar through the A0 table: every format form the
 * console's printf has, one line each, read back from the TTY capture. */
#include "kernel_api.h"

int main(void)
{
    int count = -1;
    bios_printf("int %d %i %u|\n", 42, -7, 3000000000u);
    bios_printf("hex %x %X %#x %#X %08x %p|\n", 0xbeef, 0xbeef, 255, 255, 0x1234, 0x80010000u);
    bios_printf("oct %o %#o %#o|\n", 8, 8, 0);
    bios_printf("width [%5d] [%-5d] [%05d] [%+d] [% d] [%-+5d]\n", 42, 42, -42, 42, 42, 42);
    bios_printf("str [%s] [%8s] [%-8s] [%.2s] [%s]\n", "abc", "abc", "abc", "abc", (char*)0);
    bios_printf("chr [%c] [%3c] [%-3c] %%\n", 'x', 'y', 'z');
    bios_printf("long %ld %lx %lu\n", -1L, 0xFFFFFFFFul, 4000000000ul);
    bios_printf("star [%*d] [%-*d] [%.*s] [%*d]\n", 4, 7, 4, 7, 3, "abcdef", -3, 1);
    bios_printf("prec [%.3d] [%8.3d] [%.0d] [%06.2d]\n", 5, -5, 0, 3);
    bios_printf("late flag [%2-d] [%3-x] [%5-s] [%2.3-d]\n", 3, 0xa, "ab", 7);
    bios_printf("min %d max %d\n", (int)0x80000000u, 0x7FFFFFFF);
    bios_printf("n%n|\n", &count);
    bios_printf("count %d\n", count);
    bios_printf("ret %d\n", bios_printf("abc"));
    bios_printf("half %hd %hx %hu\n", 0x18000, 0x12345, 0x1FFFF);
    bios_printf("many %d %d %d %d %d %d %d %d\n", 1, 2, 3, 4, 5, 6, 7, 8);
    bios_puts("puts without a line feed");
    bios_puts("\n");
    bios_puts((char*)0);
    bios_putchar('\n');
    bios_printf("a\tb\tc\n");
    bios_printf("1234567\tx\n");
    bios_puts("");
    bios_printf("end\n");
    return 0;
}
