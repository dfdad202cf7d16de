/* GPU diagnostics for the debug server: a history of the first 128
 * CPU-to-VRAM uploads with the guest context that issued them, a ring of the
 * last 256 VRAM-to-CPU downloads, an armable capture of shaded quads, the
 * GP0 command counters, and the interface of a GP0 word ring this build
 * does not record (it reports itself empty). All are written on the
 * emulation thread by the GPU core and read with plain loads; they survive
 * a GPU reset.
 */
#ifndef GPU_DIAG_H
#define GPU_DIAG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GPU_A0_HISTORY 128
#define GPU_C0_HISTORY 256u
#define GPU_SQ_CAPTURE 32

typedef struct GpuShadedQuad {
    int32_t x[4], y[4];   /* final positions (offset applied) */
    uint32_t colour[4];   /* 0x00BBGGRR */
} GpuShadedQuad;

int32_t gpu_get_a0_count(void);
int gpu_get_a0_history(int32_t index, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* first,
                       uint32_t* second, int32_t* words);
int gpu_get_a0_extra(int32_t index, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint32_t stack[10]);
int gpu_get_a0_src(int32_t index, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame);
uint64_t gpu_get_c0_total(void);
uint64_t gpu_get_c0_count(void);
/* index 0 is the oldest download held. */
int gpu_get_c0_history(int32_t index, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* func,
                       uint32_t* sp, uint32_t* s1, uint32_t* first, uint32_t* second, int32_t* words);
uint32_t gpu_get_c0_frame(int32_t index);
void gpu_arm_shaded_quad_capture(void);
/* Disarms; the captured quads and their count. */
int32_t gpu_get_shaded_quad_capture(const GpuShadedQuad** out);
uint32_t gpu_get_opcode_count(uint32_t opcode);
uint64_t gpu_get_gp0_count(void);
void gpu_get_gp0_stats(uint64_t* nop, uint64_t* fill, uint64_t* draw, uint64_t* env, uint64_t* copy);

/* The GP0 word ring: an interface only. */
void gpu_gp0_ring_set_frozen(int frozen);
uint64_t gpu_gp0_ring_total(void);
uint32_t gpu_gp0_ring_capacity(void);
uint32_t gpu_gp0_ring_max_words(void);
uint32_t gpu_gp0_ring_dump_frame(uint32_t frame, uint32_t* out, uint32_t size);
void gpu_gp0_ring_frame_span(uint32_t* first, uint32_t* last);

/* ---- what the GPU core reports ------------------------------------------------------- */

extern int32_t g_gpu_a0_capture_slot;   /* the upload entry receiving words; -1 none */
extern int32_t g_gpu_c0_capture_slot;   /* the download entry receiving words; -1 none */
extern int32_t g_gpu_sq_cap_armed;

void gpu_diag_upload_open(uint16_t x, uint16_t y, uint16_t w, uint16_t h);
void gpu_diag_upload_word(uint32_t word);
void gpu_diag_download_open(uint16_t x, uint16_t y, uint16_t w, uint16_t h);
/* A GPUREAD word of the open download; ended: the download is over. */
void gpu_diag_download_word(uint32_t word, int ended);
void gpu_diag_shaded_quad(const int32_t x[4], const int32_t y[4], const uint32_t colour[4]);
/* Everything cleared (tests). */
void gpu_diag_reset(void);

#ifdef __cplusplus
}
#endif

#endif
