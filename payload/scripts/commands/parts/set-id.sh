# Which set a folder holds ($1): "QJ_SETID:" with the device and inode of its settings file (nothing without
# a set), then QJ_SETID_DONE. The switch moves the new set's settings file in, and a switch that fails
# moves the old one back; management changes rewrite the file in place. So the file's identity changes
# exactly when another set has taken the folder.
qj_set_id() {
  stat -c 'QJ_SETID:%d:%i' "$1/.meta" 2>/dev/null
  echo QJ_SETID_DONE
}
