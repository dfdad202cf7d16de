/* The library calls of the A0 table as a program makes them: strings,
 * memory, characters, number parsing, rand, sorting and searching,
 * setjmp/longjmp, GetConf's record and GetSystemInfo. guest_out[n] records
 * each result; the host holds the table of expected values. */
#include "kernel_api.h"

/* Runs each group of library calls once, in a straight line, and stores what comes back in
   numbered result words. A result may be the raw return value, a 0 or 1 from checks made here, a
   pointer turned into an offset from its input, or several small values packed into one word. The
   groups share the buffers b and c and the sorted array v, so the order of the calls matters. The
   setjmp part alone runs more than once. */
#define R(n) guest_out[n]
/* More results than guest_out holds: a second block right after it. */
#define R2(n) (((volatile u32*)0x801F0100u)[n])

/* Compares instead of subtracting, since a difference of two ints can overflow; 3 against 9 gives
   -1, equal values give 0. */
static int cmp_int(const void* a, const void* b)
{
    int x = *(const int*)a, y = *(const int*)b;
    return x < y ? -1 : x > y;
}

static jmp_buf_t s_jb;
/* Static and volatile so that both keep their values across a longjmp, which ordinary locals
   changed after setjmp need not. */
static volatile u32 s_passes, s_last;

int program(void)
{
    static char b[32], c[32];
    char* end = 0;
    const char* hello = "hello";

    /* ---- compare, copy, concatenate ---- */
    R(1) = (u32)bios_strcmp("abc", "abd");
    R(2) = (u32)bios_strcmp("b", "a");
    R(3) = (u32)bios_strcmp(0, "a");
    R(4) = (u32)bios_strcmp("a", 0);
    R(5) = (u32)bios_strcmp("\x80", "a");            /* signed bytes */
    R(6) = (u32)bios_strncmp("abcx", "abcy", 3);
    R(7) = (u32)bios_strncmp("ab", "abc", 5);
    R(8) = (u32)bios_strcpy(0, "a");
    bios_memset(b, 'Z', sizeof b);
    /* The copy must pad with zeros up to 5 bytes and stop there: b[4] is 0 while b[5] still holds
       the Z filled in before. */
    R(9) = bios_strncpy(b, "ab", 5) == b && b[1] == 'b' && b[2] == 0 && b[4] == 0 && b[5] == 'Z';
    bios_memset(c, 'Z', sizeof c);
    bios_strncpy(c, "abcdef", 3);
    R(10) = c[2] == 'c' && c[3] == 'Z';              /* no terminator */
    bios_strcpy(b, "ab");
    R(11) = bios_strcat(b, "cd") == b && bios_strcmp(b, "abcd") == 0;
    R(12) = (u32)bios_strcat(0, "x");
    bios_strncat(b, "efgh", 2);
    R(13) = bios_strcmp(b, "abcdef") == 0;
    R(14) = bios_strlen(0);
    R(15) = bios_strlen(hello);

    /* ---- search ---- */
    R(16) = (u32)(bios_index(hello, 'l') - hello);
    R(17) = (u32)(bios_rindex(hello, 'l') - hello);
    R(18) = (u32)(bios_index(hello, 0) - hello);
    R(19) = (u32)bios_index(hello, 'z');
    R(20) = (u32)bios_strpbrk(hello, "xyz");
    /* The earliest match in hello counts, not the order of the set: l at offset 2 comes before o
       at 4. */
    R(21) = (u32)(bios_strpbrk(hello, "ol") - hello);
    R(22) = bios_strspn("aabbc", "ab");
    R(23) = bios_strcspn(hello, "lo");
    /* strtok writes into the string it splits, so the text goes into c rather than being passed as
       a literal. */
    bios_strcpy(c, "  a,,b c");
    char* t1 = bios_strtok(c, ", ");
    char* t2 = bios_strtok(0, ", ");
    char* t3 = bios_strtok(0, ", ");
    char* t4 = bios_strtok(0, ", ");
    R(24) = (u32)(t1 ? t1[0] : 0) | (u32)(t2 ? t2[0] : 0) << 8 | (u32)(t3 ? t3[0] : 0) << 16;
    R(25) = (u32)t4;
    const char* aaab = "xaaab";
    /* The match overlaps a failed try: from offset 1 the text reads aaa, so the search must resume
       at offset 2, not after the characters already compared. */
    R(26) = (u32)(bios_strstr(aaab, "aab") - aaab);
    R(27) = (u32)bios_strstr("abc", "d");
    R(28) = bios_strstr(hello, "") == hello;

    /* ---- characters ---- */
    R(29) = (u32)bios_toupper('a') | (u32)bios_toupper(0x161) << 8 | (u32)bios_tolower('Q') << 16;
    R(30) = bios_todigit('7') | bios_todigit('z') << 8 | bios_todigit('B') << 16;
    R(31) = bios_todigit('#');

    /* ---- memory ---- */
    bios_strcpy(b, "abcdef");
    R(32) = bios_bcopy(b, c, 4) == b && bios_memcmp(c, "abcd", 4) == 0;
    bios_bzero(c, 2);
    R(33) = c[0] == 0 && c[1] == 0 && c[2] == 'c';
    R(34) = (u32)bios_memcpy(0, b, 4);
    R(35) = (u32)bios_memcpy(c, b, -1);              /* refused */
    R(36) = (u32)bios_memset(c, 0x5A, 0);
    bios_strcpy(b, "abcdef");
    /* Source and destination overlap with the destination higher; a plain ascending byte copy
       would overwrite c and d before reading them and give ababab. */
    bios_memmove(b + 2, b, 4);
    R(37) = bios_strcmp(b, "ababcd") == 0;
    bios_strcpy(b, "abcdef");
    bios_memmove(b, b + 2, 4);
    R(38) = bios_strcmp(b, "cdefef") == 0;
    R(39) = (u32)bios_memcmp("abc", "abd", 3);
    R(40) = (u32)bios_memcmp("\xff", "\x01", 1);      /* unsigned bytes */
    R(41) = (u32)bios_memcmp(0, "a", 1);
    R(42) = (u32)((char*)bios_memchr(hello, 'l', 5) - hello);
    R(43) = (u32)bios_memchr(hello, 'z', 5);

    /* ---- numbers ---- */
    const char* num = "  -123xyz";
    R(44) = (u32)bios_strtol(num, &end, 10);
    /* Offset of the first character not parsed: two spaces, the sign and three digits make 6. */
    R(45) = (u32)(end - num);
    R(46) = (u32)bios_strtol("0x1F", 0, 10);          /* the prefix overrides the base */
    R(47) = (u32)bios_strtol("0b101", 0, 10);
    R(48) = (u32)bios_strtol("0b11", 0, 16);          /* b is a digit of base 16 */
    R(49) = (u32)bios_strtol("zz", 0, 36);
    R(50) = (u32)bios_strtol("12", 0, 99);            /* no such base: 10 */
    R(51) = bios_strtoul("4294967295", 0, 10);
    const char* minus = "-5";
    R(52) = bios_strtoul(minus, &end, 10) | (u32)(end - minus) << 8;
    R(53) = (u32)bios_atoi("010") | (u32)bios_atoi("0x10") << 8 | (u32)bios_atoi("  42") << 16;
    R(54) = (u32)bios_atoi("-7");
    s32 n = 0;
    const char* ab = "123abc";
    R(55) = (u32)(bios_atob(ab, &n) - ab) | (u32)n << 8;
    R(56) = (u32)bios_abs(-5);

    /* ---- rand, sorting ---- */
    bios_srand(1);
    R(57) = (u32)bios_rand();
    R(58) = (u32)bios_rand();
    R(59) = (u32)bios_rand();
    static int v[6] = {5, 3, 9, 1, 7, 3};
    bios_qsort(v, 6, sizeof v[0], cmp_int);
    R(60) = v[0] == 1 && v[1] == 3 && v[2] == 3 && v[3] == 5 && v[4] == 7 && v[5] == 9;
    int key = 7;
    /* Relies on the qsort above; in 1, 3, 3, 5, 7, 9 the key 7 is at index 4. */
    R(61) = (u32)((int*)bios_bsearch(&key, v, 6, sizeof v[0], cmp_int) - v);
    key = 4;
    R(62) = (u32)bios_bsearch(&key, v, 6, sizeof v[0], cmp_int);
    static int u[4] = {8, 2, 6, 4};
    key = 6;
    /* u is left unsorted, which a linear search allows; 6 is at index 2. */
    R(63) = (u32)((int*)bios_lsearch(&key, u, 4, sizeof u[0], cmp_int) - u);

    /* ---- setjmp / longjmp: the value is returned as given, 0 included ---- */
    s_last = (u32)bios_setjmp(s_jb);
    s_passes++;
    if (s_passes == 1)
        bios_longjmp(s_jb, 0);
    if (s_passes == 2)
        bios_longjmp(s_jb, 7);
    /* Reached on the third pass, after the direct return and two jumps: 3 passes and a last value
       of 7 pack to 0x703. */
    R2(0) = s_passes | s_last << 8;

    /* ---- configuration and system information ---- */
    u32 evcbs = 0, tcbs = 0, top = 0;
    bios_GetConf(&evcbs, &tcbs, &top);
    R2(1) = evcbs;
    R2(2) = tcbs;
    R2(3) = top;
    /* The record as programs find it: lui hi, then an immediate of lo + 8. */
    const u32* code = *(const u32**)(0x80000200u + 0x9D * 4);
    /* The shift drops the lui opcode, and the low half is sign-extended as the CPU does: 0x8001
       with 0x8008 gives 0x80008008, less 8 is 0x80008000. */
    u32* rec = (u32*)((code[0] << 16) + (u32)(s32)(short)(code[1] & 0xFFFFu) - 8);
    /* The record holds the TCB count first, whereas GetConf takes the EvCB pointer first. */
    R2(4) = rec[0] == tcbs && rec[1] == evcbs && rec[2] == top;
    R2(5) = bios_GetSystemInfo(5);
    R2(6) = bios_GetSystemInfo(2) != 0;
    bios_FlushCache();
    return 0x600D;
}
