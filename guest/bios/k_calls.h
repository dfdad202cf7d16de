/* Every kernel function the call tables name, as the address a table holds,
 * and the shorthands the tables are written with. */
#ifndef K_CALLS_H
#define K_CALLS_H

#include "bios.h"

/* Declares kernel functions by name alone and gives short macros that turn their addresses into
   u32 table entries. FN gives each name the same void(void) type whatever its definition takes or
   returns, because a table needs only the address. A direct C call through such a declaration
   would therefore have the wrong type. FN is undefined after the list, while F and the shorthands
   stay for the including file. */
#define FN(name) void name(void)
FN(k_strtoul); FN(k_strtol); FN(k_abs); FN(k_atoi); FN(k_atob); FN(k_strcat); FN(k_strncat); FN(k_strcmp);
FN(k_strncmp); FN(k_strcpy); FN(k_strncpy); FN(k_strchr); FN(k_strrchr); FN(k_strpbrk); FN(k_strspn);
FN(k_strcspn); FN(k_strtok); FN(k_strstr); FN(k_toupper); FN(k_tolower); FN(k_todigit); FN(k_bcopy);
FN(k_bzero); FN(k_bcmp); FN(k_memmove); FN(k_memchr); FN(k_rand); FN(k_srand); FN(k_qsort);
FN(k_malloc); FN(k_free); FN(k_lsearch); FN(k_bsearch); FN(k_calloc); FN(k_realloc); FN(k_init_heap);
FN(k_puts); FN(k_getchar); FN(k_gets); FN(k_unresolved_exception); FN(k_set_conf);
FN(k_set_mem); FN(k_system_error); FN(k_get_system_info); FN(k_putc); FN(k_cd_remove);
FN(k_getc); FN(k_isatty); FN(k_load_test); FN(k_load_exec); FN(k_cd_async_seekl);
FN(k_cd_async_get_status); FN(k_cd_async_read_sector); FN(k_cd_async_set_mode); FN(k_cd_get_int5_err_code);
FN(k_cd_get_lbn); FN(k_cd_read_sector); FN(k_cd_get_status); FN(k_cd); FN(k_firstfile); FN(k_nextfile);
FN(k_get_error); FN(k_init_pad); FN(k_start_pad); FN(k_stop_pad); FN(k_pad_init); FN(k_pad_dr);
FN(k_change_clear_pad); FN(k_gpu_sync); FN(k_send_gp1_command); FN(k_get_gpu_status); FN(k_gpu_cw);
FN(k_gpu_cwp); FN(k_gpu_dw); FN(k_gpu_send_dma); FN(k_send_gpu_linked_list); FN(k_gpu_abort_dma);
FN(k_alloc_kernel_memory); FN(k_free_kernel_memory); FN(k_init_timer); FN(k_get_timer);
FN(k_enable_timer_irq); FN(k_disable_timer_irq); FN(k_restart_timer); FN(k_close_event);
FN(k_wait_event); FN(k_test_event); FN(k_disable_event); FN(k_open_thread);
FN(k_close_thread); FN(k_reset_entry_int); FN(k_hook_entry_int); FN(k_undeliver_event);

FN(k_enqueue_timer_and_vblank); FN(k_enqueue_syscall_handler); FN(k_free_evcb_slot); FN(k_free_tcb_slot);
FN(k_sys_init_memory); FN(k_change_clear_rcnt); FN(k_init_def_int);
FN(k_set_irq_auto_ack);
/* k_card_read really takes a port, a sector and a buffer and returns u32, so a file that sees both
   that definition and this declaration fails to compile with conflicting types. A function
   prototyped in bios.h can be listed here only if it is void(void) there too. */
FN(k_bu_init); FN(k_card_info); FN(k_card_load); FN(k_card_auto); FN(k_card_write_test); FN(k_init_card);
FN(k_start_card); FN(k_stop_card); FN(k_card_write); FN(k_card_read); FN(k_new_card); FN(k_krom2raw_add);
FN(k_krom2offset); FN(k_card_chan); FN(k_card_status); FN(k_card_wait); FN(k_format); FN(k_rename);
FN(k_erase); FN(k_undelete); FN(k_set_card_find_mode); FN(k_get_card_find_mode);
#undef FN

/* Tables start with every entry unknown and then name the ones there are. */
#pragma GCC diagnostic ignored "-Woverride-init"
#define F(fn) ((u32)(fn))
/* The fill must come before the named entries, since the later initializer of an index wins. The
   functions behind these four shorthands are not in the FN list, so their declarations must come
   from elsewhere before a table uses them. */
#define UA F(k_a_unknown)
#define UB F(k_b_unknown)
#define UC F(k_c_unknown)
#define Z F(k_return_zero)

#endif
