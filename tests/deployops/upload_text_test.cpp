// The upload's Base64 text: what the server's "base64 -d" reads must be exactly the executable.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/ops/upload.hpp"

namespace qj {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(UploadText, Base64LinesOfAFullSizeBuild) {
  std::vector<uint8_t> bytes(350'120);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  const std::string text = base64_lines(bytes);
  EXPECT_EQ(text.size(), 466'828u + 6'143u);
  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    ++lines;
    EXPECT_EQ(nl - start, lines < 6'143 ? 76u : 36u) << "line " << lines;
  }
  EXPECT_EQ(lines, 6'143u);
  EXPECT_EQ(start, text.size());  // nothing after the last line feed
}

TEST(UploadText, Base64PaddingAndLineEnds) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg==\n"},
      {"fo", "Zm8=\n"},
      {"foo", "Zm9v\n"},
      {"foob", "Zm9vYg==\n"},
      {"\xff\xfe\xfd", "//79\n"},
      // 57 bytes fill exactly one line: one line feed, not two; one more byte starts a second line.
      {std::string(57, 'a'), repeat("YWFh", 19) + "\n"},
      {std::string(58, 'a'), repeat("YWFh", 19) + "\nYQ==\n"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> in(c.in.begin(), c.in.end());
    EXPECT_EQ(base64_lines(in), c.out) << c.in.size();
  }
}

TEST(UploadText, CommandsNameTheSetFolderAndDigest) {
  EXPECT_EQ(upload_probe_command(true),
            "echo \"QJ_ARCH:$(uname -m)\"; [ -x /root/3proxy-ipv4/bin/3proxy ] && echo QJ_HAVE_BIN; [ -f "
            "/root/.qj-bin/3proxy ] && echo \"QJ_STAGE_SHA:$(sha256sum /root/.qj-bin/3proxy 2>/dev/null | cut -d' ' "
            "-f1)\"; echo QJ_BIN_DONE");
  EXPECT_NE(upload_probe_command(false).find("[ -x /root/3proxy/bin/3proxy ]"), std::string::npos);
  const std::string h(64, 'a');
  EXPECT_NE(upload_command(h).find("if [ \"$s\" = \"" + h + "\" ]; then"), std::string::npos);
}

}  // namespace
}  // namespace qj
