// Turns a fuzzer's bytes into sizes and values. Every read past the end of
// the input gives zero, so every input decodes to something.
#ifndef BLOCKLASSO_FUZZ_FUZZ_INPUT_H
#define BLOCKLASSO_FUZZ_FUZZ_INPUT_H

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  int32_t raw_int() {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(byte()) << (8 * i);
    int32_t v;
    std::memcpy(&v, &u, sizeof v);
    return v;
  }

  // A value of [lo, lo + span).
  int small_int(int lo, int span) { return lo + byte() % span; }

  // One tag byte, then: a small multiple of 1/8 (most tags), one of the
  // values that break arithmetic (zeros of both signs, infinities, NaN, the
  // extremes and the subnormals), or eight raw bytes (any bit pattern).
  double value() {
    const uint8_t tag = byte();
    if (tag < 200) return (static_cast<int>(tag) - 100) / 8.0;
    if (tag < 216) return kSpecial[tag - 200];
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(byte()) << (8 * i);
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
  }

 private:
  static constexpr double kSpecial[16] = {
      0.0,
      -0.0,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      DBL_MAX,
      -DBL_MAX,
      DBL_MIN,
      std::numeric_limits<double>::denorm_min(),
      -std::numeric_limits<double>::denorm_min(),
      1e300,
      -1e300,
      1e-300,
      1e154,  // its square is near the top of the range
      DBL_EPSILON,
      1.0 + DBL_EPSILON,
  };

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

#endif  // BLOCKLASSO_FUZZ_FUZZ_INPUT_H
