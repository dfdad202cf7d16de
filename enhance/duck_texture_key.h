/* Replacement textures named by their hashes: the key a file name carries.
 *
 * In the name-keyed pack format the image file's name is the whole key: how
 * the texture was caught (one CPU-to-VRAM upload or a whole texture page),
 * its colour format, whether it was drawn semi-transparent, the XXH3-64
 * hashes of its texels and of its palette, the size of the hashed source,
 * the rectangle of the source the image replaces and the palette indices
 * used. A stem is one of
 *
 *   texupload|texpage - [ST]P4|P8 - HASH - PALHASH - WxH - X - Y - WxH - Pmin - max
 *   texupload|texpage - [ST]C16   - HASH           - WxH - X - Y - WxH
 *
 * with 16 hexadecimal digits per hash. These names are the pack's stored
 * format: the grammar and the hashes (XXH3-64, seed 0, the halfwords as
 * little-endian bytes) cannot change without breaking every pack.
 *
 * Nothing here keeps state; every function may run on any thread.
 */
#ifndef DUCK_TEXTURE_KEY_H
#define DUCK_TEXTURE_KEY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
#include <string_view>
extern "C" {
#endif

/* `page`: what the source is. */
enum { DUCK_TEXTURE_UPLOAD = 0, DUCK_TEXTURE_PAGE = 1 };
/* `format`: 4 texels per halfword, 2, or one 15-bit colour. */
enum { DUCK_TEXTURE_P4 = 0, DUCK_TEXTURE_P8 = 1, DUCK_TEXTURE_C16 = 2 };

/* Longest name a key is parsed from, and the buffer a stem always fits. */
#define DUCK_TEXTURE_NAME_MAX 192

typedef struct DuckTextureKey {
    uint64_t hash;          /* XXH3-64 of the source texels */
    uint64_t palette_hash;  /* of the palette entries used; 0 for C16 */
    uint16_t source_width;  /* hashed source, VRAM halfword columns 1..1024 */
    uint16_t source_height; /* rows 1..512 */
    uint16_t region_x;      /* the replaced rectangle, in source texels */
    uint16_t region_y;
    uint16_t region_width;
    uint16_t region_height;
    uint8_t page;           /* DUCK_TEXTURE_UPLOAD or DUCK_TEXTURE_PAGE */
    uint8_t format;         /* DUCK_TEXTURE_P4, _P8 or _C16 */
    uint8_t semi_transparent;
    uint8_t palette_min;    /* palette indices used, inclusive */
    uint8_t palette_max;
} DuckTextureKey;

/* 1 with *key filled when name (a file name with an image extension, or a
 * bare stem) is a valid key; 0 otherwise, *key untouched. */
int duck_texture_parse_name(const char* name, DuckTextureKey* key);
/* 1 when key is valid and its canonical stem (no extension) fits buffer
 * with its terminator; 0 otherwise. */
int duck_texture_format_name(const DuckTextureKey* key, char* buffer, size_t size);

/* XXH3-64 of count halfwords; 0 when count exceeds 524288 (all of VRAM) or
 * words is null with a non-zero count. */
uint64_t duck_texture_hash_words_le(const uint16_t* words, uint64_t count);
/* XXH3-64 of the w x h rectangle at (x, y) of the 1024 x 512 VRAM, row by
 * row; 0 when vram is null or smaller than VRAM, w or h is 0, or the
 * rectangle crosses the right or bottom edge (rows are never wrapped).
 * x, y, w and h are taken as 16 bits. */
uint64_t duck_texture_hash_rect(const uint16_t* vram, uint64_t vram_words, uint32_t x, uint32_t y,
                                uint32_t w, uint32_t h);

#ifdef __cplusplus
}

/* The stem duck_texture_format_name prints; empty for an invalid key. */
std::string stem(const DuckTextureKey& key);
/* ".png", ".jpg", ".jpeg" or ".webp", in any letter case: what a pack file
 * must end in. */
bool duck_texture_image_extension(std::string_view ext);
/* Digits only, the whole text, no larger than max. */
bool duck_texture_decimal(std::string_view s, uint64_t max, uint64_t& out);
#endif

#endif
