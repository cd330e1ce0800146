# What a terminal command runs in: no terminal, so programs are told not to draw one, and UTF-8 text. sshd
# starts each command's shell in a session of its own, so the shell's id names the process group of
# everything the command runs; it travels in their environment (QJ_CMD_GROUP) for terminal-stop.sh. The
# user's command line follows this text as it was typed.
export TERM=dumb LANG=C.UTF-8 QJ_CMD_GROUP=$$
