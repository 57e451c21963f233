// random0 and dgasdev: the sequence from load against the three plain
// congruences, the polar method's pairs and the spare deviate, the rule that
// interleaved calls share one uniform stream, and the range [0, 1).
//
// The state starts at load, so each test that needs the starting state
// loads a fresh copy of the library into a link-map namespace of its own
// (dlmopen) and calls that copy; the copy linked into this executable is
// left alone.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hvutil.h"

namespace {

std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// The path of the libblocklasso this executable was started with.
std::string library_path() {
  std::string path;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find("libblocklasso.so") == std::string::npos) return 0;
        *static_cast<std::string*>(out) = name;
        return 1;
      },
      &path);
  return path;
}

// A freshly loaded copy of the library, with its generator state as at load.
class FreshLoad {
 public:
  FreshLoad() {
    const std::string path = library_path();
    handle_ = dlmopen(LM_ID_NEWLM, path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    random0 = reinterpret_cast<double (*)()>(dlsym(handle_, "_Z7random0v"));
    dgasdev = reinterpret_cast<double (*)()>(dlsym(handle_, "_Z7dgasdevv"));
  }
  ~FreshLoad() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  FreshLoad(const FreshLoad&) = delete;
  FreshLoad& operator=(const FreshLoad&) = delete;
  bool ok() const { return random0 != nullptr && dgasdev != nullptr && random0 != &::random0; }
  double (*random0)() = nullptr;
  double (*dgasdev)() = nullptr;

 private:
  void* handle_ = nullptr;
};

// The three congruences in their plain form, x <- a x mod m, in 64-bit
// integers (no overflow: a x < 2^23), summed and reduced as AS 183 says.
struct PlainWichmannHill {
  std::int64_t x = 3478, y = 9201, z = 5432;
  double next() {
    x = 171 * x % 30269;
    y = 172 * y % 30307;
    z = 170 * z % 30323;
    const double s = x / 30269.0 + y / 30307.0 + z / 30323.0;
    return s - std::floor(s);
  }
};

// The polar method over the plain uniform stream, with its spare deviate.
struct PlainPolar {
  PlainWichmannHill u;
  bool spare = false;
  double kept = 0;
  int rejected = 0;
  double normal() {
    if (spare) {
      spare = false;
      return kept;
    }
    for (;;) {
      const double v1 = 2.0 * u.next() - 1.0;
      const double v2 = 2.0 * u.next() - 1.0;
      const double r2 = v1 * v1 + v2 * v2;
      if (r2 < 1.0 && r2 != 0.0) {
        const double f = std::sqrt(-2.0 * std::log(r2) / r2);
        kept = v1 * f;
        spare = true;
        return v2 * f;
      }
      ++rejected;
    }
  }
};

TEST(Random0, FirstValuesFromLoad) {
  FreshLoad lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  // After one step: 171 * 3478 mod 30269 = 19627, 172 * 9201 mod 30307 = 6608,
  // 170 * 5432 mod 30323 = 13750.
  const double first = lib.random0();
  const double sum = 19627 / 30269.0 + 6608 / 30307.0 + 13750 / 30323.0;
  EXPECT_EQ(bits(first), bits(sum - 1.0));
  EXPECT_NEAR(first, 0.32, 0.005);
  EXPECT_NEAR(lib.random0(), 0.47, 0.005);
}

TEST(Random0, SequenceMatchesThePlainCongruencesInRangeZeroToOne) {
  FreshLoad lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  PlainWichmannHill plain;
  double lo = 1, hi = 0;
  for (int i = 0; i < 300000; ++i) {
    const double v = lib.random0();
    ASSERT_EQ(bits(v), bits(plain.next())) << "value " << i;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_GE(lo, 0.0);
  EXPECT_LT(hi, 1.0);
  EXPECT_LT(lo, 1e-4);  // and the range is covered
  EXPECT_GT(hi, 1 - 1e-4);
}

TEST(Dgasdev, FirstPairFromLoadAndTheSpareDeviate) {
  FreshLoad lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  const double first = lib.dgasdev();
  const double second = lib.dgasdev();
  EXPECT_NEAR(first, -0.35, 0.005);
  EXPECT_NEAR(second, -1.98, 0.005);
  // The first pair of uniforms lies inside the unit circle: both deviates
  // come from it, and the next uniform is the third of the stream.
  PlainWichmannHill u;
  const double v1 = 2 * u.next() - 1, v2 = 2 * u.next() - 1;
  const double r2 = v1 * v1 + v2 * v2;
  ASSERT_LT(r2, 1.0);
  const double f = std::sqrt(-2.0 * std::log(r2) / r2);
  EXPECT_EQ(bits(first), bits(v2 * f));
  EXPECT_EQ(bits(second), bits(v1 * f));
  EXPECT_EQ(bits(lib.random0()), bits(u.next()));
}

// random0 calls between dgasdev calls take their values from the same
// stream: a spare deviate is handed out without drawing, a new pair draws
// past whatever random0 took.
TEST(Dgasdev, InterleavedCallsShareOneUniformStream) {
  const char* patterns[] = {"NNUNN", "NUN", "UNNU", "NNNNNNNNUUU", "UUUNUNUNUN", "NUUUUNNNN"};
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    FreshLoad lib;
    ASSERT_TRUE(lib.ok()) << dlerror();
    PlainPolar plain;
    for (const char* p = pattern; *p; ++p) {
      if (*p == 'N')
        ASSERT_EQ(bits(lib.dgasdev()), bits(plain.normal())) << p - pattern;
      else
        ASSERT_EQ(bits(lib.random0()), bits(plain.u.next())) << p - pattern;
    }
  }
}

TEST(Dgasdev, LongSequenceMatchesThePolarMethodAndIsStandardNormal) {
  FreshLoad lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  PlainPolar plain;
  const int n = 200000;
  double sum = 0, sum2 = 0, sum4 = 0;
  for (int i = 0; i < n; ++i) {
    const double z = lib.dgasdev();
    ASSERT_EQ(bits(z), bits(plain.normal())) << "deviate " << i;
    sum += z;
    sum2 += z * z;
    sum4 += z * z * z * z;
  }
  EXPECT_GT(plain.rejected, 0);  // the rejection step was exercised
  // Standard errors: mean 0.0022, variance 0.0032, fourth moment 0.02.
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sum2 / n, 1.0, 0.015);
  EXPECT_NEAR(sum4 / n, 3.0, 0.1);
}

}  // namespace
