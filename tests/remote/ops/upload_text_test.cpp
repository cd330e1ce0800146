// The upload's command texts: the probe and the digest-checked decode on the server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/ops/upload.hpp"
#include "remote/server_shell.hpp"

namespace qj {
namespace {

TEST(UploadText, CommandsNameTheSetFolderAndDigest) {
  EXPECT_EQ(upload_probe_command(true), "set -- '/root/3proxy-ipv4'\n" + std::string(server_shell::upload_probe));
  EXPECT_EQ(upload_probe_command(false), "set -- '/root/3proxy'\n" + std::string(server_shell::upload_probe));
  EXPECT_NE(server_shell::upload_probe.find("[ -x \"$1/bin/3proxy\" ] && echo QJ_HAVE_BIN"), std::string::npos);
  const std::string h(64, 'a');
  EXPECT_EQ(upload_command(h), "set -- '" + h + "'\n" + std::string(server_shell::upload));
  EXPECT_NE(server_shell::upload.find("if [ \"$s\" = \"$1\" ]; then"), std::string::npos);
}

}  // namespace
}  // namespace qj
