#pragma once
// Files built into the program (generated from assets/ at build time).

#include <cstddef>

namespace qj {

extern const unsigned char kOnestRegular[];
extern const std::size_t kOnestRegularSize;
extern const unsigned char kOnestSemiBold[];
extern const std::size_t kOnestSemiBoldSize;
extern const unsigned char kDejaVuSansMono[];  // Latin, Greek and Cyrillic
extern const std::size_t kDejaVuSansMonoSize;
extern const unsigned char kWindowIcon[];  // 256 x 256 RGBA PNG
extern const std::size_t kWindowIconSize;

}  // namespace qj
