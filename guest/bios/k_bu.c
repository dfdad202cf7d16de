/* The card file device: bu00: is the card in slot 1, bu10: the one in slot
 * 2; the multitap's ports (bu01-03, bu11-13) are refused, as only the two
 * slots' directories are kept.
 *
 * A card is 16 blocks of 64 frames of 128 bytes. Block 0 is its directory:
 * frame 0 "MC", frames 1-15 one per data block (its state - first, middle
 * or last block of a file, free, or deleted - the file's size and name in
 * its first block, the next block of its chain), frames 16-35 the
 * broken-sector list (sector k named there lives in frame 36+k), frame 63
 * the copy of frame 0 the write test writes; each of frames 0-35 ends with
 * the XOR of its other bytes. Files take whole blocks, chained in any
 * order.
 *
 * The directory is kept per slot as the card driver loads it (_card_load,
 * or here when it is missing) and dropped whenever a command meets a new
 * card or none; a synchronous open and the calls that change the
 * directory read sector 0 again first, so a swapped card shows there and
 * its directory is loaded anew - after the write test, which clears the
 * new card's flag so that the next swap shows too. A frame with a bad
 * checksum makes the whole directory unusable (10h); a file whose chain
 * loops, leaves the card, or disagrees with its size or states, or whose
 * name is not terminated, is not listed and cannot be opened, erased or
 * undeleted (10h) - but its blocks are never taken for another file. The
 * device reads and writes only sectors its chains name, through the
 * broken-sector list, and every walk is bounded by the card's 15 blocks.
 *
 * Reads and writes move whole sectors from the file position: lengths and
 * positions are multiples of 0x80, and the file's size is fixed at its
 * creation. A file opened with bit 15 has its reads and writes return at
 * once; the fd's event (class fd, spec 4) comes when the last sector is
 * done. */
#include "bios.h"

#define BU_BLOCKS 15u
#define BU_BLOCK_BYTES 0x2000u
#define BU_NAME 21u /* 20 characters and the terminator */
#define BU_BROKEN 20u
#define BU_NO_NEXT 0xFFFFu

/* Directory frame states; a deleted block's is its state + 0x50. */
#define ST_FIRST 0x51u
#define ST_MIDDLE 0x52u
#define ST_LAST 0x53u
#define ST_FREE 0xA0u
#define ST_DELETED 0x50u

/* ---- state ---------------------------------------------------------------------- */
typedef struct BuDir {
    u32 valid;
    u8 state[BU_BLOCKS];
    u16 next[BU_BLOCKS];
    u32 size[BU_BLOCKS];
    char name[BU_BLOCKS][BU_NAME];
    u16 broken[BU_BROKEN]; /* 0xFFFF for none */
} BuDir;
static BuDir bu_dir[2];
static u8 bu_frame[128];   /* the sector of a synchronous call */
static u32 bu_find_mode;   /* set_card_find_mode: 1 lists deleted files */

/* The search firstfile starts and nextfile continues: its own state. */
static struct {
    u32 active, slot, at, deleted;
    char pattern[BU_NAME];
} bu_search;

/* ---- frames ---------------------------------------------------------------------- */

static u8 frame_sum(const u8* f)
{
    u8 x = 0;
    for (u32 i = 0; i < 127; i++)
        x ^= f[i];
    return x;
}

static u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

/* Frame n of a freshly formatted card. */
void k_bu_format_frame(u32 n, u8* f)
{
    k_memset(f, 0, 128);
    if (n == 0 || n == 63) {
        f[0] = 'M';
        f[1] = 'C';
    } else if (n <= 35) {
        if (n <= BU_BLOCKS)
            f[0] = ST_FREE;
        else
            k_memset(f, 0xFF, 4);
        f[8] = f[9] = 0xFF;
    }
    f[127] = frame_sum(f);
}

static int header_ok(const u8* f) { return frame_sum(f) == f[127] && f[0] == 'M' && f[1] == 'C'; }

/* Frame n (0-35) of the card as the driver read it, into the slot's
 * directory, which is whole once frame 35 is in. */
s32 k_bu_take(u32 slot, u32 n, const u8* f)
{
    BuDir* d = &bu_dir[slot];
    if (n > 35)
        return CARD_OK;
    d->valid = 0;
    if (n == 0)
        return header_ok(f) ? CARD_OK : CARD_BAD_ID;
    if (frame_sum(f) != f[127])
        return CARD_ERROR;
    if (n <= BU_BLOCKS) {
        u32 i = n - 1;
        d->state[i] = f[0];
        d->size[i] = le32(f + 4);
        d->next[i] = (u16)(f[8] | f[9] << 8);
        k_memcpy(d->name[i], f + 10, (int)BU_NAME);
    } else {
        u32 sector = le32(f);
        d->broken[n - 16] = sector < 0x400u ? (u16)sector : 0xFFFFu;
    }
    d->valid = n == 35;
    return CARD_OK;
}

void k_bu_forget(u32 slot) { bu_dir[slot].valid = 0; }

/* Directory frame of block i as the cache holds it. */
static void frame_of(const BuDir* d, u32 i, u8* f)
{
    k_memset(f, 0, 128);
    f[0] = d->state[i];
    f[4] = (u8)d->size[i];
    f[5] = (u8)(d->size[i] >> 8);
    f[6] = (u8)(d->size[i] >> 16);
    f[8] = (u8)d->next[i];
    f[9] = (u8)(d->next[i] >> 8);
    k_memcpy(f + 10, d->name[i], (int)BU_NAME);
    f[127] = frame_sum(f);
}

/* ---- chains ----------------------------------------------------------------------- */

/* The blocks of the file whose first block is b (deleted: of a deleted
 * file), in order into out: their count, or 0 when the file does not hold
 * together. */
static u32 chain(const BuDir* d, u32 b, u32 deleted, u8* out)
{
    u32 base = deleted ? ST_DELETED : 0, size = d->size[b];
    if (d->state[b] != ST_FIRST + base || d->name[b][BU_NAME - 1] || !size || size % BU_BLOCK_BYTES ||
        size > BU_BLOCKS * BU_BLOCK_BYTES)
        return 0;
    u32 n = size / BU_BLOCK_BYTES, seen = 0;
    for (u32 i = 0; i < n; i++) {
        if (b >= BU_BLOCKS || (seen & (1u << b)))
            return 0;
        if (i && d->state[b] != base + (i + 1 == n ? ST_LAST : ST_MIDDLE))
            return 0;
        seen |= 1u << b;
        if (out)
            out[i] = (u8)b;
        b = d->next[b];
    }
    return b == BU_NO_NEXT ? n : 0;
}

/* The sector of a file's unit (128 bytes), 0 past its chain. */
u32 k_bu_sector(u32 slot, u32 first, u32 unit)
{
    const BuDir* d = &bu_dir[slot];
    u32 b = first;
    for (u32 k = unit / 64; k && b < BU_BLOCKS; k--)
        b = d->next[b];
    if (b >= BU_BLOCKS || !d->valid)
        return 0;
    u32 sector = (b + 1) * 64 + unit % 64;
    for (u32 k = 0; k < BU_BROKEN; k++)
        if (d->broken[k] == sector)
            return 36 + k;
    return sector;
}

/* ---- names -------------------------------------------------------------------------- */

static u32 name_len(const char* s)
{
    u32 n = 0;
    while (n < BU_NAME && s[n])
        n++;
    return n;
}

/* The first block from `from` on whose file (deleted: deleted file) has the
 * name, or matches the pattern (wild); -1 for none. */
static s32 find(const BuDir* d, const char* name, u32 deleted, u32 wild, u32 from)
{
    u32 n = name_len(name);
    for (u32 b = from; b < BU_BLOCKS; b++) {
        const char* s = d->name[b];
        if (d->state[b] != ST_FIRST + (deleted ? ST_DELETED : 0))
            continue;
        if (wild ? k_wild_match(name, s, name_len(s), 0) : name_len(s) == n && k_memcmp(s, name, (int)n) == 0)
            return (s32)b;
    }
    return -1;
}

/* ---- the slot's directory --------------------------------------------------------------- */

static s32 run(u32 slot, u32 job, u32 cmd, u32 sector, u8* buf, u32 allow_new)
{
    CardJob j = {(u8)job, (u8)cmd, CN_NONE, (u8)allow_new, 0, (u16)sector, job == CJ_LOAD ? 35 : 0, 0, 0, buf};
    return k_card_start(slot, &j) ? k_card_wait_job(slot) : CARD_ERROR;
}

/* The slot's directory in the cache, loaded when it is missing; with
 * reread, sector 0 is read first, where a swapped or removed card shows:
 * 0, or -1 with errno 10h. */
static s32 ready(u32 slot, u32 reread)
{
    BuDir* d = &bu_dir[slot];
    s32 r = CARD_OK;
    if (d->valid && reread) {
        r = run(slot, CJ_SECTOR, 'R', 0, bu_frame, 0);
        if (r == CARD_OK && !header_ok(bu_frame))
            r = CARD_BAD_ID;
    }
    if (r == CARD_OK && d->valid)
        return 0;
    if (r == CARD_OK || r == CARD_NEW) {
        r = run(slot, CJ_LOAD, 'R', 0, 0, 0);
        if (r == CARD_NEW) {
            k_bu_format_frame(63, bu_frame);
            r = run(slot, CJ_SECTOR, 'W', 0x3F, bu_frame, 1);
            if (r == CARD_OK)
                r = run(slot, CJ_LOAD, 'R', 0, 0, 0);
        }
    }
    if (r == CARD_OK)
        return 0;
    k_bu_forget(slot);
    k_errno = E_GENERAL;
    return -1;
}

/* The slot of the FCB's port; -1 with errno 06h for one the device does
 * not serve. */
static s32 slot_of(const u32* fcb)
{
    u32 s = k_card_slot_of(fcb[FCB_DISC]);
    if (s > 1) {
        k_errno = E_BAD_PORT;
        return -1;
    }
    return (s32)s;
}

/* Writes the directory frames of the blocks listed; -1 with errno 10h
 * (the cache is dropped) when one fails. */
static s32 write_frames(u32 slot, const u8* blocks, u32 n)
{
    for (u32 k = 0; k < n; k++) {
        frame_of(&bu_dir[slot], blocks[k], bu_frame);
        if (run(slot, CJ_SECTOR, 'W', blocks[k] + 1u, bu_frame, 0) != CARD_OK) {
            k_bu_forget(slot);
            k_errno = E_GENERAL;
            return -1;
        }
    }
    return 0;
}

/* A directory call's slot with its directory checked against the card,
 * and the file the path names (wild: the first the pattern matches) with
 * its blocks in out: the block count, or -1 with the error. */
static s32 file_of(u32* fcb, const char* path, u32 deleted, u32 wild, u8* out, u32* slot)
{
    s32 s = slot_of(fcb);
    if (s < 0 || ready((u32)s, 1) < 0)
        return -1;
    *slot = (u32)s;
    s32 b = name_len(path) < BU_NAME ? find(&bu_dir[s], path, deleted, wild, 0) : -1;
    if (b < 0) {
        k_errno = E_NOT_FOUND;
        return -1;
    }
    u32 n = chain(&bu_dir[s], (u32)b, deleted, out);
    if (!n) {
        k_errno = E_GENERAL;
        return -1;
    }
    return (s32)n;
}

/* ---- files ------------------------------------------------------------------------------- */

/* A new file of n blocks (1 when the mode asks for none): never used
 * blocks first, then deleted ones. */
static s32 create(u32 slot, const char* name, u32 n)
{
    BuDir* d = &bu_dir[slot];
    u8 blocks[BU_BLOCKS];
    u32 got = 0;
    n = n ? n : 1;
    for (u32 pass = 0; pass < 2; pass++)
        for (u32 b = 0; b < BU_BLOCKS && got < n; b++)
            if (pass ? (d->state[b] & 0xF0u) == ST_FREE && d->state[b] != ST_FREE : d->state[b] == ST_FREE)
                blocks[got++] = (u8)b;
    if (n > BU_BLOCKS || got < n) {
        k_errno = E_NO_BLOCKS;
        return -1;
    }
    for (u32 k = 0; k < n; k++) {
        u32 b = blocks[k];
        d->state[b] = k == 0 ? ST_FIRST : k + 1 == n ? ST_LAST : ST_MIDDLE;
        d->size[b] = k == 0 ? n * BU_BLOCK_BYTES : 0;
        d->next[b] = k + 1 < n ? blocks[k + 1] : BU_NO_NEXT;
        k_memset(d->name[b], 0, (int)BU_NAME);
    }
    k_memcpy(d->name[blocks[0]], name, (int)name_len(name));
    /* The first block last: until it is written the card holds no file. */
    for (u32 k = 0; k < n / 2; k++) {
        u8 t = blocks[k];
        blocks[k] = blocks[n - 1 - k];
        blocks[n - 1 - k] = t;
    }
    return write_frames(slot, blocks, n) < 0 ? -1 : (s32)blocks[n - 1];
}

static s32 bu_open(u32* fcb, const char* path, u32 mode)
{
    s32 s = slot_of(fcb);
    if (s < 0 || ready((u32)s, !(mode & FCB_ASYNC)) < 0)
        return -1;
    BuDir* d = &bu_dir[s];
    u32 n = name_len(path);
    s32 b = n < BU_NAME ? find(d, path, 0, 0, 0) : -1;
    if (mode & FCB_CREATE) {
        if (b >= 0) {
            k_errno = E_EXISTS;
            return -1;
        }
        if (!n || n >= BU_NAME) {
            k_errno = E_GENERAL;
            return -1;
        }
        b = create((u32)s, path, mode >> 16);
    } else if (b < 0) {
        k_errno = E_NOT_FOUND;
    } else if (!chain(d, (u32)b, 0, 0)) {
        k_errno = E_GENERAL;
        b = -1;
    }
    if (b < 0)
        return -1;
    fcb[FCB_SIZE] = d->size[b];
    fcb[FCB_LBA] = ((u32)b + 1) * 64;
    return 0;
}

/* A run of whole sectors from the file position, never past the file's
 * end. */
static s32 bu_io(u32* fcb, u8* buf, u32 len, u32 cmd)
{
    u32 pos = fcb[FCB_POS], size = fcb[FCB_SIZE], slot = k_card_slot_of(fcb[FCB_DISC]);
    u32 async = fcb[FCB_STATUS] & FCB_ASYNC;
    if (!len || (len | pos) & 0x7Fu || pos >= size)
        return -(s32)E_BAD_ARG;
    if (len > size - pos)
        len = size - pos;
    u32 first = fcb[FCB_LBA] / 64 - 1, unit = pos / 128;
    CardJob j = {CJ_FILE, (u8)cmd, async ? CN_FD : CN_NONE, 0, (u8)fcb[FCB_NUMBER],
                 (u16)k_bu_sector(slot, first, unit), (u16)(len / 128 - 1), (u16)first, (u16)unit, buf};
    if (!j.sector || !k_card_start(slot, &j) || (!async && k_card_wait_job(slot) != CARD_OK))
        return -1;
    fcb[FCB_POS] = pos + len;
    return (s32)len;
}

static s32 bu_read(u32* fcb, u8* dst, u32 len) { return bu_io(fcb, dst, len, 'R'); }
static s32 bu_write(u32* fcb, u8* src, u32 len) { return bu_io(fcb, src, len, 'W'); }

/* A file closes once its slot's transfer is over. */
static s32 bu_close(u32* fcb)
{
    k_card_wait_job(k_card_slot_of(fcb[FCB_DISC]));
    return 0;
}

/* ---- directory calls: always synchronous ----------------------------------------------------- */

/* erase: the file's blocks become deleted (first match of a pattern);
 * undelete: a deleted file whose blocks were not taken since comes back. */
static s32 set_deleted(u32* fcb, const char* path, u32 deleted)
{
    u8 blocks[BU_BLOCKS];
    u32 slot;
    s32 n = file_of(fcb, path, !deleted, 1, blocks, &slot);
    if (n < 0)
        return -1;
    for (s32 k = 0; k < n; k++)
        bu_dir[slot].state[blocks[k]] += deleted ? ST_DELETED : (u8)-ST_DELETED;
    return write_frames(slot, blocks, (u32)n);
}

static s32 bu_erase(u32* fcb, const char* path) { return set_deleted(fcb, path, 1); }
static s32 bu_undelete(u32* fcb, const char* path) { return set_deleted(fcb, path, 0); }

/* rename: within one card; the new name must be free. */
static s32 bu_rename(u32* fcb, const char* from, u32* fcb2, const char* to)
{
    u8 blocks[BU_BLOCKS];
    u32 slot, n = name_len(to);
    (void)fcb2;
    if (file_of(fcb, from, 0, 0, blocks, &slot) < 0)
        return -1;
    if (!n || n >= BU_NAME) {
        k_errno = E_GENERAL;
        return -1;
    }
    if (find(&bu_dir[slot], to, 0, 0, 0) >= 0) {
        k_errno = E_EXISTS;
        return -1;
    }
    k_memset(bu_dir[slot].name[blocks[0]], 0, (int)BU_NAME);
    k_memcpy(bu_dir[slot].name[blocks[0]], to, (int)n);
    return write_frames(slot, blocks, 1);
}

/* format: block 0 laid out anew, every file gone. */
static s32 bu_format(u32* fcb)
{
    s32 s = slot_of(fcb);
    if (s < 0)
        return -1;
    if (run((u32)s, CJ_FORMAT, 'W', 0, 0, 1) != CARD_OK) {
        k_errno = E_GENERAL;
        return -1;
    }
    return 0;
}

/* ---- searches: they leave _get_errno as it was ----------------------------------------------------- */

static KDirEntry* bu_nextfile(u32* fcb, KDirEntry* de)
{
    (void)fcb;
    const BuDir* d = &bu_dir[bu_search.slot];
    while (bu_search.active && d->valid) {
        s32 b = find(d, bu_search.pattern, bu_search.deleted, 1, bu_search.at);
        if (b < 0)
            break;
        bu_search.at = (u32)b + 1;
        if (!chain(d, (u32)b, bu_search.deleted, 0))
            continue;
        k_memset(de, 0, sizeof *de);
        k_memcpy(de->name, d->name[b], (int)sizeof de->name); /* 20 characters fill the field */
        de->attr = d->state[b] & 0xF0u;
        de->size = d->size[b];
        de->lba = ((u32)b + 1) * 64;
        return de;
    }
    bu_search.active = 0;
    return 0;
}

static KDirEntry* bu_firstfile(u32* fcb, const char* path, KDirEntry* de)
{
    u32 errno_was = k_errno;
    s32 s = slot_of(fcb);
    u32 n = name_len(path);
    bu_search.active = 0;
    if (s >= 0 && n < BU_NAME && ready((u32)s, 0) == 0) {
        k_memcpy(bu_search.pattern, path, (int)n + 1);
        bu_search.slot = (u32)s;
        bu_search.at = 0;
        bu_search.deleted = bu_find_mode == 1;
        bu_search.active = 1;
    }
    k_errno = errno_was;
    return bu_nextfile(fcb, de);
}

const KDcb k_bu_device = {"bu", 0x14, 0x80, "memory card", 0, (u32)bu_open, 0, (u32)bu_close, 0, (u32)bu_read,
                          (u32)bu_write, (u32)bu_erase, (u32)bu_undelete, (u32)bu_firstfile, (u32)bu_nextfile,
                          (u32)bu_format, 0, (u32)bu_rename, 0, 0};

/* ---- calls ------------------------------------------------------------------------------------ */

/* _bu_init, A0:55 and A0:70: both directories forgotten, no auto-format. */
void k_bu_init(void)
{
    k_bu_forget(0);
    k_bu_forget(1);
    k_card_auto_format = 0;
}

/* set_card_find_mode(m), C0:1A and get_card_find_mode, C0:1D. */
void k_set_card_find_mode(u32 m) { bu_find_mode = m; }
u32 k_get_card_find_mode(void) { return bu_find_mode; }
