/* The demo's main program: loads its textures from the disc, then plays
 * its fixed sequence of DEMO_FRAMES frames (or as many as the boot line's
 * argument says), one a vblank, with its tune, printing a line at the
 * start, every few seconds and at the end, and leaves through the kernel's
 * exit as a program does. A pad in port 1 turns, tilts and moves the
 * camera and shows or hides the overlay; without one the sequence plays as
 * it is. Select saves the camera and the overlay on the card in slot 1,
 * and the next boot starts from what it saved. */
#include "demo.h"

#define FILE_WORDS 4096u /* the largest texture file, 16 KiB */

static u32 s_file[FILE_WORDS];

/* Reads a TIM from the disc: its first sector tells the file's length, the
 * rest follows in whole sectors (the last read ends at the file's end).
 * Returns its length, 0 when it cannot be read. */
static u32 read_tim(const char* name)
{
    s32 fd = k_open(name, FILE_READ), got;
    u32 bytes = 0;
    if (fd < 0) {
        k_printf("demo: cannot open %s\n", name);
        return 0;
    }
    got = k_read(fd, s_file, CD_SECTOR);
    if (got >= 12 && s_file[0] == 0x10u) {
        /* The header, the CLUT block if there is one, then the image block. */
        u32 image = 8u + (s_file[1] & 8u ? s_file[2] : 0u);
        if (image <= (u32)got - 4u && s_file[image / 4u] <= FILE_WORDS * 4u - image)
            bytes = image + s_file[image / 4u];
        if (bytes > (u32)got) {
            u32 rest = (bytes - (u32)got + CD_SECTOR - 1) / CD_SECTOR * CD_SECTOR;
            s32 more = got == (s32)CD_SECTOR ? k_read(fd, (u8*)s_file + CD_SECTOR, rest) : -1;
            if (more < 0 || (u32)got + (u32)more < bytes)
                bytes = 0;
        }
    }
    k_close(fd);
    if (!bytes)
        k_printf("demo: cannot read %s\n", name);
    return bytes;
}

/* A texture file of the disc's root directory, by its name. */
static int load_texture(const char* name, Texture* out)
{
    char path[32];
    u32 bytes;
    fmt_str(fmt_str(fmt_str(path, "cdrom:\\"), name), ";1");
    bytes = read_tim(path);
    if (!bytes)
        return 0;
    if (!gfx_load_tim(s_file, bytes, out)) {
        k_printf("demo: %s is no texture\n", path);
        return 0;
    }
    k_printf("demo: loaded %s, %d bytes\n", name, bytes);
    return 1;
}

/* The number of frames: the boot line's argument when it is a number from 1
 * to 99999, DEMO_FRAMES otherwise. */
static u32 frames_asked(void)
{
    const char* a = (const char*)0x80000180u; /* the kernel's copy of the argument text */
    u32 n = 0, digits = 0;
    while (a[digits] >= '0' && a[digits] <= '9' && digits < 5)
        n = n * 10u + (u32)(a[digits++] - '0');
    return digits && a[digits] == 0 && n ? n : DEMO_FRAMES;
}

/* The overlay: the title, the frame, the clock and the counts. */
static void draw_overlay(u32 frame, u32 frames, const SceneStats* stats)
{
    char line[40], *p;
    u32 hundredths = frame * 100u / 60u;
    text_print(8, 8, 0x40A0C0u, "Kestravin demo");
    p = fmt_str(line, "Frame ");
    p = fmt_uint(p, frame, 3);
    p = fmt_str(p, "/");
    fmt_uint(p, frames, 3);
    text_print(8, 20, 0x808080u, line);
    p = fmt_uint(line, hundredths / 100u, 2);
    p = fmt_str(p, ".");
    fmt_uint(p, hundredths % 100u, 2);
    text_print(SCREEN_W - 8 - 5 * 8, 8, 0x808080u, line);
    p = fmt_str(line, "Tris ");
    p = fmt_uint(p, stats->drawn, 3);
    p = fmt_str(p, "  culled ");
    fmt_uint(p, stats->culled, 3);
    text_print(8, SCREEN_H - 16, 0x60C080u, line);
    text_end();
}

/* ---- the player -------------------------------------------------------------------------- */
#define TURN_STEP 24    /* the d-pad turns the camera round in about three seconds */
#define TILT_STEP 6
#define TILT_LIMIT 400
#define DISTANCE_MIN (-900)
#define DISTANCE_MAX 2000
#define STICK_DEAD 16   /* a stick nearer its centre counts as centred */

static s32 stick(s32 v) { return v > STICK_DEAD || v < -STICK_DEAD ? v : 0; }
static s32 clamp(s32 v, s32 lo, s32 hi) { return v < lo ? lo : v > hi ? hi : v; }

/* One frame of the player: the d-pad and the left stick turn and tilt the
 * camera, the right stick brings it nearer or farther, Start shows or
 * hides the overlay, Select saves. */
static void play(Camera* cam, u32* overlay, u32* held)
{
    Pad p;
    u32 pressed;
    if (!pad_read(&p)) {
        *held = 0;
        return;
    }
    pressed = p.buttons & ~*held;
    *held = p.buttons;
    if (pressed & PAD_START)
        *overlay ^= 1u;
    if (pressed & PAD_SELECT)
        save_start(cam, *overlay);
    cam->yaw += (p.buttons & PAD_RIGHT ? TURN_STEP : 0) - (p.buttons & PAD_LEFT ? TURN_STEP : 0) + stick(p.lx) / 4;
    cam->pitch = clamp(cam->pitch + (p.buttons & PAD_DOWN ? TILT_STEP : 0) - (p.buttons & PAD_UP ? TILT_STEP : 0) +
                           stick(p.ly) / 16,
                       -TILT_LIMIT, TILT_LIMIT);
    cam->distance = clamp(cam->distance + stick(p.ry) / 4, DISTANCE_MIN, DISTANCE_MAX);
}

int main(void)
{
    Texture font, tiles;
    SceneStats stats;
    Camera cam = {0, 0, 0};
    u32 overlay = 1, held = 0;
    u32 frame, frames = frames_asked();

    k_printf("demo: Kestravin demo, %d frames\n", frames);
    k_enter_critical();
    gfx_init();
    pad_init();
    save_init();
    k_exit_critical();
    if (!load_texture("FONT.TIM", &font) || !load_texture("TILES.TIM", &tiles))
        k_exit(1);
    save_load(&cam, &overlay);
    text_init(&font);
    scene_init(&tiles);
    sound_init();

    for (frame = 0; frame < frames; frame++) {
        play(&cam, &overlay, &held);
        save_frame();
        sound_frame(frame);
        gfx_begin(frame & 1u);
        scene_draw(frame, &cam, &stats);
        if (overlay)
            draw_overlay(frame, frames, &stats);
        gfx_end();
        if (frame % DEMO_REPORT_EVERY == 0)
            k_printf("demo: frame %d, %d objects, %d triangles drawn, %d culled, %d packets\n", frame,
                     stats.objects, stats.drawn, stats.culled, gfx_packets_used());
    }
    k_printf("demo: end after %d frames\n", frames);
    k_exit(0);
}
