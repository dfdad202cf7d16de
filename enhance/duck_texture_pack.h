/* The name-keyed texture pack: replacement images named after the hashes of
 * the VRAM they replace (the grammar is in duck_texture_key.h).
 *
 * A pack is a root folder with a replacements/ tree of image files, an
 * optional dumps/ folder and an optional config.yaml of switches, limits and
 * aliases. Loading builds a catalogue that never changes afterwards; what
 * the loader does not accept is counted and described in the pack's notes,
 * never fatal. While the game runs the pack follows its VRAM writes and
 * copies (Uploads pointing at private snapshots, "Sources", keyed by their
 * XXH3-64 hash), and one worker thread per pack decodes requested images
 * into a byte-budgeted cache and writes texture dumps.
 *
 * Results: 1 success, 0 none or not ready, -1 error. A null pack makes every
 * function do nothing or answer 0 unless it says otherwise. Error texts go
 * into the caller's buffer, cleared first and cut to its size.
 * Threads: loading, the accessors, tracking and requests run on the thread
 * that drives the GPU (never two at once); only the worker's state is locked.
 */
#ifndef DUCK_TEXTURE_PACK_H
#define DUCK_TEXTURE_PACK_H

#include <stddef.h>
#include <stdint.h>

#include "enhance/duck_texture_key.h"
#include "enhance/hd_texture_query.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DuckTexturePack DuckTexturePack;

/* config.yaml's switches and small limits, in the file's terms. */
typedef struct DuckTexturePackConfig {
    uint16_t max_vram_write_splits;
    uint16_t max_vram_write_coalesce_width;
    uint16_t max_vram_write_coalesce_height;
    uint16_t dump_texture_width_threshold;
    uint16_t dump_texture_height_threshold;
    uint16_t dump_vram_write_width_threshold;  /* kept, steers nothing */
    uint16_t dump_vram_write_height_threshold; /* kept, steers nothing */
    uint8_t dump_texture_pages;
    uint8_t dump_full_texture_pages;
    uint8_t dump_texture_force_alpha_channel;
    uint8_t dump_vram_write_force_alpha_channel; /* kept, steers nothing */
    uint8_t dump_c16_textures;
    uint8_t reduce_palette_range;
    uint8_t convert_copies_to_writes;
    uint8_t replacement_scale_linear_filter;
} DuckTexturePackConfig;

typedef struct DuckTexturePackInfo {
    const char* root;     /* valid until the next call on the pack */
    const char* message;  /* notes, then the last errors, "; "-joined */
    uint64_t entry_count;
    uint64_t ambiguous_count;
    uint64_t ignored_count;
    uint64_t dumps_queued;
    uint64_t dirty_sources;
    uint64_t dirty_observations;
    uint64_t snapshot_bytes;
    uint64_t decodes_done;
    uint64_t decode_evictions;
    uint64_t decoded_bytes;
} DuckTexturePackInfo;

/* Decoded RGBA8 pixels, rows top to bottom, valid until released even when
 * the pack evicts or forgets the image meanwhile. */
typedef struct DuckTexturePixels {
    const uint8_t* pixels;
    uint32_t width, height;
    uint32_t stride; /* width x 4 bytes */
    void* lease;
} DuckTexturePixels;

/* One replacement file covering part of a draw: where its texture lies in
 * the texture page and which of the draw's texels it covers, in texels and
 * rows of the page. */
typedef struct DuckTextureMatch {
    DuckTextureKey key;
    uint64_t id;            /* entry id, for decoding */
    const char* path;       /* owned by the pack, valid while it lives */
    int32_t base_u, base_v; /* where the replaced region starts */
    uint16_t tex_width, tex_height;
    int32_t clip_u, clip_v; /* the covered texels */
    uint16_t clip_width, clip_height;
} DuckTextureMatch;

/* ---- loading and the catalogue ------------------------------------------------------ */

/* Opens the pack at root (a pack folder or its replacements/ folder). 1 with
 * *out set; 0 with no pack and the reason in err. */
int duck_texture_pack_create(const char* root, DuckTexturePack** out, char* err, size_t err_size);
/* Flushes dumps (errors dropped), stops and joins the worker, frees. */
void duck_texture_pack_destroy(DuckTexturePack* pack);
/* Zeroes *info, then fills it. */
void duck_texture_pack_get_info(DuckTexturePack* pack, DuckTexturePackInfo* info);
void duck_texture_pack_get_config(const DuckTexturePack* pack, DuckTexturePackConfig* config);
int duck_texture_pack_linear_filter(const DuckTexturePack* pack);
/* Raised by every change of the tracking; 0 for no pack. */
uint64_t duck_texture_pack_revision(const DuckTexturePack* pack);

/* ---- VRAM tracking ------------------------------------------------------------------ */

/* A CPU-to-VRAM write, coordinates already reduced to VRAM; invalidates the
 * rectangle, then records an Upload of it (1) unless it wraps, the VRAM is
 * short or the snapshot budget refuses it (0). vram_words >= 524288. */
int duck_texture_pack_track_upload(DuckTexturePack* pack, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                                   const uint16_t* vram, uint64_t vram_words);
/* Any other VRAM write; wraps at both edges; w > 1024 or h > 512 resets. */
void duck_texture_pack_invalidate(DuckTexturePack* pack, uint32_t x, uint32_t y, uint16_t w, uint16_t h);
void duck_texture_pack_reset_tracking(DuckTexturePack* pack);
/* Around a VRAM-to-VRAM copy: begin before VRAM changes (1 when the copy is
 * open), end after (1 when Uploads the copy patched were snapshotted again). */
int duck_texture_pack_begin_copy(DuckTexturePack* pack, uint16_t src_x, uint16_t src_y, uint16_t dst_x,
                                 uint16_t dst_y, uint16_t w, uint16_t h, const uint16_t* vram, uint64_t vram_words);
int duck_texture_pack_end_copy(DuckTexturePack* pack, const uint16_t* vram, uint64_t vram_words);
/* Carries src's tracking into dst (a reload of the pack); 1 on success or
 * when both are one pack, 0 with dst unchanged otherwise. */
int duck_texture_pack_copy_tracking(DuckTexturePack* dst, DuckTexturePack* src);

/* ---- the decode worker -------------------------------------------------------------- */

/* Entry ids run from 1 to the entry count. 1 ready; 0 queued, in progress,
 * or not queued now (ask again later); -1 invalid, ambiguous, failed or
 * decoding off. */
int duck_texture_pack_request_decode(DuckTexturePack* pack, uint64_t id);
/* 1 with *out filled (release it); 0 not ready; -1 failed or invalid. *out
 * is cleared first. */
int duck_texture_pack_acquire_decoded(DuckTexturePack* pack, uint64_t id, DuckTexturePixels* out);
/* Drops the lease and clears the record; null is allowed. */
void duck_texture_pixels_release(DuckTexturePixels* pixels);
/* Bytes of decoded images kept; 0 turns decoding off. Evicts down to it. */
void duck_texture_pack_set_decode_budget(DuckTexturePack* pack, uint64_t bytes);

/* ---- texture dumping -----------------------------------------------------------------
 *
 * With dumping on, every textured draw is reported here; the parts of
 * tracked textures it used are recorded with its palette and become PNG
 * files in the pack's dumps/ folder when their Source is retired, evicted,
 * rewritten, at a checkpoint (at most once a second) and at every flush.
 * A name is dumped once per history, and a file already on disk is never
 * replaced. Messages go into msg (may be null) with "%s", cut to size. Once
 * a dump failed, every call answers -1 with its message until
 * duck_texture_pack_reset_dump. */

/* 1 something new was recorded, 0 nothing new, -1 error. */
int duck_texture_pack_dump_draw(DuckTexturePack* pack, const HdTextureDrawQuery* query, int semi_transparent,
                                char* msg, size_t msg_size);
/* Queues what changed since the last checkpoint, keeping the records. 1 done, -1 error. */
int duck_texture_pack_checkpoint_dumps(DuckTexturePack* pack, char* msg, size_t msg_size);
/* Queues every record and waits until the worker has written every queued
 * dump. 1 when all were written; -1 with a message otherwise, and for no pack. */
int duck_texture_pack_flush_dumps(DuckTexturePack* pack, char* msg, size_t msg_size);
/* Flushes, then starts a history of its own and forgets the errors. */
void duck_texture_pack_reset_dump(DuckTexturePack* pack);

/* ---- draw matching ---------------------------------------------------------------------
 *
 * A draw's sampled texels are matched against the tracked uploads under them
 * (by their Sources' hashes) and against the VRAM at every page-texture
 * position of the catalogue; the answer is cached per query until VRAM under
 * its page or palette changes. */

/* Up to capacity parts into out, *count set. 1 parts found, 0 none, 2 an
 * ambiguous file is among them, -1 error, more than 64 parts or a search
 * budget exceeded (also when capacity is short). */
int duck_texture_pack_match_parts(DuckTexturePack* pack, const HdTextureDrawQuery* query, int semi_transparent,
                                  DuckTextureMatch* out, uint64_t capacity, uint64_t* count);
/* The one part covering the whole u/v box: 1 with *out filled, 0 none, 2
 * more than one (or an ambiguous file), -1 error. *out is cleared first. */
int duck_texture_pack_match_draw(DuckTexturePack* pack, const HdTextureDrawQuery* query, int semi_transparent,
                                 DuckTextureMatch* out);
/* duck_texture_pack_match_draw of an opaque draw. */
int duck_texture_pack_match(DuckTexturePack* pack, const HdTextureDrawQuery* query, DuckTextureMatch* out);

#ifdef __cplusplus
}
#endif

#endif
