// ch_core.cc - the character-set module's globals, its reply and the
// string pool.
//
// Interface (database.h): ch_master_table, ch_environment, ch_rrply;
// internally ch_global_reply, set_reply, append_position, ch_string,
// ch_next_string, ch_new_vstring.
//
// A string in the pool is a length byte followed by its characters; its
// index is the 1-based position of its first character.  Strings are read
// only within the pool's used part, so a damaged index gives an empty
// string, never a read outside the pool.
//
// Diagnostics: "chars array storage exhausted" (201) when the pool is full.
#include <algorithm>
#include <cstring>
#include <string>

#include "charset/ch_internal.h"
#include "vorl/util/strings.h"

ch_master_record *ch_master_table = nullptr;
ch_environment_record ch_environment = {FALSE, FALSE, config_unread};

namespace vorl::charset {

rp_bufstruct ch_global_reply = {RP_OK, {0, {0}, {0}}, 0, 0};
config_states ch_config_read = config_unread;
sy_tableentry *ch_mnemonic_table = nullptr;
uint16_t *ch_mnemonic_values = nullptr;

void set_reply(rp_replyval val, std::string_view text, int32_t os1, int32_t os2) {
    ch_global_reply.rp_val = val;
    initstring(&ch_global_reply.rp_line, text.data(),
               static_cast<int32_t>(std::min<size_t>(text.size(), VSTRING_CAPACITY)));
    ch_global_reply.os_val1 = os1;
    ch_global_reply.os_val2 = os2;
}

void append_position(int32_t line, std::string_view type_name) {
    std::string tail = " -- line #" + std::to_string(line) + " of " + std::string(type_name) + " file";
    catnchar(&ch_global_reply.rp_line, tail.data(), static_cast<int32_t>(tail.size()));
}

std::string_view ch_string(const ch_master_record *m, int32_t index) {
    if (m == nullptr || m->chars == nullptr || index < 2 || index > m->chars_use) return {};
    const unsigned char *p = m->chars + index - 1;
    int32_t len = p[-1];
    if (index - 1 + len > m->chars_use) len = m->chars_use - (index - 1);
    return {reinterpret_cast<const char *>(p), static_cast<size_t>(len)};
}

int32_t ch_next_string(const ch_master_record *m, int32_t index) {
    if (m == nullptr || m->chars == nullptr || index < 2 || index > m->chars_use) return 0;
    int32_t next = index + m->chars[index - 2] + 1;
    return next <= m->chars_use + 1 ? next : 0;
}

int32_t ch_new_vstring(std::string_view text) {
    ch_master_record *m = ch_master_table;
    const auto len = static_cast<int32_t>(std::min<size_t>(text.size(), 255));
    if (m == nullptr || m->chars == nullptr || m->chars_use + len + 1 > m->chars_size) {
        set_reply(RP_NO, "chars array storage exhausted");
        return -1;
    }
    m->chars[m->chars_use] = static_cast<unsigned char>(len);
    std::memcpy(m->chars + m->chars_use + 1, text.data(), static_cast<size_t>(len));
    int32_t index = m->chars_use + 2;
    m->chars_use += len + 1;
    return index;
}

}  // namespace vorl::charset

extern "C" rp_replyval ch_rrply(rp_bufstruct *valstr) {
    if (valstr != nullptr) *valstr = vorl::charset::ch_global_reply;
    return RP_OK;
}
