// What both platforms share: std::ostream streams over the platform's own writers.

#include "platform/console.hpp"

#include <cstring>
#include <streambuf>

namespace qj::platform {

namespace {

// Collects what a stream writes and hands it on at every flush (and when the buffer is full).
class WriteBuf : public std::streambuf {
 public:
  explicit WriteBuf(void (*write)(std::string_view)) : write_(write) { setp(buf_, buf_ + sizeof buf_); }

 protected:
  int_type overflow(int_type ch) override {
    // A character cut by the full buffer waits for its remaining bytes.
    std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    std::size_t keep = 0;
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
      const auto b = static_cast<unsigned char>(pbase()[n - back]);
      if ((b & 0xC0) == 0x80) continue;
      const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (len > back) keep = back;
      break;
    }
    write_(std::string_view(pbase(), n - keep));
    std::memmove(buf_, pbase() + n - keep, keep);
    setp(buf_, buf_ + sizeof buf_);
    pbump(static_cast<int>(keep));
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override {
    write_(std::string_view(pbase(), static_cast<std::size_t>(pptr() - pbase())));
    setp(buf_, buf_ + sizeof buf_);
    return 0;
  }

 private:
  void (*write_)(std::string_view);
  char buf_[4096];
};

}  // namespace

std::ostream& stdout_stream() {
  static WriteBuf buf(write_stdout);
  static std::ostream stream(&buf);
  return stream;
}

std::ostream& stderr_stream() {
  static WriteBuf buf(write_stderr);
  static std::ostream stream(&buf);
  return stream;
}

}  // namespace qj::platform
