/* User BIOS modules: the known console BIOS dumps a module builder beside
 * the executable could translate into a loadable back end, and the calls
 * start-up makes to find or build one.
 *
 * No module builder ships with this build and none is looked for, so no
 * module is ever supported, cached or built: a user image runs only when
 * a registered back end carries its code. The known dumps are still named
 * so that start-up can tell the player which images exist.
 *
 * Start-up's main thread only.
 */
#ifndef PSX_BIOS_MODULE_H
#define PSX_BIOS_MODULE_H

#include <stddef.h>
#include <stdint.h>
#include "psx_translated.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One dump a builder can translate; identified by size and CRC-32. */
typedef struct PsxKnownBiosImage {
    const char* model;  /* "SCPH1001" */
    const char* label;  /* "SCPH-1001" */
    uint32_t crc32;
    uint32_t size;
} PsxKnownBiosImage;

#define PSX_KNOWN_BIOS_IMAGE_COUNT 4u
extern const PsxKnownBiosImage psx_known_bios_images[PSX_KNOWN_BIOS_IMAGE_COUNT];

/* 1 when a built-in back end exists and a module toolchain is beside the
 * executable in exe_dir; always 0 in this build. */
int psx_bios_module_supported(const char* exe_dir);
/* The label of the known dump with this CRC-32 and size, else null. */
const char* psx_bios_module_known_id(uint32_t crc32, uint64_t size);
/* 1 when a module built for the known image at path is cached under exe_dir. */
int psx_bios_module_is_cached(const char* path, const char* exe_dir);
/* A registered back end for the known image at path, loaded from the cache
 * or built (blocking, when allow_build); null with a one-line reason in
 * message otherwise. */
const PsxBiosBackend* psx_bios_module_acquire(const char* path, const char* exe_dir, int allow_build, char* message,
                                              size_t message_size);

#ifdef __cplusplus
}
#endif

#endif
