#include "remote/text.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "remote/job.hpp"
#include "store/records.hpp"
#include "text/space.hpp"
#include "text/utf8.hpp"

namespace qj {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

uint64_t count_occurrences(std::string_view text, std::string_view what) {
  uint64_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size())) {
    ++n;
  }
  return n;
}

// Step counters such as "[3/12]" open the installer's progress lines.
bool is_step_counter(std::string_view line) {
  if (line.empty() || line[0] != '[') return false;
  std::size_t close = line.find(']');
  if (close == std::string_view::npos || close > 7) return false;
  return line.substr(1, close - 1).find('/') != std::string_view::npos;
}

// The end of a string sequence whose body starts at `from`: just past its BEL, its ESC "\" or its
// one-character terminator U+009C, or at the line end (CR or LF, which stays text) when the terminator never
// came before it. The strings removed here (window titles, hyperlinks, device queries) fit on one line; a
// stray introducer must not hide the rest of a command's output. `open` when the text ends first (also on
// a last ESC, which may be the first half of ESC "\").
struct SequenceEnd {
  std::size_t end;
  bool open;
};
SequenceEnd string_sequence_end(std::string_view text, std::size_t from) {
  for (std::size_t j = from; j < text.size(); ++j) {
    const char c = text[j];
    if (c == kBel) return {j + 1, false};
    if (c == '\n' || c == '\r') return {j, false};
    if (c == kEsc) {
      if (j + 1 == text.size()) break;
      if (text[j + 1] == '\\') return {j + 2, false};
    }
    if (text.substr(j).starts_with("\xc2\x9c")) return {j + 2, false};
  }
  return {text.size(), true};
}

// The string sequences opened by ESC and one of these: operating-system command (window title), device
// control, start of string, privacy message, application program command. Their whole body is the
// sequence's, however many letters it holds, up to the terminator.
bool opens_string_sequence(char c) { return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_'; }

// The same five as single C1 characters (U+0090, U+0098, U+009D, U+009E, U+009F, two bytes in UTF-8).
bool is_c1_string_introducer(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size() || text[i] != '\xc2') return false;
  const auto b = static_cast<unsigned char>(text[i + 1]);
  return b == 0x90 || b == 0x98 || b == 0x9d || b == 0x9e || b == 0x9f;
}

// The length of a bidirectional control at `i` (the embeddings and overrides U+202A to U+202E, the isolates
// U+2066 to U+2069, the marks U+200E, U+200F and U+061C), else 0. They reorder what follows on the line, so
// a server's text could show a different address, command or file name than it holds.
std::size_t bidi_control_len(std::string_view text, std::size_t i) {
  if (i + 1 < text.size() && text[i] == '\xd8' && text[i + 1] == '\x9c') return 2;
  if (i + 2 >= text.size() || text[i] != '\xe2') return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  if ((b1 == 0x80 && b2 >= 0xaa && b2 <= 0xae) || (b1 == 0x80 && (b2 == 0x8e || b2 == 0x8f)) ||
      (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9)) {
    return 3;
  }
  return 0;
}

// The escape sequence at `i` (an ESC or a C1 string introducer), as the log cleaner reads it: where it
// ends, whether the text ended before it did, and whether it is a string sequence.
struct Sequence {
  std::size_t end;
  bool open;
  bool string;
};
Sequence escape_sequence(std::string_view text, std::size_t i) {
  if (text[i] != kEsc) {
    const SequenceEnd e = string_sequence_end(text, i + 2);
    return {e.end, e.open, true};
  }
  if (i + 1 >= text.size()) return {text.size(), true, false};  // a lone ESC at the end
  const char next = text[i + 1];
  if (next == '(' || next == ')') {
    // Character-set selection: ESC, the bracket and one character (whole, even when multi-byte).
    if (i + 2 >= text.size()) return {text.size(), true, false};
    return {i + 2 + utf8_step(text, i + 2).len, false, false};
  }
  if (next == '[') {
    std::size_t j = i + 2;
    while (j < text.size() && !is_ascii_letter(text[j])) ++j;
    return j < text.size() ? Sequence{j + 1, false, false} : Sequence{text.size(), true, false};
  }
  if (opens_string_sequence(next)) {
    const SequenceEnd e = string_sequence_end(text, i + 2);
    return {e.end, e.open, true};
  }
  return {i + 1, false, false};  // only the ESC goes; what follows is ordinary text
}

// clean_output's first pass: appends the cleaned text to `out` and returns where the sequence starts that
// the text ends inside of, if it does (that sequence is left out of `out`).
std::optional<std::size_t> clean_first_pass(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r') {
      out.push_back('\n');
      ++i;
    } else if (c == kEsc || is_c1_string_introducer(text, i)) {
      const Sequence s = escape_sequence(text, i);
      if (s.open) return i;
      i = s.end;
    } else if (std::size_t n = bidi_control_len(text, i)) {
      i += n;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return std::nullopt;
}

// clean_output's second pass: of every run of line feeds at most two stay.
std::string shorten_blank_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int run = 0;
  for (char c : text) {
    if (c == '\n') {
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    out.push_back(c);
  }
  return out;
}

void log_filtered(const JobContext& ctx, ScriptOutputState& state, std::string_view cleaned) {
  append_log(ctx, filter_output_lines(state.line_carry, cleaned));
}

}  // namespace

std::string clean_output(std::string_view text) {
  std::string first;
  clean_first_pass(text, first);  // an unfinished sequence goes with the rest of the text
  return shorten_blank_runs(first);
}

std::string strip_ansi(std::string& carry, std::string_view piece) {
  carry.append(piece);
  std::string first;
  const std::optional<std::size_t> open = clean_first_pass(carry, first);
  if (!open) {
    carry.clear();
  } else if (carry.size() - *open <= 64) {
    carry.erase(0, *open);  // held back until the rest of it comes
  } else if (escape_sequence(carry, *open).string) {
    // A long string: its body so far is dropped, and its introducer (with an ESC that may begin the
    // terminator) stays, so the rest of the body is dropped when it comes, up to the terminator or the line end.
    std::string keep = carry.substr(*open, 2);
    if (carry.back() == kEsc) keep.push_back(kEsc);
    carry = std::move(keep);
  } else {
    carry.clear();  // given up on: dropped with the end of this piece
  }
  return shorten_blank_runs(first);
}

std::string filter_output_lines(std::string& carry, std::string_view text) {
  carry.append(text);
  std::size_t last = carry.rfind('\n');
  if (last == std::string::npos) return {};
  std::string taken = carry.substr(0, last + 1);
  carry.erase(0, last + 1);

  static constexpr std::string_view kMarks[] = {"✅", "✓", "✗", "⚠", "HATA"};
  std::string out;
  std::string_view rest = taken;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = trim_unicode(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    if (line.empty() || line.starts_with("QJ_")) continue;
    if (is_step_counter(line)) {
      out.append(line);
      out.push_back('\n');
      continue;
    }
    std::optional<std::string_view> kept;
    for (std::string_view mark : kMarks) {
      std::size_t at = line.find(mark);
      if (at != std::string_view::npos) {
        kept = trim_unicode(line.substr(at));
        break;
      }
    }
    if (!kept) continue;
    if (kept->find("KURULUM BAŞARILI") != std::string_view::npos) kept = "✅ Kurulum başarılı";
    out.append(*kept);
    out.push_back('\n');
  }
  return out;
}

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // After an ESC or a C1 introducer: skip a control sequence (parameters and intermediates up to its
  // final byte; anything else ends it early and is looked at again).
  auto skip_csi = [&](std::size_t j) {
    while (j < text.size()) {
      const auto b = static_cast<unsigned char>(text[j]);
      if (b >= 0x40 && b <= 0x7e) return j + 1;
      if (b < 0x20 || b > 0x3f) return j;
      ++j;
    }
    return j;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t') {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == 0x1b) {
      if (i + 1 >= text.size()) break;
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n == '[') {
        i = skip_csi(i + 2);
      } else if (n == ']' || n == 'P' || n == 'X' || n == '^' || n == '_') {
        i = string_sequence_end(text, i + 2).end;
      } else if (n >= 0x20 && n <= 0x2f) {
        // Intermediates, then one final character: character sets and the like.
        std::size_t j = i + 2;
        while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
               static_cast<unsigned char>(text[j]) <= 0x2f)
          ++j;
        if (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x30 && static_cast<unsigned char>(text[j]) <= 0x7e)
          ++j;
        i = j;
      } else if (n >= 0x30 && n <= 0x7e) {
        i += 2;  // a two-character sequence such as a reset or a cursor save
      } else {
        ++i;  // the ESC alone; what follows is looked at on its own
      }
    } else if (c < 0x20 || c == 0x7f) {
      ++i;  // every other C0 control and DEL
    } else if (std::size_t n = bidi_control_len(text, i)) {
      i += n;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control, U+0080 to U+009F: CSI and the string introducers open sequences as above.
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n == 0x9b) {
        i = skip_csi(i + 2);
      } else if (n == 0x9d || n == 0x90 || n == 0x98 || n == 0x9e || n == 0x9f) {
        i = string_sequence_end(text, i + 2).end;
      } else {
        i += 2;
      }
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

std::string shortened_listing(const std::vector<std::string>& items, std::string_view noun) {
  std::string out;
  const std::size_t shown = std::min(items.size(), kListingShown);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  if (items.size() > shown) out += fmt::format(" … ve {} {} daha", items.size() - shown, noun);
  return out;
}

std::optional<std::size_t> find_log_end(std::string_view text) {
  std::size_t at = text.rfind("QJ_LOG_END");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

void on_manage_output(const JobContext& ctx, ScriptOutputState& state, std::string_view piece) {
  std::string cleaned = strip_ansi(state.escape_carry, piece);
  state.invalid_choices += count_occurrences(cleaned, "Gecersiz secim");
  log_filtered(ctx, state, cleaned);
  set_progress(ctx, 0.7f);
  // The menu refusing answer after answer means our answers no longer fit it: stop instead of looping.
  if (state.invalid_choices > 6) cancel_job(ctx);
}

void on_deploy_output(const JobContext& ctx, ScriptOutputState& state, std::string_view piece) {
  std::string cleaned = strip_ansi(state.escape_carry, piece);
  if (cleaned.empty()) return;
  state.line_count += static_cast<uint64_t>(std::count(cleaned.begin(), cleaned.end(), '\n'));
  state.invalid_choices += count_occurrences(cleaned, "Gecersiz secim") + count_occurrences(cleaned, "Geçersiz seçim");
  log_filtered(ctx, state, cleaned);
  float share = std::min(1.0f, static_cast<float>(state.line_count) / 900.0f);
  set_progress(ctx, std::min(0.8f, 0.25f + 0.55f * share));
  if (state.invalid_choices > 6) cancel_job(ctx);
}

}  // namespace qj
