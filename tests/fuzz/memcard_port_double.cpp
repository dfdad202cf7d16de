// The port's side of a card exchange, for the card model alone: the
// variables the port shares with it and the debug server's read record.
// The fuzz target drives the card model byte by byte, as the port does.
#include <cstdint>

#include "debug/debug_hooks.h"
#include "runtime/sio/sio_internal.h"

SioState g_sio_state;
uint32_t sio_mc_ack_count = 0;
uint32_t sio_mc_cmd_count = 0;
uint32_t sio_mc_read_count = 0;
uint32_t sio_mc_read_done = 0;
uint32_t sio_mc_max_state = 0;

extern "C" int card_read_summary_record(uint32_t, uint8_t, uint16_t, uint8_t, uint32_t, const uint8_t*) { return 0; }
