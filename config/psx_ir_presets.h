// Internal-resolution presets and the parser of an internal-resolution
// setting: a preset name or a number of output lines. The value is 1 for the
// console's native resolution, -1 for the display's, otherwise 2 to 8640
// lines. Everything here has internal linkage: each module that includes the
// header (the configuration library, presentation) holds its own copy.
#pragma once

#include <cstdint>

struct PsxIrPreset {
    const char* key;    // the name a setting writes, matched without ASCII case
    const char* label;  // the name shown to the player
    int32_t lines;
};

static constexpr PsxIrPreset k_psx_ir_presets[8] = {
    {"native", "Native", 1},     {"720p", "720p", 720},   {"1080p", "1080p", 1080},
    {"1440p", "1440p", 1440},    {"4k", "4K", 2160},      {"5k", "5K", 2880},
    {"8k", "8K", 4320},          {"display", "Match display", -1},
};

static constexpr int32_t k_psx_ir_max_lines = 8640;

// True with *out written when `text` is a preset key (any ASCII case) or a
// plain decimal number of lines 2..8640 (leading zeros allowed; no sign,
// blank, point or suffix); false with *out untouched otherwise. A null or
// empty text is refused.
static inline bool psx_ir_parse(const char* text, int32_t* out)
{
    if (!text || !*text)
        return false;
    for (const PsxIrPreset& p : k_psx_ir_presets) {
        const char* a = text;
        const char* b = p.key;
        for (; *a && *b; ++a, ++b) {
            const char c = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
            if (c != *b)
                break;
        }
        if (!*a && !*b) {
            *out = p.lines;
            return true;
        }
    }
    int32_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + (*c - '0');
        if (value > k_psx_ir_max_lines)
            return false;
    }
    if (value < 2)
        return false;
    *out = value;
    return true;
}
