/* The hash-list texture pack: replacement PNGs named by CRC-32 keys.
 *
 * A pack is a folder of PNG files, each named "TEXCRC-PALCRC.png" after the
 * CRC-32 of the words the game uploaded into VRAM and the CRC-32 of the
 * palette the draw uses (1 to 8 hexadecimal digits each), with an optional
 * Hashes.ini that gives each key a name. Two layouts are found: the PNGs in
 * the root itself (Hashes.ini beside them or in the root's parent), or a
 * root holding Hashes.ini and exactly one "*-texture-replacements" folder.
 *
 * The pack follows the game's uploads (which are still intact in VRAM, and
 * where), matches textured draws against them, and decodes the images on
 * one worker thread of its own into an LRU cache bounded by a byte budget;
 * a draw never waits for it. The tracking can be saved and restored as an
 * "HDT1" blob, a stored format (little-endian, layout in
 * hd_texture_pack_tracking.cpp) that savestates keep.
 *
 * Results: 1 success, 0 none or not ready, -1 error, 2 ambiguous (more than
 * one file, or more than one intact upload, claims the key). A null pack
 * makes every function do nothing or answer 0 unless it says otherwise.
 * Threads: creation, destruction, tracking and matching on the thread that
 * drives the GPU; lookups on any thread; the decode calls on any thread.
 */
#ifndef HD_TEXTURE_PACK_H
#define HD_TEXTURE_PACK_H

#include <stddef.h>
#include <stdint.h>

#include "enhance/hd_texture_query.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HdTexturePack HdTexturePack;

typedef struct HdTexturePackInfo {
    const char* root;             /* absolute, normalised; valid while the pack lives */
    const char* replacement_dir;
    uint64_t png_files;           /* numeric PNG files, duplicates included */
    uint64_t replacements;        /* keys one file alone claims */
    uint64_t ambiguous;           /* keys more than one file claims */
    uint64_t names;               /* keys Hashes.ini names */
} HdTexturePackInfo;

typedef struct HdTexturePackLookup {
    uint32_t texture_crc, palette_crc;
    const char* path;             /* the PNG; valid while the pack lives */
    const char* name;             /* from Hashes.ini, possibly empty */
} HdTexturePackLookup;

typedef struct HdTexturePackMatch {
    uint32_t texture_crc, palette_crc;  /* the matched key */
    const char* path;
    const char* name;
    uint64_t upload_id;
    uint16_t upload_width, upload_height;  /* words and rows */
    /* The draw's first sampled word inside the upload's own image; 0 when
     * that point is not intact. */
    int16_t origin_x, origin_y;
} HdTexturePackMatch;

/* Decoded RGBA8 pixels, rows top to bottom, held until released. */
typedef struct HdTexturePixels {
    const uint8_t* pixels;
    uint32_t width, height;
    uint32_t stride;              /* width x 4 bytes */
    void* holder;
} HdTexturePixels;

/* ---- open, close and query ---------------------------------------------------------- */

/* Opens the pack at root (null or empty: $KESTRAVIN_HD_TEXTURE_ROOT). 1
 * with *out_pack set; 0 with the reason in error_buffer (cut to size). */
int hd_texture_pack_create(const char* root, HdTexturePack** out_pack, char* error_buffer, size_t error_size);
/* Stops the decode worker and frees everything. */
void hd_texture_pack_destroy(HdTexturePack* pack);
void hd_texture_pack_get_info(const HdTexturePack* pack, HdTexturePackInfo* info);
/* Fingerprint of the pack's key set (never 0 for a pack); ties saved
 * tracking to the pack it was made with. */
uint32_t hd_texture_pack_identity(const HdTexturePack* pack);
int hd_texture_pack_has_texture(const HdTexturePack* pack, uint32_t texture_crc);
/* -1 null pack, 0 no entry, 2 ambiguous (out left zero), 1 found (out
 * filled when not null). */
int hd_texture_pack_lookup(const HdTexturePack* pack, uint32_t texture_crc, uint32_t palette_crc,
                           HdTexturePackLookup* out);

/* CRC-32 of 16-bit words, each low byte first; 0 for null words. */
uint32_t hd_texture_crc32_words_le(const uint16_t* words, size_t count);
/* Palette CRC of a draw: 16 (depth 0) or 256 (depth 1) entries from row
 * clut_y, columns wrapping at 1024; 0 for depth 2, a null or short VRAM. */
uint32_t hd_texture_hash_clut(const uint16_t* vram, uint64_t vram_words, uint32_t clut_x, uint32_t clut_y,
                              uint32_t depth);

/* ---- upload tracking ---------------------------------------------------------------- */

/* A width x height upload at (x, y), words in row order; 1 recorded, 0
 * refused. *out_crc (may be null) is the upload's CRC, 0 when refused. */
int hd_texture_pack_track_upload(HdTexturePack* pack, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                 const uint16_t* words, size_t word_count, uint32_t* out_crc);
/* Any other VRAM write: cuts the rectangle out of every tracked upload. */
void hd_texture_pack_invalidate(HdTexturePack* pack, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
/* Forgets every upload; ids keep counting. */
void hd_texture_pack_reset_tracking(HdTexturePack* pack);
uint64_t hd_texture_pack_tracking_upload_count(const HdTexturePack* pack);
/* 1 with a malloc'd "HDT1" blob the caller frees; 0 otherwise. */
int hd_texture_pack_tracking_state_save(const HdTexturePack* pack, uint8_t** out_bytes, size_t* out_size);
/* 1 when the blob is valid; changes nothing. */
int hd_texture_pack_tracking_state_check(const uint8_t* bytes, size_t size);
/* 1 when the blob is valid and (for a pack) replaces its tracking; 0 with
 * the tracking unchanged. */
int hd_texture_pack_tracking_state_load(HdTexturePack* pack, const uint8_t* bytes, size_t size);

/* ---- matching and decoding ---------------------------------------------------------- */

/* -1 invalid input, 0 no replacement, 1 matched (*out filled), 2
 * ambiguous; out (may be null) is zeroed first. */
int hd_texture_pack_match(const HdTexturePack* pack, const HdTextureDrawQuery* query, HdTexturePackMatch* out);
/* The same for a texture-page attribute word. */
int hd_texture_pack_match_draw(const HdTexturePack* pack, uint32_t texpage, uint16_t clut_x, uint16_t clut_y,
                               uint8_t u_min, uint8_t u_max, uint8_t v_min, uint8_t v_max, const uint16_t* vram,
                               uint64_t vram_words, HdTexturePackMatch* out);
/* 1 ready; 0 queued, in progress or the queue is full (ask again on a
 * later draw); -1 no such key, ambiguous, failed, or decoding off. */
int hd_texture_pack_request_decode(HdTexturePack* pack, uint32_t texture_crc, uint32_t palette_crc);
/* 1 with *pixels filled (release them); 0 not ready or not requested; -1
 * failed or no memory. *pixels is zeroed first. */
int hd_texture_pack_acquire_decoded(HdTexturePack* pack, uint32_t texture_crc, uint32_t palette_crc,
                                    HdTexturePixels* pixels);
/* Drops the hold and zeroes the record; null is allowed. */
void hd_texture_pixels_release(HdTexturePixels* pixels);
/* Bytes of decoded images the cache keeps (64 MiB until set); 0 turns
 * decoding off. Evicts down to it at once. */
void hd_texture_pack_set_decode_budget(HdTexturePack* pack, uint64_t bytes);

#ifdef __cplusplus
}
#endif

#endif
