/* The A0 table as the boot copies it to 0x200 (ROM data): the library,
 * console and system calls. Unlisted numbers go to the unknown-call report. */
#include "k_calls.h"

/* Gives each A0 function number its starting word, the number being the index: boot_kernel copies
   all 0xC0 words to K_A0_TABLE, so 0x3F (k_printf) lands at 0x200 + 4 * 0x3F = 0x2FC and the last
   word at 0x4FC, just below 0x500. Where initializers overlap, the last one written wins, so the
   UA range over the whole table must stay first; placed later, it would wipe out the entries
   before it. For the same reason a new entry for a number inside a Z range, such as 0x84 in 0x82
   to 0x8F, has to follow that range or split it. Several numbers may share one function, as 0x0E
   and 0x0F do. */
const u32 k_a0_initial[0xC0] = {
    [0x00 ... 0xBF] = UA,
    [0x00] = F(k_open), [0x01] = F(k_lseek), [0x02] = F(k_read), [0x03] = F(k_write), [0x04] = F(k_close),
    [0x07] = F(k_isatty), [0x08] = F(k_getc), [0x09] = F(k_putc),
    [0x0A] = F(k_todigit), [0x0C] = F(k_strtoul), [0x0D] = F(k_strtol), [0x0E] = F(k_abs), [0x0F] = F(k_abs),
    [0x10] = F(k_atoi), [0x11] = F(k_atoi), [0x12] = F(k_atob), [0x13] = F(k_setjmp), [0x14] = F(k_longjmp),
    [0x15] = F(k_strcat), [0x16] = F(k_strncat), [0x17] = F(k_strcmp), [0x18] = F(k_strncmp),
    [0x19] = F(k_strcpy), [0x1A] = F(k_strncpy), [0x1B] = F(k_strlen), [0x1C] = F(k_strchr),
    [0x1D] = F(k_strrchr), [0x1E] = F(k_strchr), [0x1F] = F(k_strrchr), [0x20] = F(k_strpbrk),
    [0x21] = F(k_strspn), [0x22] = F(k_strcspn), [0x23] = F(k_strtok), [0x24] = F(k_strstr),
    [0x25] = F(k_toupper), [0x26] = F(k_tolower), [0x27] = F(k_bcopy), [0x28] = F(k_bzero),
    [0x29] = F(k_bcmp), [0x2A] = F(k_memcpy), [0x2B] = F(k_memset), [0x2C] = F(k_memmove),
    [0x2D] = F(k_memcmp), [0x2E] = F(k_memchr), [0x2F] = F(k_rand), [0x30] = F(k_srand), [0x31] = F(k_qsort),
    [0x33] = F(k_malloc), [0x34] = F(k_free), [0x35] = F(k_lsearch), [0x36] = F(k_bsearch),
    [0x37] = F(k_calloc), [0x38] = F(k_realloc), [0x39] = F(k_init_heap), [0x06] = F(k_exit),
    [0x3A] = F(k_exit), [0x3C] = F(k_putchar), [0x3E] = F(k_puts), [0x3F] = F(k_printf),
    [0x40] = F(k_unresolved_exception), [0x41] = F(k_load_test), [0x42] = F(k_load), [0x43] = F(k_exec),
    [0x44] = F(k_flush_cache), [0x45] = F(k_install_call_vectors), [0x46] = F(k_gpu_dw),
    [0x47] = F(k_gpu_send_dma), [0x48] = F(k_send_gp1_command), [0x49] = F(k_gpu_cw), [0x4A] = F(k_gpu_cwp),
    [0x4B] = F(k_send_gpu_linked_list), [0x4C] = F(k_gpu_abort_dma), [0x4D] = F(k_get_gpu_status),
    [0x4E] = F(k_gpu_sync), [0x51] = F(k_load_exec),
    [0x54] = F(k_cd_init), [0x56] = F(k_cd_remove), [0x71] = F(k_cd_init), [0x72] = F(k_cd_remove),
    [0x78] = F(k_cd_async_seekl), [0x7C] = F(k_cd_async_get_status), [0x7E] = F(k_cd_async_read_sector),
    [0x81] = F(k_cd_async_set_mode), [0x94] = F(k_cd_get_int5_err_code), [0xA4] = F(k_cd_get_lbn),
    [0xA5] = F(k_cd_read_sector), [0xA6] = F(k_cd_get_status),
    [0x57 ... 0x5A] = Z, [0x73 ... 0x77] = Z, [0x79 ... 0x7B] = Z, [0x7D] = Z, [0x7F ... 0x80] = Z,
    [0x82 ... 0x8F] = Z, [0x9C] = F(k_set_conf), [0x9D] = F(k_get_conf), [0x9F] = F(k_set_mem),
    [0xA1] = F(k_system_error), [0xB0 ... 0xB1] = Z, [0xB3] = Z, [0xB4] = F(k_get_system_info),
};

