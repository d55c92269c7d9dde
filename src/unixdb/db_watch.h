// db_watch.h - telling without a look at the file system that the files of
// a slot's database have not changed since they were last checked.
//
// A slot call keeps its lock file's descriptor and its open ISAM handle
// between calls, and checks by name before each use that the lock file is
// still the one at the name and that the data files are the ones the
// handle read.  Those checks cost a path lookup each; the watch lets a call
// skip them while the files are known untouched.  One change-notification
// instance serves the process; each slot has its watched parts: its lock
// file, its two data files, and the absence of its data file.
//
// The protocol: a caller that finds a part not known unchanged arms it
// (a watch on the files now at the names) and only then checks by name; a
// check that confirms the files leaves the part armed, and from then on
// every change, rename, removal or link-count change of those files (by
// any process of this host) disarms it again.  A check that does not
// confirm them, a reopen, or anything the watch cannot see disarms it
// (disarm), so the next call checks by name again.
//
// Not armed at all (every call checks by name): when the process cannot
// have a notification instance or a watch, and for files on network file
// systems, where changes made on other hosts raise no event, and for
// relative names (the working directory may change under them).  A
// process made by fork starts with nothing armed and an instance of its
// own.
//
// The third part, absence, serves a database found missing: armed on the
// data file's name while the file is not there, it stays armed until
// something is created or renamed at that name (or on the way to it).
#ifndef VORL_UNIXDB_DB_WATCH_H
#define VORL_UNIXDB_DB_WATCH_H

#include <string>

namespace vorl::unixdb {

enum class WatchedPart { lock_file = 0, data_files = 1, absence = 2 };

// True when the part was armed and no event about its files has come in
// since; reads the pending events first (never waits) unless the caller
// has just had them read.
bool watched_unchanged(int slot, WatchedPart part, bool read_events = true);
// Arms the part on the files now at the names (second may be empty);
// nothing is armed when a watch cannot be had.
void arm_watch(int slot, WatchedPart part, const std::string &first, const std::string &second);
// Forgets that the part was confirmed.
void disarm_watch(int slot, WatchedPart part);

}  // namespace vorl::unixdb

#endif
