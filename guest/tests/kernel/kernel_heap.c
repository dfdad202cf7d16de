/* The heap calls over a small heap: a long random run of malloc and free
 * with every block's bytes checked, then the heap must be whole again;
 * calloc, realloc and the limits. guest_out[n] records each result. */
#include "kernel_api.h"

#define HEAP_BYTES 4096u
#define SLOTS 32u
#define ROUNDS 3000u

static u32 s_heap[HEAP_BYTES / 4];
static u8* s_block[SLOTS];
static u32 s_size[SLOTS];

static u8 pattern(u32 slot, u32 i) { return (u8)(slot * 37u + i * 7u + 1u); }

static u32 check(u32 slot)
{
    for (u32 i = 0; i < s_size[slot]; i++)
        if (s_block[slot][i] != pattern(slot, i))
            return 1;
    return 0;
}

int program(void)
{
    u8* heap = (u8*)s_heap;
    guest_out[1] = (u32)bios_malloc(16);            /* no heap yet: 0 */
    bios_InitHeap(s_heap, HEAP_BYTES);
    bios_srand(12345);
    u32 corrupt = 0, failed = 0, misplaced = 0, allocated = 0;
    for (u32 r = 0; r < ROUNDS; r++) {
        u32 k = (u32)bios_rand() % SLOTS;
        if (s_block[k]) {
            corrupt += check(k);
            bios_free(s_block[k]);
            s_block[k] = 0;
            continue;
        }
        u32 n = 1 + (u32)bios_rand() % 300;
        u8* p = bios_malloc(n);
        if (!p) {
            failed++;
            continue;
        }
        allocated++;
        if (((u32)p & 3u) || p < heap + 4 || p + n > heap + HEAP_BYTES)
            misplaced++;
        s_block[k] = p;
        s_size[k] = n;
        for (u32 i = 0; i < n; i++)
            p[i] = pattern(k, i);
    }
    for (u32 k = 0; k < SLOTS; k++) {
        if (s_block[k]) {
            corrupt += check(k);
            bios_free(s_block[k]);
        }
    }
    guest_out[2] = corrupt;
    guest_out[3] = misplaced;
    guest_out[4] = allocated;
    guest_out[5] = failed;

    /* Every block is free again and merges back into one. */
    u8* all = bios_malloc(HEAP_BYTES - 4);
    guest_out[6] = all == heap + 4;
    bios_free(all);
    guest_out[7] = (u32)bios_malloc(HEAP_BYTES);    /* larger than the heap: 0 */

    u8* p = bios_malloc(64);
    bios_memset(p, 0xFF, 64);
    bios_free(p);
    u32* z = bios_calloc(16, 4);
    u32 nonzero = 0;
    for (u32 i = 0; i < 16; i++)
        nonzero |= z[i];
    guest_out[8] = (u8*)z == p && nonzero == 0;
    guest_out[9] = (u32)bios_calloc(0x10000u, 0x10000u); /* the product overflows: 0 */
    bios_free(z);

    char* s = bios_malloc(8);
    bios_strcpy(s, "abcdefg");
    char* t = bios_realloc(s, 100);
    guest_out[10] = t && bios_strcmp(t, "abcdefg") == 0;
    char* u = bios_realloc(t, 4);
    guest_out[11] = u && bios_memcmp(u, "abcd", 4) == 0;
    guest_out[12] = (u32)bios_realloc(u, 0);        /* frees: 0 */
    char* v = bios_realloc(0, 10);
    guest_out[13] = v != 0;
    bios_free(v);
    guest_out[14] = bios_malloc(HEAP_BYTES - 4) == heap + 4;
    return 0x600D;
}
