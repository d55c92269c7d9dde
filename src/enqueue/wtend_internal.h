// wtend_internal.h - the working record of one end of a submission, shared
// by reference with the routines that work on the same run (the failure of
// every good recipient, the filters, the per-copy header and its size, the
// Received line, the notifications).
//
// Enhanced status codes travel in os_val1 of the context's reply as one
// number: class x 1,000,000 + subject x 1,000 + detail (5.6.0 is 5006000).
#ifndef VORL_ENQUEUE_WTEND_INTERNAL_H
#define VORL_ENQUEUE_WTEND_INTERNAL_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/enqueue/context.h"
#include "vorl/header/model.h"
#include "vorl/util/reply.h"
#include "vorl/mime/describe.h"
#include "vorl/mime/line_convert.h"
#include "vorl/mime/walk.h"
#include "vorl/util/strings.h"

// The worst failure of a run so far.
typedef enum wtend_error_t {
    no_errors_yet_ = 0,
    file_error = 1,
    send_remote_error_ = 2,
    send_unavailable_error = 3,
    send_system_error = 4
} wtend_error_t;

struct wtend_pending;
struct mm_expression;
struct destination_plan;

// Fields in the order of the record's description; pending, last, holds
// what the run has written and not yet named.
struct wtend_state {
    struct mm_context *context;
    boolean previous_full_bcc;
    boolean current_receivedfor;   // bit 1 of the last written recipient's logreceived
    boolean current_receivedfrom;  // bit 2 of it
    da_message_handling use_da_message_handling;
    da_message_handling prev_da_message_handling;
    da_multipart_handling use_da_multipart_handling;
    da_multipart_handling prev_da_multipart_handling;
    vstring current_to;       // the single recipient of the file; length -1 when several
    vstring current_orig_to;  // their common original recipient ("type;address"); -1 when they differ
    vstringl *previous_envelope_from, *previous_reply_to, *previous_errors_to, *previous_warnings_to,
        *previous_comments, *previous_bcc, *previous_priority, *previous_sensitivity, *previous_importance,
        *previous_precedence, *previous_expiry, *previous_list_tag, *previous_conversion_tag;
    struct mm_header_addition_record *previous_header_addition;
    int32_t rough_size;         // -1 while not computed
    int32_t partial_maxblocks;  // the split limit of message/partial parts
    int32_t partial_maxlines;
    int32_t priority;           // of the current copy: 0 third class ... 4 urgent
    int32_t previous_delivery_receipt;  // starts at 276
    int32_t previous_read_receipt;
    int32_t sensitivity;        // 1 to 3, -1 none
    int32_t previous_sequence_number;
    int32_t previous_delivery_flags;
    boolean da_brindle;
    struct da_describe *describe_first, *describe_last;
    char expiry_date[23];
    wtend_error_t error_type;
    boolean return_path;
    boolean message_sent;
    vstring boundary_marker_raw;
    vstring error_adr;
    wtend_pending *pending;
    // The submission's default character set (its pool name and number,
    // -1 when none) as the converters take it.
    vstring default_charset_name;
    int32_t default_charset_index;
    // The choices for the destination channel being written; null between
    // destinations.
    destination_plan *plan;
};

// How the copies of one destination channel are made: the switches of
// the conversion, script and disclaimer channels (-1 off, 0 undecided,
// 1 on) with the channels they name, and the streaming converter's
// output settings.  The real channel itself is the context's
// mm_real_channel; charset conversion per part is mm_convert_charset;
// message and multipart handling and the brindle mode are the state's.
struct destination_plan {
    int32_t do_conversion = -1, do_script = -1, do_disclaimer = -1;
    const struct mm_channel *conversion_channel = nullptr, *script_channel = nullptr,
                            *disclaimer_channel = nullptr;
    int32_t conversion_channel_index = 0, script_channel_index = 0, disclaimer_channel_index = 0;
    da_format output_format = da_format_mime;
    content_encodings output_encoding = 0;
    content_modes_set output_modes = 0;
    int32_t wrap_length = 80;
    bool merge = false;
    struct da_merge *merge_list = nullptr;  // the first part's, with merge on
    bool use_da_line_convert = false;       // the copies go through the streaming converter
    bool analysed = false;                  // describe_it analysed the message for this destination
    int32_t estimate = 0;                   // the block estimate of a new file
};

// One message file written and closed under its temporary name, with
// what announcing and logging it needs once it is named; or, for the
// bitbucket channel, only the log entries of its deliveries.
struct pending_file {
    bool log_only = false;      // bitbucket deliveries: no file
    vstring filename{};         // the name as made (mm_filename)
    vstring temporary{};        // where it stands until named
    int32_t attempt = 0;        // the attempt that made the name
    int32_t subdirectory = -1;
    const struct mm_channel *real = nullptr;
    bool held = false;
    bool cache = false;         // gets a queue cache entry
    bool named = false;
    vstring first_address{};    // the run's first recipient, for failure texts
    vstring username{}, host{};
    int32_t recipients = 0, priority = 3, size = 0, sensitivity = 0;
    char expiry[23]{};
    char deferred[23]{};
    bool logging = false;       // the destination's logging
    vstring message_id{};       // what its log entries name as the message; empty: the context's
    log_entry_type *entries = nullptr;
    vstringl *strings = nullptr;
};

// A channel to wake once its files are named.
struct pending_wake {
    const struct mm_channel *real;
    int32_t recipients, files, priority;
};

struct wtend_pending {
    std::vector<pending_file> files;
    std::vector<pending_wake> wakes;
    bool log_switch = false;    // log entries are still being written
    int32_t last_error = 0;     // the system error a failure text last named
};

// The line writer that counts a written header into the size record
// handed as its context (bytes of each piece and a line end; a line for
// each complete line); answers 9.
extern "C" rp_replyval mm_count_line(void *size_record, const bigvstring *line, da_flags flags);

// The line writer that pushes each written header line into the header
// being rebuilt in the context's mm_state_and_header (the field is not
// ended: the caller's final empty line ends the last one); answers 9.
extern "C" rp_replyval mm_push_line(void *context, const bigvstring *line, da_flags flags);

// Line writers: two blanks and the line into the message file being
// written; the line, its line end taken off, appended to mm_body_line (a
// complete line with CR LF, counted); answer 9.
extern "C" rp_replyval mm_write_indented_line(void *context, const bigvstring *line, da_flags flags);
extern "C" rp_replyval mm_send_line(void *context, const bigvstring *line, da_flags flags);
// The line output of filter listings: the time stamp, six blanks and the
// line on the debug output; true.
extern "C" boolean mm_sieve_output(void *context, const vstring *line);

namespace vorl::enqueue {

// A negative priority becomes normal (3); with the priority_limits option
// the copy's rough size lowers it to the class of the first size limit it
// passes: the global limits below its own class, the channel's limits of
// every class.
void fix_priority(const struct mm_channel *channel, wtend_state *state);
// The header as the destination writes it, counted into size (zeroed
// first with init), the empty line after it included; with trim, capped
// at the shares of the split limits MAX_HEADER_BLOCK_USE and
// MAX_HEADER_LINE_USE allow.
void compute_header_size(he_header header, bool init, bool trim, mm_size_record *size, wtend_state *state);
// The header-trimming options of a channel when the headertrimused option
// is on (read once per process from VORL_TABLE:<channel>_headers.opt; the
// defaults when that file is missing), else null.
struct he_header_options *channel_trim_options(const struct mm_channel *channel);
// The read-header options of a source channel with headerread when the
// headerreadused option is on (VORL_TABLE:<channel>_read_headers.opt, the
// same way), else null.
struct he_header_options *channel_read_options(const struct mm_channel *channel);
// Fails every recipient still in good standing with status 5.i.j and the
// context's reply text as comment; the notification layer's reply value.
rp_replyval good_to_bad(int32_t i, int32_t j, wtend_state *state);
// Appends " bytes", or " blocks" when sizes are counted in blocks.
void bbw(vstring *text);

// Whether the next recipient shares the file the previous one is written
// into, which holds file_addresses recipients so far; without
// host_and_hold (the runs of a broadcast) the hosts and hold flags are
// not compared.
bool joins_run(const mm_address *previous, const mm_address *next, const struct mm_channel *real,
               const struct mm_channel *destination, int32_t file_addresses, bool host_and_hold = true);
// The characteristics of a recipient become the previous ones, which the
// per-copy header is built from.
void remember_characteristics(wtend_state *state, const mm_address *a);
// The size a new message file is announced with, in 512-byte blocks.
int32_t block_estimate(const struct mm_context *context);
// A body and header and extra more bytes as sizes are counted: bytes, or,
// with block_size above 1, their blocks and the blocks the bytes make.
int32_t size_in_units(const mm_size_record &message, const mm_size_record &header, int64_t extra);
// The size of one copy: its body and header and the line between them
// (bytes, or blocks when sizes are counted in blocks).
int32_t copy_size(const mm_size_record &message, const mm_size_record &header);
// The delivery jobs a channel's new files ask for: by recipients and by
// files, the larger, held to 1..maxjobs (1 when maxjobs is 0 or below),
// plus pendingignore x 1000.
int32_t wake_jobs(const struct mm_channel *real, int32_t recipients, int32_t files);

// Sets the context up for a destination channel: its header character
// sets, its rules channel (the destination's name when it has rules), and
// the split limits (the smaller of the destination's and the context's
// maxblocks and maxlines); answers the block estimate of a new file.
int32_t destination_setup(wtend_state *state, const struct mm_channel *destination);

// The boundary marker of the submission ("Boundary_(ID_" and 22 digest
// characters) into boundary_marker_raw: from the local host, the sizes,
// the header being read, and the submission's unique string with random
// bytes no sender can know.
void make_boundary_marker(wtend_state *state);

// Adds this submission's Received line at the front of the header (its
// lvalu 0), replacing the one an earlier copy of the same run added; adds
// nothing for a context that keeps its recipients' order or has no source
// system.
void build_received(he_header header, wtend_state *state);

// Builds the header instance of one copy into header (initialised by the
// caller): the read header with the run's characteristics, header
// additions, the Received line when add_received, X-Envelope-to lines when
// do_x_env_to, rewritten for the destination, the missing-recipient
// policy; sets priority, sensitivity and expiry_date of the state.
void build_header_instance(he_header header, bool do_x_env_to, bool add_received, wtend_state *state);
// Removes bracketed sequence numbers from a text and its overflow chain
// and compresses its blanks into out and out_over.
void bigcompress_sequence_numbers(const bigvstring *text, const bigvstringl *over, bigvstring *out,
                                  bigvstringl **out_over, wtend_state *state);

// Evaluates one filter expression for one recipient, leaving its actions
// in the expression's results (the error action when it fails).
void evaluate_sieve(struct mm_expression *expression, wtend_state *state, const vstring *envelope_to);
// Makes sure the message's part descriptions exist for the state's
// handling pair; holds the message when a part or level limit is passed.
void describe_it(wtend_state *state);

// What differs between the conversions of the message: the header
// rewriter of enclosed messages, the line limit (0 none stated), the
// paragraph margin, the 8-bit handling, inner header rewriting, the
// message and multipart handling, the output format, encoding and modes,
// and the part descriptions with their merge list (none when the message
// was not analysed for this conversion).
struct conversion_settings {
    da_rewrite_header_routine rewrite_header = da_null_rewrite_header;
    int32_t max_length = 0;
    int32_t wrap_length = 80;
    int32_t eightbit = 2;  // eight_negotiate
    bool inner_rewrite = false;
    int32_t message_handling = da_message_keep;
    int32_t multipart_handling = da_multipart_keep;
    int32_t format = da_format_mime;
    int32_t encoding = 0;
    content_modes_set modes = 0;
    struct da_describe *describe = nullptr;
    struct da_merge *merge = nullptr;
};
// Starts a conversion of the message being read (its read side at the
// start of the body) over header, the top-level header the caller writes
// once the converter has made it final, with the state's default
// character set and brindle mode; the envelope from
// is the mapped return address.  The converter's answer (9 started); the
// record goes to da_line_end in any case.
rp_replyval start_conversion(wtend_state *state, da_line_context *line_context, he_line_buffer **header,
                             const conversion_settings &settings);
// The converter's next answer: 9 with a line (a complete line without its
// line feed, flags 0; a piece no line break follows, flags 1), 96 once the
// header is final, 139 at the end, any other value of 128 or more a
// failure.
rp_replyval next_converted_line(wtend_state *state, da_line_context *line_context,
                                const conversion_settings &settings, bigvstring *line, da_flags *flags);

// Adds one failure to error_adr: a new segment after "; " when the kind
// changes (the reply's system values then zeroed), else after ", ".
void add_failure(wtend_state *state, wtend_error_t kind, const std::string &text);

// The decisions for one destination channel, made after
// destination_setup into state->plan: defragmentation, the discard
// channel, the conversion, charset-conversion, script and disclaimer
// probes and their precedence, the part descriptions and their new
// character sets, the real channel (the context's mm_real_channel and
// mm_real_channel_index) and its header trimming options.
void decide_destination(wtend_state *state, const struct mm_channel *destination, int32_t destination_index);

// What one keyword element of a conversion or charset-conversion result
// asks for (the element's blanks already compressed); charset is true for
// a charset-conversion result.  Changes only what the element names: the
// switch (*enable: -1 off, 1 on, untouched otherwise), the conversion
// channel (for "C=name"), the plan's output settings, the state's message
// handling and brindle mode.
void read_conversion_element(wtend_state *state, const vstring &element, bool charset, int32_t *enable);
// A whole result: the letter N appended first for a charset-conversion
// result, split at commas, blanks compressed, empty elements skipped.
void read_conversion_result(wtend_state *state, const vstring &result, bool charset, int32_t *enable);

// When more than one of the plan's conversion, script and disclaimer
// channels is on, keeps the one whose mapping table has the lowest index
// (conversion, then script, on equal indexes) and turns the others off.
void settle_precedence(const mm_context *context, destination_plan *plan, int32_t conversion_index,
                       int32_t script_index, int32_t disclaimer_index);
// The number of message/partial parts a copy is expected to make under
// the state's split limits (at least 1).
int32_t expected_parts(const wtend_state *state);

// What is done with each part once it has been looked up: the part, and
// its type and subtype as looked up (TEXT/PLAIN for an empty type).
using part_visitor = std::function<void(da_describe *part, const vstring &type, const vstring &subtype)>;
// Looks every part of state->describe_first up in the conversion entries
// between the two channels (names as in the channel table): a relabel
// entry (relabel_selector) fills in its relabelling targets, service
// entries (service_selector) its new services; its new character set is
// cleared and after, when given, called.  personal_texts selects the
// debug texts of a search that may find personal entries.  True when any
// entry applied.
bool find_part_conversions(wtend_state *state, const char *source_name, const char *destination_name,
                           bool personal_texts, int32_t relabel_selector, int32_t service_selector,
                           const part_visitor &after = nullptr);

// Delivers a SEND, SAML or SOML submission to the terminals of the local
// channel's recipients that are logged in, in runs of equal
// characteristics; the recipients it disposes of (SEND and SOML sent,
// SEND failures) are marked processed, failures added to error_adr.
void broadcast(wtend_state *state, mm_address *head);

// Acts on the filter results of every recipient of a destination
// channel (index 3 or above) not yet processed: records the notification
// entries that error, reject, vacation and a system filter's monitor ask
// for, holds, moves discarded recipients to the discard channel's list,
// adds redirected recipients to the deferred list and fileinto copies to
// this channel's list, and marks processed every recipient that keeps no
// copy here.
void act_on_filter_results(wtend_state *state, mm_address *head, int32_t channel_index);
// The address a recipient's filters see: with an at sign and the local
// channel's official host name when it has none.
vstring filter_address(const mm_address *a);

// Writes the recipients of the destination channel whose tree head is
// given into message files of the context's real channel, one file per
// run of recipients that may share one (one per part when a copy is split
// into message/partial parts), each closed under its temporary name and
// kept in state->pending.  The written recipients are marked processed.
void write_destination(wtend_state *state, mm_address *head);

// The failure of a file that could not be created, written or named:
// "error creating queue entry for " (at the start of a new segment), the
// first address, " file ", the file name and, when error is nonzero and
// not the one named last, the system's text for it in parentheses.
void file_failure(wtend_state *state, const std::string &first, const std::string &file, int32_t error);
// The boundary line (two 0x01 bytes and the marker) into the message file.
void write_boundary(wtend_state *state);
// The message file just closed under its temporary name as a pending
// file of the real channel: its names, subdirectory and hold flag, with
// the context's queued log entries moved into it.  The caller fills in
// what its queue cache and log entries need and keeps it.
pending_file written_file(mm_context *context, const struct mm_channel *real, bool held, int32_t subdirectory);

// Writes the context's deferred list into one message file, the deferred
// entry, in the queue of the expansion channel (mm_expand_channel_index):
// its own envelope, each recipient with the characteristics that differ
// from the one before it, the read header with the Received line renewed
// and the body; kept in state->pending like every other file.  Written
// records leave the list and are freed; a file that cannot be made fails
// the run (file_error) and leaves the list.
void write_deferred_entry(wtend_state *state);

// Envelope lines: a prefix and value as one line of the message file
// being written, cut at limit characters (a letter, ";" and a counted
// string by default), its CR, LF and NUL made blanks; a letter with a
// value; a letter with a number in decimal.
void envelope_line(mm_context *context, std::string_view prefix, std::string_view value,
                   int32_t limit = 2 + VSTRING_CAPACITY);
void envelope_option(mm_context *context, char letter, std::string_view value);
// A text made fit to stand as one line of a message file: CR, LF and NUL
// become blanks, and so does a first byte 0x01, so that it can neither
// end its line early nor pass for a boundary line.
void blank_line_breaks(char *text, int32_t length);
void envelope_number(mm_context *context, char letter, int64_t n);
// The "t;" line with the message start time (the log extras', set when
// the file was created; debug lines with it above levels 1 and 2) and the
// "*;" line with the context's delivery flags when they are nonzero.
void envelope_time_and_flags(mm_context *context);
// A channel's name as the envelope carries it: up to its first blank, at
// most 32 characters (empty for no channel).
std::string_view envelope_channel_name(const struct mm_channel *channel);
// The operation type in force: the context's, else the source channel's.
int32_t operation_type(const mm_context *context);
// A recipient's original-address type without its blank padding.
std::string_view original_address_type(const mm_address *a);

// Names every pending file (the directory synchronised under FSYNC), then
// gives each its queue cache entry and log entries and wakes the
// channels; true when all were named.  On a failure every pending file
// goes, named ones included, and nothing is announced or logged.
bool commit_pending(wtend_state *state);
// Removes every pending file that is not named and drops its log entries.
void discard_pending(wtend_state *state);

}  // namespace vorl::enqueue

#endif
