/* Console text: putchar, puts and printf, and the console input of getchar
 * and gets. Every character goes to the serial data port of expansion
 * region 2, where development hardware received the console's text (the
 * runtime captures it there). A tab becomes spaces up to the next multiple
 * of 8 columns and a line feed is sent as CR LF. Input is read from fd 0,
 * whose TTY device has none to give. */
#include "bios.h"

/* ---- the TTY line --------------------------------------------------------------- */
static u32 k_tty_column;

static void tty_out(u32 c) { REG8(IO_TTY_DATA) = (u8)c; }

/* putchar(c), A0:3C. */
void k_putchar(int ch)
{
    u32 c = (u32)ch & 0xFFu;
    if (c == '\t') {
        do
            tty_out(' ');
        while (++k_tty_column % 8);
    } else if (c == '\n') {
        tty_out('\r');
        tty_out('\n');
        k_tty_column = 0;
    } else {
        tty_out(c);
        k_tty_column = c == '\r' ? 0 : k_tty_column + 1;
    }
}

void k_puts_raw(const char* s)
{
    while (*s)
        k_putchar(*s++);
}

/* puts(s), A0:3E: no line feed is added; a null pointer prints "<NULL>". */
void k_puts(const char* s) { k_puts_raw(s ? s : "<NULL>"); }

/* The TTY device's output. */
s32 k_tty_write(const char* src, u32 n)
{
    for (u32 i = 0; i < n; i++)
        k_putchar(src[i]);
    return (s32)n;
}

/* ---- console input ---------------------------------------------------------------- */
#define K_GETS_BYTES 128u /* gets' line, its terminator included */

/* The next byte of fd 0, or -1 when there is none. */
static s32 tty_in(void)
{
    u8 c;
    return k_read(0, &c, 1) == 1 ? c : -1;
}

/* getchar, A0:3B / B0:3C: the byte's low 7 bits; 0 without input. */
int k_getchar(void)
{
    s32 c = tty_in();
    return c < 0 ? 0 : c & 0x7F;
}

/* gets(dst), A0:3D / B0:3E: a line edited in dst, up to 127 characters and
 * its terminator. Typed characters are echoed; a tab is a space; backspace
 * and delete take the last character back; CR or LF end the line; 16h
 * stores the next byte as it is; a character past the bound or
 * another control code rings the bell (07h). The line also ends where the
 * input does. */
char* k_gets(char* dst)
{
    u32 n = 0;
    for (;;) {
        s32 c = tty_in();
        if (c < 0)
            break;
        c &= 0x7F;
        if (c == '\r' || c == '\n') {
            k_putchar('\n');
            break;
        }
        if (c == 0x08 || c == 0x7F) {
            if (n) {
                n--;
                k_puts_raw("\b \b");
            }
            continue;
        }
        if (c == 0x16) {
            c = tty_in();
            if (c < 0)
                break;
        } else if (c == '\t') {
            c = ' ';
        } else if (c < 0x20) {
            k_putchar(0x07);
            continue;
        }
        if (n >= K_GETS_BYTES - 1) {
            k_putchar(0x07);
            continue;
        }
        dst[n++] = (char)c;
        k_putchar(c);
    }
    dst[n] = 0;
    return dst;
}

/* ---- printf --------------------------------------------------------------------------- */

enum { F_LEFT = 1, F_PLUS = 2, F_SPACE = 4, F_ALT = 8, F_ZERO = 16 };

typedef struct Out {
    u32 count;
} Out;

static void out_char(Out* o, u32 c)
{
    k_putchar((int)c);
    o->count++;
}

static void out_pad(Out* o, u32 c, s32 n)
{
    while (n-- > 0)
        out_char(o, c);
}

/* One field: prefix (sign or 0x), zeros, digits, with width padding. */
static void out_field(Out* o, const char* prefix, const char* digits, u32 ndigits, u32 zeros, s32 width, u32 flags)
{
    u32 plen = k_strlen(prefix);
    s32 pad = width - (s32)(plen + zeros + ndigits);
    if (!(flags & (F_LEFT | F_ZERO)))
        out_pad(o, ' ', pad);
    while (*prefix)
        out_char(o, (u8)*prefix++);
    if (flags & F_ZERO && !(flags & F_LEFT))
        out_pad(o, '0', pad);
    out_pad(o, '0', (s32)zeros);
    for (u32 i = 0; i < ndigits; i++)
        out_char(o, (u8)digits[i]);
    if (flags & F_LEFT)
        out_pad(o, ' ', pad);
}

static u32 get_number(const char** f)
{
    u32 n = 0;
    while (**f >= '0' && **f <= '9')
        n = n * 10 + (u32)(*(*f)++ - '0');
    return n;
}

static int k_vprintf(const char* f, __builtin_va_list ap)
{
    Out o = {0};
    while (*f) {
        u32 c = (u8)*f++;
        if (c != '%') {
            out_char(&o, c);
            continue;
        }
        /* The console's printf takes a flag anywhere in the field, also
         * after the width ("%2-d" is left-justified); a 0 is a flag only
         * before the width's first digit. */
        u32 flags = 0;
        s32 width = 0, prec = -1;
        for (;; f++) {
            if (*f == '-') {
                flags |= F_LEFT;
            } else if (*f == '+') {
                flags |= F_PLUS;
            } else if (*f == ' ') {
                flags |= F_SPACE;
            } else if (*f == '#') {
                flags |= F_ALT;
            } else if (*f == '0' && width == 0 && prec < 0) {
                flags |= F_ZERO;
            } else if (*f >= '0' && *f <= '9') {
                if (prec < 0)
                    width = (s32)get_number(&f);
                else
                    prec = (s32)get_number(&f);
                f--;
            } else if (*f == '*') {
                s32 a = __builtin_va_arg(ap, s32);
                if (prec >= 0) {
                    prec = a;
                } else if (a < 0) {
                    flags |= F_LEFT;
                    width = -a;
                } else {
                    width = a;
                }
            } else if (*f == '.' && prec < 0) {
                prec = 0;
            } else {
                break;
            }
        }
        u32 half = 0;
        for (; *f == 'h' || *f == 'l' || *f == 'L'; f++)
            half = *f == 'h';
        c = (u8)*f;
        if (!c)
            break;
        f++;

        char buf[12];
        const char* prefix = "";
        u32 n = 0, v, base = 10;
        const char* digits = "0123456789abcdef";
        switch (c) {
        case 'c':
            buf[0] = (char)__builtin_va_arg(ap, int);
            out_field(&o, "", buf, 1, 0, width, flags & ~F_ZERO);
            continue;
        case 's': {
            const char* s = __builtin_va_arg(ap, const char*);
            if (!s)
                s = "(null)";
            u32 len = 0;
            while (s[len] && (prec < 0 || len < (u32)prec))
                len++;
            out_field(&o, "", s, len, 0, width, flags & ~F_ZERO);
            continue;
        }
        case 'n': {
            void* p = __builtin_va_arg(ap, void*);
            if (half)
                *(u16*)p = (u16)o.count;
            else
                *(u32*)p = o.count;
            continue;
        }
        case 'd': case 'i': case 'D': {
            s32 sv = __builtin_va_arg(ap, s32);
            if (half && c != 'D')
                sv = (s16)sv;
            v = sv < 0 ? 0u - (u32)sv : (u32)sv;
            prefix = sv < 0 ? "-" : flags & F_PLUS ? "+" : flags & F_SPACE ? " " : "";
            break;
        }
        case 'u': case 'U':
            v = __builtin_va_arg(ap, u32);
            break;
        case 'o': case 'O':
            v = __builtin_va_arg(ap, u32);
            base = 8;
            break;
        case 'X':
            digits = "0123456789ABCDEF";
            /* fall through */
        case 'x': case 'p':
            v = __builtin_va_arg(ap, u32);
            base = 16;
            if (flags & F_ALT && v)
                prefix = c == 'X' ? "0X" : "0x";
            break;
        default:
            out_char(&o, c);
            continue;
        }
        if (half && (c == 'u' || c == 'o' || c == 'x' || c == 'X'))
            v &= 0xFFFFu;
        char* end = buf + sizeof buf;
        char* p = end;
        for (u32 x = v; x; x /= base)
            *--p = digits[x % base];
        n = (u32)(end - p);
        u32 want = prec < 0 ? 1 : (u32)prec;
        if (base == 8 && flags & F_ALT && (n == 0 || *p != '0') && want <= n)
            want = n + 1;
        if (prec >= 0)
            flags &= ~F_ZERO;
        out_field(&o, prefix, p, n, want > n ? want - n : 0, width, flags);
    }
    return (int)o.count;
}

/* printf(fmt, ...), A0:3F: no floating point; the number of characters. */
int k_printf(const char* fmt, ...)
{
    __builtin_va_list ap;
    __builtin_va_start(ap, fmt);
    int n = fmt ? k_vprintf(fmt, ap) : 0;
    __builtin_va_end(ap);
    return n;
}
