// mm_winit.cc - starting one message on a submission context.
//
// mmc_winit clears what the previous message left, makes the message's
// identifiers, takes over the source channel's settings, checks that the
// queue has room, asks the from_access mapping whether this sender may
// submit through this channel, and validates and maps the envelope return
// address.  What belongs to the source channel (its filter, its identifier
// table, the source system default, the header character sets) is set up
// only when the channel differs from the one of the previous message.
//
// The result says whether the submission can go on; a refused sender is
// not a failure of the call (96, with the refusal's value, text and status
// in the reply).  The one-number status of a reply is class x 1000000 +
// subject x 1000 + detail.
//
// Interface (vorl/enqueue/start.h): mmc_winit, mm_winit,
// mmc_queue_space_check.
// Diagnostics: the replies of the table in start.h; debug lines at the
// context's level ("mmc_winit(...) called." above 0, the queue and
// scratch figures and the disk limits above 1, the from_access probe above
// 0, the mapped return address above 1).
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "enqueue/context_internal.h"
#include "enqueue/start_internal.h"
#include "util/charset.h"
#include "vorl/address/alias.h"
#include "vorl/address/channel.h"
#include "vorl/address/parse.h"
#include "vorl/address/route.h"
#include "vorl/config/channel.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/url.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/enqueue/start.h"
#include "vorl/os/environment.h"
#include "vorl/os/names.h"
#include "vorl/os/time.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"
#include "vorl/wkt.h"

namespace {

using vorl::enqueue::mm_debug;

// Channel names and identifiers sit in fixed fields of this width. A name that fills the field has
// no terminator, so every read of one has to be bounded by this.
constexpr int kNameWidth = 32;
constexpr int32_t kDeliveryFlagsAlways = 4;
constexpr int32_t kPickyAcceptAll = 2;
constexpr int32_t kMiscConversions = 2;
constexpr int32_t kStartDeliveryReceipts = 20;
constexpr int32_t kStartNotaryActions = 4097;
constexpr int32_t kQueueSpaceMinimum = 9;

// Bits of the source channel's returnenvelope.
constexpr int32_t kReturnUseConfigured = 2;
// This bit and the next two are tested in this order by decide. With none of them set, an address
// that fails to route is still accepted.
constexpr int32_t kReturnMustRoute = 4;
constexpr int32_t kReturnDnsCheck = 8;
constexpr int32_t kReturnUserCheck = 16;

// These two values are compared with the error numbers that wkt_gethostbyname and wkt_getmxrr hand
// back, so they must stay equal to the resolver's own codes.
constexpr int32_t kResolverNoData = 4;
constexpr int32_t kHostNotFound = 1;
constexpr int32_t kMxHosts = 32;
constexpr int32_t kMxBufferSize = 10240;
constexpr int32_t kHostNameSize = 254;

// Used for both the permanent and the temporary DNS refusal. Only the reply value and the status
// number tell the two apart.
constexpr char kDnsText[] =
    "Valid From address required. The specified computer name is not registered in DNS.";

// Each part is reduced modulo 1000, so none can spill into its neighbour: status_number(5, 1, 7)
// gives 5001007. The class comes back out by dividing by 1000000, as decide does with a rewrite
// rule's number.
int32_t status_number(int32_t c, int32_t s, int32_t d) { return (c % 1000) * 1000000 + (s % 1000) * 1000 + d % 1000; }

// os_val1 carries a status_number. The default 0 is used for replies that have no such status,
// such as a missing channel or a shortage of queue space.
void reply(mm_context *c, rp_replyval value, std::string_view text, int32_t os_val1 = 0) {
    mmc_wrply(c, value, text.data(), static_cast<int32_t>(text.size()), os_val1, 0);
}

// Stops at the first blank or NUL, or at the full width, so blank-padded, terminated and
// completely filled fields all work. "tcp_local" followed by blanks gives 9; a field of 32 other
// characters gives 32 without reading a 33rd.
int name_length(const char *name) {
    int n = 0;
    while (n < kNameWidth && name[n] != ' ' && name[n] != '\0') ++n;
    return n;
}

// The view points into v's own body, so it is good only while v exists and is left unchanged. A
// negative length is read as empty instead of turning into a huge size_t.
std::string_view text(const vstring &v) { return {v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length)}; }

void empty(vstring *v) {
    v->length = 0;
    v->body[0] = '\0';
}

void set(vstring *v, std::string_view s) { initstring(v, s.data(), static_cast<int32_t>(s.size())); }

// An index of zero or less means that no string is configured, in which case the fallback text is
// stored.
void pool_text(vstring *v, int32_t index, const char *none) {
    if (index > 0) mm_get_pool_string(v, index);
    else initstrings(v, none);
}

// ---- step 1: the reset for a new message ----

void reset_identifiers(mm_context *c, const vstring *envelope_id) {
    // Runs before the channel is looked up, so the identifiers are made even for a message that is
    // then turned down for an unknown channel.
    vorl::enqueue::submitter_login_name(&c->mm_username);
    os_system_time now = 0;
    os_get_deliver_start_timestr(c->mm_deliver_start_time, &now);
    c->mm_log_misc.message_start_time = static_cast<int32_t>(now);
    // catuniquestring appends, so the previous message's identifier has to be emptied first or the
    // new one would grow on its end.
    empty(&c->mm_deliver_unique_id);
    catuniquestring(&c->mm_deliver_unique_id);
    // The caller's identifier is saved here, before give_envelope_id may write a generated one
    // into the same string. An empty one from the caller therefore stays recorded as empty in
    // mm_original_envelope_id.
    if (envelope_id != nullptr) copyvstring(&c->mm_original_envelope_id, envelope_id);
    else empty(&c->mm_original_envelope_id);
    // The new envelope identifier is the unique string, an at sign and a domain: the configured
    // id_domain if there is one, otherwise the local channel's official host name. With neither,
    // it ends in the at sign. The null tests matter because this runs before mmc_winit has checked
    // the master table.
    copyvstring(&c->mm_new_envelope_id, &c->mm_deliver_unique_id);
    catvstrings(&c->mm_new_envelope_id, "@");
    if (mm_master_table != nullptr && mm_master_table->id_domain.length > 0)
        catvstring(&c->mm_new_envelope_id, &mm_master_table->id_domain);
    else if (mm_local_channel != nullptr)
        catvstring(&c->mm_new_envelope_id, &mm_local_channel->official_hostname);
}

// Brings addresses, text and counters back to the start of a message. mm_wadr_picky has to be
// zeroed before take_channel_settings, which only adds its bit to whatever is there.
void reset_message(mm_context *c) {
    c->mm_content_return = 0;
    c->mm_logging_needed = FALSE;
    c->mm_wadr_picky = c->mm_wadr_in_count = c->mm_wadr_out_count = 0;
    vorl::enqueue::wipe_addresses(c);
    c->mm_readwhich = c->mm_writewhich = 0;
    c->mm_handling = 0;
    // Only state 2 is stepped back to 1; entries in other states keep their value across messages.
    for (int32_t &open : c->mm_tmpfile_open)
        if (open == 2) open = 1;
    vorl::enqueue::dispose_message_text(c);
}

// These are starting values for the new message and not channel settings, so they are restored
// even when the channel is the same as last time.
void reset_header_handling(mm_context *c) {
    c->mm_replace_to = c->mm_replace_cc = c->mm_replace_bcc = 0;
    c->mm_delete_to = c->mm_delete_cc = c->mm_delete_bcc = FALSE;
    c->mm_add_envelope = c->mm_add_to = TRUE;
    c->mm_add_cc = c->mm_add_bcc = c->mm_add_local = FALSE;
    c->mm_aliases_allowed = 111;
    c->mm_keep_order = FALSE;
    c->mm_holdit = 0;
    c->mm_force_bitbucket = FALSE;
    c->mm_message_size = c->mm_header_size = mm_size_record{};
    c->mm_line_buffer.length = 0;
    c->mm_line_buffer_flags = 0;
    c->mm_current_line_length = c->mm_maximum_line_length = 0;
    c->mm_8bit = c->mm_esc = FALSE;
    c->mm_8bitok = TRUE;
}

// Strings are emptied in place. mm_forced_sender and mm_operation_type are not reset in this
// function or its siblings, so a value set on the context before the call is still there when
// from_access and take_channel_settings read it.
void reset_characteristics(mm_context *c) {
    for (vstring *v : {&c->mm_envelope_from, &c->mm_reply_to, &c->mm_errors_to, &c->mm_warnings_to, &c->mm_comments,
                       &c->mm_bcc, &c->mm_list_tag, &c->mm_arguments.precedence, &c->mm_arguments.sensitivity,
                       &c->mm_arguments.importance, &c->mm_arguments.deferred, &c->mm_arguments.expiry,
                       &c->mm_arguments.priority, &c->mm_arguments.conversion_tag, &c->mm_read_receipt_address,
                       &c->mm_delivery_receipt_address, &c->mm_source_rules_channel,
                       &c->mm_destination_rules_channel, &c->mm_access_tag, &c->mm_diagnostic})
        empty(v);
    c->mm_header_addition = nullptr;
    c->mm_sequence_number = 0;
    c->mm_read_receipts = 0;
    c->mm_delivery_receipts = kStartDeliveryReceipts;
    c->mm_read_comment_control = c->mm_delivery_comment_control = c->mm_suppress_receipts = FALSE;
}

// The limits start at "no limit" and later steps only lower them; mmc_queue_space_check depends on
// this, because it replaces mm_disklimit only with something smaller. Without the reset, a tight
// figure from one message would bind the next.
void reset_limits(mm_context *c) {
    c->mm_maxblocks = c->mm_maxlines = c->mm_disklimit = MM_NO_LIMIT_VALUE;
    c->mm_expandlimit = c->mm_holdlimit = MM_NO_LIMIT_VALUE;
    // The master table may still be null at this point, since mmc_winit tests it only after the
    // resets.
    c->mm_linelimit = mm_master_table != nullptr ? mm_master_table->global_linelimit : MM_NO_LIMIT_VALUE;
    c->mm_pastlimit = FALSE;
    c->mm_intake_failed = FALSE;
    c->mm_sensitivitylimit = 4;
    // Starts one below zero, so a message with no sensitivity seen yet differs from one whose
    // level is 0.
    c->mm_sensitivityused = -1;
    c->mm_expectedblocks = c->mm_expectedlines = 0;
    c->mm_notary_actions = kStartNotaryActions;
    c->mm_copy_estimate = c->mm_std_copy_estimate = 1;
    std::fill(std::begin(c->mm_chan_copy_estimate), std::end(c->mm_chan_copy_estimate), 0);
    c->mm_protocol_delay = 0;
    // The field is filled with blanks over its whole size and gets no terminator.
    std::memset(c->mm_orig_adr_type, ' ', sizeof c->mm_orig_adr_type);
}

// ---- steps 3 to 8: what the channel sets for every message ----

void take_channel_settings(mm_context *c, const mm_channel *ch, const char *vianet_) {
    // Flag value 4 is added whatever the channel says, so a channel with deliveryflags 1 gives 5.
    c->mm_delivery_flags = ch->deliveryflags | kDeliveryFlagsAlways;
    if (ch->acceptall) c->mm_wadr_picky |= kPickyAcceptAll;
    // The smaller limit wins: a global limit of 2000 with a channel limit of 500 gives 500, and a
    // channel cannot raise the global one.
    const int32_t global = mm_master_table->global_blocklimit;
    c->mm_blocklimit = std::min(global, ch->sourceblocklimit);
    // A context whose debug level is negative is left out of channel debugging altogether.
    // Otherwise the level is taken from mm_environment only when the switch reports true.
    if (c->mm_context_debug >= 0 && vorl::enqueue::switch_channel_debugging(ch, vianet_))
        c->mm_context_debug = mm_environment.debug;
    // An operation type already on the context takes precedence; the channel's is used only where
    // it is 0.
    if (c->mm_operation_type == 0) c->mm_operation_type = ch->opertype;
}

// Writes back through the caller's string, and only if the caller passed one that is empty. An
// identifier supplied by the caller is never replaced. For a channel with smtp set, the generated
// one is handed out only when mm_operation_type is 1, so take_channel_settings must have run
// before.
void give_envelope_id(mm_context *c, const mm_channel *ch, vstring *envelope_id) {
    if (envelope_id != nullptr && envelope_id->length <= 0 && (ch->smtp == 0 || c->mm_operation_type == 1))
        copyvstring(envelope_id, &c->mm_new_envelope_id);
}

// ---- step 9: what changes only with the source channel ----

rp_replyval filter_failure(mm_context *c, const char *what) {
    // The reply is written here and RP_AGN returned with it, so callers just pass the value up.
    reply(c, RP_AGN, std::string("source channel filter ") + what + " error");
    return RP_AGN;
}

rp_replyval load_source_filter(mm_context *c, const mm_channel *ch) {
    mm_dispose_sieve_state(c);  // the message's chains are empty: only the source filter goes
    // The master sieve is shared and must not be freed here; only a filter of the source channel's
    // own is.
    if (c->mm_source_sieve != nullptr && c->mm_source_sieve != c->mm_master_sieve) free(c->mm_source_sieve);
    // Pointing back at the master sieve before anything can fail means that no exit below leaves
    // the context holding the freed filter.
    c->mm_source_sieve = c->mm_master_sieve;
    vstring none{}, mbox{}, url{};
    // Result 1 means that the channel names a source filter, -1 and -2 are errors, and any other
    // value means there is none, so the master sieve stays in effect.
    const int32_t r = mm_determine_url(ch, MM_SIEVE_SOURCE, &none, &mbox, &none, &url);
    if (r == -1) return filter_failure(c, "syntax");
    if (r == -2) return filter_failure(c, "access");
    if (r != 1) return RP_OK;
    // Only a positive result counts as loaded. Of the rest, -9 is reported as syntax, -8 as
    // access, and everything else, 0 included, as authorization.
    const int32_t loaded = mm_process_sieve_file(c, &url, &c->mm_source_sieve, MM_SIEVE_SOURCE, ch, &none);
    if (loaded > 0) return RP_OK;
    return filter_failure(c, loaded == -9 ? "syntax" : loaded == -8 ? "access" : "authorization");
}

rp_replyval enter_identifiers(mm_context *c, const mm_channel *ch) {
    // Granted identifiers go in before revoked ones, into one shared table. An identifier that is
    // listed twice, be it within one list or once in each, comes back as a duplicate and fails the
    // call.
    for (int list : {granted_list, revoked_list}) {
        for (const ch_chancode &id : ch->ids[list]) {
            // Unused slots are blank or NUL at the first character and are skipped, not treated as
            // the end of the list.
            if (id[0] == ' ' || id[0] == '\0') continue;
            vstring name;
            initstring(&name, id, name_length(id));
            // Entry numbers count from 1 and index mm_id_set one lower, so entry 1 uses element 0.
            // The range test keeps a wrong number from writing outside the array.
            int32_t entry = 1;
            const sy_error e = sy_find(&name, c->mm_id_hash, MM_ID_HASH_SIZE, sy_newsym, &entry, MM_ID_HASH_SIZE);
            if (e != sy_success || entry < 1 || entry >= MM_ID_HASH_SIZE) {
                std::string t = e == sy_duplicate ? "duplicate identifier found -- " : "internal identifier error -- ";
                reply(c, RP_NO, t.append(text(name)));
                return RP_NO;
            }
            c->mm_id_set[entry - 1] = list == granted_list ? TRUE : FALSE;
        }
    }
    return RP_OK;
}

// Channel indexes count from 1: the third element of channel_table gives 2 + 1 = 3. The pointer
// must point into that table, or the subtraction means nothing.
int32_t channel_index(const mm_channel *ch) {
    return static_cast<int32_t>(ch - mm_master_table->channel_table) + 1;
}

void take_source_system_and_charsets(mm_context *c, const mm_channel *ch) {
    // A source system already on the context is kept; the channel's host name is only the default.
    if (c->mm_source_system.length <= 0) {
        copyvstring(&c->mm_source_system, &ch->official_hostname);
        // A host name without a dot is completed with the local channel's name: "relay" with local
        // host "example.com" becomes "relay.example.com". With no local channel it stays short.
        if (std::memchr(ch->official_hostname.body, '.', std::max(ch->official_hostname.length, 0)) == nullptr &&
            mm_local_channel != nullptr) {
            catvstrings(&c->mm_source_system, ".");
            catvstring(&c->mm_source_system, &mm_local_channel->official_hostname);
        }
    }
    pool_text(&c->mm_header_charset7, ch->charset7.name, "UNKNOWN");
    pool_text(&c->mm_header_charset8, ch->charset8.name, "UNKNOWN");
    // The destination character sets and the language belong to what was sent before and start
    // empty for the new channel; only the header sets have a default.
    empty(&c->mm_dest_charset7);
    empty(&c->mm_dest_charset8);
    empty(&c->mm_language);
}

rp_replyval take_source_channel(mm_context *c, mm_channel *ch) {
    // Comes first because it can fail: mm_source_channel is then still the former one, so the next
    // message on this channel tries the filter again.
    if (rp_replyval r = load_source_filter(c, ch); r != RP_OK) return r;
    // Identifiers of the former channel are removed before enter_identifiers runs. Otherwise one
    // that both channels list would be reported as a duplicate, and old grants would carry over. A
    // context that has had no source channel skips this.
    if (c->mm_source_channel != nullptr) {
        sy_initialize(c->mm_id_hash, MM_ID_HASH_SIZE, 0);
        std::fill(std::begin(c->mm_id_set), std::end(c->mm_id_set), FALSE);
    }
    // An expansion channel that is not named, or is named but not found, falls back to the master
    // table's reprocess channel.
    const mm_channel *expand = ch->expandchannel[0] != ' ' && ch->expandchannel[0] != '\0'
                                   ? mm_lookup_channel(ch->expandchannel)
                                   : nullptr;
    c->mm_expand_channel_index =
        expand != nullptr ? channel_index(expand) : mm_master_table->reprocess_channel_index;
    c->mm_source_channel = ch;
    c->mm_original_channel = nullptr;
    c->mm_original_flags = 0;
    take_source_system_and_charsets(c, ch);
    return enter_identifiers(c, ch);
}

// ---- step 13: the from_access verdict ----

const char *submit_word(int32_t type) {
    // Each word brings its own separator for the probe. A type other than the three listed is
    // presented to the mapping as MAIL.
    switch (type) {
    case mm_submit_send: return "SEND|";
    case mm_submit_saml: return "SAML|";
    case mm_submit_soml: return "SOML|";
    default: return "MAIL|";
    }
}

rp_replyval from_access(mm_context *c, const char *vianet_) {
    const int32_t table = mm_master_table->from_access_map_index;
    // An index of zero or less means that there is no such mapping, and every sender passes.
    if (table <= 0) return RP_OK;
    std::string probe(text(c->mm_access_tag));
    probe.append(text(c->mm_log_misc.transportinfo)).append("|");
    probe.append(text(c->mm_log_misc.applicationinfo)).append("|");
    probe.append(submit_word(c->mm_submit_type));
    probe.append(vianet_, static_cast<size_t>(name_length(vianet_))).append("|");
    probe.append(text(c->mm_return_address)).append("|");
    probe.append(text(c->mm_forced_sender));
    vstring in, out{};
    set(&in, probe);
    // The probe is printed after being stored in the vstring, so the debug line shows exactly what
    // the mapping receives.
    mm_debug(c, 0, "  from_access mapping check: %.*s\n", in.length, in.body);
    charset flags{};
    mmc_apply_mapping(c, &in, table, &out, &flags);
    return mmc_from_access_result(c, &out, &flags);
}

// ---- step 14: the return address ----

int32_t dns_check(const std::string &domain) {
    // A domain starting with a bracket is an address literal with no name to look up, so it
    // passes; an empty domain goes on to the lookup.
    if (!domain.empty() && domain[0] == '[') return 0;
    int32_t error = 0;
    // A name with an address passes at once. MX records are asked for only when this fails, since
    // a domain may take mail without having an address of its own.
    if (wkt_gethostbyname(domain.c_str(), &error) != nullptr) return 0;
    wkt_dns_verify_mx(1);
    char local[kHostNameSize] = "";
    // If the local name cannot be read, the MX lookup is simply given no local hosts.
    if (wkt_gethostname(local, kHostNameSize) != 0) local[0] = '\0';
    char *hosts[kMxHosts];
    std::string buffer(kMxBufferSize, '\0');
    int32_t mx_error = 0;
    const char *const local_hosts[] = {local};
    const int32_t n = wkt_getmxrr(domain.c_str(), hosts, kMxHosts, local_hosts, local[0] != '\0' ? 1 : 0, buffer.data(),
                                  kMxBufferSize, &mx_error);
    // "No data" from either lookup means that the name exists but lacks that record type, which is
    // enough to pass as registered.
    if (n > 0 || error == kResolverNoData || mx_error == kResolverNoData) return 0;
    // The MX error outranks the address error, and with neither the name counts as not found. Two
    // results of 1 return 1, which decide makes a permanent refusal; an MX error of 2 returns 2
    // and becomes a temporary one.
    if (mx_error != 0) return mx_error;
    return error != 0 ? error : kHostNotFound;
}

// An alias match is enough, so the account lookup is made only when no alias matches. It uses the
// local part alone, with the configured case rule and subaddress character. Failure is -1, which
// cannot be confused with the positive DNS results.
int32_t user_check(mm_context *c, const ap_mailbox *mbox) {
    if (mmc_expand_alias(c, &c->mm_return_address, nullptr, nullptr) > 0) return 0;
    vstring local{};
    ap_mailbox_ref_to_vstring(&local, mbox, FALSE, AP_PART_LOCAL);
    const auto &config = mm_master_table->mailer_configuration;
    return vorl::enqueue::local_account_exists(&local, config.user_case, config.subaddress_char[0]) ? 0 : -1;
}

// The outcome of the checks: the channel the address routed to, the check
// result (0 passed) and the routing's reply.
struct Validation {
    const mm_channel *channel = nullptr;
    int32_t check = 0;
    rp_bufstruct routed{};
};

Validation validate(mm_context *c, const mm_channel *ch) {
    Validation v;
    c->mm_rewrite_user_error = 0;  // only this message's routing may leave one
    // The configured return address stands in only if the channel asks for it and the sender's is
    // empty. from_access has run by then, so its probe still showed the empty address.
    const vstring *configured = &mm_master_table->return_address;
    const vstring &subject =
        (ch->returnenvelope & kReturnUseConfigured) != 0 && c->mm_return_address.length <= 0 ? *configured
                                                                                            : c->mm_return_address;
    bigvstring t;
    biginitstring(&t, subject.body, std::max(subject.length, 0));
    // The tree owns the mailbox taken from it below, so it is disposed of only at the end, after
    // the last use of mbox.
    ap_address_list *tree = mmc_address_to_tree(c, &t, nullptr, ch->grey ? 2 : 0, ch->restricted_encoding, 0, TRUE);
    ap_mailbox *mbox = ap_addr_list_ref_to_mbox_ref(tree);
    if (mbox != nullptr) {
        // The return address is replaced by its parsed form: route, local part and domain, without
        // any display name or comment.
        ap_mailbox_ref_to_vstring(&c->mm_return_address, mbox, FALSE, AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN);
        if ((ch->returnenvelope & kReturnDnsCheck) != 0) {
            vstring domain{};
            ap_mailbox_ref_to_vstring(&domain, mbox, FALSE, AP_PART_DOMAIN);
            std::string_view d = text(domain);  // rendered with its at sign
            if (!d.empty() && d.front() == '@') d.remove_prefix(1);
            v.check = dns_check(std::string(d));
        }
        // Skipped after a failed DNS check, so that the first failure is the one kept in v.check.
        if ((ch->returnenvelope & kReturnUserCheck) != 0 && v.check == 0) v.check = user_check(c, mbox);
        vstring address{}, display{}, mailbox{}, route1{}, route2{};
        v.channel = mmc_tree_to_mailbox(c, mbox, &address, &display, &mailbox, &route1, &route2, nullptr, TRUE, TRUE,
                                        0, ch->grey ? 2 : 0, ch->restricted_encoding);
        // Copied before mmc_map_return_address runs, so that decide can quote the text the routing
        // left.
        v.routed = c->mm_local_reply;
    } else {
        // With nothing parsed there is no domain to look up. If the channel wants a DNS check, a
        // non-empty address counts as not found; an empty one passes.
        v.check = subject.length > 0 && (ch->returnenvelope & kReturnDnsCheck) != 0 ? 1 : 0;
    }
    // The mapping starts from a copy, so the address as submitted and the address as mapped are
    // held in separate fields.
    copyvstring(&c->mm_mapped_return_address, &c->mm_return_address);
    mmc_map_return_address(c);
    mm_debug(c, 1, "  Mapped return address: %.*s\n", c->mm_mapped_return_address.length,
             c->mm_mapped_return_address.body);
    ap_dispose_address_list(tree);
    return v;
}

// Turns the findings into one reply and a return value. RP_AOK marks a refusal whose details are
// in the reply, while RP_OK lets the submission go on.
rp_replyval decide(mm_context *c, const mm_channel *ch, const Validation &v) {
    const int32_t bits = ch->returnenvelope;
    // An empty return address is accepted without regard to the checks; any other needs both a
    // channel and a check result of 0.
    if (c->mm_return_address.length <= 0 || (v.channel != nullptr && v.check == 0)) {
        reply(c, RP_OK, "return address and channel OK");
        return RP_OK;
    }
    // Routing is judged before DNS, so an address that fails both gets the routing answer if the
    // channel demands a route.
    if ((bits & kReturnMustRoute) != 0 && v.channel == nullptr) {
        const int32_t rule = c->mm_rewrite_user_error;
        if (rule == 0) {
            reply(c, RP_HOST, "invalid/unroutable return address not allowed", status_number(5, 1, 7));
        } else {
            // A rewrite rule's own number decides between temporary and permanent: 4001008 /
            // 1000000 is 4 and gives RP_AGN, while 5001008 gives RP_HOST. The rule's text and
            // number are passed on unchanged.
            const rp_replyval value = rule / 1000000 == 4 ? RP_AGN : RP_HOST;
            mmc_wrply(c, value, v.routed.rp_line.body, v.routed.rp_line.length, rule, 0);
        }
        return RP_AOK;
    }
    if ((bits & kReturnDnsCheck) != 0 && v.check != 0) {
        // Only "host not found" is permanent, with status 5001008. Any other lookup failure may
        // clear up, so it is answered with RP_AGN and 4001008.
        if (v.check == kHostNotFound) reply(c, RP_HOST, kDnsText, status_number(5, 1, 8));
        else reply(c, RP_AGN, kDnsText, status_number(4, 1, 8));
        return RP_AOK;
    }
    if ((bits & kReturnUserCheck) != 0 && v.check != 0) {
        reply(c, RP_USER, "invalid/no-such-user return address", status_number(5, 1, 8));
        return RP_AOK;
    }
    // Reached when the address failed but no bit of the channel makes that failure count.
    reply(c, RP_OK, "return address invalid/unroutable but accepted anyway");
    return RP_OK;
}

void take_return_address(mm_context *c, const vstring *retadr) {
    std::string_view r = retadr != nullptr ? text(*retadr) : std::string_view();
    while (!r.empty() && (r.back() == ' ' || r.back() == '\t')) r.remove_suffix(1);
    set(&c->mm_return_address, r);
}

}  // namespace

extern "C" {

// Works only on its arguments and mm_disklimit, which must hold its starting value from
// reset_limits. A negative space figure means unknown and skips that test. Only the queue figure
// can refuse the message; the temporary one just lowers the limit.
rp_replyval mmc_queue_space_check(struct mm_context *c, int32_t queue_space, int32_t tmp_space, int32_t block_size,
                                  boolean alternate_queue_dirs) {
    if (c == nullptr) return RP_NO;
    // With alternate queue directories, the figure for the one queue area says nothing about the
    // others, so it is not used.
    if (!alternate_queue_dirs && queue_space >= 0) {
        // The floor applies whatever the block size is: a figure of 9 is refused and 10 goes on.
        if (queue_space <= kQueueSpaceMinimum) {
            reply(c, RP_NDEL, "insufficent free queue space available");
            return RP_NDEL;
        }
        // With no block size there is no figure to compare (and none to
        // convert: an infinite quotient has no integer value).
        const double h = block_size > 0 ? static_cast<double>(queue_space) / block_size * 512 / 2 : -1;
        // Half of the free queue space may be used: 1000 with a block size of 1024 gives 1000 /
        // 1024 * 512 / 2 = 250 blocks. The cast cannot overflow, because h is already known to be
        // below an int32_t.
        if (h >= 0 && c->mm_disklimit > h) {
            c->mm_disklimit = static_cast<int32_t>(h);
            mm_debug(c, 1, "  %d blocks of effective free queue space available; setting disk limit accordingly.\n",
                     c->mm_disklimit);
        }
    }
    if (tmp_space >= 0 && block_size > 0) {
        // No halving here, so the same 1000 and 1024 give 500, which leaves a limit of 250 from
        // the queue test in place. The lower of the two figures wins.
        const double h = static_cast<double>(tmp_space) / block_size * 512;
        if (c->mm_disklimit > h) {
            c->mm_disklimit = static_cast<int32_t>(h);
            mm_debug(c, 1, "  %d blocks of free temporary space available; setting disk limit accordingly.\n",
                     c->mm_disklimit);
        }
    }
    return RP_OK;
}

rp_replyval mmc_winit(struct mm_context *c, const char vianet_[32], const vstring *retadr, vstring *envelope_id) {
    // Returns without writing a reply, so a caller must not look for one after passing a null
    // pointer.
    if (c == nullptr || vianet_ == nullptr) return RP_NO;
    // All five resets come before the channel lookup, so even a message for an unknown channel
    // leaves nothing of its predecessor behind.
    reset_identifiers(c, envelope_id);
    reset_message(c);
    reset_header_handling(c);
    reset_characteristics(c);
    reset_limits(c);
    mm_channel *ch = mm_lookup_channel(vianet_);
    // Everything after this test uses ch and mm_master_table without checking them again.
    if (ch == nullptr || mm_master_table == nullptr) {
        std::string t = "cannot find the channel \"";
        t.append(vianet_, static_cast<size_t>(name_length(vianet_))).append("\" in the channel table");
        reply(c, RP_NO, t);
        return RP_NO;
    }
    take_channel_settings(c, ch, vianet_);
    give_envelope_id(c, ch, envelope_id);
    // Logged only now because take_channel_settings may just have changed the debug level, and the
    // envelope identifier shown is the one that give_envelope_id may have filled in.
    mm_debug(c, 0, "mmc_winit('%.*s','%.*s','%.*s') called.\n", name_length(vianet_), vianet_,
             retadr != nullptr ? std::max(retadr->length, 0) : 0, retadr != nullptr ? retadr->body : "",
             envelope_id != nullptr ? std::max(envelope_id->length, 0) : 0,
             envelope_id != nullptr ? envelope_id->body : "");
    if (ch->defaulthost > 0) mm_get_pool_string(&c->mm_right_default, ch->defaulthost);
    if (ch->rules) initstring(&c->mm_source_rules_channel, ch->chancode, name_length(ch->chancode));
    // Compares table pointers, not names. A run of messages on one channel thus loads the filter
    // and enters the identifiers once.
    if (ch != c->mm_source_channel)
        if (rp_replyval r = take_source_channel(c, ch); r != RP_OK) return r;
    c->mm_miscellaneous_level = ch->service_activate ? kMiscConversions : 0;
    // Start as unknown, so a figure that the system call leaves untouched switches its test off
    // instead of reading as a full disk.
    int32_t queue_space = -1, tmp_space = -1;
    os_queue_space_available(&queue_space, &tmp_space);
    mm_debug(c, 1, "Queue area size %d, temp area size %d\n", queue_space, tmp_space);
    if (rp_replyval r = mmc_queue_space_check(c, queue_space, tmp_space, mm_master_table->block_size,
                                              mm_master_table->any_alt_queue_dirs != 0);
        r != RP_OK)
        return r;
    // Must come before from_access, whose probe contains the return address, and before validate,
    // which parses it.
    take_return_address(c, retadr);
    // A refusal stops here, before any alias, DNS or routing work is spent on the address. The
    // reply has been left to mmc_from_access_result.
    if (from_access(c, vianet_) != RP_OK) return RP_AOK;
    return decide(c, ch, validate(c, ch));
}

// The same call on the default context; if that context is null, the result is RP_NO.
rp_replyval mm_winit(const char vianet_[32], const vstring *retadr, vstring *envelope_id) {
    return mmc_winit(mm_context_default, vianet_, retadr, envelope_id);
}

}  // extern "C"
