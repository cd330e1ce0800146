// The upload's command texts: the probe and the digest-checked decode on the server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/ops/upload.hpp"

namespace qj {
namespace {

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
