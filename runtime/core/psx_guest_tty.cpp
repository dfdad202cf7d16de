// Guest TTY capture: a ring of the last 64 KiB of guest console text and the
// line echo on standard error.
#include "runtime/core/psx_guest_tty.h"

#include <cstdio>

// ---- capture state ----------------------------------------------------------------
static uint8_t s_guest_tty_ring[PSX_GUEST_TTY_RING];
static uint64_t s_guest_tty_total = 0;
static char s_guest_tty_line[PSX_GUEST_TTY_LINE_MAX + 16];
static uint32_t s_guest_tty_line_len = 0;

extern "C" {

void psx_guest_tty_putchar(uint32_t ch)
{
    const uint8_t c = static_cast<uint8_t>(ch);
    s_guest_tty_ring[s_guest_tty_total % PSX_GUEST_TTY_RING] = c;
    s_guest_tty_total++;
    if (c == '\n' || s_guest_tty_line_len >= PSX_GUEST_TTY_LINE_MAX) {
        s_guest_tty_line[s_guest_tty_line_len] = 0;
        std::fprintf(stderr, "tty: %s\n", s_guest_tty_line);
        s_guest_tty_line_len = 0;
        // A full line ends before the character that did not fit.
        if (c != '\n' && c != '\r')
            s_guest_tty_line[s_guest_tty_line_len++] = static_cast<char>(c);
        return;
    }
    if (c != '\r')
        s_guest_tty_line[s_guest_tty_line_len++] = static_cast<char>(c);
}

void psx_guest_tty_reset(void)
{
    s_guest_tty_total = 0;
    s_guest_tty_line_len = 0;
}

uint64_t psx_guest_tty_snapshot(uint8_t* buf, uint64_t len, uint64_t* out_total)
{
    const uint64_t n = s_guest_tty_total;
    if (out_total)
        *out_total = n;
    uint64_t count = n < len ? n : len;
    if (count > PSX_GUEST_TTY_RING)
        count = PSX_GUEST_TTY_RING;
    if (!buf || len == 0)
        return count;
    for (uint64_t i = 0; i < count; i++)
        buf[i] = s_guest_tty_ring[(n - count + i) % PSX_GUEST_TTY_RING];
    return count;
}

}  // extern "C"
