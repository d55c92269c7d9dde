// mm_alias_keyword.cc - applying one keyword member of an alias or list.
//
// A keyword member is "[name] argument".  Its name is folded (blanks and
// tabs left out, lower case, blank-padded to 32) and looked up in the
// keyword table by halving on the first 31 characters; an unknown name is
// ignored.  The action behind the number restricts posting, diverts to a
// moderator, sets values that travel with the expanded addresses, adds
// header lines, loads a filter or sets receipts and Received lines.
//
// A file a personal alias names (a header addition file, a filter, a list)
// is refused as one that cannot be opened while the process runs with
// raised privileges: the user chose it, the submitting process would read
// it.
//
// Interface (vorl/address/alias.h): mm_alias_keyword_name,
// mm_alias_keyword_member, mm_alias_keyword_action, mm_alias_keyword,
// mm_he_read_line, mm_dispose_header_additions.
//
// Diagnostics (debug level 2): "Alias keyword processing: Argument ...,
// Keyword ...", "  Keyword dispatch: %d", "  Unknown keyword ignored.",
// "  Null username.", "  Opening header addition file ...", "     File
// opened.", "     File not found.", "    Header addition file cannot be
// read", "    Header addition file cannot be opened, statuses (%d, %d)",
// "    No such mapping" and "    No such mapping.".
#include <cstdlib>
#include <cstring>

#include "address/alias_keyword_internal.h"
#include "address/alias_keywords.h"
#include "vorl/address/alias.h"
#include "vorl/config/channel.h"
#include "vorl/config/url.h"
#include "vorl/header/reader.h"
#include "vorl/os/files.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace vorl::address {
namespace {

// The in-out values of one call.
struct keyword_call {
    mm_context *context;
    vstring *argument;
    boolean expanding;
    boolean *receivedfor, *receivedfrom;
    vstring *sequence_file_name;
    boolean *sequence_prefix, *sequence_strip;
    int32_t *status_bits;
    boolean *originator_reply;
    int32_t *suppress_delivery, *suppress_read;
    vstring *private_name, *moderator_address, *username, *list_tag, *list_name, *digest_delta, *envelope_from;
    int32_t *holdit, *delivery_receipt;
    mm_sieve **sieve;
    mm_header_addition_record **header_addition;
    boolean private_list;
    mm_alias_arguments *arguments;
};

std::string_view arg(const keyword_call &k) { return kw_view(*k.argument); }

// The argument's first blank-separated word.
std::string_view first_word(std::string_view s) { return s.substr(0, s.find_first_of(" \t")); }

void set_text(vstring *dest, const keyword_call &k) { kw_set(dest, arg(k)); }

// The originator, or false (with a debug line) when there is none or no
// context.
bool known_originator(const keyword_call &k, vstring *originator) {
    kw_originator(k.context, originator);
    if (k.context != nullptr && originator->length > 0) return true;
    kw_debug(k.context, "  Null originator address.\n");
    return false;
}

// Is the originator on the list?  An empty originator or no context is
// not on any list; checked before the list is opened.
list_answer originator_on(const keyword_call &k, std::string_view list) {
    vstring originator{};
    if (!known_originator(k, &originator)) return list_answer::cannot_open;
    return kw_list_check(k.context, list, originator, k.private_list != FALSE);
}

// A list check's answer as a keyword result.
int32_t list_verdict(list_answer answer, int32_t on, int32_t off) {
    switch (answer) {
    case list_answer::on: return on;
    case list_answer::off: return off;
    case list_answer::locked: return MM_KEYWORD_LOCKED;
    case list_answer::cannot_open: break;
    }
    return MM_KEYWORD_CANNOT_OPEN;
}

// The results of auth_list, cant_list and moderator_list.
int32_t list_result(const keyword_call &k, int32_t on, int32_t off) {
    vstring originator{};
    if (!known_originator(k, &originator)) return MM_KEYWORD_REFUSED;
    return list_verdict(kw_list_check(k.context, arg(k), originator, k.private_list != FALSE), on, off);
}

int32_t username_list_result(const keyword_call &k, int32_t match, int32_t none) {
    if (k.context == nullptr || k.context->mm_username.length <= 0) {
        kw_debug(k.context, "  Null username.\n");
        return MM_KEYWORD_REFUSED;
    }
    return list_verdict(kw_username_list_check(k.context, arg(k), k.context->mm_username, k.private_list != FALSE),
                        match, none);
}

// auth_mapping and moderator_mapping.
int32_t auth_mapping_result(const keyword_call &k, int32_t bit, int32_t yes, int32_t no) {
    const mapping_answer a = kw_mapping_check(k.context, *k.argument, bit);
    if (a.state == mapping_state::no_context || a.state == mapping_state::no_originator) return MM_KEYWORD_REFUSED;
    if (a.state == mapping_state::no_mapping) {
        kw_debug(k.context, "    No such mapping\n");
        return MM_KEYWORD_REFUSED;
    }
    return kw_auth_yes(a) ? yes : no;
}

// The deferred, direct, hold and nohold mappings: whether the answer was yes.
bool strict_mapping_yes(const keyword_call &k, int32_t bit) {
    const mapping_answer a = kw_mapping_check(k.context, *k.argument, bit);
    if (a.state == mapping_state::no_mapping) kw_debug(k.context, "    No such mapping.\n");
    return kw_strict_yes(a);
}

int32_t cant_mapping_result(const keyword_call &k) {
    const mapping_answer a = kw_mapping_check(k.context, *k.argument, MM_CONNINFO_CANT_MAPPING);
    switch (a.state) {
    case mapping_state::no_context:
    case mapping_state::no_originator: return MM_KEYWORD_REFUSED;
    case mapping_state::no_mapping: kw_debug(k.context, "    No such mapping\n"); return MM_KEYWORD_REFUSED;
    case mapping_state::no_match: return MM_KEYWORD_APPLIED;
    case mapping_state::matched: break;
    }
    const char c = a.output.length > 0 ? a.output.body[0] : '\0';
    return c == 'y' || c == 'Y' || c == 't' || c == 'T' ? MM_KEYWORD_APPLIED : MM_KEYWORD_REFUSED;
}

bool pattern_matches(std::string_view pattern, const vstring &target) {
    vstring p{};
    kw_set(&p, pattern);
    return match_wild(&p, &target, TRUE, FALSE, '$', nullptr) != FALSE;
}

// auth_channel and cant_channel: does a word of the argument match the
// source channel's name?
bool channel_matches(const keyword_call &k) {
    vstring name{};
    if (k.context != nullptr && k.context->mm_source_channel != nullptr) {
        const char *code = k.context->mm_source_channel->chancode;
        size_t n = strnlen(code, sizeof(ch_chancode));
        while (n > 0 && (code[n - 1] == ' ' || code[n - 1] == '\0')) --n;
        kw_set(&name, std::string_view(code, n));
    }
    std::string_view words = arg(k);
    while (!words.empty()) {
        const size_t b = words.find_first_not_of(" \t");
        if (b == std::string_view::npos) break;
        words = words.substr(b);
        const std::string_view w = first_word(words);
        if (pattern_matches(w, name)) return true;
        words = words.substr(w.size());
    }
    return false;
}

// blocklimit and linelimit.
int32_t size_limit(const keyword_call &k, int32_t *limit, int32_t expected, int32_t over) {
    int32_t ptr = 1, value = 0;
    const charset blank = scan_terms(" ");
    if (!getnum(k.argument, &ptr, &value, &blank) || value < 1) return MM_KEYWORD_APPLIED;
    if (value < *limit) *limit = value;
    return value < expected ? over : MM_KEYWORD_APPLIED;
}

int32_t header_addition(const keyword_call &k) {
    mm_context *c = k.context;
    kw_debug(c, "  Opening header addition file \"%.*s\".\n", k.argument->length, k.argument->body);
    if (c == nullptr) return MM_KEYWORD_CANNOT_OPEN;
    if (kw_personal_file_refused(k.private_list != FALSE, arg(k))) {
        kw_debug(c, "    Header addition file cannot be opened, statuses (%d, %d)\n", 0, 0);
        return MM_KEYWORD_CANNOT_OPEN;
    }
    vstring name = *k.argument;
    int32_t e1 = 0, e2 = 0;
    c->mm_option_file = nullptr;
    const int32_t r = os_open_file(&c->mm_option_file, &name, k.private_list ? read_only : readconfig, 0, &e1, &e2);
    if (r == 0) {
        kw_debug(c, "     File not found.\n");
        return MM_KEYWORD_APPLIED;
    }
    if (r != 1 || c->mm_option_file == nullptr) {
        kw_debug(c, "    Header addition file cannot be opened, statuses (%d, %d)\n", e1, e2);
        c->mm_option_file = nullptr;
        return MM_KEYWORD_CANNOT_OPEN;
    }
    kw_debug(c, "     File opened.\n");
    auto *rec = static_cast<mm_header_addition_record *>(calloc(1, sizeof(mm_header_addition_record)));
    int32_t result = MM_KEYWORD_CANNOT_OPEN;
    if (rec != nullptr) {
        he_init_header(rec->header);
        if (he_read_legal_header(rec->header, c, mm_he_read_line) < 128) {
            rec->link = c->mm_last_header_addition;
            c->mm_last_header_addition = rec;
            *k.header_addition = rec;
            result = MM_KEYWORD_APPLIED;
        } else {
            kw_debug(c, "    Header addition file cannot be read\n");
            he_dispose_header(rec->header);
            free(rec);
        }
    }
    os_close_file(c->mm_option_file);
    c->mm_option_file = nullptr;
    return result;
}

int32_t load_filter(const keyword_call &k) {
    switch (mm_fixup_url(k.argument, nullptr)) {
    case 0: return MM_KEYWORD_APPLIED;
    case 1: break;
    case -2: return MM_KEYWORD_FILTER_STORE;
    default: return MM_KEYWORD_FILTER_NAMING;  // -1, and any other failure
    }
    // A filter of a personal alias is a file the user chose.
    if (kw_personal_file_refused(k.private_list != FALSE, arg(k))) return -8;
    vstring mailbox{};
    return mm_process_sieve_file(k.context, k.argument, k.sieve, k.private_list ? MM_SIEVE_USER : MM_SIEVE_CHANNEL,
                                 k.context != nullptr ? k.context->mm_source_channel : nullptr, &mailbox);
}

void hold_if(const keyword_call &k, bool hold) {
    if (hold) *k.holdit |= MM_HOLD_ADDRESSES;
}

void defer_if(const keyword_call &k, bool defer) {
    if (defer) kw_defer_from_recurrence(k.context, arg(k), &k.arguments->deferred);
}

int32_t dispatch(const keyword_call &k, int action) {
    mm_alias_arguments *a = k.arguments;
    switch (action) {
    case 1: return list_result(k, MM_KEYWORD_APPLIED, MM_KEYWORD_REFUSED);                   // auth_list
    case 2: return list_result(k, MM_KEYWORD_REFUSED, MM_KEYWORD_APPLIED);                   // cant_list
    case 3: return auth_mapping_result(k, MM_CONNINFO_AUTH_MAPPING, MM_KEYWORD_APPLIED, MM_KEYWORD_REFUSED);
    case 4: return cant_mapping_result(k);
    case 5: return MM_KEYWORD_EXPANDABLE;
    case 6: return k.expanding ? MM_KEYWORD_REFUSED : MM_KEYWORD_APPLIED;                    // nonexpandable
    case 7:                                                                                  // sequence_prefix
    case 8:                                                                                  // sequence_suffix
        if (!k.expanding) {
            set_text(k.sequence_file_name, k);
            *k.sequence_prefix = action == 7 ? TRUE : FALSE;
        }
        break;
    case 9: *k.status_bits |= MM_ALIAS_STATUS_HEADER_EXPANSION; break;                      // header_expansion
    case 10: *k.status_bits &= ~MM_ALIAS_STATUS_HEADER_EXPANSION; break;                    // header_alias
    case 11: *k.status_bits |= MM_ALIAS_STATUS_HEADER_EXPANSION; break;                     // public
    case 12:                                                                                 // private
        *k.status_bits &= ~MM_ALIAS_STATUS_PUBLIC;
        if (k.argument->length > 0) set_text(k.private_name, k);
        break;
    case 13: {                                                                               // originator_reply
        // False without a mapped envelope From or an originator, or when
        // the originator is on the list; true otherwise.
        vstring o{};
        const bool from = k.context != nullptr && k.context->mm_mapped_return_address.length > 0;
        *k.originator_reply =
            from && known_originator(k, &o) &&
                    kw_list_check(k.context, arg(k), o, k.private_list != FALSE) != list_answer::on
                ? TRUE
                : FALSE;
        break;
    }
    case 14: *k.originator_reply = FALSE; break;
    case 15: *k.suppress_delivery = -1; break;
    case 16: *k.suppress_read = -1; break;
    case 17: return list_result(k, MM_KEYWORD_MODERATOR, MM_KEYWORD_TO_MODERATOR);          // moderator_list
    case 18: return auth_mapping_result(k, MM_CONNINFO_MODERATOR_MAPPING, MM_KEYWORD_MODERATOR, MM_KEYWORD_TO_MODERATOR);
    case 19: if (k.argument->length > 0) set_text(k.moderator_address, k); break;
    case 20: set_text(k.username, k); break;
    case 21: set_text(&a->priority, k); break;
    case 22: set_text(&a->sensitivity, k); break;
    case 23: set_text(&a->importance, k); break;
    case 24: set_text(&a->precedence, k); break;
    case 25: kw_set_expiry(k.context, arg(k), &a->expiry); break;
    case 26: if (!k.expanding) *k.sequence_strip = TRUE; break;
    case 27: set_text(k.list_name, k); break;
    case 28: kw_digest_recurrence(k.context, arg(k), k.digest_delta); break;
    case 29: return k.context == nullptr ? MM_KEYWORD_APPLIED
                                         : size_limit(k, &k.context->mm_blocklimit, k.context->mm_expectedblocks,
                                                      MM_KEYWORD_BLOCKLIMIT);
    case 30: return k.context == nullptr ? MM_KEYWORD_APPLIED
                                         : size_limit(k, &k.context->mm_linelimit, k.context->mm_expectedlines,
                                                      MM_KEYWORD_LINELIMIT);
    case 31: *k.receivedfor = TRUE; break;
    case 32: *k.receivedfor = FALSE; break;
    case 33: *k.receivedfrom = TRUE; break;
    case 34: *k.receivedfrom = FALSE; break;
    case 35: kw_set_deferred(k.context, arg(k), &a->deferred); break;
    case 36: defer_if(k, originator_on(k, first_word(arg(k))) == list_answer::on); break;   // deferred_list
    case 37: defer_if(k, strict_mapping_yes(k, MM_CONNINFO_DEFERRED_MAPPING)); break;
    case 38: defer_if(k, originator_on(k, first_word(arg(k))) != list_answer::on); break;   // direct_list
    case 39: defer_if(k, !strict_mapping_yes(k, MM_CONNINFO_DIRECT_MAPPING)); break;
    case 40: hold_if(k, originator_on(k, first_word(arg(k))) == list_answer::on); break;    // hold_list
    case 41: hold_if(k, strict_mapping_yes(k, MM_CONNINFO_HOLD_MAPPING)); break;
    case 42: hold_if(k, originator_on(k, first_word(arg(k))) != list_answer::on); break;    // nohold_list
    case 43: hold_if(k, !strict_mapping_yes(k, MM_CONNINFO_NOHOLD_MAPPING)); break;
    case 44:                                                                                 // envelope_from
        set_text(k.envelope_from, k);
        if (*k.suppress_delivery == 0) *k.suppress_delivery = 1;
        if (*k.suppress_read == 0) *k.suppress_read = 1;
        break;
    case 45: *k.delivery_receipt |= MM_RECEIPT_DELAY; break;
    case 46: *k.delivery_receipt &= ~MM_RECEIPT_DELAY; break;
    case 47: set_text(k.list_tag, k); break;
    case 48: return load_filter(k);
    case 49: return header_addition(k);
    case 50: return channel_matches(k) ? MM_KEYWORD_APPLIED : MM_KEYWORD_REFUSED;           // auth_channel
    case 51: return channel_matches(k) ? MM_KEYWORD_REFUSED : MM_KEYWORD_APPLIED;           // cant_channel
    case 52: return username_list_result(k, MM_KEYWORD_APPLIED, MM_KEYWORD_REFUSED);
    case 53: return username_list_result(k, MM_KEYWORD_MODERATOR, MM_KEYWORD_TO_MODERATOR);
    case 54: return username_list_result(k, MM_KEYWORD_REFUSED, MM_KEYWORD_APPLIED);
    case 55:                                                                                 // auth_username
    case 56: {                                                                               // cant_username
        if (k.context == nullptr) return MM_KEYWORD_REFUSED;
        const bool m = pattern_matches(arg(k), k.context->mm_username);
        return m == (action == 55) ? MM_KEYWORD_APPLIED : MM_KEYWORD_REFUSED;
    }
    case 57: set_text(&a->conversion_tag, k); break;
    case 58:                                                                                 // reprocess
        *k.holdit |= MM_HOLD_REPROCESS;
        return (k.context != nullptr && k.context->mm_reprocessing) || k.expanding ? MM_KEYWORD_APPLIED
                                                                                    : MM_KEYWORD_REPROCESS;
    default: kw_debug(k.context, "  Unknown keyword ignored.\n"); break;
    }
    return MM_KEYWORD_APPLIED;
}

}  // namespace
}  // namespace vorl::address

using namespace vorl::address;

extern "C" {

void mm_alias_keyword_name(const char *text, int32_t length, char name[MM_ALIAS_KEYWORD_WIDTH + 1]) {
    int32_t n = 0;
    for (int32_t i = 0; text != nullptr && i < length && n < MM_ALIAS_KEYWORD_WIDTH; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || c == '\t') continue;
        name[n++] = static_cast<char>(tolower(c));
    }
    while (n < MM_ALIAS_KEYWORD_WIDTH) name[n++] = ' ';
    name[MM_ALIAS_KEYWORD_WIDTH] = '\0';
}

boolean mm_alias_keyword_member(const vstring *member, char name[MM_ALIAS_KEYWORD_WIDTH + 1], vstring *argument) {
    const std::string_view m = kw_view(*member);
    if (m.size() <= 3 || m[0] != '[') return FALSE;
    const size_t close = m.find(']');
    if (close == std::string_view::npos) return FALSE;
    mm_alias_keyword_name(m.data() + 1, static_cast<int32_t>(close - 1), name);
    std::string_view rest = m.substr(close + 1);
    const size_t b = rest.find_first_not_of(" \t");
    kw_set(argument, b == std::string_view::npos ? std::string_view{} : rest.substr(b));
    return TRUE;
}

int32_t mm_alias_keyword_action(const char *keyword_name_) {
    int lo = 0, hi = MM_ALIAS_KEYWORD_COUNT - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = strncmp(keyword_name_, mm_alias_keywords[mid].name, 31);
        if (c == 0) return mm_alias_keywords[mid].action;
        if (c < 0) hi = mid - 1;
        else lo = mid + 1;
    }
    return 0;
}

int32_t mm_alias_keyword(struct mm_context *context, const char *keyword_name_, vstring *keyword_argument,
                         boolean expanding, boolean *receivedfor, boolean *receivedfrom, vstring *sequence_file_name,
                         boolean *sequence_prefix, boolean *sequence_strip, int32_t *status_bits,
                         boolean *originator_reply, int32_t *suppress_delivery, int32_t *suppress_read,
                         vstring *private_name, vstring *moderator_address, vstring *username, vstring *list_tag,
                         vstring *list_name, vstring *digest_delta, vstring *envelope_from, int32_t *holdit,
                         int32_t *delivery_receipt, struct mm_sieve **sieve,
                         mm_header_addition_record **header_addition, boolean private_list,
                         mm_alias_arguments *arguments) {
    compress_blanks(keyword_argument, keyword_argument);
    kw_debug(context, "Alias keyword processing: Argument \"%.*s\", Keyword %.*s\n", keyword_argument->length,
             keyword_argument->body, MM_ALIAS_KEYWORD_WIDTH, keyword_name_);
    const int action = mm_alias_keyword_action(keyword_name_);
    kw_debug(context, "  Keyword dispatch: %d\n", action);
    const keyword_call k{context,          keyword_argument, expanding,         receivedfor,      receivedfrom,
                         sequence_file_name, sequence_prefix, sequence_strip,   status_bits,      originator_reply,
                         suppress_delivery, suppress_read,   private_name,      moderator_address, username,
                         list_tag,         list_name,        digest_delta,      envelope_from,    holdit,
                         delivery_receipt, sieve,            header_addition,   private_list,     arguments};
    return dispatch(k, action);
}

rp_replyval mm_he_read_line(void *hcontext, bigvstring *line, da_flags *daflags) {
    *daflags = 0;
    auto *context = static_cast<mm_context *>(hcontext);
    if (context == nullptr || context->mm_option_file == nullptr) return 139;
    if (readbigvstring(context->mm_option_file, line, 0)) return RP_OK;
    // A stream that failed (a directory, an I/O error) is not an empty file.
    return ferror(context->mm_option_file) ? RP_FIO : RP_EOF;
}

void mm_dispose_header_additions(struct mm_context *context) {
    if (context == nullptr) return;
    while (context->mm_last_header_addition != nullptr) {
        mm_header_addition_record *rec = context->mm_last_header_addition;
        context->mm_last_header_addition = rec->link;
        he_dispose_header(rec->header);
        free(rec);
    }
}

}  // extern "C"
