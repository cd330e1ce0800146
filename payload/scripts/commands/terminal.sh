# What a terminal command runs in: no terminal, so programs are told not to draw one, and UTF-8 text. The
# user's command line follows this text as it was typed.
export TERM=dumb LANG=C.UTF-8
