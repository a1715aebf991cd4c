// The matrix profile of a series read from a file (one value per line),
// with the library's engine: prints the closest pair of windows and the
// window farthest from any other.
//
//   self_join SERIES.txt M
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/matrix_profile.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: self_join SERIES.txt M\n";
    return 2;
  }
  std::ifstream file(argv[1]);
  if (!file) {
    std::cerr << "self_join: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<double> series;
  for (double value; file >> value;) series.push_back(value);
  const size_t m = std::strtoul(argv[2], nullptr, 10);
  try {
    const corvane::JoinProfiles profiles = corvane::matrix_profile(
        series.data(), series.size(), nullptr, 0, m, /*normalize=*/true,
        corvane::default_exclusion_zone(m, /*self=*/true), /*threads=*/2);
    const corvane::Profile& nearest = profiles.nearest;
    size_t motif = 0, discord = 0;
    for (size_t i = 0; i < nearest.P.size(); ++i) {
      if (nearest.I[i] < 0) continue;
      if (nearest.P[i] < nearest.P[motif] || nearest.I[motif] < 0) motif = i;
      if (nearest.P[i] > nearest.P[discord] || nearest.I[discord] < 0) discord = i;
    }
    std::cout << "motif: " << motif << " and " << nearest.I[motif] << ", distance "
              << nearest.P[motif] << "\n"
              << "discord: " << discord << ", distance " << nearest.P[discord] << "\n";
  } catch (const std::invalid_argument& error) {
    std::cerr << "self_join: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
