/* The kernel's calls by their documented numbers and arguments (kernel_api.S),
 * and the console values programs pass them. */
#ifndef KERNEL_API_H
#define KERNEL_API_H

#include "guest.h"

/* ---- A0: files and programs ---- */
s32 bios_open(const char* name, u32 mode);
/* whence 0 counts from the start, 1 from the current position and 2 from the end, so (fd, 0, 1)
   reports the position and (fd, -10, 2) leaves ten bytes to read. Card files expect multiples of
   128. */
s32 bios_lseek(s32 fd, s32 off, u32 whence);
/* The count can come back short: with 0x80 bytes left in a card file, asking for 0x200 is expected
   to give 0x80. */
s32 bios_read(s32 fd, void* dst, s32 len);
s32 bios_close(s32 fd);
u32 bios_LoadTest(const char* name, u32* hdr);
/* A successful call does not return. Results that must outlive the caller belong outside both
   programs' memory, as disc_main's do. */
void bios_LoadExec(const char* name, u32 stack_base, u32 stack_offset);
s32 bios_CdGetLbn(const char* name);
/* msf holds minute, second and sector in BCD, counted from LBA + 150: LBA 16 becomes 166, which is
   00 02 16. A nonzero result only means the command was accepted; completion arrives as an event,
   so open and enable that first. */
u32 bios_CdAsyncSeekL(const u8* msf);
u32 bios_CdAsyncGetStatus(u8* status);
/* Takes no address: it reads where the last bios_CdAsyncSeekL pointed. dst is ready only after the
   completion event. */
u32 bios_CdAsyncReadSector(u32 count, void* dst, u32 mode);
s32 bios_CdReadSector(u32 count, u32 lba, void* dst);
/* The kernel fills this 40-byte record, so field order and widths must stay. size is in bytes;
   list() in kernel_bu.c divides it by 0x2000 to get card blocks. */
typedef struct DirEntry {
    char name[20];
    u32 attr, size, next, lba, reserved;
} DirEntry;
u32 bios_cd(const char* path);
DirEntry* bios_firstfile(const char* name, DirEntry* de);
/* Continues the search begun by bios_firstfile, so pass the same record; null ends the list. */
DirEntry* bios_nextfile(DirEntry* de);
u32 bios_get_errno(void);

/* ---- A0: the GPU ---- */
const u32* GPU_dw(u32 x, u32 y, u32 w, u32 h, const u32* src);
u32 gpu_send_dma(u32 x, u32 y, u32 w, u32 h, const u32* src);
u32 SendGP1Command(u32 cmd);
s32 GPU_cw(u32 cmd);
u32 GPU_cwp(const u32* src, u32 n);
u32 GetGPUStatus(void);
s32 gpu_sync(void);

/* ---- A0: library and console ---- */
u32 bios_todigit(int c);
u32 bios_strtoul(const char* s, char** end, int base);
s32 bios_strtol(const char* s, char** end, int base);
s32 bios_abs(s32 v);
s32 bios_atoi(const char* s);
char* bios_atob(const char* s, s32* num);
typedef u32 jmp_buf_t[12];
/* Returns 0 when called directly and longjmp's value when resumed. The calling function must not
   have returned by then. */
int bios_setjmp(jmp_buf_t buf);
void bios_longjmp(jmp_buf_t buf, int value) __attribute__((noreturn));
char* bios_strcat(char* d, const char* s);
char* bios_strncat(char* d, const char* s, u32 n);
int bios_strcmp(const char* a, const char* b);
int bios_strncmp(const char* a, const char* b, u32 n);
char* bios_strcpy(char* d, const char* s);
char* bios_strncpy(char* d, const char* s, u32 n);
u32 bios_strlen(const char* s);
char* bios_index(const char* s, int c);
char* bios_rindex(const char* s, int c);
char* bios_strpbrk(const char* s, const char* list);
u32 bios_strspn(const char* s, const char* list);
u32 bios_strcspn(const char* s, const char* list);
char* bios_strtok(char* s, const char* list);
char* bios_strstr(const char* s, const char* sub);
int bios_toupper(int c);
int bios_tolower(int c);
/* Source comes first here, the reverse of bios_memcpy. */
const void* bios_bcopy(const void* src, void* dst, int n);
void* bios_bzero(void* d, int n);
void* bios_memcpy(void* d, const void* s, int n);
void* bios_memset(void* d, int c, int n);
void* bios_memmove(void* d, const void* s, int n);
int bios_memcmp(const void* a, const void* b, int n);
void* bios_memchr(const void* s, int c, int n);
int bios_rand(void);
void bios_srand(u32 seed);
typedef int (*cmp_fn)(const void*, const void*);
void bios_qsort(void* base, u32 n, u32 w, cmp_fn cmp);
void* bios_malloc(u32 n);
void bios_free(void* p);
void* bios_lsearch(const void* key, void* base, u32 n, u32 w, cmp_fn cmp);
void* bios_bsearch(const void* key, void* base, u32 n, u32 w, cmp_fn cmp);
void* bios_calloc(u32 a, u32 b);
void* bios_realloc(void* p, u32 n);
void bios_InitHeap(void* addr, u32 size);
void bios_exit(int code) __attribute__((noreturn));
void bios_putchar(int c);
int bios_getchar(void);       /* B0:3C */
char* bios_gets(char* dst);   /* B0:3E */
int bios_getchar_a(void);     /* A0:3B */
char* bios_gets_a(char* dst); /* A0:3D */
void bios_puts(const char* s);
int bios_printf(const char* fmt, ...);
void bios_FlushCache(void);
void bios_GetConf(u32* evcbs, u32* tcbs, u32* stacktop);
u32 bios_GetSystemInfo(u32 index);

/* ---- B0: root counters, events, threads, exceptions ---- */
u32 SetRCnt(u32 t, u32 target, u32 flags);
u32 GetRCnt(u32 t);
u32 StartRCnt(u32 t);
u32 StopRCnt(u32 t);
u32 ResetRCnt(u32 t);
void DeliverEvent(u32 cls, u32 spec);
/* The event stays silent until EnableEvent gets the returned handle. func matters for EvMdINTR;
   EvMdNOINTR callers pass 0 and use WaitEvent or TestEvent. For O_NOWAIT reads the class is the fd
   itself. */
u32 OpenEvent(u32 cls, u32 spec, u32 mode, void (*func)(void));
u32 CloseEvent(u32 h);
u32 WaitEvent(u32 h);
u32 TestEvent(u32 h);
u32 EnableEvent(u32 h);
u32 DisableEvent(u32 h);
void UnDeliverEvent(u32 cls, u32 spec);
u32 OpenThread(void (*pc)(void), void* sp, void* gp);
u32 CloseThread(u32 h);
u32 ChangeThread(u32 h);
void ReturnFromException(void) __attribute__((noreturn));
u32* ResetEntryInt(void);
void HookEntryInt(u32* buf);

/* ---- B0: pads ---- */
void InitPAD(u8* b1, u32 s1, u8* b2, u32 s2);
void StartPAD(void);
void StopPAD(void);
u32 PAD_init(u32 type, u32* dest, u32 x, u32 y);
u32 PAD_dr(void);
void ChangeClearPAD(u32 flag);

/* ---- memory cards: the driver (A0, B0) and the bu device ---- */
s32 bios_write(s32 fd, const void* src, s32 len);
s32 bios_get_error(s32 fd);
void bios_bu_init(void);
u32 bios_card_info(u32 port);
u32 bios_card_load(u32 port);
void bios_card_auto(u32 flag);
u32 bios_card_write_test(u32 port);
void InitCARD(u32 pad_enable);
void StartCARD(void);
void StopCARD(void);
/* The result only says whether the command was accepted; success or failure follows as a SwCARD
   event. Sectors run from 0 to 0x3FF, and ports are 0x00 and 0x10. */
u32 bios_card_write(u32 port, u32 sector, const void* src);
u32 bios_card_read(u32 port, u32 sector, void* dst);
void bios_new_card(void);
u32 bios_card_chan(void);
/* Takes the slot index, not the port: port 0x10 is slot 1. */
u32 bios_card_status(u32 slot);
u32 bios_card_wait(u32 slot);
u32 bios_format(const char* dev);
u32 bios_rename(const char* from, const char* to);
u32 bios_erase(const char* name);
u32 bios_undelete(const char* name);
/* Mode 1 makes searches list deleted files, so set it back to 0 afterwards. */
void set_card_find_mode(u32 mode);
u32 get_card_find_mode(void);
s32 Krom2RawAdd(u32 sjis);
s32 Krom2Offset(u32 sjis);
#define O_RDONLY 0x0001u
#define O_WRONLY 0x0002u
#define O_RDWR   0x0003u
#define O_CREAT  0x0200u
#define O_NOWAIT 0x8000u
/* Creation size sits above the flag bits: O_CREAT | O_WRONLY | O_BLOCKS(2) is 0x00020202. */
#define O_BLOCKS(n) ((u32)(n) << 16)
#define SwCARD   0xF4000001u /* high level: the _card_* calls */
#define HwCARD   0xF0000011u /* low level: every card command */
#define EvSpIOE  0x0004u
#define EvSpTIMOUT 0x0100u
#define EvSpNEW  0x2000u
#define EvSpERROR 0x8000u
#define EvSpUNKNOWN 0x8001u  /* the last write failed */

/* ---- B0: the call tables, for programs that patch the kernel ---- */
u32* GetC0Table(void);
u32* GetB0Table(void);

/* ---- C0: interrupt chains ---- */
typedef struct IntNode {
    /* The kernel links the node itself into its chain, so it must stay in memory until SysDeqIntRP
       removes it. */
    struct IntNode* next;
    u32 (*func2)(u32);
    u32 (*func1)(void);
    u32 zero;
} IntNode;
void SysEnqIntRP(u32 prio, IntNode* node);
void SysDeqIntRP(u32 prio, IntNode* node);
u32 ChangeClearRCnt(u32 t, u32 flag);
void SetIrqAutoAck(u32 irq, u32 flag);

/* ---- SYSCALLs ---- */
u32 EnterCriticalSection(void);
void ExitCriticalSection(void);

/* ---- console values ---- */
#define EvMdINTR    0x1000u /* call the function */
#define EvMdNOINTR  0x2000u /* mark ready */
#define EvSpINT     0x0002u
#define EvSpUNRESOLVED 0x1000u
#define RCntCNT0    0xF2000000u
#define RCntCNT2    0xF2000002u
#define RCntCNT3    0xF2000003u /* vblank */
#define RCntMdINTR  0x1000u
#define ExcClass    0xF0000010u

/* Writing 0 to a bit acknowledges it and writing 1 leaves it alone, so ~1u clears just the vblank.
   A read-modify-write could drop an interrupt arriving in between. */
#define I_STAT (*(volatile u32*)0x1F801070u)
#define I_MASK (*(volatile u32*)0x1F801074u)
/* Counters lie 0x10 bytes apart, so n = 2 gives 0x1F801124. Reading clears the reached bits; keep
   the value if it is needed twice. */
#define TIMER_MODE(n) (*(volatile u32*)(0x1F801104u + 0x10u * (n)))

/* The kernel's thread state: [0x108] is the process block, whose first
 * word is the current thread's block. */
#define CUR_TCB() (*(u32**)(*(u32*)0x80000108u))

#endif
