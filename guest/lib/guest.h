/* Shared by guest test programs: fixed-width types and a place for results
 * that the host reads back after the run. */
#ifndef GUEST_H
#define GUEST_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef unsigned char u8;
typedef signed char s8;

/* Results the host checks, in a fixed place for every program (the linker
 * script puts it at 0x801F0000); guest_out[0] is main's return value. */
extern volatile u32 guest_out[64];

#define NOINLINE __attribute__((noinline))

#endif
