// dequeue_context.cc - the dequeue module and its contexts: module start
// and end, creating and disposing of contexts, opening a channel's queue
// cache, taking the next message file and opening a named one with its
// envelope.
//
// A message file is opened under the exclusive lock, mapped whole when
// DEQUEUE_MAP is set and the mapping works, else as a stream.  The envelope
// is read up to its return-address line; a file that ends first, or whose
// envelope holds a line without ";" as its second character, is bogus: it
// is deleted (kept under DEQUEUE_DEBUG) and its queue cache entry goes.
//
// A queue cache may name a file that is gone: a channel program that died
// between renaming a requeued file and telling the job controller leaves
// the entry under the old attempt countdown.  Before such an entry is
// given up, the file's directory is searched for the same unique string
// under another countdown, and the cache is given the name found.  A cache
// that hands out the same name twice running ends the search of the queue
// (139) instead of looping on it.
//
// Interface (vorl/queue/dequeue.h): qu_init, quc_deinit, qu_deinit,
// quc_deinit_one, quc_deinit_two, quc_rfile, qu_rfile, quc_rinit,
// qu_rinit, quc_deend, qu_deend, qu_end, quc_set_debug, qu_set_debug,
// qu_message_type, quc_wrply; the module state.  (queue/dequeue_internal.h):
// trace, file_open, close_message_file, forget_message_file,
// discard_message_file, free_pending_entries.
//
// Diagnostics: trace lines under qu_debug; operator messages
// "EMPTYINVALIDFILE, Deleting empty/invalid message file " (or
// "EMPTYINVALIDFILE, RETAINING empty/invalid message file ") and the file
// name; detailed replies 170 "cannot open message file" and 201 "message
// file is empty/bogus".  quc_wrply takes a negative length for a
// NUL-terminated text.
#include <dirent.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "queue/dequeue_internal.h"
#include "util/vstring_impl.h"
#include "vorl/build_config.h"
#include "vorl/address/channel.h"
#include "vorl/config/mapping.h"
#include "vorl/os/debug.h"
#include "vorl/os/environment.h"
#include "vorl/os/files.h"
#include "vorl/os/share.h"
#include "vorl/os/system.h"
#include "vorl/os/time.h"
#include "vorl/util/strings.h"

extern "C" {
boolean qu_debug = FALSE;
int32_t qu_message_save_mapping = -1;
vstring qu_fax_file_pattern, qu_x40084_file_pattern, qu_x40088_file_pattern;
qu_context *qu_context_default = nullptr;
}

namespace vorl::queue {

namespace {

constexpr int32_t kAllFiles = 2147483647;
constexpr int32_t kEnvelopeValueMost = VSTRING_CAPACITY;
constexpr int32_t kNumberLooked = 251;
constexpr size_t kChannel = sizeof(ch_chancode);

std::string_view text_of(const vstring &s) { return {s.body, static_cast<size_t>(text_length(s))}; }

bool all_blanks(const ch_chancode channel) {
    for (size_t i = 0; i < kChannel; ++i)
        if (channel[i] != ' ') return false;
    return true;
}

void set_channel(ch_chancode channel, std::string_view text) {
    memset(channel, ' ', kChannel);
    if (!text.empty()) memcpy(channel, text.data(), std::min(text.size(), kChannel));
}


// The decimal number at the start of a value: digits only, at most 251 of
// them looked at; no digits give 0; a value too large for 32 bits stops
// growing.
int32_t leading_number(std::string_view value) {
    int64_t n = 0;
    const size_t most = std::min<size_t>(value.size(), kNumberLooked);
    for (size_t i = 0; i < most && value[i] >= '0' && value[i] <= '9'; ++i)
        n = std::min<int64_t>(n * 10 + (value[i] - '0'), INT32_MAX);
    return static_cast<int32_t>(n);
}

void operator_message(const char *text, const vstring &filename) {
    vstring message;
    initstrings(&message, text);
    catvstring(&message, &filename);
    os_sndopr(&message, settings().sndopr_priority);
}

// The same unique string as filename's under another attempt countdown in
// its directory: the two characters after the directory differ, the rest
// of the name is equal.
bool find_other_countdown(const vstring &filename, vstring *found) {
    const std::string_view path = text_of(filename);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string dir(path.substr(0, slash));
    const std::string_view name = path.substr(slash + 1);
    if (name.size() < 3) return false;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool ok = false;
    while (const dirent *e = readdir(d)) {
        const std::string_view other(e->d_name);
        if (other.size() != name.size() || other.substr(2) != name.substr(2) || other.substr(0, 2) == name.substr(0, 2))
            continue;
        const std::string whole = dir + "/" + std::string(other);
        if (whole.size() > VSTRING_CAPACITY) break;
        cs_set_bytes(found, whole.data(), static_cast<int32_t>(whole.size()));
        ok = true;
        break;
    }
    closedir(d);
    return ok;
}

// A missing file: the queue cache learns the name it has now, or (for one
// process in eight, so that not every channel program asks at once) that
// it is gone.
void missing_file(qu_context *c) {
    vstring found;
    if (find_other_countdown(c->qu_entry_info.filename, &found)) {
        trace("  File found as %.*s -- changing queue cache entry.", found.length, found.body);
        os_qu_change_outbound(c->qu_cache_context, &c->qu_entry_info.filename, &found,
                              c->qu_entry_info.recipient_count, c->qu_entry_info.priority, 0, nullptr);
        return;
    }
    trace("  File not found error -- deleting queue cache entry.");
    if (getpid() % 8 == 0) os_qu_delete_outbound(&c->qu_entry_info.filename);
}

// Steps 5 to 7 of opening: the file mapped or opened as a stream; false
// (170 already given) when neither worked.
bool open_file(qu_context *c, int32_t *blocks) {
    int32_t e1 = 0, e2 = 0;
    if (settings().dequeue_map) {
        void *start = nullptr;
        size_t length = 0;
        const int32_t mapped =
            os_map_file(&c->qu_map_handle, 0, &c->qu_entry_info.filename, nullptr, &start, &length, TRUE, &e1);
        if (mapped == 1) {
            c->qu_file_type = QU_FILE_MAPPED;
            c->qu_file_start = c->qu_char_ptr = c->qu_text_start = static_cast<char *>(start);
            c->qu_file_length = static_cast<int32_t>(std::min<size_t>(length, INT32_MAX));
            c->qu_position = c->qu_text_position = 0;
            *blocks = c->qu_file_length / 512;
            trace(" File %.*s successfully mapped at address 0x%.8lx size %d", c->qu_entry_info.filename.length,
                  c->qu_entry_info.filename.body, reinterpret_cast<unsigned long>(start), c->qu_file_length);
            return true;
        }
        c->qu_map_handle = nullptr;
        trace("  Attempt to map file failed with error %d", e1);
    }
    vstring name = c->qu_entry_info.filename;
    const int32_t opened = os_open_file_crab(&c->qu_msgfile, nullptr, &name, read_exclusive, 0, &e1, &e2);
    if (opened == 1) {
        c->qu_file_type = QU_FILE_STREAM;
        *blocks = e2;
        return true;
    }
    c->qu_msgfile = nullptr;
    c->qu_file_type = opened == 0 ? QU_FILE_MISSING : QU_FILE_UNOPENED;
    trace("  Cannot open message file, statuses (%d,%d)", e1, e2);
    if (c->qu_file_type == QU_FILE_MISSING) missing_file(c);
    forget_message_file(c);
    quc_wrply(c, 170, "cannot open message file", -1, e1, e2);
    return false;
}

int32_t block_estimate(int32_t blocks) {
    const int32_t size = settings().block_size;
    int64_t estimate = size < 2 ? int64_t{blocks} * 512 : static_cast<int64_t>(double(blocks) * 512.0 / size);
    estimate = std::clamp<int64_t>(estimate, 1, INT32_MAX);
    return static_cast<int32_t>(estimate);
}

// Step 8: the envelope values of the previous file are forgotten.
void reset_envelope(qu_context *c, int32_t blocks) {
    if (c->qu_cache_context != nullptr) c->qu_cache_context->cache_maxfiles -= 1;
    c->qu_boundary_string.length = 0;
    c->qu_eof_flag = FALSE;
    c->qu_entry_info.username.length = 0;
    set_channel(c->qu_source_channel, {});
    set_channel(c->qu_destination_channel, {});
    c->qu_source_system.length = c->qu_destination_system.length = 0;
    c->qu_message_id.length = 0;
    c->qu_sensitivity = -1;
    c->qu_encoding = QU_ENCODING_NONE;
    c->qu_return_address.length = c->qu_envelope_id.length = 0;
    c->qu_content_return = 0;
    c->qu_source_auth.length = 0;
    c->qu_delivery_flags = 0;
    c->qu_conversion_tag.length = 0;
    c->qu_log_misc.message_start_time = 0;
    c->qu_block_estimate = block_estimate(blocks);
}

int32_t content_return(char letter) {
    switch (letter) {
    case 'F': case 'f': return 2;
    case 'H': case 'h': return 1;
    case 'S': case 's': return 3;
    default: return 0;
    }
}

int32_t submit_type(char letter) {
    switch (letter) {
    case 'M': case 'm': return 0;
    case 'E': case 'e': return 1;
    case 'A': case 'a': return 2;
    case 'O': case 'o': return 3;
    default: return -1;
    }
}

// One envelope line; true when it was the return-address line.
bool apply_envelope_line(qu_context *c, const bigvstring &line) {
    const char letter = line.body[0];
    const std::string_view value(line.body + 2, static_cast<size_t>(std::min(line.length - 2, kEnvelopeValueMost)));
    const int32_t n = static_cast<int32_t>(value.size());
    auto take = [&](vstring *field) { cs_set_bytes(field, value.data(), n); };
    if (const int32_t type = submit_type(letter); type >= 0) {
        take(&c->qu_return_address);
        c->qu_submit_type = type;
        return true;
    }
    switch (letter) {
    case '*': c->qu_delivery_flags = leading_number(value); break;
    case '7': c->qu_encoding = QU_ENCODING_7BIT; break;
    case '8': c->qu_encoding = QU_ENCODING_8BIT; break;
    case 'B': case 'b': c->qu_encoding = QU_ENCODING_BINARY; break;
    case 'C': case 'c': set_channel(c->qu_source_channel, value); break;
    case 'D': case 'd': set_channel(c->qu_destination_channel, value); break;
    case 'H': case 'h': take(&c->qu_message_id); break;
    case 'I': case 'i': take(&c->qu_envelope_id); break;
    case 'J': case 'j': take(&c->qu_source_auth); break;
    case 'N': case 'n':
        if (n > 0) c->qu_content_return = content_return(value[0]);
        break;
    case 'S': case 's': take(&c->qu_source_system); break;
    case 'T': case 't': c->qu_log_misc.message_start_time = leading_number(value); break;
    case 'U': case 'u': take(&c->qu_entry_info.username); break;
    case 'V': case 'v':
        take(&c->qu_conversion_tag);
        trace("  Conversion is \"%.*s\"", n, value.data());
        break;
    default: break;
    }
    return false;
}

// Step 9: false for an empty, cut or malformed envelope.
bool read_envelope(qu_context *c) {
    bigvstring line;
    for (;;) {
        if (!read_whole_line(c, &line) || line.length < 2 || line.body[1] != ';') return false;
        trace("Envelope line: %.*s", line.length, line.body);
        if (apply_envelope_line(c, line)) return true;
    }
}

// Step 10: the values in force for the first recipient.
void start_recipient_values(qu_context *c) {
    c->qu_envelope_from = c->qu_return_address;
    c->qu_rusername = c->qu_entry_info.username;
    for (vstring *v : {&c->qu_reply_to, &c->qu_errors_to, &c->qu_warnings_to, &c->qu_comments, &c->qu_bcc,
                       &c->qu_priority, &c->qu_rsensitivity, &c->qu_importance, &c->qu_precedence,
                       &c->qu_deferred, &c->qu_expiry, &c->qu_list_tag})
        v->length = 0;
    c->qu_read_receipts = 0;
    c->qu_delivery_receipts = 276;
    c->qu_sequence_number = 0;
}

void trace_value(const char *label, const vstring &v) {
    if (v.length > 0) trace("  %s \"%.*s\"", label, v.length, v.body);
}

}  // namespace

void trace(const char *format, ...) {
    if (!qu_debug) return;
    // The trace formats are printf's (the mapping's address is "%.8lx").
    vstring line;
    va_list ap;
    va_start(ap, format);
    const int length = vsnprintf(line.body, VSTRING_CAPACITY + 1, format, ap);
    va_end(ap);
    line.length = std::clamp(length, 0, VSTRING_CAPACITY);
    os_output_message(&line);
}

bool file_open(const qu_context *c) { return c != nullptr && c->qu_entry_info.filename.length > 0; }

void close_message_file(qu_context *c, bool delete_file) {
    if (c->qu_msgfile != nullptr) {
        if (delete_file)
            os_delete_file_with_name(c->qu_msgfile, &c->qu_entry_info.filename);
        else
            os_close_file(c->qu_msgfile);
        c->qu_msgfile = nullptr;
    }
    if (c->qu_map_handle != nullptr && !os_unmap_file(&c->qu_map_handle, delete_file, TRUE, nullptr)) {
        // The mapping could not be released; the handle is dropped so that
        // nothing reads through it again.
        c->qu_map_handle = nullptr;
    }
    c->qu_file_type = QU_FILE_UNOPENED;
    c->qu_file_start = c->qu_char_ptr = c->qu_text_start = nullptr;
    c->qu_file_length = c->qu_position = c->qu_text_position = 0;
}

void forget_message_file(qu_context *c) { c->qu_entry_info.filename.length = 0; }

rp_replyval discard_message_file(qu_context *c, const char *deleting, const char *retaining,
                                 const char *reply_text) {
    c->qu_eof_flag = TRUE;
    const bool keep = qu_debug && retaining != nullptr;
    operator_message(keep ? retaining : deleting, c->qu_entry_info.filename);
    close_message_file(c, !keep);
    if (keep) {
        trace("  Leaving empty/bogus message file.");
        trace("\t\t%.*s", c->qu_entry_info.filename.length, c->qu_entry_info.filename.body);
    }
    os_qu_delete_outbound(&c->qu_entry_info.filename);
    forget_message_file(c);
    quc_wrply(c, 201, reply_text, -1, 0, 0);
    return 201;
}

void free_pending_entries(qu_context *c) {
    if (c->qu_log_entries != nullptr || c->qu_log_vstrings != nullptr)
        log_dispose_entries(&c->qu_log_entries, &c->qu_log_vstrings);
}


}  // namespace vorl::queue

using namespace vorl::queue;

extern "C" {

rp_replyval qu_init(void) {
    const Settings s = settings();
    qu_debug = s.dequeue_debug ? TRUE : FALSE;
    if (qu_debug && s.os_debug) os_environment.debug = TRUE;
    vstring name;
    initstrings(&name, "MESSAGE-SAVE-COPY");
    qu_message_save_mapping = mm_find_mapping(&name);
    initstrings(&qu_fax_file_pattern, "g3_to_fax");
    initstrings(&qu_x40084_file_pattern, "x40084_");
    initstrings(&qu_x40088_file_pattern, "x400_");
    return 9;
}

rp_replyval quc_deinit_one(qu_context **context) {
    if (context == nullptr) return 201;
    if (*context != nullptr) return 9;
    auto *c = static_cast<qu_context *>(calloc(1, sizeof(qu_context)));
    if (c == nullptr) return 201;
    memset(c->qu_cache_channel, ' ', kChannel);
    c->qu_handle_notary = TRUE;
    c->qu_file_type = QU_FILE_UNOPENED;
    c->qu_encoding = QU_ENCODING_NONE;
    c->qu_sensitivity = -1;
    os_current_time(&c->qu_start_time);
    *context = c;
    return 9;
}

rp_replyval quc_deinit(qu_context **context, const char *channel) {
    const rp_replyval r = quc_deinit_one(context);
    if (r != 9) return r;
    set_channel((*context)->qu_cache_channel,
                channel != nullptr ? std::string_view(channel, strnlen(channel, kChannel)) : std::string_view());
    return 9;
}

rp_replyval qu_deinit(const char *channel) { return quc_deinit(&qu_context_default, channel); }

rp_replyval quc_deinit_two(qu_context *c) {
    if (c == nullptr) return 201;
    if (all_blanks(c->qu_cache_channel) && !os_my_channel(c->qu_cache_channel)) {
        trace("  Unable to determine channel name.");
        return 201;
    }
    trace("  Cache channel name is %.*s.", static_cast<int>(kChannel), c->qu_cache_channel);
    char name[kChannel + 1] = {};
    memcpy(name, c->qu_cache_channel, kChannel);
    const mm_channel *channel = mm_lookup_channel(name);
    char user[36];
    memset(user, ' ', sizeof user);
    int32_t magic[9] = {settings().cache_magic};
    const bigvstring no_holds{};
    if (channel != nullptr)
        os_qu_init_outbound(&c->qu_cache_context, c->qu_cache_channel, user, channel->service_all,
                            channel->deferred, FALSE, channel->maxfiles, magic, &no_holds);
    else
        os_qu_init_outbound(&c->qu_cache_context, c->qu_cache_channel, user, FALSE, FALSE, FALSE, kAllFiles, magic,
                            &no_holds);
    if (c->qu_cache_context != nullptr) c->qu_start_time = static_cast<os_system_time>(c->qu_cache_context->cache_start);
    return 9;
}

rp_replyval quc_rfile(qu_context *c, vstring *filename, vstring *return_address, vstring *envelope_id) {
    if (c == nullptr) return 201;
    if (c->qu_cache_context == nullptr) {
        const rp_replyval r = quc_deinit_two(c);
        if (r != 9) return r;
    }
    vstring local, previous;
    vstring *name = filename != nullptr ? filename : &local;
    previous.length = 0;
    for (;;) {
        qu_message_queue_entry &e = c->qu_entry_info;
        if (os_qu_get_outbound(&c->qu_cache_context, name, &e.username, &e.recipient_system, e.creation, e.expiry,
                               e.deferred, e.last_try, &e.recipient_count, &e.priority, nullptr,
                               &e.message_info) != 9)
            return 139;
        if (previous.length > 0 && text_of(previous) == text_of(*name)) {
            trace("  Queue cache gave %.*s twice running -- no further file.", name->length, name->body);
            return 139;
        }
        if (quc_rinit(c, name, return_address, envelope_id) == 9) return 9;
        previous = *name;
    }
}

rp_replyval qu_rfile(vstring *filename, vstring *return_address, vstring *envelope_id) {
    const rp_replyval r = quc_deinit_one(&qu_context_default);
    if (r != 9) return r;
    return quc_rfile(qu_context_default, filename, return_address, envelope_id);
}

rp_replyval quc_rinit(qu_context *c, const vstring *filename, vstring *return_address, vstring *envelope_id) {
    if (c == nullptr || filename == nullptr) return 201;
    trace("quc_rinit called.");
    const vstring name = *filename;  // the caller's string may be a field of the context
    if (c->qu_msgfile != nullptr || c->qu_map_handle != nullptr) close_message_file(c, false);
    free_pending_entries(c);
    c->qu_log_size = mm_size_record{};
    vstring nameext;
    os_filename_to_channel(&name, &nameext, c->qu_log_channel, nullptr);
    c->qu_process_first = nameext.length >= 2 && nameext.body[0] == 'Z' && nameext.body[1] == 'Z' ? 1 : 0;
    trace("  File's channel name is %.*s.", static_cast<int>(kChannel), c->qu_log_channel);
    char chan[kChannel + 1] = {};
    memcpy(chan, c->qu_log_channel, kChannel);
    const mm_channel *channel = mm_lookup_channel(chan);
    c->qu_logging = channel != nullptr && channel->logging ? TRUE : FALSE;
    trace("  qu_logging flag set %s.", c->qu_logging ? " TRUE" : "FALSE");
    c->qu_entry_info.filename = name;
    trace("  Opening message file \"%.*s\"", name.length, name.body);
    int32_t blocks = 0;
    if (!open_file(c, &blocks)) return 170;
    reset_envelope(c, blocks);
    if (!read_envelope(c))
        return discard_message_file(c, "EMPTYINVALIDFILE, Deleting empty/invalid message file ",
                                    "EMPTYINVALIDFILE, RETAINING empty/invalid message file ",
                                    "message file is empty/bogus");
    if (return_address != nullptr) *return_address = c->qu_return_address;
    if (envelope_id != nullptr) *envelope_id = c->qu_envelope_id;
    start_recipient_values(c);
    trace_value("Return address is", c->qu_return_address);
    trace_value("Envelope ID is", c->qu_envelope_id);
    trace("  Message time = %d", c->qu_log_misc.message_start_time);
    return 9;
}

rp_replyval qu_rinit(const vstring *filename, vstring *return_address, vstring *envelope_id) {
    const rp_replyval r = quc_deinit_one(&qu_context_default);
    if (r != 9) return r;
    return quc_rinit(qu_context_default, filename, return_address, envelope_id);
}

rp_replyval quc_deend(qu_context **context) {
    trace("qu_dend called.");
    if (context == nullptr || *context == nullptr) return 9;
    qu_context *c = *context;
    if (file_open(c)) {
        trace("  Closing/unmapping queue file.");
        close_message_file(c, false);
        forget_message_file(c);
    } else if (c->qu_msgfile != nullptr || c->qu_map_handle != nullptr) {
        close_message_file(c, false);
    }
    if (c->qu_cache_context != nullptr) {
        trace("  Disposing of queue cache context.");
        os_close_queue_cache();
        os_qu_free_outbound(&c->qu_cache_context);
    }
    free_pending_entries(c);
    if (context == &qu_context_default) trace("  Disposing of default context.");
    free(c);
    *context = nullptr;
    return 9;
}

rp_replyval qu_deend(void) { return quc_deend(&qu_context_default); }

rp_replyval qu_end(void) {
    trace("qu_end called.");
    log_close_log();
    const rp_replyval r = quc_deend(&qu_context_default);
    trace("qu_end returning.");
    return r;
}

boolean quc_set_debug(qu_context *, boolean flag) {
    qu_debug = flag;
    return flag;
}

boolean qu_set_debug(boolean flag) { return quc_set_debug(nullptr, flag); }

int32_t qu_message_type(const vstring *filename) {
    if (filename == nullptr) return 1;
    std::string name(text_of(*filename));
    for (char &ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (name.find("g3_to_fax") != std::string::npos) return 0;
    if (name.find("x40084_") != std::string::npos) return 2;
    if (name.find("x400_") != std::string::npos) return 3;
    return 1;
}

void quc_wrply(qu_context *c, rp_replyval value, const char *text, int32_t length, int32_t os_val1,
               int32_t os_val2) {
    if (c == nullptr) return;
    c->qu_local_reply.rp_val = value;
    if (text == nullptr)
        c->qu_local_reply.rp_line.length = 0;
    else if (length < 0)
        vorl::cs_set_text(&c->qu_local_reply.rp_line, text);
    else
        vorl::cs_set_bytes(&c->qu_local_reply.rp_line, text, length);
    c->qu_local_reply.os_val1 = os_val1;
    c->qu_local_reply.os_val2 = os_val2;
}

}  // extern "C"
