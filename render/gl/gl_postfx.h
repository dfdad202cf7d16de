/* Post effects: chains of full-screen passes run over the presented image,
 * described by the "pfx 1" preset text that users write (the post-shader
 * setting, PSX_POST_SHADER) or that the renderer carries (bloom, FXAA and
 * its high-quality form).
 *
 * A preset is read line by line; its first line is "pfx 1", then passes:
 *
 *   pass <name>                  a new pass (at most 16, names unique)
 *   shader <reference>           its body: "builtin:<name>" or a file
 *   input <sampler> <source>     source, source_down, mask, previous or an
 *                                earlier pass's name (at most 4)
 *   scale <number>               target size against the image, (0, 4]
 *   format rgba8|rgba16f  filter linear|nearest  blend replace|screen
 *   generated reuse|run          what a generated frame does with it
 *   uniform <name> <1..4 numbers>   at most 8
 *
 * Words end at a blank, a tab, a line end or "#"; words longer than their
 * field are cut (names and numbers at 31 characters, the keyword arguments
 * at 15, a shader reference at 511). Preset files are outside input: every
 * malformed line fails the whole chain with a message naming its line, and
 * a chain that failed is never run.
 *
 * This header holds the parser and its loaders (gl_postfx_parse.cpp), the
 * built-in presets and shader bodies (gl_postfx_builtin.cpp) and the four
 * effect stages with their settings (gl_postfx_stage.cpp). Any thread; the
 * stages' setters take the renderer first.
 */
#ifndef GL_POSTFX_H
#define GL_POSTFX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- limits of the format --------------------------------------------------------------------- */
#define PFX_MAX_PASSES   16
#define PFX_MAX_INPUTS   4
#define PFX_MAX_UNIFORMS 8
#define PFX_NAME_MAX     31      /* names, samplers, sources, numbers */
#define PFX_KEYWORD_MAX  15      /* the arguments of pfx, format, filter, blend, generated */
#define PFX_SHADER_REF_MAX 511
#define PFX_PATH_MAX     1023    /* preset and shader paths; longer ones are refused */
#define PFX_FILE_MAX     1048576 /* bytes of a preset or shader file */

/* Input sources besides an earlier pass's index 0..15. */
#define PFX_SRC_SOURCE      (-1) /* the presented image */
#define PFX_SRC_MASK        (-2) /* the bloom mask */
#define PFX_SRC_SOURCE_DOWN (-3) /* the presented image reduced to the pass's size */

/* Pass format, filter, generated and blend values. */
#define PFX_FORMAT_RGBA8   0
#define PFX_FORMAT_RGBA16F 1
#define PFX_FILTER_LINEAR  0
#define PFX_FILTER_NEAREST 1
#define PFX_GEN_RUN        0
#define PFX_GEN_REUSE      1
#define PFX_BLEND_REPLACE  0
#define PFX_BLEND_SCREEN   1

typedef struct PfxInput {
    char sampler[PFX_NAME_MAX + 1];
    int32_t source;
} PfxInput;

typedef struct PfxUniform {
    char name[PFX_NAME_MAX + 1];
    int32_t count; /* 1..4 */
    float v[4];
} PfxUniform;

typedef struct PfxPass {
    char name[PFX_NAME_MAX + 1];
    char* shader; /* owned body text; null until a shader line */
    float scale;
    int32_t format, filter, generated, blend;
    int32_t n_inputs, n_uniforms;
    PfxInput inputs[PFX_MAX_INPUTS];
    PfxUniform uniforms[PFX_MAX_UNIFORMS];
} PfxPass;

typedef struct PfxChain {
    char name[PFX_NAME_MAX + 1];
    int32_t n_passes;
    int32_t uses_mask; /* an input names "mask" */
    PfxPass passes[PFX_MAX_PASSES];
} PfxChain;

/* Resolves a shader reference to an owned body text (malloc), or null with
 * a message in err. dir is the preset's folder ("" for none). */
typedef char* (*PfxLoader)(const char* ref, const char* dir, char* err, size_t err_size);

/* ---- parsing and loading ---------------------------------------------------------------------- */
/* Parses text into chain (cleared first). A null loader takes built-in
 * shaders only. 1, or 0 with the message in err and no shader text kept. */
int pfx_chain_parse(const char* text, const char* name, PfxLoader loader, const char* dir, PfxChain* chain,
                    char* err, size_t err_size);
/* A preset file, its shader files resolved against its folder. */
int pfx_chain_load_file(const char* path, PfxChain* chain, char* err, size_t err_size);
/* A built-in preset: "bloom", "fxaa" or "fxaa_hq". */
int pfx_chain_builtin(const char* name, PfxChain* chain, char* err, size_t err_size);
/* The whole file as an owned NUL-terminated text, or null with a message. */
char* pfx_read_file(const char* path, char* err, size_t err_size);
/* Loaders: built-in shaders only, and files (joined to dir unless absolute)
 * besides them. */
char* pfx_builtin_only(const char* ref, const char* dir, char* err, size_t err_size);
char* pfx_file_loader(const char* ref, const char* dir, char* err, size_t err_size);
/* Releases the passes' shader texts (the pass count stays). */
void pfx_chain_free(PfxChain* chain);
/* Sets every uniform of that name in every pass to n values (capped at 4);
 * how many matched. */
int pfx_chain_set_uniform(PfxChain* chain, const char* name, int n, const float* values);

/* ---- built-ins (gl_postfx_builtin.cpp) --------------------------------------------------------- */
/* The preset text of "bloom", "fxaa" or "fxaa_hq", or null. */
const char* pfx_builtin_preset(const char* name);
/* The body of a built-in shader ("fxaa", "bloom_bright", "blur",
 * "bloom_composite"), or null. */
const char* pfx_builtin_shader(const char* name);

/* ---- stages (gl_postfx_stage.cpp) --------------------------------------------------------------- */
/* Stages: 0 built-in bloom, 1 the user's preset, 2 FXAA, 3 FXAA high
 * quality. */
#define PFX_STAGE_BLOOM   0
#define PFX_STAGE_USER    1
#define PFX_STAGE_FXAA    2
#define PFX_STAGE_FXAA_HQ 3
#define PFX_STAGES        4

typedef struct PfxStage {
    PfxChain chain;
    int32_t loaded, failed;
} PfxStage;
extern PfxStage s_pfx_stage[PFX_STAGES];
extern char s_pfx_user_path[PFX_PATH_MAX + 1];
extern int s_pfx_user_env; /* PSX_POST_SHADER was taken */
extern float s_bloom, s_bloom_thr;
extern int32_t s_post_aa;
extern uint64_t s_bloom_passes, s_paa_passes, s_pfx_reused, s_pfx_builds;

/* 0 when the stage failed before, 1 when it is loaded (now or earlier). */
int pfx_stage_load(int stage);
/* Whether a stage asks to run: bloom on, a user path, the AA mode. */
int pfx_stage_active(int stage);
/* Recomputes whether bloom sources are tagged (s_bcls_on). */
void pfx_bloom_class_update(void);

/* ---- running (gl_postfx_run.cpp; the thread that owns GL) --------------------------------------- */
/* Whether any stage is asked for. */
int postfx_wanted(void);
/* Runs the active stages over the window rectangle (origin bottom left).
 * refresh rebuilds the bloom mask from this present's surface notes; real
 * is 0 for a generated frame, which runs only bloom and the user stage. */
void postfx_present(int refresh, int real, int x, int y, int w, int h);
/* The presented surface (its framebuffer and colour texture, the texture's
 * size and the rectangle in source units), and on the fast wide path the
 * full-VRAM surface's 4:3 centre, margin and wide width: where the mask's
 * stencil tags are. */
void postfx_note_source(unsigned fbo, unsigned tex, float tw, float th, int x, int y, int w, int h);
void postfx_note_center(unsigned fbo, unsigned tex, float tw, float th, int x, int y, int w, int h, int margin,
                        int wide_w);
/* Creates a texture name on first use and re-specifies it: format -1 R8,
 * else a PFX_FORMAT_*; clamped to the edge. */
void pfx_tex_alloc(unsigned* tex, int w, int h, int format, int nearest);
/* Deletes a stage's programs and targets (with a context) and forgets them. */
void postfx_stage_release(int stage);
/* Forgets every GL object of the chains (the context is gone). */
void postfx_forget(void);

/* The user preset; PSX_POST_SHADER, once set, wins for the whole run. */
void gl_renderer_set_post_shader(const char* path);
int gl_renderer_post_shader_loaded(void);
/* Bloom strength (0 off); PSX_BLOOM replaces the argument. */
void gl_renderer_set_bloom(float strength);
float gl_renderer_get_bloom(void);
/* The bloom figures the debug server prints. */
typedef struct GlBloomDebug {
    float strength, threshold;
    uint64_t passes, timed;
    double us_mean;
    uint64_t gen_timed;
    double gen_us_mean;
    uint64_t reused;
} GlBloomDebug;
/* A strength within 0..2 and a threshold above 0 replace the current ones. */
void gl_renderer_bloom_debug(float strength, float threshold, float time, GlBloomDebug* out);
/* Post anti-aliasing: 0 off, 1 FXAA, 2 FXAA high quality (others 0). */
void gl_renderer_set_post_aa(int mode);
int gl_renderer_post_aa(void);
uint64_t gl_renderer_post_aa_passes(void);
double gl_renderer_post_aa_gpu_us(void);

#ifdef __cplusplus
}
#endif

#endif
