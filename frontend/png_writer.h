// The program's own PNG writer: 8-bit RGB images in stored (uncompressed)
// deflate blocks, for screenshots and every image dump. Capture cost stays
// low and predictable: no compression, two heap allocations per image,
// written through the C file API. Any thread; one image per call.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {

// A complete PNG of width x height pixels, 3 bytes R, G, B each, rows
// packed and top first: signature, IHDR (depth 8, colour type 2, no
// interlace), one IDAT holding a zlib stream of stored blocks of at most
// 65535 bytes over the rows, each prefixed with filter byte 0, then IEND.
// The caller opens the file ("wb") and closes it. 1 when the file shows no
// error afterwards; 0 for a null file or pixels, a size below 1, an image
// whose IDAT would not fit a chunk (2^31 - 1 bytes), or buffers that cannot
// be had (the file then holds the signature and IHDR).
int png_write_rgb(FILE* file, const uint8_t* rgb, int width, int height);
// One chunk: length, the 4-byte type, the data (none when length is 0),
// the CRC-32 of type and data.
void png_chunk(FILE* file, const char* type, const uint8_t* data, uint32_t length);
// png_write_rgb into a file of its own beside path, renamed to path once it
// is complete and closed: a failed write never leaves a partial image under
// the final name. 1 when path holds the image.
int png_write_rgb_file(const char* path, const uint8_t* rgb, int width, int height);

}  // extern "C"
