// mm_context.cc - the life cycle of submission contexts and their detailed
// reply.
//
// A context is created idle (mmc_sbinit), carries one message at a time
// and is ended by mmc_sbend.  Discarding a message (mmc_wkill) frees what
// the message built (address lines, reasons, temporaries, the parsed
// headers, pending log entries, the recipient trees and everything hung
// from them) and keeps what lasts between messages.  The system filter's
// code, strings and store belong to the configuration: the context's
// master expression only points at them and never frees them.
//
// Interface (vorl/enqueue/context.h): mmc_sbinit, mm_sbinit, mmc_wkill,
// mm_wkill, mmc_sbend, mm_sbend, mm_close_log, mmc_rrply, mm_rrply,
// mmc_wrply, mm_wrply, mm_context_default; (enqueue/context_internal.h)
// wipe_addresses, dispose_message_text.
// Diagnostics: none; creating, discarding and ending never fail.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "enqueue/context_internal.h"
#include "enqueue/notary_internal.h"
#include "enqueue/text_internal.h"
#include "enqueue/wadr_lists_internal.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/directory/directory.h"
#include "vorl/charset/map.h"
#include "vorl/header/options.h"
#include "vorl/header/reader.h"
#include "vorl/mime/chunk.h"
#include "vorl/os/environment.h"
#include "vorl/os/names.h"
#include "vorl/os/tailor.h"
#include "vorl/os/textfile.h"
#include "vorl/queue_cache.h"
#include "vorl/enqueue/message_file.h"
#include "vorl/sieve/filter.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"
#include "sieve/mm_functions.h"

// The default context behind the calls that take no context argument: mm_sbinit fills this
// pointer, mm_wkill, mm_rrply and mm_wrply pass it on, and mm_sbend clears it. While it is null,
// replies are written to and read from mm_global_reply, and discarding or ending does nothing.
struct mm_context *mm_context_default = nullptr;

namespace vorl::enqueue {
namespace {

// Frees every node below a tree head: left subtrees recursively, the right
// spine iteratively, stopping at the sentinel.
void free_subtree(mm_address *node, const mm_address *zero) {
    // The sentinel stands for an empty subtree and lives inside the context, so it must never
    // reach free. The right child is read before its parent is freed.
    while (node != nullptr && node != zero) {
        free_subtree(node->left, zero);
        mm_address *right = node->right;
        free(node);
        node = right;
    }
}

// The walk starts at mm_last_header_addition and follows link until null. Both ends are cleared so
// that the next message starts with an empty chain.
void dispose_header_additions(mm_context *c) {
    for (mm_header_addition_record *h = c->mm_last_header_addition; h != nullptr;) {
        mm_header_addition_record *next = h->link;
        he_dispose_header(h->header);
        free(h);
        h = next;
    }
    c->mm_last_header_addition = nullptr;
    c->mm_header_addition = nullptr;
}

// Address nodes are freed without touching the vstringl values they refer to; those values are
// released here, list by list. Once this has run, no surviving address may be read for them.
void dispose_pools(mm_context *c) {
    vstringl **pools[] = {&c->mm_last_main,     &c->mm_last_val,          &c->mm_last_envelope_from,
                          &c->mm_last_reply_to, &c->mm_last_errors_to,    &c->mm_last_warnings_to,
                          &c->mm_last_comments, &c->mm_last_bcc,          &c->mm_last_original_address,
                          &c->mm_last_username, &c->mm_last_priority,     &c->mm_last_sensitivity,
                          &c->mm_last_importance, &c->mm_last_precedence, &c->mm_last_expiry,
                          &c->mm_last_list_tag, &c->mm_last_deferred,     &c->mm_last_conversion_tag,
                          &c->mm_last_status_comment, &c->mm_last_remote_mta, &c->mm_last_diagnostic_code,
                          &c->mm_last_subject};
    for (vstringl **p : pools) dispose_vstringl_list(p);
}

// The filter chains of the message: per-recipient filter records and the
// filter cache.  The source channel's filter lasts between messages.
void dispose_message_filters(mm_context *c) {
    // The source expression is hidden while mm_dispose_sieve_state runs, so that call cannot reach
    // it, and is put back afterwards. mmc_sbend makes the same call without hiding it, which is
    // how it is finally released.
    mm_expression *source = c->mm_source_expression;
    c->mm_source_expression = nullptr;
    mm_dispose_sieve_state(c);
    c->mm_source_expression = source;
}

void dispose_bigvstringl_chain(bigvstringl **first, bigvstringl **last) {
    dispose_bigvstringl_list(first);
    // The tail pointed into the list just released and would otherwise dangle.
    if (last != nullptr) *last = nullptr;
}

void new_master_filter(mm_context *c) {
    const mm_master_record *m = mm_master_table;
    // Without a system filter both master pointers keep the null that calloc gave them, which
    // mmc_sbend accepts.
    if (m == nullptr || m->sieve_exp == nullptr) return;
    auto *e = static_cast<mm_expression *>(calloc(1, sizeof(mm_expression)));
    auto *s = static_cast<mm_sieve *>(calloc(1, sizeof(mm_sieve)));
    // Either both records are attached or neither is; whichever allocation succeeded is given
    // back, and free ignores the null one.
    if (e == nullptr || s == nullptr) {
        free(e);
        free(s);
        return;
    }
    initstrings(&e->name, "VORL_TABLE:vorl.filter");
    // These three pointers are borrowed from the master record, so that record must outlive the
    // context.
    e->exp = m->sieve_exp;
    e->str = m->sieve_str;
    e->store = static_cast<const char *>(m->sieve_base);
    s->exp = e;
    s->system = TRUE;
    c->mm_master_expression = e;
    c->mm_master_sieve = s;
}

void set_reply(rp_bufstruct *r, rp_replyval value, const char *text, int32_t length, int32_t v1, int32_t v2) {
    r->rp_val = value;
    // The length is cleared first so that a null text or a length of zero or less leaves an empty
    // line, not the text of an earlier reply. Longer text is cut at VSTRING_CAPACITY.
    r->rp_line.length = 0;
    if (text != nullptr && length > 0) initstring(&r->rp_line, text, std::min<int32_t>(length, VSTRING_CAPACITY));
    r->os_val1 = v1;
    r->os_val2 = v2;
}

}  // namespace

int32_t buffer_size() {
    // A configured size of zero or less counts as not set and gives the default.
    return mm_master_table != nullptr && mm_master_table->buffer_size > 0 ? mm_master_table->buffer_size
                                                                          : MM_DEFAULT_BUFFER_SIZE;
}

mm_buffer *new_buffer(int32_t size) {
    // Record and body share one block, so a single free releases both. Size must not be negative,
    // since the cast would turn it into a huge count.
    auto *b = static_cast<mm_buffer *>(malloc(offsetof(mm_buffer, body) + static_cast<size_t>(size)));
    if (b != nullptr) {
        b->length = b->position = 0;
        b->capacity = size;
    }
    return b;
}

void mm_vdebug(const mm_context *context, int32_t above, const char *fmt, va_list ap) {
    const int32_t level = context != nullptr ? context->mm_context_debug : mm_environment.debug;
    // The level must exceed the threshold, not just reach it: with above 1, a context at debug
    // level 1 writes nothing and one at level 2 writes the line.
    if (level <= above) return;
    va_list again;
    // The measuring pass uses up ap, so the pass that really writes needs its own copy.
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    // A line of the message file may be 8192 bytes: the text is never cut.
    std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is for the terminating null, which std::string already keeps room for behind
    // its text. If measuring failed or gave zero, an empty line is written.
    if (n > 0) vsnprintf(line.data(), line.size() + 1, fmt, again);
    va_end(again);
    // The finished text goes through "%s" so that percent signs within it are not taken as
    // conversions.
    debug_write_line("%s", line.c_str());
}

void mm_debug(const mm_context *context, int32_t above, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    mm_vdebug(context, above, fmt, ap);
    va_end(ap);
}

void close_name_table() {
    if (mm_master_table != nullptr && mm_master_table->name_table_name.length > 0)
        os_lookup_name_close(&mm_master_table->name_table_name);
}

// Pointers, positions and flags are reset along with what they describe, because this runs again
// when mmc_sbend follows an earlier mmc_wkill.
void dispose_message_text(mm_context *c) {
    wadr_dispose_header_presence(c);
    dispose_bigvstringl_chain(&c->mm_to_line_first, &c->mm_to_line_last);
    dispose_bigvstringl_chain(&c->mm_cc_line_first, &c->mm_cc_line_last);
    dispose_bigvstringl_chain(&c->mm_bcc_line_first, &c->mm_bcc_line_last);
    dispose_bigvstringl_chain(&c->mm_local_line_first, &c->mm_local_line_last);
    dispose_bigvstringl_chain(&c->mm_specials_first, &c->mm_specials_last);
    dispose_vstringl_list(&c->mm_reason_when_first);
    c->mm_reason_when_last = nullptr;
    dispose_bigvstringl_chain(&c->mm_reason_why_first, &c->mm_reason_why_last);
    for (int i = 0; i < 2; ++i) {
        da_dispose_chunk_list(&c->mm_tmpchunk_first[i]);
        c->mm_tmpchunk_last[i] = nullptr;
        c->mm_tmpchunk_middle[i] = nullptr;
        c->mm_tmpchunk_position[i] = 0;
        // Only a header whose flag is set is released here; clearing the flag makes a second call
        // pass it by.
        if (c->mm_in_place[i] != 0) {
            he_dispose_header(c->mm_message_header[i]);
            c->mm_in_place[i] = 0;
        }
    }
    free(c->mm_push_state);
    c->mm_push_state = nullptr;
}

void wipe_addresses(mm_context *c) {
    for (int32_t i = 0; c->mm_channel_addresses != nullptr && i < c->mm_channel_addresses_count; ++i) {
        mm_address *head = c->mm_channel_addresses[i];
        if (head == nullptr) continue;
        // The tree hangs from the head's right link. The head is a separate allocation and goes
        // last; the array slot stays, set to null, until mmc_sbend frees the array.
        free_subtree(head->right, c->mm_zero_address);
        free(head);
        c->mm_channel_addresses[i] = nullptr;
    }
    // write_deferred_entry empties this list as it writes, so records are found here only if that
    // writing did not take place, for example when its file could not be created.
    for (mm_address *a = c->mm_wadr_deferred; a != nullptr;) {
        mm_address *next = a->link;
        free(a);
        a = next;
    }
    c->mm_wadr_deferred = nullptr;
    dispose_notary_entries(c);
    // Disposition notices are not queued: no entry is ever recorded.
    c->mm_disposition_recipients = nullptr;
    if (c->mm_notary_header != nullptr) {
        // The header's contents are released first, then the allocation that held them.
        he_dispose_header(c->mm_notary_header);
        free(c->mm_notary_header);
        c->mm_notary_header = nullptr;
    }
    dispose_pools(c);
    dispose_message_filters(c);
    dispose_header_additions(c);
}

}  // namespace vorl::enqueue

using vorl::enqueue::wipe_addresses;

extern "C" {

rp_replyval mmc_sbinit(struct mm_context **context) {
    // A pointer that is already set is left alone, so the caller must set it to null before the
    // first call. RP_OK does not prove that a context exists; only the pointer tells.
    if (context == nullptr || *context != nullptr) return RP_OK;
    auto *c = static_cast<mm_context *>(calloc(1, sizeof(mm_context)));
    if (c == nullptr) return RP_OK;  // nothing to hand back: the pointer stays null
    c->mm_block_buffer[MM_FILE_BUFFER] = vorl::enqueue::new_buffer(vorl::enqueue::buffer_size());
    // Zero is a valid descriptor, so the zeros from calloc would look like open files. mmc_sbend
    // tests these fields for values of zero or more.
    c->mm_fd = -1;
    c->mm_tmpfile[0] = c->mm_tmpfile[1] = -1;
    c->mm_context_debug = mm_environment.debug;
    // Channels are numbered from 1: entry n is the tree of channel n.
    c->mm_channel_addresses_count = mm_master_table != nullptr ? mm_master_table->channel_table_use + 1 : 0;
    if (c->mm_channel_addresses_count > 0)
        c->mm_channel_addresses =
            static_cast<mm_address **>(calloc(static_cast<size_t>(c->mm_channel_addresses_count), sizeof(mm_address *)));
    for (int i = 0; i < 2; ++i) he_init_header(c->mm_message_header[i]);
    catuniquestring(&c->mm_session_unique_id);
    // The sentinel is its own left and right child and is black, so tree code can follow a link
    // from it without a null test. Because it points into the context, a context must not be
    // copied or moved byte by byte.
    c->mm_zero_address = &c->mm_zero_address_value;
    c->mm_zero_address_value.left = c->mm_zero_address_value.right = c->mm_zero_address;
    c->mm_zero_address_value.red = FALSE;
    c->mm_aliases_allowed = 111;
    initstrings(&c->mm_header_charset7, "UNKNOWN");
    initstrings(&c->mm_header_charset8, "UNKNOWN");
    sy_initialize(c->mm_id_hash, MM_ID_HASH_SIZE, 0);
    vorl::enqueue::new_master_filter(c);
    c->mm_local_reply.rp_val = RP_OK;
    c->mm_dir_context = static_cast<dir_context *>(calloc(1, sizeof(dir_context)));
    memset(c->mm_header_deferred_delivery, ' ', sizeof c->mm_header_deferred_delivery);
    c->mm_notary_actions = 4097;
    c->mm_sensitivitylimit = 4;
    c->mm_sensitivityused = -1;
    c->mm_maxblocks = c->mm_maxlines = MM_NO_LIMIT_VALUE;
    c->mm_expandlimit = MM_NO_LIMIT_VALUE;
    c->mm_sequence_number = 0;
    *context = c;
    return RP_OK;
}

rp_replyval mm_sbinit(void) { return mmc_sbinit(&mm_context_default); }

rp_replyval mmc_wkill(struct mm_context *c) {
    if (c == nullptr) return RP_OK;
    c->mm_operation_type = 0;
    vorl::enqueue::dispose_message_text(c);
    // Entries and the strings they use are dropped together; log lines not yet written are lost
    // with the message.
    log_dispose_entries(&c->mm_log_entries, &c->mm_log_vstrings);
    wipe_addresses(c);
    c->mm_miscellaneous_level = 0;
    c->mm_submit_type = 0;
    // The evaluation context is only wiped, to serve the next message; mmc_sbend disposes of it.
    if (c->mm_int_eval_context != nullptr) mm_wipe_eval_context(c->mm_int_eval_context);
    // With jacket_access set, the discard ends here: URL contexts stay open and mm_forced_sender
    // keeps its value.
    if (os_environment.jacket_access) return RP_OK;
    // The smaller of the configured number and MM_URL_CONTEXTS bounds the loop, so a max_urls
    // above the table's limit cannot run past it.
    const int32_t last = mm_master_table != nullptr ? std::min<int32_t>(mm_master_table->max_urls, MM_URL_CONTEXTS)
                                                    : MM_URL_CONTEXTS;
    // The URL table is shared by all contexts, so only entries in use that belong to this one are
    // closed.
    for (int32_t i = 1; i <= last; ++i)
        if (mm_url_contexts[i].url_inuse && mm_url_contexts[i].mm_context == c) mmc_close_url(i, mm_url_same);
    c->mm_forced_sender.length = 0;
    return RP_OK;
}

rp_replyval mm_wkill(void) { return mmc_wkill(mm_context_default); }

rp_replyval mmc_sbend(struct mm_context **context) {
    if (context == nullptr || *context == nullptr) return RP_OK;
    mm_context *c = *context;
    // The message is discarded first, while everything it refers to still exists; what follows
    // frees what outlasts messages.
    const rp_replyval result = mmc_wkill(c);
    if (c->mm_dir_context != nullptr) {
        dir_end(c->mm_dir_context);
        free(c->mm_dir_context);
    }
    free(c->mm_channel_addresses);
    if (c->mm_charset_map != nullptr) {
        ch_dispose_map(c->mm_charset_map);
        free(c->mm_charset_map);
    }
    if (c->mm_send_header_options != nullptr) he_dispose_options(&c->mm_send_header_options);
    if (c->mm_return_header_options != nullptr) he_dispose_options(&c->mm_return_header_options);
    for (int i = 0; i < 2; ++i) {
        if (c->mm_tmpfile_open[i] == 0 || c->mm_tmpfile[i] < 0) continue;
        // A temporary without a name is a scratch file and is handed back; only a named one is
        // closed through os_close_bsfile.
        if (c->mm_tmpfile_names[i].length == 0) {
            vorl::enqueue::give_back_scratch(c->mm_tmpfile[i]);
            continue;
        }
        // The close error is received but not passed on, as the result returned is that of the
        // discard.
        int32_t err = 0;
        os_close_bsfile(c->mm_tmpfile[i], &c->mm_tmpfile_names[i], &err, c->mm_tmpfile_names[i].length > 0);
    }
    if (c->mm_fd >= 0) mmc_delete_line(c);
    mm_dispose_sieve_state(c);  // the source channel's filter, the chains being empty
    // The source sieve may be the master sieve itself, which is freed further down; the comparison
    // prevents a double free.
    if (c->mm_source_sieve != nullptr && c->mm_source_sieve != c->mm_master_sieve) free(c->mm_source_sieve);
    if (c->mm_master_expression != nullptr) {
        // Evaluation results belong to this context although the filter code does not, so they are
        // released before the record that holds them.
        vorl::sieve::mm_dispose_eval_results(&c->mm_master_expression->mm_exp_eval_res);
        free(c->mm_master_expression);
    }
    free(c->mm_master_sieve);
    if (c->mm_int_eval_context != nullptr) mm_dispose_eval_context(&c->mm_int_eval_context);
    // All slots are visited although mmc_sbinit fills only the MM_FILE_BUFFER one; freeing a null
    // slot is harmless.
    for (mm_buffer *&b : c->mm_block_buffer) {
        free(b);
        b = nullptr;
    }
    if (c->mm_option_file != nullptr) fclose(c->mm_option_file);
    free(c);
    *context = nullptr;
    return result;
}

rp_replyval mm_sbend(void) { return mmc_sbend(&mm_context_default); }

// Takes no context: the name table, log and queue cache are shared by the process, so ending one
// context leaves them open.
void mm_close_log(void) {
    vorl::enqueue::close_name_table();
    log_close_log();
    os_close_queue_cache();
}

rp_replyval mmc_rrply(const struct mm_context *context, rp_bufstruct *reply) {
    // The caller gets a copy that later replies do not change. A reply written before mm_sbinit
    // sits in mm_global_reply, so mm_rrply no longer shows it once the default context exists.
    if (reply != nullptr) *reply = context != nullptr ? context->mm_local_reply : mm_global_reply;
    return RP_OK;
}

rp_replyval mm_rrply(rp_bufstruct *reply) { return mmc_rrply(mm_context_default, reply); }

void mmc_wrply(struct mm_context *context, rp_replyval value, const char *text, int32_t length, int32_t os_val1,
               int32_t os_val2) {
    vorl::enqueue::set_reply(context != nullptr ? &context->mm_local_reply : &mm_global_reply, value, text, length,
                             os_val1, os_val2);
}

void mm_wrply(rp_replyval value, const char *text, int32_t length, int32_t os_val1, int32_t os_val2) {
    mmc_wrply(mm_context_default, value, text, length, os_val1, os_val2);
}

}  // extern "C"
