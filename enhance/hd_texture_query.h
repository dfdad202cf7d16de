/* One textured draw as the replacement-texture packs see it. */
#ifndef HD_TEXTURE_QUERY_H
#define HD_TEXTURE_QUERY_H

#include <stdint.h>

/* `depth` of a texture page. */
enum { HD_TEXTURE_DEPTH_4BIT = 0, HD_TEXTURE_DEPTH_8BIT = 1, HD_TEXTURE_DEPTH_15BIT = 2 };

typedef struct HdTextureDrawQuery {
    uint16_t page_x, page_y;  /* texture page origin, VRAM words and rows */
    uint8_t depth;            /* HD_TEXTURE_DEPTH_* */
    /* Texel bounds the draw samples, inclusive; a maximum below its
     * minimum wraps at 256. */
    uint8_t u_min, u_max, v_min, v_max;
    uint16_t clut_x, clut_y;  /* palette position */
    const uint16_t* vram;     /* the 1024 x 512 words */
    uint64_t vram_words;
} HdTextureDrawQuery;

#endif
