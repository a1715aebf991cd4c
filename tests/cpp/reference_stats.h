// Scalar reference of the rolling window statistics: the two prefix sums of
// kernels.h written out one element at a time (one sum takes in every
// element, a second one lags m elements behind), with std::fma exactly where
// the kernels fuse. Compiled with -ffp-contract=off.
#pragma once

#include <cstddef>
#include <vector>

namespace reference {

// Means and population deviations of the n - m + 1 windows of T; empty when
// m > n. Needs m >= 1.
void mean_std(const double* T, size_t n, size_t m, std::vector<double>& means,
              std::vector<double>& deviations);

// Sums of squares of the n - m + 1 windows of T; empty when m > n.
std::vector<double> squared_sum(const double* T, size_t n, size_t m);

}  // namespace reference
