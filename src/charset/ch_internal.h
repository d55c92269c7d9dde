// ch_internal.h - what the modules of the character-set database share
// inside the library: the module's reply, strings of the pool, the
// load-time mnemonic table and the table-file readers ch_init runs.
#ifndef VORL_CHARSET_CH_INTERNAL_H
#define VORL_CHARSET_CH_INTERNAL_H

#include <cstdint>
#include <string_view>

#include "vorl/charset/database.h"

namespace vorl::charset {

// The module's last reply (ch_rrply copies it).
extern rp_bufstruct ch_global_reply;
// config_read or config_mapped once loaded.
extern config_states ch_config_read;
// During a load from table files only: mnemonic -> 16-bit Unicode value,
// 32,767 entries, case-sensitive; the value of entry e is mnemonic_values[e].
constexpr int32_t kMnemonicTableSize = 32767;
extern sy_tableentry *ch_mnemonic_table;
extern uint16_t *ch_mnemonic_values;

// Sets the module reply: value, text, operating-system values.
void set_reply(rp_replyval val, std::string_view text, int32_t os1 = 0, int32_t os2 = 0);
// Appends " -- line #N of TYPE file" to the reply text.
void append_position(int32_t line, std::string_view type_name);

// The string at 1-based index of the pool (its length byte stands before
// it); empty for 0 or an index outside the pool's used part.
std::string_view ch_string(const ch_master_record *m, int32_t index);
// The string after the one at index (descriptive text after a mnemonic).
int32_t ch_next_string(const ch_master_record *m, int32_t index);
// Appends a counted string to the pool: its index, or -1 with reply 201
// "chars array storage exhausted".
int32_t ch_new_vstring(std::string_view text);

// The table-file readers, in the order ch_init runs them.  Each returns
// true, or false with the reply set and its file closed.
bool ch_read_charnames(ch_master_record *m);
bool ch_read_charsets(ch_master_record *m);
bool ch_read_charsets_ps(ch_master_record *m);
bool ch_read_name_content(ch_master_record *m);
bool ch_read_magic(ch_master_record *m);
bool ch_read_charsubs(ch_master_record *m);
bool ch_read_hangul(ch_master_record *m);
bool ch_read_countries(ch_master_record *m);
bool ch_read_languages(ch_master_record *m);
bool ch_read_oids(ch_master_record *m);

// The object-identifier label tree (ch_oid_table.cc).  ch_oid_child: the
// node of value v (an arc plus 1, 3 words) in the sibling tree under head,
// 0 when absent.  ch_oid_insert: the node of v among parent's children,
// inserted when absent; 0 when the table is full.
int32_t ch_oid_child(const ch_master_record *m, int32_t head, const uint32_t *v);
int32_t ch_oid_insert(ch_master_record *m, int32_t parent, const uint32_t *v);

// The definition of charset number charset_index (1-based) of m, or null.
inline const ch_charset_def *charset_of_index(const ch_master_record *m, int charset_index) {
    if (m == nullptr || m->charset_def == nullptr || charset_index < 1 || charset_index > m->charset_def_use)
        return nullptr;
    return &m->charset_def[charset_index - 1];
}

}  // namespace vorl::charset

#endif
