/* What the GPU's command processor and the mod API ask of the OpenGL
 * renderer about mod texture banks: whether banks can be used now (the
 * pipeline ready, no HD-native authority, no CPU-authority dual mode unless
 * netplay requires banks), and the bank of the next primitive by its id
 * (low 16 bits; 0 none), its texture made on first use. Emulation thread.
 */
#ifndef GL_TEXTURE_BANKS_H
#define GL_TEXTURE_BANKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int gl_renderer_texture_banks_supported(void);
/* 1 when the bank (or, for id 0, none) is selected. */
int gl_renderer_select_texture_bank(uint32_t id);
/* The same, the bank's palette taken from live VRAM. */
int gl_renderer_select_texture_bank_live_clut(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
