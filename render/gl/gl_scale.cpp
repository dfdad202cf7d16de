// The internal scale's rules. The full-VRAM surface costs 4 MiB per scale²
// and is 1024·scale wide; the high-resolution window holds only the shown
// columns at the output scale, so it costs 1.25 MiB per scale² and is bound
// by the height, 512·scale. Where the full surface must stop below the
// request but the window would reach further, the window is used.
#include "render/gl/gl_scale.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// The budget variable's ceiling in MiB: reading stops at the digit that
// passes it.
constexpr uint64_t k_budget_mib_ceiling = 16777216;

// A limit of 0 or less means that no limit is known, and everything fits.
bool fits_limit(int extent, int limit) { return limit <= 0 || extent <= limit; }
// A budget of 0 means unlimited.
bool fits_budget(uint64_t bytes, uint64_t budget) { return budget == 0 || bytes <= budget; }

unsigned long long mib(uint64_t bytes) { return static_cast<unsigned long long>(bytes >> 20); }

}  // namespace

extern "C" {

// ---- the environment -------------------------------------------------------------------

int gl_limit_with_env(int limit, const char* text)
{
    if (!text)
        return limit;
    // Text without a leading number gives 0, which leaves the limit alone. The variable can lower
    // a known limit or supply a missing one, but not raise it: with 16384, "8192" gives 8192 and
    // "32768" stays at 16384.
    const long v = std::strtol(text, nullptr, 10);
    const int dim = v > INT_MAX ? INT_MAX : static_cast<int>(v);
    return dim > 0 && (limit <= 0 || dim < limit) ? dim : limit;
}

uint64_t gl_budget_from_env(const char* text)
{
    if (!text || !*text)
        return GL_DEFAULT_VRAM_BUDGET;
    // Digits only: "512" gives 512 MiB in bytes and "0" gives no budget, while a sign, a space or
    // a trailing letter leaves *p on a character and selects the default.
    uint64_t value = 0;
    const char* p = text;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<uint64_t>(*p++ - '0');
        if (value > k_budget_mib_ceiling)
            break;
    }
    return *p ? GL_DEFAULT_VRAM_BUDGET : value << 20;
}

int gl_window_setting(const char* text)
{
    // Only the first character counts. -1 leaves the choice to gl_scale_plan.
    if (text && text[0] == '1')
        return 1;
    if (text && text[0] == '0')
        return 0;
    return -1;
}

// ---- the choice --------------------------------------------------------------------------

GlScalePlan gl_scale_plan(int requested, int limit, uint64_t budget, int window_setting)
{
    GlScalePlan p{};
    p.requested = requested;
    const int cap = std::clamp(requested, 1, GL_SCALE_MAX);
    p.full_scale = 1;
    if (requested >= 2) {
        // Searches downwards, so the first fit is the largest. The reasons of all rejected scales
        // are gathered on the way. With a limit of 2048, scale 3 needs 3072 and fails, while scale
        // 2 needs exactly 2048 and passes. If nothing fits, 1 stays without being tested.
        for (int n = cap; n >= 2; n--) {
            const bool tex = !fits_limit(1024 * n, limit);
            const bool mem = !fits_budget(uint64_t(n) * n * GL_FULL_SURFACE_BYTES, budget);
            if (!tex && !mem) {
                p.full_scale = n;
                break;
            }
            p.full_reasons |= (tex ? GL_CLAMP_TEXTURE_LIMIT : 0) | (mem ? GL_CLAMP_MEMORY_BUDGET : 0);
        }
        if (requested > GL_SCALE_MAX)
            p.full_reasons |= GL_CLAMP_CEILING;
    }

    // With neither bound known the window reaches the capped request. Otherwise window_scale stays
    // 0 when no scale from 2 up fits, which rules the window out below.
    if (limit <= 0 && budget == 0) {
        p.window_scale = cap;
    } else {
        for (int w = cap; w >= 2; w--)
            if (fits_limit(512 * w, limit) && fits_budget(uint64_t(w) * w * GL_WINDOW_SURFACE_BYTES, budget)) {
                p.window_scale = w;
                break;
            }
    }

    // A setting of 1 takes the window wherever it reaches at least 2, 0 forbids it, and -1 takes
    // it only when it beats the full surface.
    p.windowed = p.window_scale >= 2 && window_setting != 0 && (window_setting == 1 || p.window_scale > p.full_scale);
    if (p.windowed) {
        p.out_scale = p.window_scale;
        p.hr_scale = 1;
        // Here the field is just 1 or 0 for falling short of the request; in the other branch it
        // carries the GL_CLAMP bits.
        p.clamp_reason = p.window_scale < requested ? 1 : 0;
    } else {
        p.out_scale = p.hr_scale = p.full_scale;
        p.clamp_reason = p.full_reasons;
    }
    return p;
}

void gl_scale_plan_log(const GlScalePlan* p, int limit, uint64_t budget)
{
    if (p->windowed) {
        std::printf("kestravin: GL internal scale %dx: the full-VRAM surface stops at %dx here (GPU max texture %d, "
                    "budget %llu MiB); keeping VRAM at 1x and the displayed area at %dx (high-resolution window)\n",
                    p->requested, p->full_scale, limit, mib(budget), p->window_scale);
    } else if (p->requested != p->full_scale) {
        const int r = p->full_reasons;
        std::printf("kestravin: GL internal scale %dx clamped to %dx (%s%s%s; GPU max texture %d, budget %llu MiB)\n",
                    p->requested, p->full_scale, (r & GL_CLAMP_TEXTURE_LIMIT) ? "texture limit " : "",
                    (r & GL_CLAMP_MEMORY_BUDGET) ? "memory budget " : "", (r & GL_CLAMP_CEILING) ? "ceiling " : "",
                    limit, mib(budget));
    }
    std::fflush(stdout);
}

int gl_max_scale(int limit, uint64_t budget)
{
    int m = 1;
    for (int s = GL_SCALE_MAX; s >= 1; s--)
        if (fits_limit(1024 * s, limit) && (budget == 0 || uint64_t(s) * s * GL_FULL_SURFACE_BYTES <= budget)) {
            m = s;
            break;
        }
    // The window needs only 512 per scale: a limit of 4096 allows 4 for the full surface but 8
    // here, before the ceiling is applied.
    if (limit > 0 && limit / 512 > m)
        m = std::min(limit / 512, GL_SCALE_MAX);
    return m;
}

// ---- allocation ---------------------------------------------------------------------------

int gl_surface_alloc_retry(int* hr_scale, int* out_scale, int* retries, int (*alloc)(int scale, void* user),
                           void* user)
{
    // Tries one scale lower after each failure and gives up with 0 once a scale below 2 has
    // failed, so the loop ends. Both scales are lowered together, so they are equal after a retry;
    // a first success leaves them untouched.
    for (;;) {
        const int s = *hr_scale;
        if (alloc(s, user))
            return s;
        if (s < 2)
            return 0;
        std::printf("kestravin: GL hr surface %dx%d (%dx) failed to allocate; retrying at %dx\n", 1024 * s, 512 * s, s,
                    s - 1);
        std::fflush(stdout);
        *hr_scale = *out_scale = s - 1;
        // Adds to the caller's count, which is not reset here.
        ++*retries;
    }
}

}  // extern "C"
