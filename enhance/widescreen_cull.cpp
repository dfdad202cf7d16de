// What a culling site computes in place of the game's own result: the same
// test against screen bounds moved out by the widening margin M (or the
// activation margin A), and the pattern tests by which the interpreter
// recognises screen-x culls nobody listed. Each result is the instruction's
// own whenever the margin is not positive, so a site changes nothing in 4:3
// play.
//
// The interpreter calls these only at sites; they are pure formulas over the
// settings, with no state of their own.
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"

namespace {

int32_t sext16(uint32_t imm16) { return static_cast<int16_t>(imm16 & 0xFFFFu); }

// n / d rounded to nearest, halves away from zero; d > 0.
int64_t div_round(int64_t n, int64_t d) { return n >= 0 ? (n + d / 2) / d : -((d / 2 - n) / d); }

constexpr uint32_t op_of(uint32_t w) { return w >> 26; }
constexpr uint32_t rs_of(uint32_t w) { return (w >> 21) & 31u; }
constexpr uint32_t rd_of(uint32_t w) { return (w >> 11) & 31u; }

bool is_slt_immediate(uint32_t w) { return op_of(w) == 10 || op_of(w) == 11; }
bool is_width_compare(uint32_t w) { return is_slt_immediate(w) && psx_ws_is_cull_w_imm(w & 0xFFFFu); }
bool is_bltz(uint32_t w) { return (w & 0xFC1F0000u) == 0x04000000u; }
bool is_addu(uint32_t w) { return op_of(w) == 0 && (w & 63u) == 0x21; }
bool is_subu(uint32_t w) { return op_of(w) == 0 && (w & 63u) == 0x23; }

}  // namespace

extern "C" {

// ---- comparisons ------------------------------------------------------------------------------------

int psx_ws_cull_slti(int32_t x, uint32_t imm16)
{
    const int32_t m = psx_ws_x_margin();
    return int64_t(x) < int64_t(sext16(imm16)) + (m > 0 ? m : 0);
}

int psx_ws_cull_slti_lower(int32_t x, uint32_t imm16)
{
    const int32_t m = psx_ws_x_margin();
    return int64_t(x) < int64_t(sext16(imm16)) - (m > 0 ? m : 0);
}

// The value is taken as a signed 16-bit screen x and the range [−M, imm + M)
// tested as the game tests [0, imm): both shifted by M, compared unsigned.
int psx_ws_cull_sltiu(uint32_t x, uint32_t imm16)
{
    const int32_t m = psx_ws_x_margin();
    const uint32_t bound = static_cast<uint32_t>(sext16(imm16));
    if (m <= 0)
        return x < bound;
    const uint32_t um = static_cast<uint32_t>(m);
    return static_cast<uint32_t>(sext16(x)) + um < bound + 2u * um;
}

int psx_ws_cull_vxrange(uint32_t x, uint32_t imm16)
{
    const int32_t m = psx_ws_x_margin();
    const uint32_t bound = static_cast<uint32_t>(sext16(imm16));
    if (m <= 0)
        return x < bound;
    const uint32_t um = static_cast<uint32_t>(m);
    return ((x + um) & 0xFFFFu) < bound + 2u * um;
}

int psx_ws_cull_bltz(int32_t x)
{
    const int32_t m = psx_ws_x_margin();
    return int64_t(x) < -int64_t(m > 0 ? m : 0);
}

int psx_ws_cull_bgez(int32_t x)
{
    const int32_t m = psx_ws_x_margin();
    return int64_t(x) >= -int64_t(m > 0 ? m : 0);
}

// ---- bounds and loaded values ---------------------------------------------------------------------

// A depth bound of a cull by distance grows with the view's width.
int32_t psx_ws_depth_bound(int32_t bound)
{
    if (psx_ws_x_margin() <= 0 || ws_cfg_den <= 0)
        return bound;
    return static_cast<int32_t>(div_round(int64_t(bound) * ws_cfg_num * 3, 4 * int64_t(ws_cfg_den)));
}

// A frustum plane's x normal narrows by the inverse aspect.
uint32_t psx_ws_plane_nx(uint32_t value)
{
    const int64_t divisor = 3 * int64_t(ws_cfg_num);
    if (psx_ws_x_margin() <= 0 || divisor <= 0)
        return value;
    const int64_t nx = static_cast<int32_t>(value);
    return static_cast<uint32_t>(static_cast<int32_t>(div_round(nx * 4 * ws_cfg_den, divisor)));
}

uint32_t psx_ws_xclip_bound(uint32_t value) { return psx_ws_x_margin() > 0 ? 0x7FFFFFFFu : value; }

int32_t psx_ws_clip_edge_x(int32_t value, int32_t width)
{
    const int32_t m = psx_ws_x_margin();
    if (m <= 0)
        return value;
    if (value == 0)
        return -m;
    if (value == width)
        return width + m;
    return value;
}

// A 16.16 bound of the player's x, scaled to the widened width. Signed, so
// that a bound left of the centre scales the same way.
uint32_t psx_ws_player_x_bound(uint32_t value)
{
    const int32_t m = psx_ws_x_margin();
    if (m <= 0)
        return value;
    const int64_t v = static_cast<int32_t>(value);
    return static_cast<uint32_t>(static_cast<int32_t>((2 * int64_t(m) + 320) * v / 320));
}

int32_t psx_ws_screen_x_bound(uint32_t imm16)
{
    const int32_t e = sext16(imm16), m = psx_ws_x_margin();
    if (m <= 0 || e == 0)
        return e;
    return e < 0 ? e - m : e + m;
}

// ---- automatic detection --------------------------------------------------------------------------

// A screen cull compares against both a width and a height; one alone is
// some other range test.
int psx_ws_func_has_screen_cull(const uint32_t* words, int32_t n)
{
    bool width = false, height = false;
    for (int32_t i = 0; i < n && !(width && height); i++) {
        const uint32_t w = words[i];
        if (!is_slt_immediate(w))
            continue;
        if (psx_ws_is_cull_w_imm(w & 0xFFFFu))
            width = true;
        else if (ws_is_cull_h_imm(w & 0xFFFFu))
            height = true;
    }
    return width && height;
}

// A BLTZ tests a screen x when a width compare sits in its delay slot, or
// when it tests the sum of an ADDU right before it and the matching SUBU a
// few words on feeds a width compare.
int psx_ws_cull_bltz_at(const uint32_t* words, int32_t n, int32_t index)
{
    if (index < 0 || index >= n || !is_bltz(words[index]))
        return 0;
    if (index + 1 < n && is_width_compare(words[index + 1]))
        return 1;
    if (index == 0)
        return 0;
    const uint32_t add = words[index - 1];
    if (!is_addu(add) || rd_of(add) != rs_of(words[index]))
        return 0;
    for (int32_t i = index + 1; i <= index + 4 && i < n; i++) {
        if (!is_subu(words[i]) || (words[i] >> 16) != (add >> 16) || i + 1 >= n)
            continue;
        if (is_width_compare(words[i + 1]) || (i + 2 < n && is_width_compare(words[i + 2])))
            return 1;
    }
    return 0;
}

}  // extern "C"
