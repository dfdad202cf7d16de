// The software rasteriser's span routines for the x86-64 baseline (SSE2).
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/sw_span.h"

namespace sw {
namespace span_sse2 {
#include "runtime/gpu/sw_span.inc"
}  // namespace span_sse2

const SpanIsa& span_isa_sse2() { return span_sse2::k_isa; }

}  // namespace sw
