# The kernel's calls as programs make them, by the console's numbers
# (kernel_call.inc). Critical sections are SYSCALLs 1 and 2.
    .set noreorder
    .text

#include "kernel_call.inc"

    call bios_open, 0xA0, 0x00
    call bios_lseek, 0xA0, 0x01
    call bios_read, 0xA0, 0x02
    call bios_close, 0xA0, 0x04
    call bios_todigit, 0xA0, 0x0A
    call bios_strtoul, 0xA0, 0x0C
    call bios_strtol, 0xA0, 0x0D
    call bios_abs, 0xA0, 0x0E
    call bios_atoi, 0xA0, 0x10
    call bios_atob, 0xA0, 0x12
    call bios_setjmp, 0xA0, 0x13
    call bios_longjmp, 0xA0, 0x14
    call bios_strcat, 0xA0, 0x15
    call bios_strncat, 0xA0, 0x16
    call bios_strcmp, 0xA0, 0x17
    call bios_strncmp, 0xA0, 0x18
    call bios_strcpy, 0xA0, 0x19
    call bios_strncpy, 0xA0, 0x1A
    call bios_strlen, 0xA0, 0x1B
    call bios_index, 0xA0, 0x1C
    call bios_rindex, 0xA0, 0x1D
    call bios_strpbrk, 0xA0, 0x20
    call bios_strspn, 0xA0, 0x21
    call bios_strcspn, 0xA0, 0x22
    call bios_strtok, 0xA0, 0x23
    call bios_strstr, 0xA0, 0x24
    call bios_toupper, 0xA0, 0x25
    call bios_tolower, 0xA0, 0x26
    call bios_bcopy, 0xA0, 0x27
    call bios_bzero, 0xA0, 0x28
    call bios_memcpy, 0xA0, 0x2A
    call bios_memset, 0xA0, 0x2B
    call bios_memmove, 0xA0, 0x2C
    call bios_memcmp, 0xA0, 0x2D
    call bios_memchr, 0xA0, 0x2E
    call bios_rand, 0xA0, 0x2F
    call bios_srand, 0xA0, 0x30
    call bios_qsort, 0xA0, 0x31
    call bios_malloc, 0xA0, 0x33
    call bios_free, 0xA0, 0x34
    call bios_lsearch, 0xA0, 0x35
    call bios_bsearch, 0xA0, 0x36
    call bios_calloc, 0xA0, 0x37
    call bios_realloc, 0xA0, 0x38
    call bios_InitHeap, 0xA0, 0x39
    call bios_exit, 0xA0, 0x3A
    call bios_putchar, 0xA0, 0x3C
    call bios_puts, 0xA0, 0x3E
    call bios_printf, 0xA0, 0x3F
    call bios_FlushCache, 0xA0, 0x44
    call bios_LoadTest, 0xA0, 0x41
    call bios_LoadExec, 0xA0, 0x51
    call bios_CdAsyncSeekL, 0xA0, 0x78
    call bios_CdAsyncGetStatus, 0xA0, 0x7C
    call bios_CdAsyncReadSector, 0xA0, 0x7E
    call bios_GetConf, 0xA0, 0x9D
    call bios_CdGetLbn, 0xA0, 0xA4
    call bios_CdReadSector, 0xA0, 0xA5
    call bios_GetSystemInfo, 0xA0, 0xB4

    call SetRCnt, 0xB0, 0x02
    call GetRCnt, 0xB0, 0x03
    call StartRCnt, 0xB0, 0x04
    call StopRCnt, 0xB0, 0x05
    call ResetRCnt, 0xB0, 0x06
    call DeliverEvent, 0xB0, 0x07
    call OpenEvent, 0xB0, 0x08
    call CloseEvent, 0xB0, 0x09
    call WaitEvent, 0xB0, 0x0A
    call TestEvent, 0xB0, 0x0B
    call EnableEvent, 0xB0, 0x0C
    call DisableEvent, 0xB0, 0x0D
    call OpenThread, 0xB0, 0x0E
    call CloseThread, 0xB0, 0x0F
    call ChangeThread, 0xB0, 0x10
    call ReturnFromException, 0xB0, 0x17
    call ResetEntryInt, 0xB0, 0x18
    call HookEntryInt, 0xB0, 0x19
    call UnDeliverEvent, 0xB0, 0x20
    call bios_cd, 0xB0, 0x40
    call bios_firstfile, 0xB0, 0x42
    call bios_nextfile, 0xB0, 0x43
    call bios_get_errno, 0xB0, 0x54

    call SysEnqIntRP, 0xC0, 0x02
    call SysDeqIntRP, 0xC0, 0x03
    call ChangeClearRCnt, 0xC0, 0x0A
    call SetIrqAutoAck, 0xC0, 0x0D

    .globl EnterCriticalSection
    .type EnterCriticalSection, @function
EnterCriticalSection:
    addiu $a0, $zero, 1
    syscall
    jr    $ra
    nop
    .size EnterCriticalSection, .-EnterCriticalSection

    .globl ExitCriticalSection
    .type ExitCriticalSection, @function
ExitCriticalSection:
    addiu $a0, $zero, 2
    syscall
    jr    $ra
    nop
    .size ExitCriticalSection, .-ExitCriticalSection
