/* A user BIOS module double: the four exports, answering as its build says.
 *
 *   FAKE_ABI           the ABI tag it answers (default: the runtime's)
 *   FAKE_HASH_DELTA    added to the runtime's code-generation hash
 *   FAKE_INIT          what its initialisation answers (default 1)
 *   FAKE_NO_INIT       the initialisation is not exported
 *   FAKE_CRC           its image's CRC-32 (default SCPH-1001's)
 *   FAKE_INCOMPLETE    its descriptor has no dispatch-call entry
 *
 * fake_seen_callbacks() is the table its initialisation was handed. */
#include "psx_bios_module.h"
#include "psx_bios_module_codegen.h"

#ifndef FAKE_ABI
#define FAKE_ABI PSX_BIOS_MODULE_ABI_TAG
#endif
#ifndef FAKE_HASH_DELTA
#define FAKE_HASH_DELTA 0u
#endif
#ifndef FAKE_INIT
#define FAKE_INIT 1
#endif
#ifndef FAKE_CRC
#define FAKE_CRC 0x37157331u
#endif

#define EXPORT __attribute__((visibility("default")))

static void fake_dispatch(CPUState* ctx, uint32_t addr)
{
    (void)addr;
    ctx->pc = 0;
}
__attribute__((unused)) static void fake_dispatch_call(CPUState* ctx, uint32_t addr, uint32_t return_addr)
{
    (void)addr;
    (void)return_addr;
    ctx->pc = 0;
}

static const PsxBiosImage k_image = {
    0x500u, 0x4BA0u, 0x1E4D4u, 0u, 0u, 0x80000u, FAKE_CRC, 0u,
    "0000000000000000000000000000000000000000000000000000000000000000", "FAKE", 0u, 0u,
};
static const PsxBiosBackend k_backend = {
    &k_image, fake_dispatch,
#ifdef FAKE_INCOMPLETE
    0,
#else
    fake_dispatch_call,
#endif
    0, 0u, 0u, 0, 0u, 0u,
};
static const BiosModuleCallbacks* s_seen;

EXPORT uint32_t psx_bios_module_abi(void) { return FAKE_ABI; }
EXPORT uint32_t psx_bios_module_codegen_hash(void) { return PSX_BIOS_MODULE_CODEGEN_HASH + FAKE_HASH_DELTA; }
#ifndef FAKE_NO_INIT
EXPORT int psx_bios_module_init(const void* services, const BiosModuleCallbacks* callbacks)
{
    (void)services;
    s_seen = callbacks;
    return FAKE_INIT;
}
#endif
EXPORT const PsxBiosBackend* psx_bios_module_backend(void) { return &k_backend; }
EXPORT const BiosModuleCallbacks* fake_seen_callbacks(void) { return s_seen; }
