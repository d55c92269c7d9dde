// mm_alias_lookup.cc - finding one alias in the alias file or in an alias
// database, applying its keyword members, and leaving the state from which
// mmc_next_user hands its members out.
//
// Both lookups walk the alias's members through a cursor: the alias file's
// member entries (alias_entry up to alias_last) or the comma-separated
// items of the database value.  A simple alias applies its leading keyword
// members; its remaining members are the addresses.  A first member "<"
// followed by a URL template makes a list kept elsewhere: the template is
// resolved for the address and the list opened, the keyword members after
// the template decide who may post and whether a moderator gets the
// posting, and up to five positional members (envelope From, Reply-to,
// Errors-to, Warnings-to, Comments) follow them.  A posting that goes to
// the moderator leaves the moderator's address as the only member and the
// alias's values as they were before the list's keywords ran.
//
// A keyword whose list or header file cannot be opened makes the whole
// lookup fail as a list that cannot be opened does (the alias is not
// "not found", so no later source or local user takes its mail).  A list
// file named by a personal alias is refused as one that cannot be opened
// while the process runs with raised privileges.
//
// Interface (vorl/address/alias.h): mm_alias_lookup_hash,
// mm_alias_lookup_database.
//
// Diagnostics (debug level 1 and more): "Error resolving alias file URL",
// "Error resolving alias database URL", "Cannot find alias file %.*s",
// "Alias file %.*s is locked", "Error opening alias file %.*s", "Error
// accessing alias database", "Error accessing alias database and
// USE_ALIAS_DATABASE=2, so returning temp error".
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "address/alias_keyword_internal.h"
#include "vorl/address/alias.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/context.h"
#include "vorl/os/names.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace vorl::address {
namespace {

constexpr int32_t kSequenceGroup = 10000000;

// The in-out values of one lookup.
struct lookup_call {
    mm_context *context;
    const vstring *adr, *xadr, *subaddress;
    int32_t *status_bits;
    int32_t *alias_index, *alias_using;
    bigvstring *alias_line;
    int32_t *alias_lineptr;
    vstring *set_envelope_from, *set_reply_to, *set_errors_to, *set_warnings_to, *set_comments;
    vstring *set_username, *set_list_tag;
    int32_t *set_sequence_number, *set_delivery_receipt, *set_read_receipt;
    boolean expanding, private_list;
    vstring *private_name, *list_name, *digest_delta;
    boolean *receivedfor, *receivedfrom;
    int32_t *set_holdit;
    mm_sieve **sieve;
    mm_header_addition_record **header_addition;
    mm_alias_arguments *set_arguments;
    bool database;  // the debug texts name the database
};

// What the keywords of one alias set beside the caller's values.
struct keyword_state {
    vstring sequence_file_name;
    boolean sequence_prefix = FALSE, sequence_strip = FALSE;
    boolean originator_reply = FALSE;
    int32_t suppress_delivery = 0, suppress_read = 0;
    vstring moderator_address;

    keyword_state() {
        sequence_file_name.length = 0;
        moderator_address.length = 0;
    }
};

// The alias file's member entries from *alias_entry up to alias_last.
class pool_cursor {
  public:
    pool_cursor(int32_t *entry, int32_t last) : entry_(entry), last_(last) {}
    bool current(vstring *member) const {
        const mm_master_record *m = mm_master_table;
        const int32_t n = *entry_;
        if (n < 1 || n >= last_ || m->alias_member == nullptr || n > m->alias_member_use) return false;
        mm_get_pool_string(member, m->alias_member[n - 1]);
        return true;
    }
    void next() { ++*entry_; }
    // Whether the member at the cursor is followed by another one.
    bool more_after() const { return *entry_ + 1 < last_; }

  private:
    int32_t *entry_;
    int32_t last_;
};

// The comma-separated items of one line, from *lineptr on.
class line_cursor {
  public:
    line_cursor(mm_context *context, bigvstring *line, int32_t *lineptr)
        : context_(context), line_(line), lineptr_(lineptr) {}
    bool current(vstring *member) {
        next_ = *lineptr_;
        return mmc_bigget_url_string(context_, 0, FALSE, member, ',', line_, &next_, TRUE) != FALSE;
    }
    // Past the item current read last.
    void next() { *lineptr_ = next_; }
    // A database value's last item may be a keyword too.
    bool more_after() const { return true; }

  private:
    mm_context *context_;
    bigvstring *line_;
    int32_t *lineptr_;
    int32_t next_ = 1;
};

int32_t apply_keyword(const lookup_call &k, keyword_state &s, const char *name, vstring *argument) {
    return mm_alias_keyword(k.context, name, argument, k.expanding, k.receivedfor, k.receivedfrom,
                            &s.sequence_file_name, &s.sequence_prefix, &s.sequence_strip, k.status_bits,
                            &s.originator_reply, &s.suppress_delivery, &s.suppress_read, k.private_name,
                            &s.moderator_address, k.set_username, k.set_list_tag, k.list_name, k.digest_delta,
                            k.set_envelope_from, k.set_holdit, k.set_delivery_receipt, k.sieve, k.header_addition,
                            k.private_list, k.set_arguments);
}

// A list that cannot be opened now: refused while expanding or
// reprocessing, else handed to reprocessing.
int32_t cannot_open(const lookup_call &k) {
    if (k.expanding || (k.context != nullptr && k.context->mm_reprocessing)) return MM_ALIAS_UNREADABLE;
    *k.set_holdit |= MM_HOLD_REPROCESS;
    return MM_ALIAS_REPROCESS;
}

// The lookup's verdict for a keyword result below 1.
int32_t keyword_failure(const lookup_call &k, int32_t r) {
    return r == MM_KEYWORD_CANNOT_OPEN ? cannot_open(k) : r;
}

// A number from the sequence file a keyword named, kept with the group
// the old value counted.
void sequence_step(const lookup_call &k, const keyword_state &s) {
    if (s.sequence_file_name.length <= 0) return;
    const int64_t group = std::abs(static_cast<int64_t>(*k.set_sequence_number)) / kSequenceGroup;
    const int32_t got = os_get_sequence_number(&s.sequence_file_name, 1, k.private_list);
    if (got <= 0) {
        *k.set_sequence_number = 0;
        return;
    }
    int64_t value = std::min<int64_t>(got + group * kSequenceGroup, INT32_MAX);
    if (s.sequence_strip) value = value % kSequenceGroup + kSequenceGroup;
    *k.set_sequence_number = static_cast<int32_t>(s.sequence_prefix ? value : -value);
}

void receipt_step(const lookup_call &k, const keyword_state &s) {
    if (s.suppress_delivery > 0) {
        int32_t &d = *k.set_delivery_receipt;
        if ((d & MM_RECEIPT_SUCCESS) != 0) d = (d & ~MM_RECEIPT_SUCCESS) | MM_RECEIPT_RELAYED;
        d |= MM_RECEIPT_FAILURE;
    }
    if (s.suppress_read > 0) *k.set_read_receipt = -1;
}

bool is_keyword(const vstring &member, char name[MM_ALIAS_KEYWORD_WIDTH + 1], vstring *argument) {
    return mm_alias_keyword_member(&member, name, argument) != FALSE;
}

// A positional member that leaves its value as it is.
bool keeps_value(const vstring &member) {
    if (member.length <= 0) return true;
    return member.length == 1 && std::strchr("^&*", member.body[0]) != nullptr;
}

// Values a posting to the moderator goes without.
struct saved_values {
    mm_header_addition_record *header_addition;
    vstring username, list_tag;
    mm_alias_arguments arguments;
    int32_t delivery_receipt, read_receipt;

    explicit saved_values(const lookup_call &k)
        : header_addition(*k.header_addition), username(*k.set_username), list_tag(*k.set_list_tag),
          arguments(*k.set_arguments), delivery_receipt(*k.set_delivery_receipt),
          read_receipt(*k.set_read_receipt) {}
    void restore(const lookup_call &k) const {
        *k.header_addition = header_addition;
        *k.set_username = username;
        *k.set_list_tag = list_tag;
        *k.set_arguments = arguments;
        *k.set_delivery_receipt = delivery_receipt;
        *k.set_read_receipt = read_receipt;
    }
};

// Resolves and opens the list of a list kept elsewhere; 1 with *uind, else
// the lookup's result.
int32_t open_alias_list(const lookup_call &k, const vstring &first, int32_t *uind) {
    *uind = 0;
    vstring url{}, mbox{};
    initstring(&url, first.body + 1, first.length - 1);
    copyvstring(&mbox, k.adr);
    if (mm_determine_url(nullptr, 3, k.xadr, &mbox, k.subaddress, &url) < 1) {
        alias_debug(k.context, 1, k.database ? "Error resolving alias database URL\n"
                                             : "Error resolving alias file URL\n");
        return MM_ALIAS_NO_LIST;
    }
    int32_t r = -1;
    if (!kw_personal_file_refused(k.private_list != FALSE, kw_view(url)))
        r = mmc_open_url(k.context, uind, &url, MM_URL_PLAIN_FILE_NAMES | MM_URL_REFUSE_LOCKED);
    if (r == 1) return 1;
    *uind = 0;
    if (r == 0) {
        alias_debug(k.context, 1, "Cannot find alias file %.*s\n", url.length, url.body);
        return MM_ALIAS_NO_LIST;
    }
    if (r == -4) {
        alias_debug(k.context, 1, "Alias file %.*s is locked\n", url.length, url.body);
        return MM_ALIAS_LOCKED;
    }
    alias_debug(k.context, 1, "Error opening alias file %.*s\n", url.length, url.body);
    return cannot_open(k);
}

// The positional members from the cursor on.
template <typename Cursor>
void positional_members(const lookup_call &k, const keyword_state &s, Cursor &cur) {
    vstring *const targets[] = {k.set_envelope_from, k.set_reply_to, k.set_errors_to, k.set_warnings_to,
                                k.set_comments};
    vstring member{};
    bool have_errors_to = false, from_usable = false;
    for (int i = 0; i < 5 && cur.current(&member); ++i, cur.next()) {
        if (i == 2) have_errors_to = true;
        if (keeps_value(member)) continue;
        copyvstring(targets[i], &member);
        if (i == 0) from_usable = true;
    }
    if (s.originator_reply && k.context != nullptr) {
        const vstring &ret = k.context->mm_return_address;
        if (k.set_reply_to->length > 0 && ret.length > 0 && k.set_reply_to->length + ret.length <= 249) {
            catchar(k.set_reply_to, ',');
            catchar(k.set_reply_to, ' ');
            catvstring(k.set_reply_to, &ret);
        }
    }
    const mm_master_record *m = mm_master_table;
    if (m->use_errors_to && !have_errors_to && from_usable) copyvstring(k.set_errors_to, k.set_envelope_from);
}

// The lookup once the alias is found and the cursor stands on its first
// member; file: the members are the alias file's (the last one is always
// an address, and a list's expandability is always tested).
template <typename Cursor>
int32_t lookup_found(const lookup_call &k, Cursor &cur, bool file) {
    keyword_state s;
    char name[MM_ALIAS_KEYWORD_WIDTH + 1];
    vstring first, member, argument;
    first.length = member.length = argument.length = 0;
    if (!cur.current(&first)) return MM_ALIAS_NOT_FOUND;
    const mm_master_record *m = mm_master_table;
    bool expandable = !(k.expanding && !m->expandable_default);

    if (!(first.length > 1 && first.body[0] == '<')) {
        // A simple alias: its leading keyword members, then the addresses.
        while ((!file || cur.more_after()) && cur.current(&member) &&
               is_keyword(member, name, &argument)) {
            const int32_t r = apply_keyword(k, s, name, &argument);
            if (r < 1) return keyword_failure(k, r);
            cur.next();
        }
        sequence_step(k, s);
        receipt_step(k, s);
        return MM_ALIAS_FOUND;
    }

    int32_t uind = 0;
    int32_t r = open_alias_list(k, first, &uind);
    if (r != 1) return r;
    cur.next();
    s.originator_reply = FALSE;
    s.suppress_delivery = s.suppress_read = 1;
    const saved_values saved(k);
    *k.set_delivery_receipt = (*k.set_delivery_receipt & ~MM_RECEIPT_DELAY) | MM_RECEIPT_LIST;

    enum class moderation { undecided, originator_moderates, to_moderator } decided = moderation::undecided;
    bool member_follows = false;
    while (cur.current(&member)) {
        if (!is_keyword(member, name, &argument)) {
            member_follows = true;
            break;
        }
        r = apply_keyword(k, s, name, &argument);
        if (r == MM_KEYWORD_MODERATOR) {
            if (decided == moderation::undecided) decided = moderation::originator_moderates;
        } else if (r == MM_KEYWORD_EXPANDABLE) {
            expandable = true;
        } else if (r == MM_KEYWORD_TO_MODERATOR) {
            if (!k.expanding && decided == moderation::undecided) decided = moderation::to_moderator;
        } else if (r < 1) {
            mmc_close_url(uind, mm_url_same);
            return keyword_failure(k, r);
        }
        cur.next();
    }
    // A database value ending in keywords is not tested for expandability.
    if (!expandable && (file || member_follows)) {
        mmc_close_url(uind, mm_url_same);
        return MM_ALIAS_REFUSED;
    }
    if (decided == moderation::undecided && s.moderator_address.length > 0 && !k.expanding) {
        vstring moderator{}, originator{};
        kw_normalise(k.context, kw_view(s.moderator_address), &moderator);
        kw_originator(k.context, &originator);
        if (moderator.length > 0 && !same_text_nocase(moderator, originator)) decided = moderation::to_moderator;
    }
    if (decided == moderation::to_moderator) {
        mmc_close_url(uind, mm_url_same);
        if (s.moderator_address.length <= 0) return MM_ALIAS_NO_MODERATOR;
        biginitstring(k.alias_line, s.moderator_address.body, s.moderator_address.length);
        *k.alias_lineptr = 1;
        *k.alias_using = mm_using_line;
        saved.restore(k);
        return MM_ALIAS_FOUND;
    }
    sequence_step(k, s);
    positional_members(k, s, cur);
    *k.alias_using = mm_using_file;
    *k.alias_index = uind;
    k.alias_line->length = 0;
    k.alias_line->body[0] = '\0';
    *k.alias_lineptr = 1;
    receipt_step(k, s);
    return MM_ALIAS_FOUND;
}

}  // namespace
}  // namespace vorl::address

using namespace vorl::address;

#define VORL_LOOKUP_CALL(database_)                                                                              \
    lookup_call k{context,         adr,                xadr,           subaddress,      status_bits,             \
                  alias_index,     alias_using,        alias_line,     alias_lineptr,   set_envelope_from,       \
                  set_reply_to,    set_errors_to,      set_warnings_to, set_comments,   set_username,            \
                  set_list_tag,    set_sequence_number, set_delivery_receipt, set_read_receipt, expanding,       \
                  private_list,    private_name,       list_name,      digest_delta,    receivedfor,             \
                  receivedfrom,    set_holdit,         sieve,          header_addition, set_arguments,           \
                  database_}

int32_t mm_alias_lookup_hash(struct mm_context *context, const vstring *adr, const vstring *xadr,
                             const vstring *subaddress, int32_t *status_bits, int32_t *alias_entry,
                             int32_t *alias_last, int32_t *alias_index, int32_t *alias_using, bigvstring *alias_line,
                             int32_t *alias_lineptr, vstring *set_envelope_from, vstring *set_reply_to,
                             vstring *set_errors_to, vstring *set_warnings_to, vstring *set_comments,
                             vstring *set_username, vstring *set_list_tag, int32_t *set_sequence_number,
                             int32_t *set_delivery_receipt, int32_t *set_read_receipt, boolean expanding,
                             boolean private_list, vstring *private_name, vstring *list_name, vstring *digest_delta,
                             boolean *receivedfor, boolean *receivedfrom, int32_t *set_holdit,
                             struct mm_sieve **sieve, mm_header_addition_record **header_addition,
                             mm_alias_arguments *set_arguments) {
    VORL_LOOKUP_CALL(false);
    *status_bits = MM_ALIAS_STATUS_PUBLIC;
    *alias_using = mm_using_pool;
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->alias_hash == nullptr || m->alias_map == nullptr || adr == nullptr) return 0;
    int32_t h = m->alias_hash_size;
    if (sy_find(adr, m->alias_hash, m->alias_hash_size, sy_oldsym, &h, m->alias_hash_size) != sy_success ||
        h < 1 || h >= m->alias_hash_size)
        return MM_ALIAS_NOT_FOUND;
    *alias_entry = m->alias_map[h - 1];
    *alias_last = m->alias_map[h];
    pool_cursor cur(alias_entry, *alias_last);
    return lookup_found(k, cur, true);
}

int32_t mm_alias_lookup_database(struct mm_context *context, const vstring *adr, const vstring *xadr,
                                 const vstring *subaddress, int32_t the_database, int32_t *status_bits,
                                 int32_t *alias_index, int32_t *alias_using, bigvstring *alias_line,
                                 int32_t *alias_lineptr, vstring *set_envelope_from, vstring *set_reply_to,
                                 vstring *set_errors_to, vstring *set_warnings_to, vstring *set_comments,
                                 vstring *set_username, vstring *set_list_tag, int32_t *set_sequence_number,
                                 int32_t *set_delivery_receipt, int32_t *set_read_receipt, boolean expanding,
                                 boolean private_list, vstring *private_name, vstring *list_name,
                                 vstring *digest_delta, boolean *receivedfor, boolean *receivedfrom,
                                 int32_t *set_holdit, struct mm_sieve **sieve,
                                 mm_header_addition_record **header_addition, mm_alias_arguments *set_arguments) {
    VORL_LOOKUP_CALL(true);
    *status_bits = MM_ALIAS_STATUS_PUBLIC;
    *alias_using = mm_using_line;
    *alias_lineptr = 1;
    alias_line->length = 0;
    alias_line->body[0] = '\0';
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || adr == nullptr) return MM_ALIAS_NOT_FOUND;
    const bool system = the_database == alias_database;
    vstring key{};
    copyvstring(&key, adr);
    os_status_bits bits = 0;
    os_search_context cursor;
    std::memset(cursor, '0', sizeof cursor);
    const int r = os_bigsearch_database(static_cast<os_databases>(the_database), &key, alias_line, &bits,
                                        search_first, cursor);
    if (r < 0) {
        alias_line->length = 0;
        if (system && m->use_alias_database == 2) {
            alias_debug(context, 1, "Error accessing alias database and USE_ALIAS_DATABASE=2, so returning "
                                    "temp error\n");
            return MM_ALIAS_DATABASE_TEMPORARY;
        }
        alias_debug(context, 1, "Error accessing alias database\n");
        return MM_ALIAS_DATABASE;
    }
    if (r != 1 || alias_line->length <= 0) {
        alias_line->length = 0;
        return MM_ALIAS_NOT_FOUND;
    }
    alias_line->body[alias_line->length] = '\0';
    *status_bits = system ? static_cast<int32_t>((bits & ~static_cast<os_status_bits>(MM_ALIAS_STATUS_HEADER_EXPANSION)) |
                                                 MM_ALIAS_STATUS_PUBLIC)
                          : static_cast<int32_t>(bits);
    line_cursor cur(context, alias_line, alias_lineptr);
    const int32_t result = lookup_found(k, cur, false);
    if (result != MM_ALIAS_FOUND) *alias_lineptr = 1;
    return result;
}
