/* Files on the memory card through the kernel's bu device: a format, files
 * created with their block counts, written and read back in 128-byte
 * units, a file whose blocks lie out of order, searches with '?' and '*'
 * (next to open files, and for deleted files), rename, erase, undelete,
 * an asynchronous read that ends with the fd's event while the program
 * runs, and the documented error numbers. The host copies the card image
 * when the program asks (guest_out[63] = 4). */
#include "kernel_api.h"

#define SPIN_LIMIT 40000000u
#define A "bu00:BASLUS-00001DEMO"
#define B "bu00:BASLUS-00002SAVE"
#define X "bu00:BASLUS-00003X"
#define F "bu00:BASLUS-00005FILL"

static volatile u32 s_vblanks;
static u8 s_buf[0x4000], s_back[0x4000];

static void on_vblank(void) { s_vblanks++; }

static void ask_host(u32 what)
{
    guest_out[63] = what;
    for (u32 spins = 0; guest_out[63] && spins < SPIN_LIMIT; spins++)
        ;
}

static void fill(u32 k, u32 n)
{
    for (u32 i = 0; i < n; i++)
        s_buf[i] = (u8)(i * 31 + k * 17 + (i >> 7));
}

/* The names firstfile and nextfile give for a pattern, as a count and the
 * sum of their sizes in blocks << 8 | the sum of their first letters after
 * the serial (the byte at 12). */
static u32 list(const char* pattern)
{
    DirEntry de;
    u32 n = 0, blocks = 0, letters = 0;
    for (DirEntry* e = bios_firstfile(pattern, &de); e && n < 16; e = bios_nextfile(&de), n++) {
        blocks += e->size / 0x2000;
        letters += (u8)e->name[12];
    }
    return n << 24 | blocks << 16 | letters;
}

static u32 count(const char* pattern) { return list(pattern) >> 24; }

static s32 create(const char* name, u32 blocks)
{
    s32 fd = bios_open(name, O_CREAT | O_WRONLY | O_BLOCKS(blocks));
    if (fd >= 0)
        bios_close(fd);
    return fd;
}

int program(void)
{
    EnterCriticalSection();
    EnableEvent(OpenEvent(RCntCNT3, EvSpINT, EvMdINTR, on_vblank));
    InitCARD(0);
    StartCARD();
    bios_bu_init();
    ExitCriticalSection();

    guest_out[2] = list("bu00:*");

    /* A one-block file, created and written through one handle. */
    u32 at = s_vblanks;
    s32 fd = bios_open(A, O_CREAT | O_WRONLY | O_BLOCKS(1));
    fill(1, 0x2000);
    guest_out[3] = (fd >= 2) | (bios_write(fd, s_buf, 0x2000) == 0x2000) << 1 | (bios_close(fd) == fd) << 2;
    guest_out[4] = s_vblanks - at;

    /* Blocks 2, 3, 4-13 and 14, then 2 erased: a two-block file takes the
     * free 15, then 2; the ten-block and the one-block file go after. */
    guest_out[5] = (create(X, 1) >= 0) | (create("bu00:BASLUS-00004Y", 1) >= 0) << 1 |
                   (create(F, 10) >= 0) << 2 | (create("bu00:BASLUS-00006Z", 1) >= 0) << 3 | bios_erase(X) << 4;
    guest_out[6] = (create(B, 2) >= 0) | bios_erase(F) << 1 | bios_erase("bu00:BASLUS-00006Z") << 2;
    fd = bios_open(B, O_RDWR);
    fill(2, 0x4000);
    guest_out[7] = bios_write(fd, s_buf, 0x4000);
    bios_lseek(fd, 0x1F80, 0);
    guest_out[8] = bios_read(fd, s_back, 0x100) == 0x100 && bios_memcmp(s_back, s_buf + 0x1F80, 0x100) == 0;
    guest_out[9] = bios_lseek(fd, 0x3F80, 0) == 0x3F80 && bios_read(fd, s_back, 0x200) == 0x80 &&
                   bios_memcmp(s_back, s_buf + 0x3F80, 0x80) == 0;
    bios_close(fd);

    /* Searches: '?' one character but not the name's end, '*' the rest. */
    guest_out[11] = list("bu00:*");
    guest_out[12] = count("bu00:BASLUS-0000?DEMO") | count("bu00:BASLUS-00001DEM?") << 4 |
                    count("bu00:BASLUS-00001DEMO?") << 8 | count("bu00:BASLUS-00002*") << 12;
    /* With every handle open, and files opened between its steps. */
    s32 fds[14];
    u32 opened = 0;
    while (opened < 14 && (fds[opened] = bios_open(A, O_RDONLY)) >= 0)
        opened++;
    DirEntry de;
    DirEntry* e = bios_firstfile("bu00:BASLUS*", &de);
    guest_out[13] = opened | (e != 0) << 8;
    bios_close(fds[--opened]);
    bios_close(fds[--opened]);
    s32 more = bios_open(B, O_RDONLY);
    e = bios_nextfile(&de);
    guest_out[14] = (e != 0) | (bios_nextfile(&de) != 0) << 1 | (more >= 0) << 2;
    bios_close(more);
    while (opened)
        bios_close(fds[--opened]);

    /* rename: within the card, to a free name only. */
    guest_out[15] = bios_rename(A, "bu00:BASLUS-00001MOVED");
    guest_out[16] = bios_open(A, O_RDONLY) < 0 && bios_get_errno() == 0x02;
    guest_out[17] = bios_rename("bu00:BASLUS-00001MOVED", B) | bios_get_errno() << 8;
    guest_out[18] = bios_rename("bu00:BASLUS-00001MOVED", "bu10:BASLUS-00001MOVED") | bios_get_errno() << 8;
    ask_host(4);

    /* erase and undelete, with the deleted files' search between. */
    guest_out[19] = bios_erase("bu00:BASLUS-00001MOV?D");
    guest_out[20] = list("bu00:*");
    set_card_find_mode(1);
    guest_out[21] = list("bu00:*") | get_card_find_mode() << 12;
    bios_firstfile("bu00:BASLUS-00001MOVED", &de);
    guest_out[22] = de.attr;
    set_card_find_mode(0);
    ask_host(4);
    guest_out[23] = bios_undelete("bu00:BASLUS-00001MOVED");
    fd = bios_open("bu00:BASLUS-00001MOVED", O_RDONLY);
    fill(1, 0x800);
    guest_out[24] = bios_read(fd, s_back, 0x800) == 0x800 && bios_memcmp(s_back, s_buf, 0x800) == 0;
    bios_close(fd);
    guest_out[25] = bios_undelete("bu00:BASLUS-00003X") | bios_get_errno() << 8;

    /* An asynchronous read: back at once, the fd's event at the end. */
    fd = bios_open(B, O_RDONLY | O_NOWAIT);
    EnterCriticalSection();
    u32 ev = OpenEvent((u32)fd, EvSpIOE, EvMdNOINTR, 0);
    EnableEvent(ev);
    ExitCriticalSection();
    bios_memset(s_back, 0, 0x800);
    at = s_vblanks;
    guest_out[26] = bios_read(fd, s_back, 0x800);
    u32 turns = 0;
    while (!TestEvent(ev) && turns < SPIN_LIMIT)
        turns++;
    guest_out[27] = s_vblanks - at;
    guest_out[28] = turns > 1000;
    fill(2, 0x800);
    guest_out[29] = bios_memcmp(s_back, s_buf, 0x800) == 0;
    bios_close(fd);
    CloseEvent(ev);

    /* The documented errors. */
    fd = bios_open(B, O_RDONLY);
    guest_out[30] = (bios_read(fd, s_back, 0x40) < 0) | bios_get_errno() << 8 | (u32)bios_get_error(fd) << 16;
    guest_out[31] = (bios_lseek(fd, 0x40, 0) < 0) | bios_get_errno() << 8;
    bios_lseek(fd, 0x4000, 0);
    guest_out[32] = (bios_read(fd, s_back, 0x80) < 0) | bios_get_errno() << 8;
    bios_close(fd);
    guest_out[33] = (bios_open("BASLUS-00002SAVE", O_RDONLY) < 0) | bios_get_errno() << 8;
    guest_out[34] = (bios_open("bu00:BASLUS-00009NONE", O_RDONLY) < 0) | bios_get_errno() << 8;
    guest_out[35] = (bios_open(B, O_CREAT | O_WRONLY | O_BLOCKS(1)) < 0) | bios_get_errno() << 8;
    guest_out[36] = (bios_open("bu00:BASLUS-00008BIG", O_CREAT | O_WRONLY | O_BLOCKS(12)) < 0) | bios_get_errno() << 8;
    guest_out[37] = (bios_open("bu01:BASLUS-00002SAVE", O_RDONLY) < 0) | bios_get_errno() << 8;
    guest_out[38] = (bios_open("bu11:BASLUS-00002SAVE", O_RDONLY) < 0) | bios_get_errno() << 8;
    guest_out[39] = (bios_open("bu00:BASLUS-00006A-NAME-TOO-LONG", O_CREAT | O_WRONLY | O_BLOCKS(1)) < 0) |
                    bios_get_errno() << 8;
    guest_out[40] = bios_get_error(99);
    guest_out[41] = (create("bu00:BASLUS-00007ELEVEN", 11) >= 0) | (list("bu00:*") >> 16) << 4;

    /* A format empties the card. */
    guest_out[42] = bios_format("bu00:");
    guest_out[43] = list("bu00:*");
    return 0;
}
