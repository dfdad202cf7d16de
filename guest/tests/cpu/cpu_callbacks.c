/* Code reached only through pointers, as a game reaches its callbacks and
 * handler tables: no call names these functions. The program is translated
 * without seeds, so only the discovery can find them. guest_out[1..] hold
 * the results of each way in; main returns 0xCB.
 *
 * Data beside the code must stay data: a string, a table of plain numbers,
 * the pointer tables themselves and a switch's jump table. */
#include "guest.h"

typedef u32 (*op_fn)(u32, u32);

static NOINLINE u32 op_add(u32 a, u32 b) { return a + b; }
static NOINLINE u32 op_sub(u32 a, u32 b) { return a - b; }
static NOINLINE u32 op_mul(u32 a, u32 b) { return a * b; }
static NOINLINE u32 op_xor(u32 a, u32 b) { return a ^ b; }

/* A table of function pointers in read-only data. */
static op_fn const s_ops[] = {op_add, op_sub, op_mul, op_xor};

/* Handlers in writable data, chosen by an event number. */
static NOINLINE u32 on_start(u32 v) { return v + 0x100; }
static NOINLINE u32 on_stop(u32 v) { return v * 2 + 1; }
static NOINLINE u32 on_tick(u32 v)
{
    u32 r = 0;
    while (v) {
        r += v & 1;
        v >>= 1;
    }
    return r;
}
static u32 (*s_handlers[])(u32) = {on_start, on_stop, on_tick};

/* A structure that carries its callback. */
struct job {
    u32 value;
    u32 (*run)(struct job*);
};
static NOINLINE u32 job_double(struct job* j) { return j->value * 2; }
static NOINLINE u32 job_negate(struct job* j) { return 0u - j->value; }

/* A callback passed as an argument: insertion sort with a comparator. */
static NOINLINE int cmp_desc(u32 a, u32 b) { return a < b ? 1 : a > b ? -1 : 0; }
static NOINLINE void sort(u32* v, u32 n, int (*cmp)(u32, u32))
{
    u32 i, j;
    for (i = 1; i < n; i++) {
        u32 x = v[i];
        for (j = i; j > 0 && cmp(v[j - 1], x) > 0; j--)
            v[j] = v[j - 1];
        v[j] = x;
    }
}

/* Words that would decode as a function (jr ra; nop), and a string. */
static const u32 s_numbers[] = {0x03E00008u, 0x00000000u, 0x24020001u, 0x03E00008u, 0x00000000u};
static const char s_text[] = "jump tables and strings are data";

static NOINLINE u32 classify(u32 v)
{
    switch (v) {
    case 0: return 11;
    case 1: return 23;
    case 2: return 37;
    case 3: return 41;
    case 4: return 59;
    case 5: return 61;
    default: return 99;
    }
}

static volatile u32 s_index = 2;

int main(void)
{
    u32 k, sum = 0;
    for (k = 0; k < 4; k++)
        guest_out[1 + k] = s_ops[k](20, 6);
    for (k = 0; k < 3; k++)
        guest_out[5 + k] = s_handlers[k](0x35);
    {
        struct job a = {7, job_double}, b = {9, job_negate};
        struct job* jobs[2] = {&a, &b};
        guest_out[8] = jobs[s_index & 1]->run(jobs[s_index & 1]) + jobs[(s_index + 1) & 1]->run(jobs[(s_index + 1) & 1]);
    }
    {
        u32 v[5] = {3, 9, 1, 7, 5};
        sort(v, 5, cmp_desc);
        guest_out[9] = v[0] << 16 | v[1] << 12 | v[2] << 8 | v[3] << 4 | v[4];
    }
    for (k = 0; k < sizeof s_numbers / sizeof s_numbers[0]; k++)
        sum += s_numbers[k];
    for (k = 0; s_text[k]; k++)
        sum += (u8)s_text[k];
    guest_out[10] = sum;
    guest_out[11] = classify(s_index) + classify(s_index + 3) + classify(s_index + 9);
    return 0xCB;
}
