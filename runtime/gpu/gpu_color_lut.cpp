// Display colour tables: every 15-bit VRAM colour as the 8-bit sRGB a kind
// of screen would show it - the plain expansion, or a colorimetric model of
// a CRT, a composite-video CRT or a Trinitron tube (gamma, gain, black level
// and phosphor primaries), converted to the host display's primaries. Both
// sides share the D65 white, so no chromatic adaptation is needed.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/gpu/gpu.h"

// Works out the screen colour of every 15-bit value once, so that showing a pixel costs only a
// table lookup. color_lut_create allocates a table and fills it either by plain bit expansion or
// from one of the screen models, which take each colour through linear light, a 3x3 primaries
// matrix, a black lift and the sRGB curve. Nothing here writes to a table after that;
// color_lut_map555 just indexes it. The caller owns the table until color_lut_destroy.
struct ColorLut {
    uint8_t rgb[3u * 32768u];
    uint8_t passthrough;
};
static_assert(sizeof(ColorLut) == 98305, "one table: 32768 RGB triples and the pass-through byte");

namespace {

struct Xy {
    double x, y;
};
struct Primaries {
    Xy r, g, b;
};
using Mat3 = double[3][3];

constexpr Xy k_d65 = {0.3127, 0.329};
constexpr Primaries k_srgb = {{0.64, 0.33}, {0.3, 0.6}, {0.15, 0.06}};
constexpr Primaries k_display_p3 = {{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}};

struct KindModel {
    double exponent_base;  // plus 0.4 x min(strength, 1) unless fixed
    bool exponent_fixed;
    double default_strength;
    double gain, black;
    Primaries primaries;
};
// Indexed by kind, in the order of k_names in screen_kind_from_name. Entry 0 is only a
// placeholder, since color_lut_create sends kind 0 to the pass-through fill.
constexpr KindModel k_models[4] = {
    {},
    {2.4, false, 0.0, 0.92, 0.004, {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}}},    // crt
    {2.4, false, 0.25, 0.9, 0.012, {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}}},    // composite
    {2.35, true, 0.0, 0.95, 0.002, {{0.625, 0.34}, {0.28, 0.595}, {0.155, 0.07}}},  // trinitron
};

// Cofactors over the determinant. The matrix must not be singular, as det is divided by unchecked.
void invert(const Mat3 m, Mat3 out)
{
    const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2], g = m[2][0],
                 h = m[2][1], i = m[2][2];
    const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const double det = a * A + b * B + c * C;
    out[0][0] = A / det;
    out[0][1] = -(b * i - c * h) / det;
    out[0][2] = (b * f - c * e) / det;
    out[1][0] = B / det;
    out[1][1] = (a * i - c * g) / det;
    out[1][2] = -(a * f - c * d) / det;
    out[2][0] = C / det;
    out[2][1] = -(a * h - b * g) / det;
    out[2][2] = (a * e - b * d) / det;
}

// RGB to XYZ: the primaries' XYZ (Y = 1) as columns, scaled so that RGB
// (1, 1, 1) gives the white point with Y = 1.
void rgb_to_xyz(const Primaries& p, Mat3 out)
{
    const Xy c[3] = {p.r, p.g, p.b};
    Mat3 cols;
    for (int k = 0; k < 3; k++) {
        // Chromaticity to XYZ at Y = 1: X = x/y and Z = (1 - x - y)/y, so y must not be zero.
        cols[0][k] = c[k].x / c[k].y;
        cols[1][k] = 1.0;
        cols[2][k] = (1.0 - c[k].x - c[k].y) / c[k].y;
    }
    const double w[3] = {k_d65.x / k_d65.y, 1.0, (1.0 - k_d65.x - k_d65.y) / k_d65.y};
    Mat3 inv;
    invert(cols, inv);
    // Solves cols * s = white for the amount of each primary that together make up the white
    // point.
    double s[3];
    for (int r = 0; r < 3; r++)
        s[r] = inv[r][0] * w[0] + inv[r][1] * w[1] + inv[r][2] * w[2];
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 3; k++)
            out[r][k] = cols[r][k] * s[k];
}

double srgb_encode(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }

uint8_t to_byte(double v)
{
    // Rounds to nearest, so 0.5 gives 128. The range check comes before the cast because
    // converting an out-of-range double to uint8_t is undefined.
    const double b = std::trunc(v * 255.0 + 0.5);
    return b < 0.0 ? 0 : b > 255.0 ? 255 : static_cast<uint8_t>(b);
}

double clamp01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

void fill_passthrough(ColorLut* t)
{
    for (uint32_t c = 0; c < 32768u; c++) {
        const uint32_t ch[3] = {c & 31u, (c >> 5) & 31u, (c >> 10) & 31u};
        // Repeating the top three bits at the bottom makes the range reach both ends: 31 gives 248
        // | 7 = 255, and 16 gives 128 | 4 = 132.
        for (int k = 0; k < 3; k++)
            t->rgb[3u * c + k] = static_cast<uint8_t>((ch[k] << 3) | (ch[k] >> 2));
    }
    t->passthrough = 1;
}

void fill_model(ColorLut* t, const KindModel& m, double strength, int target_gamut)
{
    // A negative strength asks for the model's default; zero is a real setting. Composite by
    // default gets 2.4 + 0.4 * 0.25 = 2.5.
    const double s = strength < 0.0 ? m.default_strength : strength;
    const double exponent = m.exponent_fixed ? m.exponent_base : m.exponent_base + 0.4 * (s < 1.0 ? s : 1.0);
    Mat3 src, dst, dst_inv, M;
    rgb_to_xyz(m.primaries, src);
    rgb_to_xyz(target_gamut == 1 ? k_display_p3 : k_srgb, dst);
    invert(dst, dst_inv);
    // Read right to left: source RGB to XYZ, then XYZ to the target's RGB.
    for (int r = 0; r < 3; r++)
        for (int k = 0; k < 3; k++)
            M[r][k] = dst_inv[r][0] * src[0][k] + dst_inv[r][1] * src[1][k] + dst_inv[r][2] * src[2][k];
    double linear[32];
    for (int v = 0; v < 32; v++) {
        const double l = std::pow(v / 31.0, exponent) * m.gain;
        linear[v] = l < 1.0 ? l : 1.0;
    }
    for (uint32_t c = 0; c < 32768u; c++) {
        const double L[3] = {linear[c & 31u], linear[(c >> 5) & 31u], linear[(c >> 10) & 31u]};
        for (int r = 0; r < 3; r++) {
            // A colour outside the target gamut leaves channels below 0 or above 1. Clamping first
            // lets the lift map 0..1 onto black..1; for crt, black input ends as byte 13.
            double v = clamp01(M[r][0] * L[0] + M[r][1] * L[1] + M[r][2] * L[2]);
            v = v * (1.0 - m.black) + m.black;
            t->rgb[3u * c + r] = to_byte(srgb_encode(v));
        }
    }
    t->passthrough = 0;
}

}  // namespace

extern "C" {

// The match is exact and case-sensitive; on failure *kind is left untouched.
int screen_kind_from_name(const char* name, int* kind)
{
    static const char* const k_names[4] = {"raw", "crt", "composite", "trinitron"};
    if (!name || !kind)
        return 0;
    for (int k = 0; k < 4; k++) {
        if (std::strcmp(name, k_names[k]) == 0) {
            *kind = k;
            return 1;
        }
    }
    return 0;
}

ColorLut* color_lut_create(const ColorLutParams* params)
{
    ColorLut* t = new (std::nothrow) ColorLut;
    if (!t)
        return nullptr;
    const int kind = params ? params->kind : 0;
    // Null params and unknown kinds also get the plain expansion, which keeps the k_models index
    // within 1 to 3.
    if (kind < 1 || kind > 3)
        fill_passthrough(t);
    else
        fill_model(t, k_models[kind], params->strength, params->target_gamut);
    return t;
}

void color_lut_destroy(ColorLut* table) { delete table; }

int color_lut_is_passthrough(const ColorLut* table) { return table ? table->passthrough : 0; }

void color_lut_map555(const ColorLut* table, uint16_t colour, uint8_t* r, uint8_t* g, uint8_t* b)
{
    // Bit 15 is masked off, so 0x8000 maps like 0. The table must not be null here.
    const uint8_t* p = table->rgb + 3u * (colour & 0x7FFFu);
    *r = p[0];
    *g = p[1];
    *b = p[2];
}

}  // extern "C"
