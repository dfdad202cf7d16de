// GTE core. Minimal form: plain register moves, no commands.
#include "runtime/core/psx_translated.h"

extern "C" {
void gte_execute(CPUState*, uint32_t) {}
uint32_t gte_read_data(CPUState* ctx, uint8_t reg) { return ctx->gte_data[reg & 31]; }
void gte_write_data(CPUState* ctx, uint8_t reg, uint32_t value) { ctx->gte_data[reg & 31] = value; }
void gte_write_ctrl(CPUState* ctx, uint8_t reg, uint32_t value) { ctx->gte_ctrl[reg & 31] = value; }
void gte_precision_store_word(uint32_t, uint8_t) {}
}
