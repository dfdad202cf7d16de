/* Our BIOS: the layout shared by its ROM code and its kernel.
 *
 * The low RAM words below 0x500, the kernel heap at 0xE000 and every control
 * block in it are the console's: the runtime's thread switch reads 0x108 and
 * 0x110/0x114, its event shortcuts 0x120/0x124, and programs read the call
 * table at 0x200 and the blocks directly. None of these can change. */
#ifndef OPENBIOS_H
#define OPENBIOS_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef unsigned char u8;
typedef signed char s8;

#define NOINLINE __attribute__((noinline))
/* A function of the kernel that runs from the ROM (openbios_krom.o), out of
 * a jump's reach from the kernel in RAM. */
#define K_ROM_CALL __attribute__((long_call))

#define REG32(a) (*(volatile u32*)(a))
#define REG16(a) (*(volatile u16*)(a))
#define REG8(a) (*(volatile u8*)(a))

/* ---- low RAM (console layout) ------------------------------------------------- */
#define K_NULL_AREA    0x80000000u /* a copy of the exception stub; word 0 reads 3 */
#define K_RAM_MB       0x80000060u /* RAM size in MiB */
#define K_EXC_VECTOR   0x80000080u /* general exception vector, four words */
#define K_VECTOR_A0    0x800000A0u /* call vectors, four words each */
#define K_VECTOR_B0    0x800000B0u
#define K_VECTOR_C0    0x800000C0u
#define K_TABLES       0x80000100u /* table of tables: {address, bytes} per slot */
#define K_EXCB_SLOT    0x80000100u
#define K_PCB_SLOT     0x80000108u /* [0x108] = process control block; its word 0 = current TCB */
#define K_TCB_SLOT     0x80000110u
#define K_EVCB_SLOT    0x80000120u
#define K_FCB_SLOT     0x80000140u
#define K_DCB_SLOT     0x80000150u
#define K_BOOT_ARGS    0x80000180u /* argument text after the BOOT file name, 0x80 bytes */
#define K_A0_TABLE     0x80000200u /* 0xC0 words, read directly by programs */
#define K_PATCH_AREA   0x8000DF80u /* left free for programs' kernel patches */
#define K_HEAP_BASE    0x8000E000u /* kernel heap: exception, process, thread and event blocks */
#define K_HEAP_SIZE    0x2000u
#define K_USER_RAM     0x80010000u
#define K_DEFAULT_SP   0x801FFF00u

#define K_WORD(a) (*(volatile u32*)(a))
#define K_PCB() ((volatile u32*)K_WORD(K_PCB_SLOT))
#define K_CUR_TCB() ((u32*)K_PCB()[0])

/* ---- control blocks ---------------------------------------------------------------- */
/* Thread control block, 0xC0 bytes: status, a word OpenThread sets to 0x1000,
 * registers 0-31 (r0 and k0 slots unused), EPC, HI, LO, SR (as the exception
 * entry saw it, mode stack pushed), CAUSE; 0x9C-0xBF are the program's. */
#define TCB_BYTES      0xC0u
#define TCB_STATUS     0x00u
#define TCB_MODE       0x04u
#define TCB_REG(n)     (0x08u + 4u * (n))
#define TCB_EPC        0x88u
#define TCB_HI         0x8Cu
#define TCB_LO         0x90u
#define TCB_SR         0x94u
#define TCB_CAUSE      0x98u
#define TCB_FREE       0x1000u
#define TCB_IN_USE     0x4000u
#define THREAD_HANDLE  0xFF000000u

/* Event control block, 0x1C bytes. */
#define EVCB_BYTES     0x1Cu
enum { EV_CLASS = 0, EV_STATUS = 1, EV_SPEC = 2, EV_MODE = 3, EV_FUNC = 4 }; /* word index */
#define EV_FREE        0x0000u
#define EV_DISABLED    0x1000u
#define EV_ENABLED     0x2000u /* enabled, not yet delivered ("busy") */
#define EV_READY       0x4000u
#define EV_MODE_CALL   0x1000u /* deliver: call the function, stay enabled */
#define EV_MODE_READY  0x2000u /* deliver: mark ready */
#define EVENT_HANDLE   0xF1000000u

/* Interrupt chain node, 0x10 bytes: next, second function, first function, 0. */
typedef struct KNode {
    struct KNode* next;
    u32 (*func2)(u32);
    u32 (*func1)(void);
    u32 zero;
} KNode;
#define K_CHAINS 4u

/* Jump buffer, 0x30 bytes: ra, sp, fp, s0-s7, gp. */
typedef u32 KJmpBuf[12];

/* ---- event classes and specs (console values) ----------------------------------- */
#define EC_VBLANK_IRQ  0xF0000001u
#define EC_EXCEPTION   0xF0000010u
#define EC_RCNT(t)     (0xF2000000u + (t)) /* root counters 0-2, 3 = vblank */
#define ES_RCNT        0x0002u
#define ES_IRQ         0x1000u
#define ES_UNRESOLVED  0x1000u
#define ES_SYSCALL     0x4000u

/* ---- I/O ports ----------------------------------------------------------------------- */
#define IO_MEM_EXP1_BASE  0x1F801000u
#define IO_MEM_EXP2_BASE  0x1F801004u
#define IO_MEM_EXP1_DELAY 0x1F801008u
#define IO_MEM_EXP3_DELAY 0x1F80100Cu
#define IO_MEM_ROM_DELAY 0x1F801010u
#define IO_MEM_SPU_DELAY  0x1F801014u
#define IO_MEM_CD_DELAY   0x1F801018u
#define IO_MEM_EXP2_DELAY 0x1F80101Cu
#define IO_MEM_COM_DELAY  0x1F801020u
#define IO_RAM_SIZE    0x1F801060u
#define IO_I_STAT      0x1F801070u
#define IO_I_MASK      0x1F801074u
#define IO_TIMER(t, r) (0x1F801100u + 0x10u * (t) + (r)) /* r: 0 count, 4 mode, 8 target */
#define IO_TTY_DATA    0x1F802023u /* serial data port: console text */
#define K_IRQ_LINES    11u

/* The controller and card port (SIO0), shared by the pads and the cards. */
#define SIO_DATA REG8(0x1F801040u)
#define SIO_STAT REG16(0x1F801044u)
#define SIO_CTRL REG16(0x1F80104Au)
#define SIO_STAT_RX_READY 0x0002u
#define SIO_CTRL_ON 0x1003u  /* TX enable, select, acknowledge interrupt enable */
#define SIO_CTRL_ACK 0x0010u
#define SIO_CTRL_PORT2 0x2000u
#define SIO_IRQ_LINE 0x80u

/* An answer nobody read - the probe byte of a card that never acknowledged
 * it, the byte of a pad that stopped answering - would be taken for the
 * first answer of the next exchange, which then runs a byte behind: the
 * port's receive buffer is emptied before a device is selected. */
static inline void k_sio_drain(void)
{
    for (u32 i = 0; i < 8 && (SIO_STAT & SIO_STAT_RX_READY); i++)
        (void)SIO_DATA;
}

/* ---- the test-image slot: a PS-X EXE the shell starts --------------------------------- */
#define K_EXE_SLOT     0xBFC40000u
#define K_EXE_SLOT_END 0xBFC80000u
#define K_EXE_HEADER   0x800u

/* ---- kernel configuration (SetConf / GetConf) ------------------------------------------ */
#define K_DEFAULT_TCBS   4u
#define K_DEFAULT_EVCBS  16u

/* ---- kernel entry points shared between files ------------------------------------------ */
/* boot.c, ROM */
void boot_kernel(void);
void shell_main(void);
extern const u32 __kernel_rom[], __kernel_ram[], __kernel_ram_end[], __kbss_start[], __kbss_end[];
extern const u32 k_a0_initial[0xC0];

/* kernel.S */
void k_exception_save(void);
void k_a0_dispatch(void);
void k_b0_dispatch(void);
void k_c0_dispatch(void);
void k_return_from_exception(void);
u32 k_setjmp(KJmpBuf buf);
void k_longjmp(KJmpBuf buf, u32 value) __attribute__((noreturn));
void k_change_thread(void);
void k_flush_cache(void);
void k_get_conf(u32* evcbs, u32* tcbs, u32* stacktop);
u32 k_exec(u32* hdr, u32 p1, u32 p2);
u32 k_critical_enter(void);   /* SR IEc off; returns the old SR */
void k_critical_leave(u32 sr);
void k_halt(void) __attribute__((noreturn));
void k_exit(void) __attribute__((noreturn));
void k_a_unknown(void);
void k_b_unknown(void);
void k_c_unknown(void);
extern u32 k_exc_stack_top[];
extern u32 k_conf[3];          /* TCB count, EvCB count, stack top: GetConf's record */

/* k_sites.S: the patch sites at H (the C0:06 entry) and P (the B0:5B entry) */
void k_exception(void);
extern const u32 k_site_pad_error[], k_site_pad_ack[], k_site_exc_call[], k_site_card_hook_call[], k_site_card_hook[],
    k_site_card_delay[], k_site_card_info_byte[];

/* k_sites.c: what a program wrote into a site. An unknown patch is reported
 * once on the TTY. */
enum { K_SITE_PAD_ERROR, K_SITE_PAD_ACK, K_SITE_EXC_CALL, K_SITE_CARD_HOOK_CALL, K_SITE_CARD_HOOK, K_SITE_CARD_DELAY,
       K_SITE_CARD_INFO_BYTE, K_SITES };
enum { K_SITE_AS_BUILT, K_SITE_REMOVED, K_SITE_UNKNOWN };
void k_sites_init(void);
u32 k_site_state(u32 site);
/* The call a program put at H+80, made at every exception. */
void k_site_exception_call(void);
/* The call a program put at P+9C8, made before each card byte. */
void k_site_card_delay_call(void);
/* The jump a program put at E+28, taken before a card byte in the early
 * hook; the program's code comes back through [0xDFFC]. */
void k_site_card_hook_jump(void);

/* k_exc.c */
extern volatile u32 k_exc_depth;
extern u32 k_nested_save[TCB_BYTES / 4];
u32* k_exception_leave(void);
void k_exception_main(u32* area) __attribute__((noreturn));
void k_sys_enq_int_rp(u32 prio, KNode* node);
void k_sys_deq_int_rp(u32 prio, KNode* node);
void k_enqueue_default_handlers(void);
void k_reset_entry_int_buffer(void);
u32 k_unknown_call(u32 vector, u32 fn);

/* k_event.c */
void k_deliver_event(u32 cls, u32 spec);
u32 k_open_event(u32 cls, u32 spec, u32 mode, u32 func);
u32 k_enable_event(u32 h);
u32 k_set_conf_tables(u32 evcbs, u32 tcbs, u32 stacktop);
void k_heap_reset(void);

/* k_tables.c */
u32 k_return_zero(void);
u32* k_get_c0_table(void);
u32* k_get_b0_table(void);
void k_adjust_a0_table(void);
void k_install_call_vectors(void);
void k_install_exception_handlers(void);

/* k_cd.c */
s32 k_cd_read(u32 lba, u32 count, void* dst);
s32 k_cd_get_stat(void);
void k_cd_init(void);
void k_cd_reinstall(void);

/* k_file.c: the file and device control blocks (console layout). */
#define FCB_COUNT 16u
#define FCB_BYTES 0x2Cu
enum { FCB_STATUS = 0, FCB_DISC = 1, FCB_ADDR = 2, FCB_LEN = 3, FCB_POS = 4, FCB_FLAGS = 5, FCB_ERROR = 6,
       FCB_DCB = 7, FCB_SIZE = 8, FCB_LBA = 9, FCB_NUMBER = 10 };
#define FCB_ASYNC 0x8000u  /* open mode: the card's reads and writes finish at interrupt level */
#define FCB_CREATE 0x0200u /* open mode: a new card file of mode >> 16 blocks */
/* Device control block, 0x50 bytes: its functions take the FCB, which
 * holds the device's port in FCB_DISC (calls without a handle pass one of
 * the kernel's own). */
typedef struct KDcb {
    const char* name;
    u32 flags;
    u32 sector_size;
    const char* long_name;
    u32 init, open, in_out, close, ioctl, read, write, erase, undelete, firstfile, nextfile, format, cd, rename,
        remove, testdevice;
} KDcb;
/* Directory entry, 0x28 bytes (firstfile/nextfile). */
typedef struct KDirEntry {
    char name[0x14];
    u32 attr, size, next, lba, reserved;
} KDirEntry;
/* Error numbers (_get_errno, _get_error). A device's read or write gives
 * -1 for a general error or minus one of these. */
enum { E_NOT_FOUND = 0x02, E_BAD_PORT = 0x06, E_BAD_HANDLE = 0x09, E_GENERAL = 0x10, E_EXISTS = 0x11,
       E_CROSS_DEVICE = 0x12, E_NO_DEVICE = 0x13, E_BAD_ARG = 0x16, E_NO_HANDLE = 0x18, E_NO_BLOCKS = 0x1C };
extern u32 k_errno;
extern const KDcb k_bu_device; /* k_bu.c */
/* '?' matches one character (never the name's end), '*' the rest; fold:
 * case-insensitive. */
int k_wild_match(const char* pattern, const char* name, u32 n, int fold);
void k_install_devices(void);
s32 k_open(const char* name, u32 mode);
s32 k_read(u32 fd, void* dst, s32 len);
s32 k_write(u32 fd, const void* src, s32 len);
s32 k_lseek(u32 fd, s32 off, u32 whence);
s32 k_close(u32 fd);
u32 k_get_errno(void);
extern u32 k_iso_bad_record;
void k_iso_forget(void);

/* k_load.c */
enum { K_LOAD_NOT_FOUND = 1, K_LOAD_NOT_EXE, K_LOAD_BAD_HEADER, K_LOAD_READ };
u32 k_load(const char* name, u32* hdr);
extern u32 k_load_error;
extern char k_boot_name[0x40];
extern u32 k_boot_stack;

/* k_pad.c: the pad/card block's code lies between its patch sites. */
#define K_PAD_CODE __attribute__((section(".ktext.pad.code")))
extern u32 k_pad_enable, k_pad_clear_irq;
/* The pad/card node joins chain 2 (once) and the vblank is enabled. */
void k_pad_node_start(void);

/* k_card.c: one sector at a time through the vblank path. A sector's
 * result; the job calls of the file device wait for theirs. */
enum { CARD_OK, CARD_TIMEOUT, CARD_NEW, CARD_WRITE_ERROR, CARD_ERROR, CARD_BAD_ID };
/* What a job's sectors do: a single sector, the directory's load, the
 * format, a file's run of sectors. */
enum { CJ_NONE, CJ_SECTOR, CJ_LOAD, CJ_FORMAT, CJ_FILE };
/* At the end of a job: nothing, the card events, the fd's event. */
enum { CN_NONE, CN_CARD, CN_FD };
typedef struct CardJob {
    u8 job, cmd, notify, allow_new;
    u8 fd;
    u16 sector;        /* the next sector */
    u16 left;          /* sectors after it */
    u16 first, unit;   /* file jobs: the file's first block and its next 128-byte unit */
    u8* buf;
} CardJob;
/* k_card_calls.c (ROM): starts a job on a slot (0 or 1) once the slot is
 * free: 0 when the card driver is not running or the slot stays busy. */
K_ROM_CALL u32 k_card_start(u32 slot, const CardJob* job);
/* Waits for the slot's job: its result. */
K_ROM_CALL s32 k_card_wait_job(u32 slot);
/* A port's slot; 2 for one the driver does not serve. */
K_ROM_CALL u32 k_card_slot_of(u32 port);
u32 k_card_early_hook(void);
/* The pad/card node at the vblank: the command on the bus checked first
 * (0 while it still runs), the frame's command started after the pads. */
u32 k_card_vblank_check(void);
void k_card_vblank_start(void);
extern u32 k_card_auto_format;

/* k_bu.c (ROM): the directory the card driver loads and formats. */
K_ROM_CALL void k_bu_forget(u32 slot);
K_ROM_CALL s32 k_bu_take(u32 slot, u32 frame, const u8* f);
K_ROM_CALL void k_bu_format_frame(u32 frame, u8* f);
/* The sector of a file's unit, through the broken-sector list; 0 when the
 * chain does not reach it. */
K_ROM_CALL u32 k_bu_sector(u32 slot, u32 first, u32 unit);

/* k_print.c */
void k_putchar(int c);
int k_printf(const char* fmt, ...);
void k_puts_raw(const char* s);
s32 k_tty_write(const char* src, u32 n);

/* k_lib.c */
void* k_memset(void* dst, int c, int n);
void* k_memcpy(void* dst, const void* src, int n);
u32 k_strlen(const char* s);
int k_memcmp(const void* a, const void* b, int n);

#endif
