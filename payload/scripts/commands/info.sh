# The connection test's probe: the login's user id, the kernel line and the system's pretty name.
echo "QJ_OK_$(id -u)"; uname -a; (. /etc/os-release 2>/dev/null && echo "QJ_OS:$PRETTY_NAME")
