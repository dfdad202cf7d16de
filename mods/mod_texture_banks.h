// Texture banks for plugins (mod_texture_banks.cpp): replacement textures
// under 16-bit ids, and the packet memory whose shaded textured triangles
// carry those ids. mod_runtime.h declares the renderer's two lookups.
// Sprites name their banks elsewhere: in the tag words of host packets
// (ws_bg2d_host_sprite), drawn with VRAM's palette.
#pragma once

#include <cstdint>

extern "C" {

// May define a bank the renderer asks for and nobody has defined yet: called
// with the bank key and the renderer's size outputs, never re-entered.
typedef void (*ModTextureBankResolver)(uint64_t key, int32_t* width, int32_t* height);

// Bank id & 0xFFFF (not 0) with width 1..1024 x height 1..512 16-bit pixels,
// copied. 1 when defined, or when already defined with the same size and
// the same bytes; 0 for anything else (a bank never changes), and when the
// 256 MiB of all banks or memory run out.
int psx_mod_define_texture_bank(uint32_t id, uint32_t width, uint32_t height, const void* pixels);
// Null clears it.
void psx_mod_set_texture_bank_resolver(ModTextureBankResolver resolver);
// Whether bank-textured triangles may share a batch; the flag kept (0 or 1).
int psx_mod_set_texture_bank_batching(int on);
// Zeroed GPU-DMA memory (align as psx_mod_alloc_gpu_dma_memory) in which
// triangle packets carry bank ids: at least 40 bytes, at most 16 regions.
// The guest address, or 0.
uint32_t psx_mod_alloc_texture_packet_memory(uint32_t length, uint32_t align);
// Whether the active back end can draw texture banks now: only the OpenGL
// back end, with its pipeline ready and no authority mode refusing them.
int psx_mod_texture_banks_supported(void);
// Start-up, before the game: no resolver, no batching.
void mod_texture_banks_reset_session(void);

// The bank id of a 9-word shaded textured triangle (GP0 0x34..0x37) whose
// first command word lies at packet_address inside packet memory, with all
// 36 bytes there: byte 27 of the packet in the high byte, byte 15 in the
// low one (the spare high bytes of the second and third colours). 0 for any
// other packet.
uint32_t mod_texture_packet_bank(uint32_t packet_address, const uint32_t* packet, int words);
// A bank triangle's precise form behind its 36 bytes, in packet memory: the
// tag word 0x48545031, three weights in (0, 1] and six positions of
// magnitude at most 2048, all finite. 1 with them; 0 at the first check
// that fails (the outputs may then be partly written).
int mod_texture_packet_precision(uint32_t packet_address, float weights[3], float positions[6]);

}  // extern "C"
