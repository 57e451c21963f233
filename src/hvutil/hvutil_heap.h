// Private to the library: the one way the storage routines of
// hvutil_storage.cpp and hvutil_arrays.cpp take a heap block. Not installed,
// not part of the interface (hvutil.h is).
#ifndef BLOCKLASSO_HVUTIL_HEAP_H
#define BLOCKLASSO_HVUTIL_HEAP_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hvutil.h"
#include "hvutil/hvutil_output.h"

namespace hvutil_heap {

// One heap block of `count` elements of `size` bytes, or the fatal path.
// Counts are formed from the bounds in 64-bit arithmetic so that no range
// overflows; a negative count (a reversed range) can never be answered.
inline void* heap_block(std::int64_t count, std::size_t size, const char* message) {
  if (count < 0) hverror(message);
#if defined(BLOCKLASSO_R_PACKAGE)
  // Listed with the guarded call that takes it (hvutil_output.cpp).
  void* block = hvutil_output::host_block(static_cast<std::size_t>(count) * size);
#else
  void* block = std::malloc(static_cast<std::size_t>(count) * size);
#endif
  if (block == nullptr) hverror(message);
  return block;
}

// Gives back a block that heap_block took.
inline void release(void* block) {
#if defined(BLOCKLASSO_R_PACKAGE)
  hvutil_output::host_release(block);
#else
  std::free(block);
#endif
}

// Elements in the index range lo ... hi: hi - lo + 1, without overflow.
inline std::int64_t span(int lo, int hi) {
  return static_cast<std::int64_t>(hi) - static_cast<std::int64_t>(lo) + 1;
}

}  // namespace hvutil_heap

#endif  // BLOCKLASSO_HVUTIL_HEAP_H
