/* File devices: the file control blocks (16, fd 0 and 1 the TTY) and the
 * device control blocks at the addresses 0x140 and 0x150 name, the calls
 * that use them (open, read, write, lseek, close, firstfile, nextfile, cd,
 * the error codes), and the cdrom: device over the disc's ISO 9660 file
 * system, read sector by sector through the kernel's CD driver; the bu
 * device (k_bu.c) joins them. Every directory record is checked before it
 * is used: a record that does not fit its sector or names sectors outside
 * the volume ends the lookup. Searches keep their own state, never a file
 * control block, so open files and searches do not disturb each other. */
#include "bios.h"

/* ---- control blocks (console layout) ------------------------------------------------- */
#define DCB_COUNT 10u
#define DCB_BYTES 0x50u

static u32 k_fcbs[FCB_COUNT * FCB_BYTES / 4];
static u32 k_op_fcb[FCB_BYTES / 4]; /* the device's port for calls without a handle */
static KDcb k_dcbs[DCB_COUNT];
u32 k_errno;

/* ---- the disc's file system ----------------------------------------------------------- */
#define DIR_MAX_SECTORS 16u  /* a longer directory is read this far */
static u32 k_sector[0x200];  /* 2048 bytes: volume descriptor, directories, partial reads */
static u32 iso_volume_sectors, iso_root_lba, iso_root_size;
static u32 iso_cur_lba, iso_cur_size; /* cd()'s directory */
static u32 iso_mounted;
static s32 k_sector_lba = -1; /* the sector k_sector holds, -1 for none */
u32 k_iso_bad_record;         /* a malformed directory record was met */

/* One sector into k_sector; a sector it already holds is not read again. */
static s32 read_cached(u32 lba)
{
    if (k_sector_lba == (s32)lba)
        return 0;
    k_sector_lba = -1;
    if (k_cd_read(lba, 1, k_sector) < 0)
        return -1;
    k_sector_lba = (s32)lba;
    return 0;
}

/* The next lookup reads the volume again (a new disc, cd()). */
void k_iso_forget(void)
{
    iso_mounted = 0;
    k_sector_lba = -1;
}

static u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static int upper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

/* The primary volume descriptor at sector 16, read once per disc. */
static s32 iso_mount(void)
{
    const u8* s = (const u8*)k_sector;
    if (iso_mounted)
        return 0;
    if (read_cached(16) < 0)
        return -1;
    if (s[0] != 1 || s[1] != 'C' || s[2] != 'D' || s[3] != '0' || s[4] != '0' || s[5] != '1')
        return -1;
    iso_volume_sectors = le32(s + 80);
    iso_root_lba = le32(s + 156 + 2);
    iso_root_size = le32(s + 156 + 10);
    if (iso_root_lba >= iso_volume_sectors)
        return -1;
    iso_cur_lba = iso_root_lba;
    iso_cur_size = iso_root_size;
    iso_mounted = 1;
    return 0;
}

/* The identifier of a record matches a name component: case-insensitive,
 * and a name without ";version" matches any version. A trailing '.' of a
 * name without extension does not count. */
static int name_matches(const u8* id, u32 idlen, const char* name, u32 nlen)
{
    u32 n = idlen, want_version = 0;
    for (u32 i = 0; i < nlen; i++)
        want_version |= name[i] == ';';
    if (!want_version)
        for (u32 i = 0; i < idlen; i++)
            if (id[i] == ';') {
                n = i;
                break;
            }
    if (n > 0 && id[n - 1] == '.' && !(nlen > 0 && name[nlen - 1] == '.'))
        n--;
    if (n != nlen)
        return 0;
    for (u32 i = 0; i < n; i++)
        if (upper(id[i]) != upper(name[i]))
            return 0;
    return 1;
}

/* Calls visit(record, context) for every record of a directory until it
 * returns non-zero: 1 when stopped, 0 at the end, -1 on a read error or a
 * malformed record. */
typedef int (*RecordVisit)(const u8* rec, void* context);

static s32 iso_walk(u32 lba, u32 size, u32 skip, RecordVisit visit, void* context, u32* where)
{
    u32 sectors = (size + 2047) / 2048;
    if (sectors > DIR_MAX_SECTORS)
        sectors = DIR_MAX_SECTORS;
    if (lba >= iso_volume_sectors || sectors > iso_volume_sectors - lba)
        return -1;
    const u8* s = (const u8*)k_sector;
    for (u32 k = skip >> 11; k < sectors; k++) {
        if (read_cached(lba + k) < 0)
            return -1;
        for (u32 off = k == skip >> 11 ? skip & 2047u : 0; off < 2048;) {
            u32 len = s[off];
            if (len == 0)
                break;  /* the rest of the sector is padding */
            u32 idlen = off + 33 <= 2048 ? s[off + 32] : 0;
            u32 ext = off + 14 <= 2048 ? le32(s + off + 2) : 0, bytes = off + 14 <= 2048 ? le32(s + off + 10) : 0;
            if (len < 34 || len > 2048 - off || 33 + idlen > len || ext >= iso_volume_sectors ||
                (bytes + 2047) / 2048 > iso_volume_sectors - ext) {
                k_iso_bad_record = 1;
                return -1;
            }
            if (visit(s + off, context)) {
                if (where)
                    *where = k * 2048 + off + len;
                return 1;
            }
            off += len;
        }
    }
    return 0;
}

typedef struct Find {
    const char* name;
    u32 len;
    u32 lba, size, dir;
} Find;

static int find_visit(const u8* rec, void* context)
{
    Find* f = context;
    if (rec[32] == 1 && (rec[33] == 0 || rec[33] == 1))
        return 0;  /* "." and ".." */
    if (!name_matches(rec + 33, rec[32], f->name, f->len))
        return 0;
    f->lba = le32(rec + 2);
    f->size = le32(rec + 10);
    f->dir = (rec[25] & 2u) != 0;
    return 1;
}

/* Resolves a path ("\DIR\NAME.EXT;1" from the root, anything else from the
 * current directory) to its first sector and size: 0, or -1 with k_errno. */
static s32 iso_lookup(const char* path, u32* lba, u32* size, u32* is_dir)
{
    if (iso_mount() < 0) {
        k_errno = E_GENERAL;
        return -1;
    }
    u32 dir_lba = iso_cur_lba, dir_size = iso_cur_size, dir = 1;
    if (*path == '\\' || *path == '/') {
        dir_lba = iso_root_lba;
        dir_size = iso_root_size;
    }
    for (;;) {
        while (*path == '\\' || *path == '/')
            path++;
        if (!*path)
            break;
        if (!dir) {
            k_errno = E_NOT_FOUND;
            return -1;
        }
        u32 n = 0;
        while (path[n] && path[n] != '\\' && path[n] != '/')
            n++;
        Find f = {path, n, 0, 0, 0};
        s32 r = iso_walk(dir_lba, dir_size, 0, find_visit, &f, 0);
        if (r <= 0) {
            k_errno = r < 0 ? E_GENERAL : E_NOT_FOUND;
            return -1;
        }
        dir_lba = f.lba;
        dir_size = f.size;
        dir = f.dir;
        path += n;
    }
    *lba = dir_lba;
    *size = dir_size;
    if (is_dir)
        *is_dir = dir;
    return 0;
}

/* CdGetLbn(name), A0:A4: the first sector of a file, or -1. */
s32 k_cd_get_lbn(const char* name)
{
    u32 lba, size, dir;
    if (!name)
        return -1;
    for (const char* p = name; *p; p++)
        if (*p == ':')
            name = p + 1;
    return iso_lookup(name, &lba, &size, &dir) < 0 || dir ? -1 : (s32)lba;
}

/* ---- the cdrom: device ---------------------------------------------------------------- */

static s32 cd_open(u32* fcb, const char* path, u32 mode)
{
    u32 lba, size, dir;
    (void)mode;
    if (iso_lookup(path, &lba, &size, &dir) < 0)
        return -1;
    if (dir) {
        k_errno = E_NOT_FOUND;
        return -1;
    }
    fcb[FCB_LBA] = lba;
    fcb[FCB_SIZE] = size;
    fcb[FCB_DISC] = iso_root_lba;
    return 0;
}

/* Reads from the file position, never past the end of the file: whole
 * sectors straight into a word-aligned buffer, the rest through the
 * kernel's sector buffer. */
static s32 cd_read(u32* fcb, u8* dst, u32 len)
{
    u32 pos = fcb[FCB_POS], size = fcb[FCB_SIZE];
    if (pos >= size)
        return 0;
    if (len > size - pos)
        len = size - pos;
    u32 done = 0;
    while (done < len) {
        u32 lba = fcb[FCB_LBA] + (pos + done) / 2048, in = (pos + done) % 2048, left = len - done;
        if (in == 0 && left >= 2048 && !((u32)(dst + done) & 3u)) {
            u32 n = left / 2048;
            if (k_cd_read(lba, n, dst + done) < 0)
                return -1;
            done += n * 2048;
            continue;
        }
        if (read_cached(lba) < 0)
            return -1;
        u32 n = 2048 - in < left ? 2048 - in : left;
        k_memcpy(dst + done, (u8*)k_sector + in, (int)n);
        done += n;
    }
    fcb[FCB_POS] = pos + len;
    return (s32)len;
}

static s32 cd_write(u32* fcb, const u8* src, u32 len)
{
    (void)fcb, (void)src, (void)len;
    return 0;
}

static s32 cd_close(u32* fcb)
{
    (void)fcb;
    return 0;
}

/* cd(path): the directory later relative names start from. */
static s32 cd_chdir(u32* fcb, const char* path)
{
    u32 lba, size, dir;
    (void)fcb;
    if (iso_lookup(path, &lba, &size, &dir) < 0 || !dir)
        return -1;
    iso_cur_lba = lba;
    iso_cur_size = size;
    return 0;
}

/* ---- the TTY device: fd 0 reads nothing, fd 1 is the console ------------------------------- */
static s32 tty_read(u32* fcb, u8* dst, u32 len)
{
    (void)fcb, (void)dst, (void)len;
    return 0;
}

static s32 tty_write(u32* fcb, const u8* src, u32 len)
{
    (void)fcb;
    return k_tty_write((const char*)src, len);
}

static s32 no_op(u32* fcb)
{
    (void)fcb;
    return 0;
}

/* ---- set-up ------------------------------------------------------------------------------- */

static KDirEntry* cd_firstfile(u32* fcb, const char* path, KDirEntry* de);
static KDirEntry* cd_nextfile(u32* fcb, KDirEntry* de);

static u32* fcb_of(u32 fd) { return fd < FCB_COUNT ? k_fcbs + fd * (FCB_BYTES / 4) : 0; }

/* InstallDevices, C0:12: the TTY, cdrom: and bu devices, fd 0 and 1 open on
 * the TTY. */
void k_install_devices(void)
{
    k_memset(k_fcbs, 0, sizeof k_fcbs);
    k_memset(k_dcbs, 0, sizeof k_dcbs);
    k_dcbs[0] = (KDcb){"tty", 3, 1, "console", 0, 0, 0, (u32)no_op, 0, (u32)tty_read, (u32)tty_write,
                       0, 0, 0, 0, 0, 0, 0, 0, 0};
    k_dcbs[1] = (KDcb){"cdrom", 0x14, 0x800, "CD-ROM", 0, (u32)cd_open, 0, (u32)cd_close, 0, (u32)cd_read,
                       (u32)cd_write, 0, 0, (u32)cd_firstfile, (u32)cd_nextfile, 0, (u32)cd_chdir, 0, 0, 0};
    k_dcbs[2] = k_bu_device;
    for (u32 fd = 0; fd < FCB_COUNT; fd++)
        fcb_of(fd)[FCB_NUMBER] = fd;
    for (u32 fd = 0; fd < 2; fd++) {
        u32* f = fcb_of(fd);
        f[FCB_STATUS] = fd == 0 ? 1 : 2;
        f[FCB_DCB] = (u32)&k_dcbs[0];
        f[FCB_FLAGS] = k_dcbs[0].flags;
    }
    K_WORD(K_FCB_SLOT) = (u32)k_fcbs;
    K_WORD(K_FCB_SLOT + 4) = sizeof k_fcbs;
    K_WORD(K_DCB_SLOT) = (u32)k_dcbs;
    K_WORD(K_DCB_SLOT + 4) = sizeof k_dcbs;
}

static u32 hex_digit(int c)
{
    c = upper(c);
    return c >= '0' && c <= '9' ? (u32)(c - '0') : c >= 'A' && c <= 'F' ? (u32)(c - 'A' + 10) : 16u;
}

/* "dev[port]:path": the device's block, the path after the colon and the
 * port (in FCB_DISC of fcb); the name is lower case, the port hex digits,
 * both before the colon. */
static KDcb* device_of(const char* name, const char** path, u32* fcb)
{
    u32 n = 0, port = 0;
    if (!name)
        return 0;
    while (name[n] >= 'a' && name[n] <= 'z')
        n++;
    u32 end = n;
    for (; hex_digit(name[end]) < 16u && end < n + 8; end++)
        port = port << 4 | hex_digit(name[end]);
    if (n == 0 || name[end] != ':')
        return 0;
    for (u32 i = 0; i < DCB_COUNT; i++) {
        const char* d = k_dcbs[i].name;
        if (d && k_strlen(d) == n && k_memcmp(d, name, (int)n) == 0) {
            *path = name + end + 1;
            fcb[FCB_DISC] = port;
            return &k_dcbs[i];
        }
    }
    return 0;
}

static u32* open_fcb(u32 fd)
{
    u32* f = fcb_of(fd);
    if (!f || !f[FCB_STATUS]) {
        k_errno = E_BAD_HANDLE;
        return 0;
    }
    return f;
}

typedef s32 (*DevOpen)(u32*, const char*, u32);
typedef s32 (*DevIo)(u32*, u8*, u32);
typedef s32 (*DevClose)(u32*);
typedef s32 (*DevCd)(u32*, const char*);
typedef KDirEntry* (*DevFirst)(u32*, const char*, KDirEntry*);
typedef KDirEntry* (*DevNext)(u32*, KDirEntry*);
typedef s32 (*DevRename)(u32*, const char*, u32*, const char*);

/* A device's read or write failed: its error, general unless it names one. */
static s32 io_failed(u32* f, s32 r)
{
    f[FCB_ERROR] = k_errno = r == -1 ? E_GENERAL : (u32)-r;
    return -1;
}

/* ---- the calls ------------------------------------------------------------------------------ */

/* open(name, mode), A0:00: a descriptor 2-15, or -1 with the error in
 * _get_errno. Mode 0 fails. */
s32 k_open(const char* name, u32 mode)
{
    const char* path = 0;
    KDcb* d = device_of(name, &path, k_op_fcb);
    if (!d || !d->open) {
        k_errno = E_NO_DEVICE;
        return -1;
    }
    if (!(mode & 3u)) {
        k_errno = E_BAD_ARG;
        return -1;
    }
    for (u32 fd = 2; fd < FCB_COUNT; fd++) {
        u32* f = fcb_of(fd);
        if (f[FCB_STATUS])
            continue;
        f[FCB_POS] = 0;
        f[FCB_ERROR] = 0;
        f[FCB_DISC] = k_op_fcb[FCB_DISC];
        f[FCB_DCB] = (u32)d;
        f[FCB_FLAGS] = d->flags;
        if (((DevOpen)d->open)(f, path, mode) < 0) {
            f[FCB_DCB] = 0;
            return -1;
        }
        f[FCB_STATUS] = mode;
        return (s32)fd;
    }
    k_errno = E_NO_HANDLE;
    return -1;
}

/* read(fd, dst, len), A0:02: the bytes read; len 0 is an error. */
s32 k_read(u32 fd, void* dst, s32 len)
{
    u32* f = open_fcb(fd);
    if (!f)
        return -1;
    KDcb* d = (KDcb*)f[FCB_DCB];
    if (!dst || len <= 0 || !d->read) {
        f[FCB_ERROR] = k_errno = E_BAD_ARG;
        return -1;
    }
    f[FCB_ADDR] = (u32)dst;
    f[FCB_LEN] = (u32)len;
    s32 r = ((DevIo)d->read)(f, dst, (u32)len);
    return r < 0 ? io_failed(f, r) : r;
}

/* write(fd, src, len), A0:03. */
s32 k_write(u32 fd, const void* src, s32 len)
{
    u32* f = open_fcb(fd);
    if (!f)
        return -1;
    KDcb* d = (KDcb*)f[FCB_DCB];
    if (!src || len < 0 || !d->write) {
        f[FCB_ERROR] = k_errno = E_BAD_ARG;
        return -1;
    }
    s32 r = ((DevIo)d->write)(f, (u8*)src, (u32)len);
    return r < 0 ? io_failed(f, r) : r;
}

/* putc(c, fd), A0:09 and getc(fd), A0:08. */
s32 k_putc(int c, u32 fd)
{
    char ch = (char)c;
    return k_write(fd, &ch, 1);
}

s32 k_getc(u32 fd)
{
    s8 ch;
    return k_read(fd, &ch, 1) == 1 ? ch : -1;
}

/* lseek(fd, offset, whence), A0:01: from the start (0), the current
 * position (1) or the end (2); the new position, or -1. The card device
 * moves whole 128-byte sectors: its positions are multiples of 0x80. */
s32 k_lseek(u32 fd, s32 off, u32 whence)
{
    u32* f = open_fcb(fd);
    if (!f)
        return -1;
    s32 base = whence == 0 ? 0 : whence == 1 ? (s32)f[FCB_POS] : whence == 2 ? (s32)f[FCB_SIZE] : -1;
    u32 unit = ((KDcb*)f[FCB_DCB])->sector_size == 0x80 ? 0x7Fu : 0;
    if (base < 0 || base + off < 0 || ((u32)(base + off) & unit)) {
        f[FCB_ERROR] = k_errno = E_BAD_ARG;
        return -1;
    }
    f[FCB_POS] = (u32)(base + off);
    return (s32)f[FCB_POS];
}

/* close(fd), A0:04: fd, or -1. */
s32 k_close(u32 fd)
{
    u32* f = open_fcb(fd);
    if (!f || fd < 2)
        return -1;
    KDcb* d = (KDcb*)f[FCB_DCB];
    if (d && d->close)
        ((DevClose)d->close)(f);
    f[FCB_STATUS] = 0;
    f[FCB_DCB] = 0;
    return (s32)fd;
}

/* isatty(fd), A0:07. */
u32 k_isatty(u32 fd)
{
    u32* f = open_fcb(fd);
    return f ? (f[FCB_FLAGS] >> 1) & 1u : 0;
}

/* _get_errno, B0:54 and _get_error(fd), B0:55. */
u32 k_get_errno(void) { return k_errno; }
u32 k_get_error(u32 fd)
{
    u32* f = fcb_of(fd);
    return f ? f[FCB_ERROR] : 0xFFFFFFFFu;
}

/* cd(path), B0:40: 1, or 0 when the directory does not exist. */
u32 k_cd(const char* name)
{
    const char* path = 0;
    KDcb* d = device_of(name, &path, k_op_fcb);
    if (!d || !d->cd) {
        k_errno = E_NO_DEVICE;
        return 0;
    }
    return ((DevCd)d->cd)(0, path) < 0 ? 0 : 1;
}

/* ---- directory searches -------------------------------------------------------------------- */

/* The cdrom: search firstfile starts and nextfile continues. */
static struct {
    u32 active, lba, size, resume;
    char pattern[0x14];
} k_search;
static KDcb* k_search_dcb; /* the device of the last search */

int k_wild_match(const char* pattern, const char* name, u32 n, int fold)
{
    u32 i = 0;
    for (; *pattern && !(fold && *pattern == ';'); pattern++, i++) {
        if (*pattern == '*')
            return 1;
        if (i >= n || (*pattern != '?' && (fold ? upper(*pattern) != upper(name[i]) : *pattern != name[i])))
            return 0;
    }
    return i == n;
}

/* A record's identifier against the pattern: case-insensitive, and a name
 * without ";version" matches any version. */
static int iso_wild_matches(const char* pattern, const u8* id, u32 idlen)
{
    u32 n = idlen;
    for (u32 i = 0; i < idlen; i++)
        if (id[i] == ';') {
            n = i;
            break;
        }
    if (n > 0 && id[n - 1] == '.')
        n--;
    return k_wild_match(pattern, (const char*)id, n, 1);
}

static int search_visit(const u8* rec, void* context)
{
    KDirEntry* de = context;
    if (rec[32] == 1 && (rec[33] == 0 || rec[33] == 1))
        return 0;
    if (!iso_wild_matches(k_search.pattern, rec + 33, rec[32]))
        return 0;
    u32 n = 0;
    while (n < rec[32] && n < sizeof de->name - 1 && rec[33 + n] != ';')
        n++;
    k_memset(de, 0, sizeof *de);
    k_memcpy(de->name, rec + 33, (int)n);
    de->size = le32(rec + 10);
    de->lba = le32(rec + 2);
    return 1;
}

static KDirEntry* cd_nextfile(u32* fcb, KDirEntry* de)
{
    (void)fcb;
    if (!k_search.active || !de)
        return 0;
    u32 where = 0;
    if (iso_walk(k_search.lba, k_search.size, k_search.resume, search_visit, de, &where) <= 0) {
        k_search.active = 0;
        return 0;
    }
    k_search.resume = where;
    return de;
}

/* The first entry matching the path's last component in its directory. */
static KDirEntry* cd_firstfile(u32* fcb, const char* path, KDirEntry* de)
{
    k_search.active = 0;
    u32 cut = 0, n = k_strlen(path);
    for (u32 i = 0; i < n; i++)
        if (path[i] == '\\' || path[i] == '/')
            cut = i + 1;
    if (n - cut >= sizeof k_search.pattern)
        return 0;
    char dir[0x80];
    if (cut >= sizeof dir)
        return 0;
    k_memcpy(dir, path, (int)cut);
    dir[cut] = 0;
    u32 lba, size, is_dir;
    if (iso_lookup(dir, &lba, &size, &is_dir) < 0 || !is_dir)
        return 0;
    k_memcpy(k_search.pattern, path + cut, (int)(n - cut + 1));
    k_search.lba = lba;
    k_search.size = size;
    k_search.resume = 0;
    k_search.active = 1;
    return cd_nextfile(fcb, de);
}

/* firstfile(name, de), B0:42: the first entry matching name, or 0. */
KDirEntry* k_firstfile(const char* name, KDirEntry* de)
{
    const char* path = 0;
    KDcb* d = device_of(name, &path, k_op_fcb);
    k_search_dcb = 0;
    if (!d || !d->firstfile || !de) {
        k_errno = E_NO_DEVICE;
        return 0;
    }
    k_search_dcb = d;
    return ((DevFirst)d->firstfile)(k_op_fcb, path, de);
}

/* nextfile(de), B0:43: the last search's next entry. */
KDirEntry* k_nextfile(KDirEntry* de)
{
    return k_search_dcb && de ? ((DevNext)k_search_dcb->nextfile)(k_op_fcb, de) : 0;
}

/* ---- the calls of the card device: by name, without a handle ------------------------------- */

/* The device's function at offset `fn` of its block: 0 (errno 13h) for a
 * name without a known device or a device without it. */
static u32 named(const char* name, const char** path, u32 fn)
{
    KDcb* d = device_of(name, path, k_op_fcb);
    u32 f = d ? ((const u32*)d)[fn / 4] : 0;
    if (!f)
        k_errno = E_NO_DEVICE;
    return f;
}

/* erase(name), B0:45 and undelete(name), B0:46: 1, or 0. */
u32 k_erase(const char* name)
{
    const char* path;
    u32 f = named(name, &path, 0x2C);
    return f && ((DevCd)f)(k_op_fcb, path) >= 0;
}

u32 k_undelete(const char* name)
{
    const char* path;
    u32 f = named(name, &path, 0x30);
    return f && ((DevCd)f)(k_op_fcb, path) >= 0;
}

/* format(name), B0:41: 1, or 0. */
u32 k_format(const char* name)
{
    const char* path;
    u32 f = named(name, &path, 0x3C);
    return f && ((DevClose)f)(k_op_fcb) >= 0;
}

/* rename(old, new), B0:44: within one device and port only. */
u32 k_rename(const char* from, const char* to)
{
    static u32 to_fcb[FCB_BYTES / 4];
    const char *p1, *p2;
    u32 f = named(from, &p1, 0x44);
    if (!f)
        return 0;
    u32 port = k_op_fcb[FCB_DISC];
    KDcb* d = device_of(to, &p2, to_fcb);
    if (!d || ((u32)d->rename != f) || to_fcb[FCB_DISC] != port) {
        k_errno = E_CROSS_DEVICE;
        return 0;
    }
    return ((DevRename)f)(k_op_fcb, p1, to_fcb, p2) >= 0;
}
