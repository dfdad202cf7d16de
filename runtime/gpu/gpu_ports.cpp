// The GPU's guest ports until the command processor is built: reads answer
// 0 and commands are accepted and dropped.
#include "runtime/gpu/gpu.h"

extern "C" {
uint32_t gpu_read_gpuread(void) { return 0; }
uint32_t gpu_read_gpustat(void) { return 0; }
void gpu_set_gp0_source(uint32_t) {}
void gpu_write_gp0(uint32_t) {}
void gpu_write_gp1(uint32_t) {}
}
