// da_container_label.h - the labels a converter gives to a structured
// level it writes out anew: its type and subtype, whether it writes
// boundary lines and whether an empty line follows each opening one.
#ifndef VORL_SRC_MIME_DA_CONTAINER_LABEL_H
#define VORL_SRC_MIME_DA_CONTAINER_LABEL_H

#include "vorl/mime/walk.h"

namespace vorl::mime {

struct container_label {
    const char *type;
    const char *subtype; // null: the walk's multipart_subtype
    bool marker;
    bool preblank;
};

// How the two Macintosh pair kinds are named.
enum class appledouble_names { own, appledouble, header_set };

inline container_label label_of_container(da_part kind, appledouble_names pair) {
    container_label l{"multipart", nullptr, true, false};
    switch (kind) {
    case da_part_message: l = {"message", "rfc822", false, false}; break;
    case da_part_mixed: l.subtype = "mixed"; break;
    case da_part_parallel: l.subtype = "parallel"; break;
    case da_part_alternative: l.subtype = "alternative"; break;
    case da_part_digest: l.subtype = "digest", l.preblank = true; break;
    case da_part_signed: l.subtype = "signed"; break;
    case da_part_encrypted: l.subtype = "encrypted"; break;
    case da_part_appledouble:
    case da_part_header_set:
        if (pair == appledouble_names::own)
            l.subtype = kind == da_part_appledouble ? "appledouble" : "header-set";
        else
            l.subtype = pair == appledouble_names::header_set ? "header-set" : "appledouble";
        break;
    case da_part_report: l.subtype = "report"; break;
    case da_part_message_headers: l = {"TEXT", "RFC822-HEADERS", false, false}; break;
    case da_part_tunnel: l = {"APPLICATION", "MIME", false, false}; break;
    default: break;
    }
    return l;
}

}  // namespace vorl::mime

#endif
