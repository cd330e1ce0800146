// The cap on a command's output: the tail is kept, cut at a character boundary.

#include <gtest/gtest.h>

#include <string>

#include "remote/exec.hpp"

namespace qj {
namespace {

TEST(CapExecOutput, CutsToCharBoundary) {
  std::string small(kExecOutputCap, 'a');
  cap_exec_output(small);
  EXPECT_EQ(small.size(), kExecOutputCap);

  std::string big(kExecOutputCap - 1, 'a');
  big += "ğğ";  // 4,000,003 bytes
  std::string copy = big;
  cap_exec_output(big);
  EXPECT_LE(big.size(), kExecOutputKeep);
  EXPECT_GE(big.size(), kExecOutputKeep - 3);
  EXPECT_EQ(copy.substr(copy.size() - big.size()), big);

  // A cut point inside a character moves forward past it.
  std::string multi;
  while (multi.size() <= kExecOutputCap) multi += "ş";
  cap_exec_output(multi);
  EXPECT_EQ(multi.size() % 2, 0u);
  EXPECT_EQ(multi.substr(0, 2), "ş");
}

}  // namespace
}  // namespace qj
