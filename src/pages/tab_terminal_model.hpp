#pragma once
// The rules of "Terminal": the ready commands and what a press of "Çalıştır" sends.

#include <optional>
#include <string>
#include <string_view>

namespace qj {

struct QuickCommand {
  const char* label;
  const char* command;
};
inline constexpr QuickCommand kQuickCommands[] = {
    {"Disk", "df -h"},
    {"Bellek", "free -m"},
    {"Ağ adresleri", "ip -br addr"},
    {"Açık portlar", "ss -lntp | head -50"},
    {"3proxy süreçleri", "ps -o pid,etime,rss,cmd -C 3proxy"},
    {"Sistem", "uptime; uname -a; cat /etc/os-release | head -3"},
    {"Bağlantı sayısı", "ss -tn state established | wc -l"},
};
// The command a press of "Çalıştır" or Enter sends: the trimmed text, none when blank or busy.
std::optional<std::string> command_to_run(std::string_view command, bool busy);

}  // namespace qj
