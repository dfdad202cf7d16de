/* Our BIOS: the layout shared by its ROM code and its kernel.
 *
 * The kernel words at 0x100 and up are read by the runtime's thread switch
 * (0x108 process control block, 0x110/0x114 the TCB table) and by guest
 * programs; their meaning is the console's and cannot change. */
#ifndef OPENBIOS_H
#define OPENBIOS_H

typedef unsigned int u32;
typedef unsigned char u8;

#define KTEXT __attribute__((section(".ktext")))
#define KDATA __attribute__((section(".kdata")))
#define KBSS __attribute__((section(".kbss")))

/* ---- kernel words in low RAM (console layout) ------------------------------ */
#define K_EXC_VECTOR   0x80000080u /* general exception vector, four words */
#define K_VECTOR_A0    0x800000A0u /* call vectors, four words each */
#define K_VECTOR_B0    0x800000B0u
#define K_VECTOR_C0    0x800000C0u
#define K_PCB_PTR      0x80000108u /* process control block; word 0 = current TCB */
#define K_PCB_SIZE     0x8000010Cu
#define K_TCB_TABLE    0x80000110u
#define K_TCB_SIZE     0x80000114u

/* ---- thread control blocks (192 bytes) --------------------------------------- */
#define K_THREADS      4u
#define K_TCB_WORDS    48u
#define K_TCB_IN_USE   0x4000u
#define K_TCB_FREE     0x1000u
#define K_TCB_REG(n)   (2u + (n))  /* word index of general register n */
#define K_TCB_EPC      34u
#define K_TCB_SR       37u
/* Thread handles: 0xFF000000 | index. */
#define K_THREAD_HANDLE 0xFF000000u

/* ---- call tables ---------------------------------------------------------------- */
#define K_A0_COUNT     0xC0u
#define K_B0_COUNT     0x60u
#define K_C0_COUNT     0x20u

/* ---- the test-image slot: a PS-X EXE the shell starts ------------------------ */
#define K_EXE_SLOT     0xBFC40000u
#define K_EXE_SLOT_END 0xBFC80000u
#define K_EXE_HEADER   0x800u
#define K_DEFAULT_SP   0x801FFF00u

/* Kernel symbols the boot code installs. */
extern u32 k_pcb[1];
extern u32 k_tcbs[K_THREADS * K_TCB_WORDS];
extern u32 k_a0_table[K_A0_COUNT], k_b0_table[K_B0_COUNT], k_c0_table[K_C0_COUNT];
void k_exception(void);
void k_a0_dispatch(void);
void k_b0_dispatch(void);
void k_c0_dispatch(void);
extern const u32 __kernel_rom[], __kernel_ram[], __kernel_ram_end[], __kbss_start[], __kbss_end[];

void boot_kernel(void);
void shell_main(void);
void shell_exec(u32 pc, u32 sp, u32 gp);

#endif
