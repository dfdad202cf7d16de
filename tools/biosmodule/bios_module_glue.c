/* The four exports of a user BIOS module, around the BIOS that
 * kestravin-bios translated into the same shared object. The module builder
 * compiles this file with -DPSX_BIOS_MODULE_BACKEND=<STEM>_psx_bios_backend,
 * the descriptor the translation defines, against the headers of the
 * runtime it is built for (its code-generation hash among them).
 *
 * Everything else in the module is local to it: gcc builds it with hidden
 * visibility and both compilers link it -Bsymbolic, so the translation's
 * functions never bind to the executable's functions of the same names.
 * Compiles with gcc and tcc. */
#include "psx_bios_module.h"
#include "psx_bios_module_codegen.h"

#ifndef PSX_BIOS_MODULE_BACKEND
#error "the builder names the translation's descriptor with -DPSX_BIOS_MODULE_BACKEND"
#endif

#define BIOS_MODULE_EXPORT __attribute__((visibility("default")))

extern const PsxBiosBackend PSX_BIOS_MODULE_BACKEND;

/* The runtime's tables, kept for the module's life (the translation itself
 * binds to the runtime's exported symbols). */
static const void* s_services;
static const BiosModuleCallbacks* s_callbacks;

BIOS_MODULE_EXPORT uint32_t psx_bios_module_abi(void) { return PSX_BIOS_MODULE_ABI_TAG; }

BIOS_MODULE_EXPORT uint32_t psx_bios_module_codegen_hash(void) { return PSX_BIOS_MODULE_CODEGEN_HASH; }

BIOS_MODULE_EXPORT int psx_bios_module_init(const void* services, const BiosModuleCallbacks* callbacks)
{
    if (!callbacks || callbacks->size != sizeof(BiosModuleCallbacks))
        return 0;
    s_services = services;
    s_callbacks = callbacks;
    return 1;
}

BIOS_MODULE_EXPORT const PsxBiosBackend* psx_bios_module_backend(void) { return &PSX_BIOS_MODULE_BACKEND; }
