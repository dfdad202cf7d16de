/* The overlay exports around a guest program's own translation, built into
 * one library: the test's stand-in for what the toolchain publishes. The
 * translation charges cycles straight into the runtime's batch, so its
 * flush is the batch's. */
#include "psx_translated.h"
#include "overlay/overlay_abi.h"

#define EXPORT __attribute__((visibility("default")))

static const OverlayCallbacks* s_services;

EXPORT uint32_t overlay_abi(void) { return OVERLAY_ABI_TAG; }
EXPORT void overlay_init(const OverlayCallbacks* services) { s_services = services; }
EXPORT void overlay_flush_cycles(void) { psx_cyc_batch_flush(); }
