#include "fuzz_case.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace fuzzcase {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();
constexpr double kMinNormal = std::numeric_limits<double>::min();

double from_bits(uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// Values at the edges of every rule in the kernels: signed zeros, the
// subnormal range, the bound 2^200 under which a join ranks plain values,
// overflow, NaNs of either sign and infinities.
const double kSpecials[] = {
    0.0,          -0.0,          1.0,
    -1.0,         0.1,           1e6,
    kMinSubnormal, -kMinSubnormal, 1e-310,
    kMinNormal,   1e-160,        1e300,
    -1e300,       kMax,          -kMax,
    0x1p200,      0x1.0000000000001p200, -0x1p201,
    kNaN,         -kNaN,         kInf,
    -kInf,        from_bits(0x7ff4000000000001ULL),  // signalling NaN
    3.0,          1e9,           -1e12,
    9.96921e36,  // a missing-value sentinel (netCDF's fill value)
};
constexpr size_t kSpecialCount = sizeof kSpecials / sizeof kSpecials[0];

// Scales of the random walks: ordinary, past the plain-value bounds of the
// rankings (2^200 for values, 2^280 for inverse deviations), near overflow,
// and small enough that deviations, their inverses or the values themselves
// leave the normal range.
const double kScales[] = {1.0,     1e-3,  1e70,   1e-95,  1e150, 0x1p200,
                          0x1p201, 1e-160, 1e-300, 1e-310, 1e300, 1e-320};
constexpr size_t kScaleCount = sizeof kScales / sizeof kScales[0];

const double kOffsets[] = {0.0, 1e6, 1e12, -1e15, 0x1p52, 1e300};
constexpr size_t kOffsetCount = sizeof kOffsets / sizeof kOffsets[0];

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  uint8_t u8() { return p_ == end_ ? 0 : *p_++; }
  uint16_t u16() {
    const uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(u8()) << (8 * i);
    return v;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// splitmix64: a different stream for every seed byte.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [-0.5, 0.5).
  double uniform() {
    return static_cast<double>(next() >> 11) * 0x1p-53 - 0.5;
  }
};

class Builder {
 public:
  Builder(std::vector<double>& out, size_t cap) : out_(&out), cap_(cap) {}
  void retarget(std::vector<double>& out, size_t cap) {
    out_ = &out;
    cap_ = cap;
  }
  bool full() const { return out_->size() >= cap_; }
  void push(double v) {
    if (!full()) out_->push_back(v);
  }
  size_t size() const { return out_->size(); }
  double at(size_t i) const { return (*out_)[i]; }
  void set(size_t i, double v) { (*out_)[i] = v; }

 private:
  std::vector<double>* out_;
  size_t cap_;
};

void run_segment(Reader& in, Builder& b, bool& switched, std::vector<double>& T2,
                 size_t t2_cap) {
  const uint8_t op = static_cast<uint8_t>(in.u8() % 10);
  switch (op) {
    case 0: {  // random walk
      const size_t len = size_t{in.u8()} + 1;
      Rng rng{in.u8() * 0x100000001b3ULL + 1};
      const double scale = kScales[in.u8() % kScaleCount];
      double x = 0.0;
      for (size_t i = 0; i < len; ++i) {
        x += rng.uniform();
        b.push(x * scale);
      }
      return;
    }
    case 1: {  // constant run
      const size_t len = size_t{in.u8()} + 1;
      const double v = kSpecials[in.u8() % kSpecialCount];
      for (size_t i = 0; i < len; ++i) b.push(v);
      return;
    }
    case 2: {  // raw bit patterns
      const size_t count = in.u8() % 9;
      for (size_t i = 0; i < count; ++i) b.push(from_bits(in.u64()));
      return;
    }
    case 3: {  // exact repeat of an earlier stretch
      const size_t len = size_t{in.u8()} + 1;
      const size_t back = in.u8();
      if (b.size() == 0) return;
      const size_t from = b.size() - 1 - back % b.size();
      const size_t period = b.size() - from;
      for (size_t i = 0; i < len; ++i) b.push(b.at(from + i % period));
      return;
    }
    case 4: {  // small integers: many exact ties
      const size_t len = size_t{in.u8()} + 1;
      for (size_t i = 0; i < len; i += 2) {
        const uint8_t byte = in.u8();
        b.push(static_cast<double>(byte % 7) - 3.0);
        if (i + 1 < len) b.push(static_cast<double>((byte >> 4) % 7) - 3.0);
      }
      return;
    }
    case 5: {  // runs of non-finite values, signed zeros and subnormals
      const size_t len = in.u8() % 16 + 1;
      const uint8_t pattern = in.u8();
      const double kinds[] = {kNaN, kInf, -kInf, -0.0, kMinSubnormal, -kNaN, 0.0, 1e-310};
      for (size_t i = 0; i < len; ++i) b.push(kinds[(pattern >> (i % 6)) & 7]);
      return;
    }
    case 6: {  // scaled or offset copy of an earlier stretch
      const size_t len = size_t{in.u8()} + 1;
      const size_t back = in.u8();
      const uint8_t how = in.u8();
      if (b.size() == 0) return;
      const size_t from = b.size() - 1 - back % b.size();
      const size_t period = b.size() - from;
      const int exponent = static_cast<int>(how % 64) * 16 - 512;  // 2^-512 .. 2^496
      for (size_t i = 0; i < len; ++i) {
        const double v = b.at(from + i % period);
        b.push(how & 0x80 ? v + kOffsets[how % kOffsetCount] : std::ldexp(v, exponent));
      }
      return;
    }
    case 7:  // later segments build T2
      if (!switched) {
        switched = true;
        b.retarget(T2, t2_cap);
      }
      return;
    case 8: {  // white noise around an offset
      const size_t len = size_t{in.u8()} + 1;
      Rng rng{in.u8() * 0xff51afd7ed558ccdULL + 7};
      const double offset = kOffsets[in.u8() % kOffsetCount];
      for (size_t i = 0; i < len; ++i) b.push(offset + rng.uniform());
      return;
    }
    case 9: {  // one special value somewhere
      const size_t pos = in.u16();
      const double v = kSpecials[in.u8() % kSpecialCount];
      if (b.size() > 0) b.set(pos % b.size(), v);
      return;
    }
  }
}

}  // namespace

FuzzCase decode(const uint8_t* data, size_t size) {
  Reader in(data, size);
  FuzzCase c;
  c.salt = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < size; ++i) c.salt = (c.salt ^ data[i]) * 16777619u;
  const uint8_t w = in.u8();
  c.m = w < 0xC0 ? 1 + w % 24 : 25 + size_t{in.u8()};
  const uint8_t flags = in.u8();
  c.probe = static_cast<uint8_t>((flags >> 2) & 31);

  bool switched = false;
  c.long_series = flags & 0x80;
  Builder b(c.T1, c.long_series ? kMaxLongSeries : kMaxSeries);
  while (!in.done()) run_segment(in, b, switched, c.T2, kMaxSeries);

  if (!switched) {
    if (flags & 1) {
      c.t2_aliases_t1 = true;
      c.T2 = c.T1;
    } else if (flags & 2) {
      c.T2.assign(c.T1.rbegin(), c.T1.rend());
    } else {
      c.T2 = c.T1;
    }
    // A long T1 is joined with at most kMaxSeries values of itself.
    if (c.long_series && !c.t2_aliases_t1 && c.T2.size() > kMaxSeries)
      c.T2.resize(kMaxSeries);
  }
  return c;
}

std::string describe(const FuzzCase& c) {
  std::string s = "m=" + std::to_string(c.m) + " n1=" + std::to_string(c.T1.size()) +
                  (c.long_series ? " (long)" : "") +
                  " n2=" + std::to_string(c.T2.size()) +
                  (c.t2_aliases_t1 ? " (T2 is T1)" : "") +
                  " probe=" + std::to_string(c.probe) + "\n";
  char buf[40];
  for (const std::vector<double>* T : {&c.T1, &c.T2}) {
    s += T == &c.T1 ? "T1 = {" : "T2 = {";
    for (size_t i = 0; i < T->size(); ++i) {
      std::snprintf(buf, sizeof buf, "%s%.17g", i ? ", " : "", (*T)[i]);
      s += buf;
    }
    s += "}\n";
  }
  return s;
}

}  // namespace fuzzcase
