// pbl_isam_walk.h - reading every record of an ISAM file whose key of one
// index begins with a prefix, in one pass.
//
// The walk reads the index's leaves in key order from the first key not
// below the prefix, and then the records' data through the main file in
// record order, so that each block of either file is reached once instead
// of once a record.  What it reads is what pblIsamFind, pblIsamGet and
// pblIsamReadData give record by record.  Like the rest of the ISAM layer
// it locks nothing: callers hold pbl_mutex around the call.
#ifndef VORL_PBL_ISAM_WALK_H
#define VORL_PBL_ISAM_WALK_H

#include <stdint.h>

#include <string>
#include <vector>

#include "vorl/pbl_isam.h"

namespace vorl::pbl::isam {

// One record found: its key of the walked index (keys[keyAt..]) and its
// data (data[dataAt..], at most the walk's room).
struct WalkRecord {
    uint64_t main;  // the record's main key, as a number
    uint32_t keyAt;
    uint32_t keyLen;
    uint32_t dataAt;
    uint32_t dataLen;
};

struct WalkResult {
    std::vector<WalkRecord> records;  // in key order
    std::string keys;
    std::string data;
};

// Collects into out (emptied first) the records whose key of index begins
// with prefix and is at least minkeylen bytes long, in key order, each with
// the first dataroom bytes of its data.  The index must be unique and in
// byte order (1010 otherwise).  0 when the walk reached the end of the
// prefix's keys; -1 with pbl_errno when it stopped at a record that could
// not be found or read (or on 1001), out then holding the records before
// it.  No key beginning with the prefix is 0 with no records.
int pblIsamWalkPrefix(pblIsamFile_t *isamfile, int index, const void *prefix, int prefixlen, int minkeylen,
                      long dataroom, WalkResult *out);

}  // namespace vorl::pbl::isam

#endif
