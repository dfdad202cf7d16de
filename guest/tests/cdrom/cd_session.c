/* A CD session as a game's CD library runs it, against the test disc:
 * Init, Getstat, Test, GetID, GetTN, GetTD, Setmode, Setloc and SeekL, ReadN
 * of the volume descriptor and the root directory, the file BIG.DAT found
 * there and read whole with ReadS, Pause after each read, GetID with its
 * first answer left unacknowledged, and ReadTOC. guest_out[1] picks the
 * session: 0 the data port, 1 DMA channel 3 for the file, 2 the commands a
 * drive without a disc answers. Results: guest_out[2] the file's size,
 * [3] its first sector, [4] where its bytes are, [5] 1 when nothing was
 * raised while GetID's first answer waited, [6] the flag seen then. */
#include "cd.h"

static u8 s_sector[2048];
static u8 s_file[8192];

static u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

static int name_is(const u8* rec, const char* want)
{
    u32 n = rec[32], i;
    for (i = 0; i < n && want[i]; i++)
        if (rec[33 + i] != (u8)want[i])
            return 0;
    return i == n && want[i] == 0;
}

static void read_sector(u32 lba)
{
    cd_setloc(lba);
    cd_command(CD_READN, 0, 0, 0);
    cd_wait(CD_READN);
    cd_read_fifo(s_sector, sizeof s_sector);
    cd_command(CD_PAUSE, 0, 0, 1);
}

static void no_disc(void)
{
    u8 track = 1;
    cd_command(CD_GETSTAT, 0, 0, 0);
    cd_command(CD_INIT, 0, 0, 1);
    cd_command(CD_GETID, 0, 0, 1);
    cd_command(CD_READN, 0, 0, 0);
    cd_command(CD_SEEKL, 0, 0, 0);
    cd_command(CD_GETTD, &track, 1, 0);
    cd_command(CD_GETTN, 0, 0, 0);
}

/* GetID's first answer is left unacknowledged while the guest spins: its
 * second answer must wait. */
static void held_back(void)
{
    volatile u32 spin;
    cd_send(CD_GETID, 0, 0);
    while (!(I_STAT & IRQ_CDROM))
        ;
    I_STAT = ~IRQ_CDROM;
    for (spin = 0; spin < 40000; spin++)
        ;
    CD_INDEX = 1;
    guest_out[6] = CD_REG3 & 7;
    guest_out[5] = (I_STAT & IRQ_CDROM) == 0;
    cd_take(CD_GETID);
    cd_wait(CD_GETID);
}

int main(void)
{
    u8 p[2];
    u32 root, root_size, off, lba = 0, size = 0, got, dma = guest_out[1] == 1;

    I_MASK = IRQ_CDROM;
    I_STAT = 0;
    if (guest_out[1] == 2) {
        no_disc();
        return 0;
    }
    cd_command(CD_INIT, 0, 0, 1);
    cd_command(CD_GETSTAT, 0, 0, 0);
    p[0] = 0x20;
    cd_command(CD_TEST, p, 1, 0);
    cd_command(CD_GETID, 0, 0, 1);
    cd_command(CD_GETTN, 0, 0, 0);
    p[0] = 0x00;
    cd_command(CD_GETTD, p, 1, 0);
    p[0] = 0x01;
    cd_command(CD_GETTD, p, 1, 0);
    p[0] = 0x80;
    cd_command(CD_SETMODE, p, 1, 0);
    cd_setloc(16);
    cd_command(CD_SEEKL, 0, 0, 1);

    /* The volume descriptor names the root directory. */
    cd_command(CD_READN, 0, 0, 0);
    cd_wait(CD_READN);
    cd_read_fifo(s_sector, sizeof s_sector);
    cd_command(CD_PAUSE, 0, 0, 1);
    if (s_sector[0] != 1 || s_sector[1] != 'C')
        return 1;
    root = le32(s_sector + 158);
    root_size = le32(s_sector + 166);
    if (root_size > sizeof s_sector)
        root_size = sizeof s_sector;
    read_sector(root);
    for (off = 0; off + 33 < root_size && s_sector[off] != 0; off += s_sector[off]) {
        if (name_is(s_sector + off, "BIG.DAT;1")) {
            lba = le32(s_sector + off + 2);
            size = le32(s_sector + off + 10);
            break;
        }
    }
    if (lba == 0 || size > sizeof s_file)
        return 2;

    cd_setloc(lba);
    cd_command(CD_READS, 0, 0, 0);
    for (got = 0; got < size; got += 2048) {
        cd_wait(CD_READS);
        if (dma)
            cd_read_dma((u32*)(s_file + got), 512);
        else
            cd_read_fifo(s_file + got, 2048);
    }
    cd_command(CD_PAUSE, 0, 0, 1);
    guest_out[2] = size;
    guest_out[3] = lba;
    guest_out[4] = (u32)s_file;

    held_back();
    cd_command(CD_READTOC, 0, 0, 1);
    return 0;
}
