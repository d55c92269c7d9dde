// config_internal.h - what the modules of the configuration layer share.
//
// mm_config_read is the load state (a config_states).  The option
// vocabulary (option_fields.def) is compiled once into kOptionFields, in
// the reader's look-up order; the writer finds a field by name there.
// set_global_reply fills mm_global_reply in one step, so a failure never
// leaves a new text beside an old value.
#ifndef VORL_SRC_CONFIG_INTERNAL_H
#define VORL_SRC_CONFIG_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorl/config/master.h"

namespace vorl::config {

extern int32_t mm_config_read;

enum class option_kind { INT, BOOL, TEXT, TEXTDEF, TEXTEMPTY, TEXTNUL, REAL, LIST, CHARS, SIZE, SIZEADD,
                         SIZECAP, LDAP, SPECIAL };

// One option of the vocabulary.  offset is the field's byte offset in
// mm_master_record; text_default is the default of a text or LDAP option
// (null for the others), int_default that of a number (reals: real_default).
struct option_field {
    const char *name;
    option_kind kind;
    size_t offset;
    int64_t int_default;
    double real_default;
    const char *text_default;
    int64_t low;
    int64_t high;
};

extern const option_field kOptionFields[];
extern const size_t kOptionFieldCount;

// The option of that name (exact, upper case), or null.
const option_field *find_option_field(std::string_view name);

// The field of an option inside a record.
template <class T>
T *field_of(mm_master_record *m, const option_field &f) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(m) + f.offset);
}
template <class T>
const T *field_of(const mm_master_record *m, const option_field &f) {
    return reinterpret_cast<const T *>(reinterpret_cast<const char *>(m) + f.offset);
}

// mm_global_reply := value, text (cut at 252), os values.
void set_global_reply(rp_replyval value, std::string_view text, int32_t os1 = 0, int32_t os2 = 0);
// Appends text to mm_global_reply's text (cut at 252).
void append_global_reply(std::string_view text);

// Taken by the first uses of mm_security_options, so that threads that
// find the security file unread read it once; start-up creates it.
extern OS_MUTEX mm_security_mutex;

}  // namespace vorl::config
#endif
