/* The library calls of the A0 table: strings, memory, characters, number
 * conversion, rand, sorting and searching. Where the console's kernel has a
 * documented fault that no program relies on (strstr without backtracking,
 * strpbrk's result when nothing matches, memcmp's result, memmove's
 * direction, strtok's unbounded copy), these give the sound result. */
#include "bios.h"

#define NEG_SIZE(n) ((u32)(n) > 0x7FFFFFFFu)

/* ---- strings ---------------------------------------------------------------------- */

u32 k_strlen(const char* s)
{
    u32 n = 0;
    if (!s)
        return 0;
    while (s[n])
        n++;
    return n;
}

/* Bytes compare as signed chars, as on the console. A null string sorts
 * before any other. */
int k_strcmp(const char* a, const char* b)
{
    if (!a || !b)
        return a == b ? 0 : a ? 1 : -1;
    while (*a && *a == *b)
        a++, b++;
    return (int)(s8)*a - (int)(s8)*b;
}

int k_strncmp(const char* a, const char* b, u32 n)
{
    if (!a || !b)
        return a == b ? 0 : a ? 1 : -1;
    for (; n; n--, a++, b++) {
        if (*a != *b)
            return (int)(s8)*a - (int)(s8)*b;
        if (!*a)
            break;
    }
    return 0;
}

char* k_strcpy(char* dst, const char* src)
{
    char* d = dst;
    if (!dst || !src)
        return 0;
    while ((*d++ = *src++) != 0)
        ;
    return dst;
}

/* Pads with zeros up to n; a source of n or more characters leaves dst
 * unterminated. */
char* k_strncpy(char* dst, const char* src, u32 n)
{
    if (!dst || !src)
        return 0;
    u32 i = 0;
    for (; i < n && src[i]; i++)
        dst[i] = src[i];
    for (; i < n; i++)
        dst[i] = 0;
    return dst;
}

char* k_strcat(char* dst, const char* src)
{
    if (!dst || !src)
        return 0;
    k_strcpy(dst + k_strlen(dst), src);
    return dst;
}

char* k_strncat(char* dst, const char* src, u32 n)
{
    if (!dst || !src)
        return 0;
    char* d = dst + k_strlen(dst);
    while (n-- && *src)
        *d++ = *src++;
    *d = 0;
    return dst;
}

char* k_strchr(const char* s, int c)
{
    if (!s)
        return 0;
    for (;; s++) {
        if (*s == (char)c)
            return (char*)s;
        if (!*s)
            return 0;
    }
}

char* k_strrchr(const char* s, int c)
{
    const char* last = 0;
    if (!s)
        return 0;
    for (;; s++) {
        if (*s == (char)c)
            last = s;
        if (!*s)
            return (char*)last;
    }
}

static int in_list(char c, const char* list)
{
    for (; *list; list++)
        if (*list == c)
            return 1;
    return 0;
}

char* k_strpbrk(const char* s, const char* list)
{
    if (!s || !list)
        return 0;
    for (; *s; s++)
        if (in_list(*s, list))
            return (char*)s;
    return 0;
}

u32 k_strspn(const char* s, const char* list)
{
    u32 n = 0;
    if (!s || !list)
        return 0;
    while (s[n] && in_list(s[n], list))
        n++;
    return n;
}

u32 k_strcspn(const char* s, const char* list)
{
    u32 n = 0;
    if (!s || !list)
        return 0;
    while (s[n] && !in_list(s[n], list))
        n++;
    return n;
}

/* The first call copies its string into a 0x100-byte kernel buffer (longer
 * strings are cut there); later calls with s = 0 go on from where the last
 * ended. */
static char k_strtok_buf[0x100];
static char* k_strtok_next;

char* k_strtok(char* s, const char* list)
{
    if (s) {
        u32 i = 0;
        for (; i + 1 < sizeof k_strtok_buf && s[i]; i++)
            k_strtok_buf[i] = s[i];
        k_strtok_buf[i] = 0;
        k_strtok_next = k_strtok_buf;
    }
    char* p = k_strtok_next;
    if (!p || !list)
        return 0;
    while (*p && in_list(*p, list))
        p++;
    if (!*p) {
        k_strtok_next = 0;
        return 0;
    }
    char* tok = p;
    while (*p && !in_list(*p, list))
        p++;
    if (*p)
        *p++ = 0;
    k_strtok_next = *p ? p : 0;
    return tok;
}

char* k_strstr(const char* s, const char* sub)
{
    if (!s || !sub)
        return 0;
    for (; *s; s++) {
        u32 i = 0;
        while (sub[i] && s[i] == sub[i])
            i++;
        if (!sub[i])
            return (char*)s;
    }
    return *sub ? 0 : (char*)s;
}

/* ---- characters ------------------------------------------------------------------------- */

int k_toupper(int c)
{
    c &= 0xFF;
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

int k_tolower(int c)
{
    c &= 0xFF;
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

/* todigit(c), A0:0A: the digit's value, 9999999 for anything but 0-9 and
 * letters. */
u32 k_todigit(int c)
{
    c &= 0xFF;
    if (c >= '0' && c <= '9')
        return (u32)(c - '0');
    c = k_toupper(c);
    if (c >= 'A' && c <= 'Z')
        return (u32)(c - 'A' + 10);
    return 9999999u;
}

/* ---- memory ----------------------------------------------------------------------------- */

void* k_memcpy(void* dst, const void* src, int n)
{
    u8* d = dst;
    const u8* s = src;
    if (!dst || !src || NEG_SIZE(n))
        return 0;
    while (n--)
        *d++ = *s++;
    return dst;
}

void* k_memset(void* dst, int c, int n)
{
    u8* d = dst;
    if (!dst || n == 0 || NEG_SIZE(n))
        return 0;
    while (n--)
        *d++ = (u8)c;
    return dst;
}

void* k_memmove(void* dst, const void* src, int n)
{
    u8* d = dst;
    const u8* s = src;
    if (!dst || !src || NEG_SIZE(n))
        return 0;
    if (d > s && d < s + n) {
        while (n--)
            d[n] = s[n];
    } else {
        while (n--)
            *d++ = *s++;
    }
    return dst;
}

/* The difference of the first bytes that differ, as unsigned bytes. */
int k_memcmp(const void* a, const void* b, int n)
{
    const u8 *p = a, *q = b;
    if (!a || !b || NEG_SIZE(n))
        return 0;
    for (; n; n--, p++, q++)
        if (*p != *q)
            return (int)*p - (int)*q;
    return 0;
}

void* k_memchr(const void* s, int c, int n)
{
    const u8* p = s;
    if (!s || NEG_SIZE(n))
        return 0;
    for (; n; n--, p++)
        if (*p == (u8)c)
            return (void*)p;
    return 0;
}

/* bcopy(src, dst, n), A0:27: returns src. */
const void* k_bcopy(const void* src, void* dst, int n)
{
    if (!src)
        return 0;
    k_memmove(dst, src, n);
    return src;
}

void* k_bzero(void* dst, int n) { return k_memset(dst, 0, n); }

int k_bcmp(const void* a, const void* b, int n) { return k_memcmp(a, b, n); }

/* ---- numbers ----------------------------------------------------------------------------- */

s32 k_abs(s32 v) { return v < 0 ? -v : v; }

static int is_blank(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

/* The number parser of strtol, strtoul, atoi and atob: leading blanks, an
 * optional '-', then "0x", "0b" or "o" select hex, binary or octal where
 * that letter cannot be a digit of the base asked for ("0x" always in base
 * 16); a base outside 2-36 means 10. With octal_zero a leading 0 alone
 * selects octal too (atoi's form). Digits run until one is not below the
 * base; there is no overflow check. */
static s32 parse_number(const char* s, char** end, u32 base, int octal_zero)
{
    if (!s)
        return 0;
    const char* p = s;
    if (base < 2 || base > 36)
        base = 10;
    while (is_blank(*p))
        p++;
    int neg = 0;
    if (*p == '-') {
        neg = 1;
        p++;
    }
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && base <= 33) {
        base = 16;
        p += 2;
    } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B') && base <= 11) {
        base = 2;
        p += 2;
    } else if ((p[0] == 'o' || p[0] == 'O') && base <= 24) {
        base = 8;
        p++;
    } else if (octal_zero && p[0] == '0') {
        base = 8;
    }
    u32 v = 0;
    for (;; p++) {
        u32 d = k_todigit(*p);
        if (d >= base)
            break;
        v = v * base + d;
    }
    if (end)
        *end = (char*)p;
    return neg ? -(s32)v : (s32)v;
}

s32 k_strtol(const char* s, char** end, u32 base) { return parse_number(s, end, base, 0); }

u32 k_strtoul(const char* s, char** end, u32 base)
{
    if (!s)
        return 0;
    while (is_blank(*s))
        s++;
    if (*s == '-') {
        if (end)
            *end = (char*)s;
        return 0;
    }
    return (u32)parse_number(s, end, base, 0);
}

s32 k_atoi(const char* s) { return parse_number(s, 0, 10, 1); }

/* atob(s, *num), A0:12: the end of the number. */
char* k_atob(const char* s, s32* num)
{
    char* end = (char*)s;
    s32 v = parse_number(s, &end, 10, 0);
    if (num)
        *num = v;
    return end;
}

/* ---- rand --------------------------------------------------------------------------------- */
static u32 k_rand_state;

s32 k_rand(void)
{
    k_rand_state = k_rand_state * 0x41C64E6Du + 0x3039u;
    return (s32)((k_rand_state >> 16) & 0x7FFFu);
}

void k_srand(u32 seed) { k_rand_state = seed; }

/* ---- sorting and searching ---------------------------------------------------------------------- */

typedef int (*KCmp)(const void*, const void*);

static void swap_bytes(u8* a, u8* b, u32 w)
{
    while (w--) {
        u8 t = *a;
        *a++ = *b;
        *b++ = t;
    }
}

/* qsort(base, n, w, cmp), A0:31: a Shell sort in place, so it needs no heap. */
void k_qsort(void* base, u32 n, u32 w, KCmp cmp)
{
    u8* b = base;
    if (!b || !cmp || w == 0 || n < 2)
        return;
    u32 gap = 1;
    while (gap < n / 3)
        gap = gap * 3 + 1;
    for (; gap; gap /= 3)
        for (u32 i = gap; i < n; i++)
            for (u32 j = i; j >= gap && cmp(b + (j - gap) * w, b + j * w) > 0; j -= gap)
                swap_bytes(b + (j - gap) * w, b + j * w, w);
}

/* lsearch and bsearch(key, base, n, w, cmp), A0:35 and A0:36: the element
 * equal to key, or 0. */
void* k_lsearch(const void* key, void* base, u32 n, u32 w, KCmp cmp)
{
    u8* b = base;
    if (!b || !cmp)
        return 0;
    for (u32 i = 0; i < n; i++)
        if (cmp(key, b + i * w) == 0)
            return b + i * w;
    return 0;
}

void* k_bsearch(const void* key, void* base, u32 n, u32 w, KCmp cmp)
{
    u8* b = base;
    if (!b || !cmp)
        return 0;
    u32 lo = 0, hi = n;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        int r = cmp(key, b + mid * w);
        if (r == 0)
            return b + mid * w;
        if (r < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return 0;
}
