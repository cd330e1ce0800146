#pragma once
// The data folder and the data file veri.dat: the 4 bytes "QJY1" and the sealed compact JSON of the
// Store, replaced whole through veri.dat.tmp and a rename, with the previous file kept as veri.dat.yedek.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/records.hpp"

namespace qj {

inline constexpr std::string_view kDataFileMagic = "QJY1";

// QJ_DATA_DIR as it is (even empty); else APPDATA/NerkoRovorUdazoriv; else HOME (or ".")/.config/
// nerko-proxy-yonetici. Read anew on every call; nothing is created.
std::string data_dir();
std::string data_file_path();

// What a window remembers about its data file between loads and saves. When the file could not be read
// at start-up, the first save first copies it beside itself as "veri.dat.okunamadi-<time>", so that
// working on with an empty Store never destroys it; a save that cannot make that copy fails.
//
// It also remembers the data file as this window last saw it (read or written). Another program window on
// the same data folder changes it under this one; a save then stops with data_file_changed_message
// instead of replacing the other window's changes with this window's older Store.
//
// While the file found at start-up does not open, veri.dat.yedek is the last data file that did: no save
// of this window replaces it, until a load succeeds again.
struct DataFileState {
  bool unreadable = false;  // set by load_store when it failed; cleared once the copy exists
  std::string kept_copy;    // path of that copy, once made
  bool keep_backup = false;                // set by load_store when it failed; cleared by a load that succeeds
  bool tracked = false;                    // `seen` holds what load_store or save_store found or wrote
  std::optional<uint64_t> seen;            // fingerprint of veri.dat's bytes; none: there was no file
};

// The refusal of a save whose data file another window changed meanwhile.
extern const std::string_view data_file_changed_message;

// The Store in the data file; a new Store (next_id 1) when there is no file. Creates nothing.
std::expected<Store, std::string> load_store(DataFileState* state = nullptr);
// Writes the Store whole: folder (mode 0700 on Linux), then, holding the folder's lock file
// "veri.dat.kilit", the check against `state`, a temporary file of this save's own
// ("veri.dat.tmp-<process>-<n>", so that saves of two program instances never share one), the backup copy
// and the rename. Readers see the old file or the new one, never a part of either. A failed save leaves
// no temporary file behind.
std::expected<void, std::string> save_store(const Store& store, DataFileState* state = nullptr);

// Removes the temporary files of saves that never finished (the program was killed or the computer went
// off mid-save) from the data folder, and gives how many. Only files whose process has ended are touched,
// and only while holding the lock that every save holds, so another running window's save is never hit.
// Called once at start-up.
std::size_t remove_save_leftovers();

// The words added to a load failure when veri.dat.yedek opens: that it holds the last good copy, which
// this window leaves alone, and how to go back to it.
extern const std::string_view backup_kept_note;

// What the window shows in red when load_store failed: its message, followed by backup_kept_note when the
// backup opens.
std::string load_failure_banner(std::string_view error);

// Copies the current veri.dat to "veri.dat.okunamadi-YYYYMMDD-HHMMSS" (a suffix is added when that name
// is taken) and gives the copy's path.
std::expected<std::string, std::string> keep_unreadable_data_file();

}  // namespace qj
