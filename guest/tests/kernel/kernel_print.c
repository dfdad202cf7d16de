/* printf, puts and putchar through the A0 table: every format form the
 * console's printf has, one line each, read back from the TTY capture.
 * Then console input: getchar and gets on fd 0, whose device has no input,
 * and gets on a device of the program's own, put in fd 0's file control
 * block, that types a script - its echo and the line it gave. */
#include "kernel_api.h"

/* ---- a device that types a script (the console's FCB and DCB layout) ---- */
#define FCB_DCB 0x1Cu
#define DCB_BYTES 0x50u
#define DCB_READ 0x24u

static const char* s_typed;
static u32 s_typed_len;
static u32 s_dcb[DCB_BYTES / 4];

static s32 typed_read(u32* fcb, u8* dst, u32 len)
{
    (void)fcb;
    if (!s_typed_len || !len)
        return 0;
    *dst = (u8)*s_typed++;
    s_typed_len--;
    return 1;
}

/* fd 0's DCB pointer, swapped for ours and back. */
static u32* fd0_dcb(void) { return (u32*)(*(u32*)0x80000140u + FCB_DCB); }

static void type(const char* text, u32 len)
{
    s_typed = text;
    s_typed_len = len;
}

static void print_line(const char* what, const char* line)
{
    bios_printf("%s", what);
    for (u32 i = 0; line[i]; i++)
        bios_printf(" %x", (u8)line[i]);
    bios_printf("\n");
}

static void console_input(void)
{
    static char line[160];
    u32* dcb = fd0_dcb();
    u32 tty = *dcb;

    /* Nothing to read. */
    bios_memset(line, 'z', sizeof line);
    bios_printf("no input: getchar %d %d, gets %d [%s]\n", bios_getchar(), bios_getchar_a(), bios_gets(line) == line,
                line);
    bios_gets_a(line);
    bios_printf("no input: A0 gets [%s]\n", line);

    bios_memcpy(s_dcb, (void*)tty, DCB_BYTES);
    s_dcb[DCB_READ / 4] = (u32)typed_read;
    *dcb = (u32)s_dcb;

    /* Tab, backspace over two, a quoted control code, an unknown one. */
    static const char edit[] = "ab\tc\b\bd\x16\x01" "e\x03\x7F\x7Fq\rleft";
    type(edit, sizeof edit - 1);
    print_line("edited:", bios_gets(line));
    bios_printf("getchar after the line: %c, then %d\n", bios_getchar(), s_typed_len);

    /* 200 characters: 127 fit. */
    static char many[201];
    bios_memset(many, 'x', 200);
    many[200] = '\n';
    bios_memset(line, 'z', sizeof line);
    type(many, 201);
    bios_gets(line);
    bios_printf("bound: %d, then %x %x\n", bios_strlen(line), (u8)line[128], (u8)line[129]);

    /* A line the input ends without CR or LF. */
    type("cut", 3);
    bios_printf("\nunended [%s]\n", bios_gets(line));
    *dcb = tty;
}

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
    console_input();
    bios_printf("end\n");
    return 0;
}
