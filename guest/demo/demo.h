/* The demo: a small game of our own, built and booted as the game is. Its
 * parts talk to the machine the way a game's libraries do: the kernel
 * through its call tables, the GPU through GP0/GP1 and DMA channels 2 and
 * 6, the GTE through coprocessor 2, the disc through the kernel's cdrom:
 * device. */
#ifndef DEMO_H
#define DEMO_H

#include "guest.h"

/* ---- the sequence ------------------------------------------------------------------ */
#define DEMO_FRAMES 600u      /* ten seconds at 60 frames a second, then the program ends, */
                              /* unless the boot line's argument asks for another number */
#define DEMO_REPORT_EVERY 180u /* a TTY line every three seconds */

/* ---- kernel calls (kernel.S) ----------------------------------------------------------- */
void k_exit(int code) __attribute__((noreturn));
int k_printf(const char* fmt, ...);
u32 k_start_rcnt(u32 counter);
u32 k_open_event(u32 cls, u32 spec, u32 mode, void (*func)(void));
u32 k_close_event(u32 event);
u32 k_wait_event(u32 event);
u32 k_enable_event(u32 event);
/* Whether the kernel acknowledges the counter's interrupt itself. */
u32 k_change_clear_rcnt(u32 counter, u32 on);
/* The pads: two 0x22-byte buffers the kernel fills at every vblank. */
void k_init_pad(u8* b1, u32 s1, u8* b2, u32 s2);
void k_start_pad(void);
s32 k_open(const char* name, u32 mode);
s32 k_read(s32 fd, void* dst, u32 bytes);
s32 k_close(s32 fd);
u32 k_enter_critical(void);
void k_exit_critical(void);
u32 k_test_event(u32 event);
s32 k_write(s32 fd, const void* src, u32 bytes);
/* The memory cards: the driver, polling the pads too, and the file device. */
void k_init_card(u32 pad_enable);
void k_start_card(void);
void k_bu_init(void);
u32 k_card_info(u32 port);
u32 k_card_status(u32 slot);

#define EV_CLASS_VBLANK 0xF2000003u /* root counter 3 */
#define EV_SPEC_INT 0x0002u
#define EV_MODE_READY 0x2000u /* no function: the event becomes ready */
#define FILE_READ 1u
#define CD_SECTOR 2048u       /* the cdrom: device reads whole sectors */

/* ---- machine ports ------------------------------------------------------------------------ */
#define REG32(a) (*(volatile u32*)(a))
#define GP0 REG32(0x1F801810u)
#define GP1 REG32(0x1F801814u)
#define GPUSTAT GP1
#define DMA_MADR(n) REG32(0x1F801080u + 0x10u * (n))
#define DMA_BCR(n) REG32(0x1F801084u + 0x10u * (n))
#define DMA_CHCR(n) REG32(0x1F801088u + 0x10u * (n))
#define DMA_DPCR REG32(0x1F8010F0u)

/* ---- sound (sound.c) ------------------------------------------------------------------------ */
/* Starts the tune's voice; sound_frame steps its notes, once a frame. */
void sound_init(void);
void sound_frame(u32 frame);

/* ---- the pad (pad.c) ------------------------------------------------------------------------- */
/* Port 1's pad as a frame sees it: buttons active high, sticks from -128
 * to 127 (0 for a pad without them). */
typedef struct Pad {
    u32 buttons;
    s32 lx, ly, rx, ry;
} Pad;
#define PAD_SELECT 0x0001u
#define PAD_START 0x0008u
#define PAD_UP 0x0010u
#define PAD_RIGHT 0x0020u
#define PAD_DOWN 0x0040u
#define PAD_LEFT 0x0080u
void pad_init(void);
/* 0 when no pad answered at the last vblank. */
int pad_read(Pad* p);

/* ---- graphics (gfx.c) ---------------------------------------------------------------------- */
#define SCREEN_W 320
#define SCREEN_H 240
#define OT_LEN 1024u  /* ordering-table depth: scene entries 1..OT_LEN-2 */
#define OT_OVERLAY 0u /* drawn last: the text */

/* A texture in VRAM, as polygons and sprites name it: its page (with the
 * colour depth) and its CLUT. The TIM file on the disc says where it goes. */
typedef struct Texture {
    u16 tpage, clut;
} Texture;
#define TPAGE(x, y) (((x) >> 6) | ((y) >> 8) << 4)
#define CLUT_ID(x, y) (((x) >> 4) | (y) << 6)

void gfx_init(void);
/* Starts frame `buf` (0 or 1): empties its table and packet space and puts
 * the clear and the drawing environment in. */
void gfx_begin(u32 buf);
/* Space for a packet of `words` GP0 words, linked in at depth z (clamped to
 * the scene's range unless z is OT_OVERLAY); 0 when the frame is full. */
u32* gfx_packet(u32 z, u32 words);
/* Waits for the drawing, then the vblank, shows the frame drawn last and
 * sends this one. */
void gfx_end(void);
void gfx_wait_vblank(void);
/* Uploads a TIM image (and its CLUT) to where the file places it and says
 * how to draw with it; 0 when the file is no TIM. */
int gfx_load_tim(const u32* tim, u32 bytes, Texture* out);
u32 gfx_packets_used(void);

/* ---- the GTE (gte.h), maths (maths.c) -------------------------------------------------------- */
typedef struct Mat {
    s16 m[3][3]; /* 4.12 */
    s32 t[3];
} Mat;
typedef struct Vec {
    s32 x, y, z;
} Vec;
s32 isin(u32 a); /* a: 4096 to a turn; 4.12 result */
s32 icos(u32 a);
u32 isqrt(u32 v);
/* m = rotation about x by ax, then y by ay, then z by az; no translation. */
void mat_rotation(Mat* m, u32 ax, u32 ay, u32 az);
/* r = a * b (rotations); r->t = a * b.t + a.t. */
void mat_mul(Mat* r, const Mat* a, const Mat* b);
/* v scaled to length 4096. */
void vec_normalise(Vec* v);

/* ---- the scene (scene.c) ---------------------------------------------------------------------- */
typedef struct SceneStats {
    u32 objects, drawn, culled;
} SceneStats;
/* What the player adds to the camera's own flight: turn and tilt (4096 to
 * a turn) and distance. All 0 leaves the flight as it is. */
typedef struct Camera {
    s32 yaw, pitch, distance;
} Camera;
void scene_init(const Texture* tiles);
void scene_draw(u32 frame, const Camera* cam, SceneStats* stats);

/* ---- the save (save.c) -------------------------------------------------------------------------- */
/* The card driver started and slot 1's card asked about (at boot, in a
 * critical section). */
void save_init(void);
/* After the textures: the camera and the overlay from slot 1's save, 1 when
 * there was one. */
int save_load(Camera* cam, u32* overlay);
/* Select: the state written in the background; save_frame, once a frame,
 * closes the file when the write is over. */
void save_start(const Camera* cam, u32 overlay);
void save_frame(void);

/* ---- the text overlay (text.c) ------------------------------------------------------------------- */
void text_init(const Texture* font);
/* Draws s at (x, y) in 8x8 glyphs tinted by rgb (0x808080 is the font's own
 * colour); lower case is drawn as upper case. */
void text_print(s32 x, s32 y, u32 rgb, const char* s);
/* Ends the overlay of a frame: the font's texture page goes in before it. */
void text_end(void);

/* ---- small formatting for the overlay (text.c) ---------------------------------------------------- */
/* Writes v in decimal, at least `digits` wide with leading zeros; returns
 * the end of the string. */
char* fmt_uint(char* out, u32 v, u32 digits);
char* fmt_str(char* out, const char* s);

#endif
