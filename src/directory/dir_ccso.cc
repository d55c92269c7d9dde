// dir_ccso.cc - the CCSO method of the directory channel: one nameserver
// connection per context, re-pointed when another CCSO domain comes up,
// and the name variants looked up through the CCSO lookup.
//
// Interface: src/directory/dir_internal.h (ccso_open, ccso_lookup,
// ccso_close).  A single match is one that the lookup took as such
// (move_fwd): a response that the server ended with "too many matches" is
// listed as choices however few entries it carried.  Diagnostics (debug
// above 0): the CCSO layer's trace and the status lines of "  ph_begin"
// and "  ph_lookup".
#include <string>

#include "directory/dir_internal.h"
#include "vorl/ccso/lookup.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::directory {

void ccso_close(dir_open_db *db) {
    if (db->ph != nullptr) (void)ph_end(&db->ph);
    db->ph = nullptr;
}

int32_t ccso_open(Conversion &c) {
    dir_open_db *db = c.db;
    ccso_close(db);
    const int32_t st = ph_begin(&db->ph, c.options, &db->host, c.debug);
    if (!PH_STATUS_IS_SUCCESS(st)) {
        if (c.debug > 0) ph_error("  ph_begin", st);
        db->ph = nullptr;
        return DIR_TEMPORARY_FAILURE;
    }
    return 1;
}

int32_t ccso_lookup(Conversion &c) {
    int32_t st = PH_NOMATCHES, matches = 0;
    boolean move_fwd = FALSE;
    vstring out_addr, out_name;
    bigvstringl start{};
    for (const std::string &variant : c.variants) {
        dispose_bigvstringl_list(&start.link);
        start.link = nullptr;
        bigvstringl *tail = &start;
        vstring name;
        set_text(&name, variant);
        out_addr.length = out_name.length = 0;
        matches = 0;
        move_fwd = FALSE;
        st = ph_lookup(c.db->ph, &name, &out_addr, &out_name, &tail, &matches, &move_fwd, c.debug);
        if (PH_STATUS_IS_SUCCESS(st)) break;
    }
    if (!PH_STATUS_IS_SUCCESS(st)) {
        dispose_bigvstringl_list(&start.link);
        if (st == PH_NOMATCHES) {
            set_text(c.reason, "Not found in directory");
            return DIR_NOT_CONVERTED;
        }
        if (st == PH_TOOMANYMATCHES) {
            set_text(c.reason, " Too many matches found");
            return DIR_NOT_CONVERTED;
        }
        if (c.debug > 0) ph_error("  ph_lookup", st);
        return DIR_TEMPORARY_FAILURE;
    }
    if (start.link != nullptr) start.link->prev = nullptr;
    c.lines.adopt(start.link);
    start.link = nullptr;
    if (move_fwd) {
        if (out_addr.length > 0) {
            copyvstring(c.result, &out_addr);
            return DIR_CONVERTED;
        }
        set_text(c.reason, "Found " + std::string(view(out_name)) + " but no mail address listed");
        return DIR_NOT_CONVERTED;
    }
    if (matches != 0) return c.ambiguous(matches < 0 ? "Ambiguous address specified" : "Ambiguous, choose one of:");
    set_text(c.reason, "Not found in directory");
    return DIR_NOT_CONVERTED;
}

}  // namespace vorl::directory
