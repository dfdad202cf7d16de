// The software rasteriser's span routines for AVX2 (compiled with -mavx2; chosen only on CPUs that have it).
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/sw_span.h"

namespace sw {
namespace span_avx2 {
#include "runtime/gpu/sw_span.inc"
}  // namespace span_avx2

const SpanIsa& span_isa_avx2() { return span_avx2::k_isa; }

}  // namespace sw
