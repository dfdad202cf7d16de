/* The kernel's CD-ROM driver: the controller driven through its four ports,
 * its interrupt served by a node in chain 0, sectors moved by DMA channel 3.
 * An operation is a short run of commands (Setloc then ReadN, Setmode then
 * GetStat, ...); the interrupt node sends each next command when the last
 * one is answered, moves every sector of a read and stops the drive after
 * the last. Completion and errors are delivered as the kernel's CD events
 * (class F0000003); the synchronous calls wait for them with a bound, and
 * serve the controller themselves while interrupts are off. */
#include "bios.h"

/* ---- ports ------------------------------------------------------------------------ */
#define CD_INDEX REG8(0x1F801800u)
#define CD_REG1 REG8(0x1F801801u)
#define CD_REG2 REG8(0x1F801802u)
#define CD_REG3 REG8(0x1F801803u)
#define DMA3_MADR REG32(0x1F8010B0u)
#define DMA3_BCR REG32(0x1F8010B4u)
#define DMA3_CHCR REG32(0x1F8010B8u)
#define DMA_DPCR REG32(0x1F8010F0u)
#define CD_IRQ_LINE 0x4u

/* Controller commands the kernel issues. */
enum {
    CD_GETSTAT = 0x01, CD_SETLOC = 0x02, CD_READN = 0x06, CD_PAUSE = 0x09, CD_INIT = 0x0A, CD_SETMODE = 0x0E,
    CD_SEEKL = 0x15, CD_TEST = 0x19, CD_READS = 0x1B
};

/* Event specs of class F0000003. */
#define CD_EV_CLASS 0xF0000003u
#define CD_EV_DMA_DONE 0x0010u
#define CD_EV_COMPLETE 0x0020u
#define CD_EV_DATA_END 0x0080u
#define CD_EV_ERROR 0x8000u

/* A synchronous call gives up after this many turns of its wait (a few
 * seconds of guest time); a sector's DMA after this many polls. */
#define CD_WAIT_TURNS 0x800000u
#define CD_DMA_POLLS 0x10000u

/* ---- the operation in progress ------------------------------------------------------- */
enum { CD_IDLE, CD_WAIT_ACK, CD_WAIT_COMPLETE, CD_READING };

typedef struct CdOp {
    u8 cmd, n, p[3];
} CdOp;

static volatile u32 cd_state;
static volatile s32 cd_result;     /* 0 while busy, 1 done, -1 failed */
static CdOp cd_ops[3];
static u32 cd_op_count, cd_op_index;
static u8* cd_dst;                  /* where the next sector goes */
static u32 cd_left;                 /* sectors still to come */
static u32 cd_sector_words;
static u8* cd_status_dst;           /* CdAsyncGetStatus's destination */
static u8 cd_stat;                  /* the drive's last status byte */
static u8 cd_int5[2];               /* the last error response */
static u32 cd_mode = 0x80u;

/* ---- installation ----------------------------------------------------------------------- */
static u32 cd_installed;
static u32 cd_node_fn(void);
static KNode cd_node = {0, 0, cd_node_fn, 0};
static const u32 cd_event_specs[5] = {CD_EV_DMA_DONE, CD_EV_COMPLETE, 0x0040u, CD_EV_DATA_END, CD_EV_ERROR};

/* ---- commands ------------------------------------------------------------------------------ */

static u32 has_second_response(u32 cmd)
{
    return cmd == CD_PAUSE || cmd == CD_INIT || cmd == CD_SEEKL || cmd == 0x07 || cmd == 0x08 || cmd == 0x1A ||
           cmd == 0x1E;
}

static void send(const CdOp* op)
{
    CD_INDEX = 0;
    for (u32 i = 0; i < op->n; i++)
        CD_REG2 = op->p[i];
    CD_REG1 = op->cmd;
}

static void finish(s32 result, u32 spec)
{
    cd_state = CD_IDLE;
    cd_result = result;
    k_deliver_event(CD_EV_CLASS, spec);
}

static void advance(void)
{
    if (++cd_op_index < cd_op_count) {
        cd_state = CD_WAIT_ACK;
        send(&cd_ops[cd_op_index]);
        return;
    }
    if (cd_status_dst) {
        *cd_status_dst = cd_stat;
        cd_status_dst = 0;
    }
    finish(1, CD_EV_COMPLETE);
}

/* Starts a run of commands; 0 when the drive is busy with another. */
static u32 start(const CdOp* ops, u32 count)
{
    if (cd_state != CD_IDLE)
        return 0;
    for (u32 i = 0; i < count; i++)
        cd_ops[i] = ops[i];
    cd_op_count = count;
    cd_op_index = 0;
    cd_result = 0;
    cd_state = CD_WAIT_ACK;
    send(&cd_ops[0]);
    return 1;
}

/* One sector of the data FIFO into cd_dst by DMA channel 3. */
static void take_sector(void)
{
    CD_INDEX = 0;
    CD_REG3 = 0x80;
    DMA_DPCR |= 0x8000u;
    DMA3_MADR = (u32)cd_dst & 0x00FFFFFFu;
    DMA3_BCR = 0x00010000u | cd_sector_words;
    DMA3_CHCR = 0x11000000u;
    for (u32 polls = 0; (DMA3_CHCR & 0x01000000u) && polls < CD_DMA_POLLS; polls++)
        ;
    CD_REG3 = 0x00;
    cd_dst += cd_sector_words * 4;
}

/* Serves one interrupt of the controller, if it has one. */
static void service(void)
{
    CD_INDEX = 1;
    u32 type = CD_REG3 & 7u;
    if (!type)
        return;
    u8 resp[16];
    u32 len = 0;
    while ((CD_INDEX & 0x20u) && len < sizeof resp)
        resp[len++] = CD_REG1;
    CD_INDEX = 1;
    CD_REG3 = 0x07;
    CD_REG3 = 0x40; /* parameter FIFO reset */
    REG32(IO_I_STAT) = ~CD_IRQ_LINE;
    if (len)
        cd_stat = resp[0];

    switch (type) {
    case 5: /* error */
        cd_int5[0] = len > 0 ? resp[0] : 0;
        cd_int5[1] = len > 1 ? resp[1] : 0;
        if (cd_state != CD_IDLE)
            finish(-1, CD_EV_ERROR);
        break;
    case 4: /* end of the disc */
        if (cd_state != CD_IDLE)
            finish(-1, CD_EV_DATA_END);
        break;
    case 3: /* first response */
        if (cd_state != CD_WAIT_ACK)
            break;
        {
            u32 cmd = cd_ops[cd_op_index].cmd;
            if (cmd == CD_READN || cmd == CD_READS)
                cd_state = CD_READING;
            else if (has_second_response(cmd))
                cd_state = CD_WAIT_COMPLETE;
            else
                advance();
        }
        break;
    case 2: /* second response */
        if (cd_state == CD_WAIT_COMPLETE)
            advance();
        break;
    case 1: /* a sector */
        if (cd_state != CD_READING) {
            CD_INDEX = 0;
            CD_REG3 = 0x00;
            break;
        }
        take_sector();
        if (--cd_left == 0) {
            k_deliver_event(CD_EV_CLASS, CD_EV_DMA_DONE);
            cd_ops[0] = (CdOp){CD_PAUSE, 0, {0, 0, 0}};
            cd_op_count = 1;
            cd_op_index = 0;
            cd_state = CD_WAIT_ACK;
            send(&cd_ops[0]);
        }
        break;
    default:
        break;
    }
}

/* CdromIoIrq: the controller's node in chain 0. */
static u32 cd_node_fn(void)
{
    if (REG32(IO_I_STAT) & REG32(IO_I_MASK) & CD_IRQ_LINE)
        service();
    return 0;
}

/* Waits for the operation; with interrupts off (or the line masked) it
 * serves the controller itself. -1 on failure or when the drive does not
 * answer in time. */
static s32 wait_done(void)
{
    u32 poll = 0;
    for (u32 turn = 0; cd_result == 0; turn++) {
        if (turn >= CD_WAIT_TURNS) {
            cd_state = CD_IDLE;
            cd_result = -1;
            break;
        }
        /* Whether the interrupt can come is asked now and then: the mask
         * is an I/O register, dear to read on every turn. */
        if ((turn & 0x3FFu) == 0) {
            u32 sr;
            __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
            poll = (sr & 0x401u) != 0x401u || !(REG32(IO_I_MASK) & CD_IRQ_LINE) || !cd_installed || k_exc_depth;
        }
        if (poll && (REG32(IO_I_STAT) & CD_IRQ_LINE))
            service();
    }
    return cd_result;
}

static void msf_of(u32 lba, u8* msf)
{
    u32 f = lba + 150;
    u32 m = f / 4500, s = f / 75 % 60, fr = f % 75;
    msf[0] = (u8)(m / 10 * 16 + m % 10);
    msf[1] = (u8)(s / 10 * 16 + s % 10);
    msf[2] = (u8)(fr / 10 * 16 + fr % 10);
}

/* ---- the kernel's own use ---------------------------------------------------------------- */

/* Reads count 2048-byte sectors from lba to dst (whole sectors; dst word
 * aligned): 0, or -1 with no disc or a failed read. */
s32 k_cd_read(u32 lba, u32 count, void* dst)
{
    if (count == 0)
        return 0;
    CdOp ops[3] = {{CD_SETMODE, 1, {0x80, 0, 0}}, {CD_SETLOC, 3, {0, 0, 0}}, {CD_READN, 0, {0, 0, 0}}};
    msf_of(lba, ops[1].p);
    cd_mode = 0x80;
    cd_dst = dst;
    cd_left = count;
    cd_sector_words = 0x200;
    if (!start(ops, 3))
        return -1;
    return wait_done() > 0 ? 0 : -1;
}

/* The drive's status byte by GetStat, or -1. */
s32 k_cd_get_stat(void)
{
    CdOp op = {CD_GETSTAT, 0, {0, 0, 0}};
    if (!start(&op, 1) || wait_done() < 0)
        return -1;
    return cd_stat;
}

/* ---- _96_init and _96_remove -------------------------------------------------------------- */

/* _96_init, A0:71 (and A0:54): the controller's node and the five CD
 * events, its interrupts, DMA channel 3, and the drive settled at double
 * speed. */
void k_cd_init(void)
{
    if (!cd_installed) {
        k_sys_enq_int_rp(0, &cd_node);
        for (u32 i = 0; i < 5; i++)
            k_enable_event(k_open_event(CD_EV_CLASS, cd_event_specs[i], EV_MODE_READY, 0));
        cd_installed = 1;
    }
    cd_state = CD_IDLE;
    cd_result = 0;
    k_iso_forget();
    CD_INDEX = 1;
    CD_REG3 = 0x1F;
    CD_REG2 = 0x1F;
    REG32(IO_I_STAT) = ~CD_IRQ_LINE;
    REG32(IO_I_MASK) |= CD_IRQ_LINE;
    DMA_DPCR |= 0xB000u;
    k_cd_get_stat();
    k_cd_get_stat(); /* the first one clears an old lid-open report */
    CdOp op = {CD_SETMODE, 1, {0x80, 0, 0}};
    if (start(&op, 1))
        wait_done();
    /* The console's driver leaves these dummy stores behind: the word at 0
     * reads 3, which programs reading through null pointers rely on. */
    for (u32 i = 0; i < 4; i++)
        K_WORD(K_NULL_AREA) = i;
}

/* After SetConf forgot every node and event: put the driver's back. */
void k_cd_reinstall(void)
{
    if (!cd_installed)
        return;
    cd_installed = 0;
    k_sys_enq_int_rp(0, &cd_node);
    for (u32 i = 0; i < 5; i++)
        k_enable_event(k_open_event(CD_EV_CLASS, cd_event_specs[i], EV_MODE_READY, 0));
    cd_installed = 1;
}

/* _96_remove, A0:72 (and A0:56): the kernel stops serving the controller,
 * so that a program can drive it itself. */
void k_cd_remove(void)
{
    if (!cd_installed)
        return;
    k_sys_deq_int_rp(0, &cd_node);
    cd_installed = 0;
    cd_state = CD_IDLE;
}

/* ---- the CD calls of the A0 table --------------------------------------------------------- */

/* CdReadSector(count, lba, buf), A0:A5: count, or -1. */
s32 k_cd_read_sector(u32 count, u32 lba, void* buf) { return k_cd_read(lba, count, buf) < 0 ? -1 : (s32)count; }

/* CdGetStatus, A0:A6. */
s32 k_cd_get_status(void) { return k_cd_get_stat(); }

/* CdAsyncSeekL(msf), A0:78: 1 when started. */
u32 k_cd_async_seekl(const u8* msf)
{
    CdOp ops[2] = {{CD_SETLOC, 3, {msf[0], msf[1], msf[2]}}, {CD_SEEKL, 0, {0, 0, 0}}};
    return start(ops, 2);
}

/* CdAsyncGetStatus(dst), A0:7C: the status byte goes to dst when done. */
u32 k_cd_async_get_status(u8* dst)
{
    CdOp op = {CD_GETSTAT, 0, {0, 0, 0}};
    if (cd_state != CD_IDLE)
        return 0;
    cd_status_dst = dst;
    return start(&op, 1);
}

/* CdAsyncReadSector(count, dst, mode), A0:7E: from the position of the
 * last seek; mode bits 0-7 go to Setmode, bit 8 selects ReadS. */
u32 k_cd_async_read_sector(u32 count, void* dst, u32 mode)
{
    if (count == 0 || cd_state != CD_IDLE)
        return 0;
    cd_mode = mode & 0xFFu;
    CdOp ops[2] = {{CD_SETMODE, 1, {(u8)cd_mode, 0, 0}}, {(u8)(mode & 0x100u ? CD_READS : CD_READN), 0, {0, 0, 0}}};
    cd_dst = dst;
    cd_left = count;
    cd_sector_words = cd_mode & 0x10u ? 0x918u / 4 : cd_mode & 0x20u ? 0x924u / 4 : 0x200u;
    return start(ops, 2);
}

/* CdAsyncSetMode(mode), A0:81. */
u32 k_cd_async_set_mode(u32 mode)
{
    CdOp op = {CD_SETMODE, 1, {(u8)mode, 0, 0}};
    cd_mode = mode & 0xFFu;
    return start(&op, 1);
}

/* CdromGetInt5errCode(dst1, dst2), A0:94. */
void k_cd_get_int5_err_code(u8* dst1, u8* dst2)
{
    if (dst1)
        *dst1 = cd_int5[0];
    if (dst2)
        *dst2 = cd_int5[1];
}
