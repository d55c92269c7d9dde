// mm_file_members.cc - the list of configuration files read, and the
// position text of reader errors.
//
// While the configuration is compiled (mm_environment.force_config_read)
// every reader records each file it tries to open: the name and its
// modification time (0 when the file did not exist).  The list keeps the
// most recent first, one node per name compared without regard to case
// (the first time recorded stays).  At the end of start-up the list is
// moved into the master record's file_member table, so the table names the
// files in the reverse order of their first recording.
//
// Interface: mm_file_member_list, mm_add_file_member, mm_dump_file_members,
// mm_add_position (vorl/config/pool.h).
//
// Diagnostics: mm_dump_file_members returns 9 (nothing listed), 96 (moved)
// or 201 with "no room in file member table for file string" followed by
// the name (8192 entries used) or "no room in pool for file member string "
// followed by the name.  mm_add_position appends " -- line #N in file NAME"
// to the text of mm_global_reply.
#include <cstdint>
#include <string>

#include "config/config_internal.h"
#include "vorl/config/pool.h"
#include "vorl/util/strings.h"

vstringl *mm_file_member_list = nullptr;

namespace {

bool same_name(const vstring &a, const vstring &b) {
    if (a.length != b.length) return false;
    for (int32_t i = 0; i < a.length; ++i) {
        if (convert_to_lowercase[static_cast<unsigned char>(a.body[i])] !=
            convert_to_lowercase[static_cast<unsigned char>(b.body[i])])
            return false;
    }
    return true;
}

bool listed(const vstring &name) {
    for (const vstringl *node = mm_file_member_list; node != nullptr; node = node->link)
        if (same_name(node->val, name)) return true;
    return false;
}

int32_t time_of(const vstringl *node) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(node->index));
}

std::string text_of(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length));
}

// Moves the front node into the table; 96 done, else 201 with the text set.
rp_replyval move_front(mm_master_record *m) {
    using vorl::config::set_global_reply;
    vstringl *node = mm_file_member_list;
    void *table = m->file_member;
    if (!mm_check_array_size(m->file_member_use, MM_FILE_MEMBER_MAXIMUM, 1, sizeof(mm_file_member_type),
                             &m->file_member_size, &table)) {
        set_global_reply(201, "no room in file member table for file string" + text_of(node->val));
        return 201;
    }
    m->file_member = static_cast<mm_file_member_type *>(table);
    const int32_t index = mm_put_pool_string(&node->val, FALSE, FALSE);
    if (index < 0) {
        set_global_reply(201, "no room in pool for file member string " + text_of(node->val));
        return 201;
    }
    mm_file_member_type &entry = m->file_member[m->file_member_use++];
    entry.file_name = index;
    entry.file_time = time_of(node);
    mm_file_member_list = node->link;
    dispose_vstringl_cache(&node);
    return 96;
}

}  // namespace

void mm_add_file_member(const vstring *name, int32_t file_time) {
    if (name == nullptr || name->length <= 0) return;
    if (!mm_environment.force_config_read) return;
    if (listed(*name)) return;
    vstringl *node = nullptr;
    new_vstringl_cache(&node);
    if (node == nullptr) return;
    copyvstring(&node->val, name);
    node->index = reinterpret_cast<void *>(static_cast<intptr_t>(file_time));
    node->prev = nullptr;
    node->link = mm_file_member_list;
    mm_file_member_list = node;
}

rp_replyval mm_dump_file_members(void) {
    rp_replyval result = 9;
    if (mm_file_member_list != nullptr && mm_master_table == nullptr) {
        vorl::config::set_global_reply(201, "no room in file member table for file string" +
                                                text_of(mm_file_member_list->val));
        return 201;
    }
    while (mm_file_member_list != nullptr) {
        result = move_front(mm_master_table);
        if (result != 96) return result;
    }
    return result;
}

void mm_add_position(const indirect_file_stack *file_stack) {
    if (file_stack == nullptr) return;
    const int32_t depth = file_stack->index;
    if (depth < 1 || depth > INDIRECT_FILE_STACK_DEPTH) return;
    std::string text = " -- line #" + std::to_string(file_stack->line_count[depth - 1]) + " in file " +
                       text_of(file_stack->names[depth - 1]);
    vorl::config::append_global_reply(text);
}
