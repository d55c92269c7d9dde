// pending_tables.cc - the table-file readers not written yet: each fails
// the load explicitly.  Removed reader by reader as they land.
#include "charset/ch_internal.h"

namespace vorl::charset {
namespace {
bool pending(const char *what) {
    set_reply(RP_NO, what);
    return false;
}
}  // namespace

bool ch_read_charnames(ch_master_record *) { return pending("charnames"); }
bool ch_read_charsets(ch_master_record *) { return pending("charsets"); }
bool ch_read_charsets_ps(ch_master_record *) { return pending("charsets_ps"); }
bool ch_read_name_content(ch_master_record *) { return pending("name content"); }
bool ch_read_charsubs(ch_master_record *) { return pending("charsubs"); }
bool ch_read_hangul(ch_master_record *) { return pending("hangul"); }
bool ch_read_countries(ch_master_record *) { return pending("countries"); }
bool ch_read_languages(ch_master_record *) { return pending("languages"); }

}  // namespace vorl::charset
