// pbl_journal.h - the before-image journal that makes key files crash-safe.
//
// Every key file opened for update belongs to a file set: the key files
// opened with one file set tag, or the file alone when it has none.  A set
// keeps one journal beside its first file (that file's path + "-journal").
// Between two sync points the journal receives the old image of every block
// that is overwritten in place for the first time, and the size of every
// file at the last sync point; it reaches the disk before the first write
// that depends on it.  A sync point (flush and close, with every file of the
// set outside a transaction) makes the written blocks durable and empties
// the journal.  Opening a file whose journal is hot (a writer died between
// two sync points) first puts the old images back and cuts the files to
// their recorded sizes, so the files are again as at the last sync point.
// The layout of the journal is described at the top of pbl_journal.cc.
//
// Every routine that can fail returns -1 with the code in pbl_errno.
#ifndef VORL_PBL_JOURNAL_H
#define VORL_PBL_JOURNAL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "vorl/pbl.h"

namespace vorl::pbl {

// Rolls back the hot journal that covers the key file at path, if there is
// one that no live writer holds.  Called before the file is opened or
// created, also for reading.  0 when nothing was to do or the rollback is
// done; -1 with 1021 when the files cannot be opened for writing, 1024 when
// writing them back failed.
int pblJournalRecover(const char *path);

// A key file opened for update joins the journal of its file set; its
// current size is the size the journal records for it.  newFile: the file
// was just created (its directory entry is made durable at the next sync
// point).  -1 with 1001 when out of memory.
int pblJournalJoin(pblKeyFile *kf, bool newFile);

// The file leaves its set (after its last flush); the last file of a set
// removes the journal when no rollback depends on it.
void pblJournalLeave(pblKeyFile *kf);

// Before a batch of dirty blocks is written: appends the old image of every
// block that lies within its file's recorded size and is overwritten for
// the first time since the last sync point, and the record of every file of
// the set; one fsync for the whole batch.  -1 with 1024 (journal) or the
// code of a failed read of an old image.
int pblJournalPrepare(pblBlock *const *blocks, size_t count);

// A block image reached its part file: that part needs an fsync at the next
// sync point.
void pblJournalWritten(int slot, int64_t blockno);

// A sync point of the file set of slot, after its dirty blocks were
// written: fsyncs every part file written since the last one, then empties
// the journal.  Does nothing while any file of the set is inside a
// transaction.  -1 with 1024 when an fsync or the journal fails; after a
// failed fsync of a part the set declares no further sync point (its
// journal stays hot, so the next open rolls back to the last good one).
int pblJournalSyncPoint(int slot);

// The path of the journal that a file's own name leads to.
std::string pblJournalPathOf(const char *path);

// Test hook: called with the step just done during write-outs and sync
// points (null in production).
enum JournalStep {
    kJournalRecordsWritten = 1,  // records appended, not yet synced
    kJournalSynced = 2,          // the journal reached the disk
    kJournalBlockWritten = 3,    // one block image written in place
    kJournalDataSynced = 4,      // the part files of the set reached the disk
    kJournalEmptied = 5,         // the journal was emptied: sync point done
};
extern void (*pblJournalStepHook)(int step);

// The fsync used for data and journal files; a test may replace it to
// make it fail.
extern int (*pblJournalFsync)(int fd);

}  // namespace vorl::pbl

#endif
