// The doubles of an imported array as native code may read them: in place,
// or from an aligned copy when the array's data lie at an address no double
// may be read from (a view one byte into a buffer, a buffer deserialized at
// an odd offset). Reading a double there is undefined behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace corvane_bindings {

class AlignedDoubles {
 public:
  AlignedDoubles(const double* data, size_t count) : data_(data), count_(count) {
    // An empty array may point anywhere (one byte into a buffer, a static
    // placeholder); nothing is read from it, and copying nothing would
    // hand memcpy an empty vector's null pointer.
    if (count > 0 && reinterpret_cast<uintptr_t>(data) % alignof(double) != 0) {
      copy_.resize(count);
      std::memcpy(copy_.data(), static_cast<const void*>(data),
                  count * sizeof(double));
      data_ = copy_.data();
    }
  }
  template <class Array>
  explicit AlignedDoubles(const Array& array)
      : AlignedDoubles(array.data(), array.shape(0)) {}

  const double* data() const { return data_; }
  size_t size() const { return count_; }

 private:
  const double* data_;
  size_t count_;
  std::vector<double> copy_;
};

}  // namespace corvane_bindings
