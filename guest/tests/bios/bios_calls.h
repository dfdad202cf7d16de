/* The BIOS calls the guest tests make (bios_stubs.S). */
#ifndef BIOS_CALLS_H
#define BIOS_CALLS_H

#include "guest.h"

/* Guest tests call the BIOS through these prototypes; the handle bios_open_thread returns is what
   bios_change_thread and bios_close_thread take. */
int bios_strcmp(const char* a, const char* b);
char* bios_strcpy(char* dst, const char* src);
u32 bios_strlen(const char* s);
int bios_toupper(int c);
void* bios_memcpy(void* dst, const void* src, int n);
void* bios_memset(void* dst, int c, int n);
u32 bios_a0_missing(void);
u32 bios_a0_past_end(void);
u32 bios_open_thread(void (*pc)(void), void* sp, void* gp);
u32 bios_close_thread(u32 handle);
u32 bios_change_thread(u32 handle);
u32 bios_c0_missing(void);
u32 enter_critical_section(void);
void exit_critical_section(void);

/* Handle a second thread passes to bios_change_thread to hand control back to main. */
#define MAIN_THREAD 0xFF000000u

#endif
