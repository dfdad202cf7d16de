/* The demo's save: the camera and the overlay in a one-block file on the
 * card in slot 1, as a game keeps its saves - a title frame (its name in
 * Shift-JIS and the icon's palette), one icon frame, then the state. The
 * card driver is started at boot and asked about the card while the
 * textures load; a save is read back only when a card answered. Select
 * writes the save: the file is opened (created the first time) and its
 * block written in the background, a sector a frame, while the demo plays
 * on; it is closed when the file's event says the write is done or
 * failed. */
#include "demo.h"

#define SAVE_FILE "bu00:BAKVDM-00001DEMO" /* "BA", the disc's serial, the save's own name */
#define SAVE_BLOCK 0x2000u
#define SAVE_MAGIC 0x4B564431u            /* "KVD1" */
#define FILE_WRITE 2u
#define FILE_CREATE 0x0200u
#define FILE_NOWAIT 0x8000u
#define FILE_BLOCKS(n) ((u32)(n) << 16)

#define EV_CLASS_CARD 0xF4000001u
#define EV_SPEC_DONE 0x0004u
#define EV_SPEC_NEW 0x2000u
#define EV_SPEC_ERROR 0x8000u
#define CARD_BUSY_INFO 0x08u
#define CARD_WAIT_FRAMES 10u

typedef struct SaveState {
    u32 magic;
    s32 yaw, pitch, distance;
    u32 overlay;
} SaveState;

static u8 s_block[SAVE_BLOCK] __attribute__((aligned(4))); /* the state is read and written as words */
static u32 s_card_done, s_card_new; /* the events of the boot's _card_info */
static s32 s_fd = -1;               /* the save being written */
static u32 s_fd_done, s_fd_error;   /* its file's events */
static SaveState s_saving;

/* ---- the file's first frames --------------------------------------------------------- */

/* Shift-JIS's full-width forms of ' ', '0'-'9' and 'A'-'Z'. */
static u32 sjis_of(char c)
{
    if (c >= 'A' && c <= 'Z')
        return 0x8260u + (u32)(c - 'A');
    if (c >= '0' && c <= '9')
        return 0x824Fu + (u32)(c - '0');
    return 0x8140u;
}

static void put16(u8* at, u32 v)
{
    at[0] = (u8)v;
    at[1] = (u8)(v >> 8);
}

/* Frame 0 the title, frame 1 the icon (16x16, four bits a pixel: a
 * diamond), frame 2 the state. */
static void build_block(const SaveState* st)
{
    static const char title[] = "KESTRAVIN DEMO";
    static const u16 palette[4] = {0x0000u, 0x7E80u, 0x4210u, 0x7FFFu};
    u8* f = s_block;
    u32 i;
    for (i = 0; i < SAVE_BLOCK; i++)
        f[i] = 0;
    f[0] = 'S';
    f[1] = 'C';
    f[2] = 0x11; /* one icon frame */
    f[3] = 1;    /* blocks */
    for (i = 0; title[i]; i++) {
        u32 c = sjis_of(title[i]);
        f[4 + 2 * i] = (u8)(c >> 8);
        f[5 + 2 * i] = (u8)c;
    }
    for (i = 0; i < 4; i++)
        put16(f + 0x60 + 2 * i, palette[i]);
    for (i = 0; i < 256; i++) {
        s32 x = (s32)(i & 15u) - 8, y = (s32)(i >> 4) - 8, d = (x < 0 ? -x : x) + (y < 0 ? -y : y);
        u32 pixel = d < 4 ? 3 : d < 7 ? 1 : 0;
        f[0x80 + i / 2] |= (u8)(pixel << (i & 1u ? 4 : 0));
    }
    *(SaveState*)(f + 0x100) = *st;
}

/* ---- at boot ---------------------------------------------------------------------------------- */

void save_init(void)
{
    k_init_card(1);
    k_start_card();
    k_bu_init();
    s_card_done = k_open_event(EV_CLASS_CARD, EV_SPEC_DONE, EV_MODE_READY, 0);
    s_card_new = k_open_event(EV_CLASS_CARD, EV_SPEC_NEW, EV_MODE_READY, 0);
    k_enable_event(s_card_done);
    k_enable_event(s_card_new);
    k_card_info(0x00);
}

/* The save, when a card answered the boot's question and holds one: 1
 * with the camera and the overlay restored. */
int save_load(Camera* cam, u32* overlay)
{
    SaveState st;
    u32 answered, waited;
    s32 fd;
    for (waited = 0; waited < CARD_WAIT_FRAMES && k_card_status(0) == CARD_BUSY_INFO; waited++)
        gfx_wait_vblank();
    /* A card there, even one never written to (the file device takes it). */
    answered = k_test_event(s_card_done) | k_test_event(s_card_new);
    k_close_event(s_card_done);
    k_close_event(s_card_new);
    if (!answered)
        return 0;
    fd = k_open(SAVE_FILE, FILE_READ);
    if (fd < 0)
        return 0;
    if (k_read(fd, s_block, 0x180) != 0x180 || ((SaveState*)(s_block + 0x100))->magic != SAVE_MAGIC) {
        k_close(fd);
        return 0;
    }
    k_close(fd);
    st = *(SaveState*)(s_block + 0x100);
    cam->yaw = st.yaw;
    cam->pitch = st.pitch;
    cam->distance = st.distance;
    *overlay = st.overlay;
    k_printf("demo: restored yaw %d pitch %d distance %d overlay %d from %s\n", st.yaw, st.pitch, st.distance,
             st.overlay, SAVE_FILE);
    return 1;
}

/* ---- Select ------------------------------------------------------------------------------------ */

/* The save's file closed; its line says how it went. */
static void save_end(int ok)
{
    k_close(s_fd);
    k_close_event(s_fd_done);
    k_close_event(s_fd_error);
    s_fd = -1;
    if (ok)
        k_printf("demo: saved yaw %d pitch %d distance %d overlay %d to %s\n", s_saving.yaw, s_saving.pitch,
                 s_saving.distance, s_saving.overlay, SAVE_FILE);
    else
        k_printf("demo: cannot save to %s\n", SAVE_FILE);
}

void save_start(const Camera* cam, u32 overlay)
{
    if (s_fd >= 0)
        return; /* one save at a time */
    s_saving.magic = SAVE_MAGIC;
    s_saving.yaw = cam->yaw;
    s_saving.pitch = cam->pitch;
    s_saving.distance = cam->distance;
    s_saving.overlay = overlay;
    build_block(&s_saving);
    s_fd = k_open(SAVE_FILE, FILE_WRITE | FILE_NOWAIT);
    if (s_fd < 0)
        s_fd = k_open(SAVE_FILE, FILE_WRITE | FILE_NOWAIT | FILE_CREATE | FILE_BLOCKS(1));
    if (s_fd < 0) {
        k_printf("demo: cannot save to %s\n", SAVE_FILE);
        return;
    }
    k_enter_critical();
    s_fd_done = k_open_event((u32)s_fd, EV_SPEC_DONE, EV_MODE_READY, 0);
    s_fd_error = k_open_event((u32)s_fd, EV_SPEC_ERROR, EV_MODE_READY, 0);
    k_enable_event(s_fd_done);
    k_enable_event(s_fd_error);
    k_exit_critical();
    if (k_write(s_fd, s_block, SAVE_BLOCK) != (s32)SAVE_BLOCK)
        save_end(0);
}

/* Once a frame: a save whose write is over is closed. */
void save_frame(void)
{
    if (s_fd < 0)
        return;
    if (k_test_event(s_fd_done))
        save_end(1);
    else if (k_test_event(s_fd_error))
        save_end(0);
}
