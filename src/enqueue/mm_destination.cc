// mm_destination.cc - the decisions for one destination channel: which
// queue receives its copies (the destination itself, or the
// defragmentation, conversion, script or disclaimer channel in front of
// it), whether the copies go through the streaming converter and with
// which output settings, which character sets the parts are converted
// to, and the real channel's header trimming options.
//
// Interface (enqueue/wtend_internal.h): decide_destination,
// read_conversion_element, read_conversion_result, settle_precedence,
// expected_parts, find_part_conversions.
//
// The decisions rest on mapping probes "IN-CHAN=source;OUT-CHAN=
// destination" followed by ";CONVERT" (the "conversions" and
// "charset-conversion" tables), ";SCRIPT", ";DISCLAIMER", or, per part,
// ";IN-CHARSET=" and the part's character set.  A probe matches when the
// mapping sets its first result flag; its result is a comma-separated
// list of keywords (an option list for the per-part probe).  A keyword
// is read by its first characters without regard to case; a character
// beyond its end never matches.  When more than one of conversion,
// script and disclaimer is wanted, the one whose mapping table comes
// first in the table of mapping names wins.
//
// A message/partial part for a defragmenting destination goes to the
// defragmentation channel when this host is the defragmentation host (or
// none is named); on another host the destination is decided like any
// other.  Without a configured defragmentation channel the copy stays
// with its destination.
//
// Each analysis for a destination starts with the parts' relabelling
// targets cleared, so a copy never carries the character sets or
// services another destination asked for; an output character set this
// system does not know converts nothing.
//
// Diagnostics: debug lines at the context's level, as the texts show.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "config/conversion_internal.h"
#include "enqueue/context_internal.h"
#include "enqueue/wtend_internal.h"
#include "vorl/address/channel.h"
#include "vorl/charset/lookup.h"
#include "vorl/config/channel.h"
#include "vorl/config/conversion_match.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/config/readers.h"
#include "vorl/util/inline_options.h"
#include "vorl/util/mime_values.h"
#include "vorl/util/options.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/wkt.h"

namespace vorl::enqueue {

namespace {

constexpr int32_t kDiscardChannel = 2;      // filter_discard
constexpr int32_t kOriginalForProbe = 1;    // mm_original_flags: probe with the original channel
// Applied only when a copy is expected to split, so the estimate of a copy that stays whole can be
// smaller than this.
constexpr int32_t kLeastEstimate = 3;       // block estimate of a split copy, at least
constexpr int32_t kHostNameSize = 254;
constexpr int32_t kWrapLength = 80;
constexpr int32_t kOperationAsIs = 3;       // operation type that leaves 8-bit text alone
constexpr int32_t kSelectRelabel = MM_CONVERSION_PERSONAL | MM_CONVERSION_RELABEL;
constexpr int32_t kSelectService = MM_CONVERSION_PERSONAL | MM_CONVERSION_SERVICE;

// The length is clamped before use, so a negative or oversized one still gives a view inside the
// body. The view borrows the vstring's storage and is valid only while that vstring lives
// unchanged.
std::string_view view(const vstring &v) { return {v.body, static_cast<size_t>(std::clamp(v.length, 0, VSTRING_CAPACITY))}; }

// The element's character at position i (0-based), upper case; 0 beyond
// its end.
char at(std::string_view e, size_t i) { return i < e.size() ? static_cast<char>(upper_case(static_cast<unsigned char>(e[i]))) : '\0'; }

// The text after the element's first "=", leading blanks taken off; false
// when it has no "=".
bool value_of(std::string_view e, std::string_view *value) {
    // An "=" with nothing after it still counts as a value, an empty one: "CHANNEL=" returns true
    // and the lookup of the empty name then fails, while a bare "CHANNEL" returns false. Blanks
    // alone after the "=" also give an empty value.
    const size_t eq = e.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view v = e.substr(eq + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    *value = v;
    return true;
}

// A whole decimal number (getnum's forms) in text.
bool number_of(std::string_view text, int32_t *n) {
    // The size is checked before the copy into the vstring. On any failure *n is left as it was,
    // so callers must test the result or preset their variable.
    if (text.empty() || text.size() > 250) return false;
    vstring v{};
    initstring(&v, text.data(), static_cast<int32_t>(text.size()));
    int32_t pos = 1, value = 0;
    const charset none{};
    if (!getnum(&v, &pos, &value, &none)) return false;
    *n = value;
    return true;
}

// The configured channel of that name (cut at 32 characters); null when
// none has it.
mm_channel *channel_named(std::string_view name) {
    // An empty name, or one longer than a channel code, finds no channel, and callers treat that
    // like an unknown name.
    if (name.empty() || name.size() > sizeof(ch_chancode)) return nullptr;
    // The extra zeroed byte keeps the code terminated even when the name fills all of its
    // characters.
    char code[sizeof(ch_chancode) + 1]{};
    std::memcpy(code, name.data(), name.size());
    return mm_lookup_channel(code);
}

// 0 stands for "no channel" wherever an index is kept next to a channel pointer.
int32_t index_of(const mm_channel *channel) { return channel != nullptr ? channel_ptr_to_index(channel) : 0; }

// Sets pointer and index as a pair: either both describe a channel or they are null and 0. A
// configured index below 1 means that none is configured.
void set_channel(const mm_channel **channel, int32_t *index, int32_t configured) {
    *index = configured > 0 ? configured : 0;
    *channel = *index > 0 ? channel_index_to_ptr(*index) : nullptr;
    // An index that leads to no channel is dropped too, so a test of the pointer alone is enough
    // later.
    if (*channel == nullptr) *index = 0;
}

// Each mode has a bit of its own, so modes named by several elements add up; the mode numbered 3
// contributes the value 8. The output encoding and format, in contrast, are replaced by the last
// element that names one.
void add_mode(destination_plan *p, content_modes mode) { p->output_modes |= content_modes_set{1} << mode; }

// The transfer encoding an element names, when it sets the output
// encoding (every one but NONE, 8BIT, 7BIT and X-BINHEX).
bool names_encoding(std::string_view e, content_encodings *encoding) {
    bigvstring b{};
    biginitstring(&b, e.data(), static_cast<int32_t>(e.size()));
    // The excluded encodings are not lost: the caller goes on to read them as keywords by their
    // letters. "NONE" then disables through its N, and "8BIT" ends in the default case, which
    // disables as well.
    const content_encodings n = get_content_encoding(&b);
    if (n < 0 || n == content_encoding_none || n == content_encoding_8bit || n == content_encoding_7bit ||
        n == content_encoding_binhex)
        return false;
    *encoding = n;
    return true;
}

// Calls f with each element of a keyword list: split at commas, blanks
// compressed, empty elements skipped.
template <class F>
void each_element(std::string_view all, F f) {
    // The bound includes the end of the text so that an empty text or one ending in a comma still
    // gives its last, empty piece, which is skipped below. The loop ends because start moves past
    // the final comma or past the end: "YES,TEXT=72," gives "YES", "TEXT=72" and an empty piece.
    for (size_t start = 0; start <= all.size();) {
        size_t comma = all.find(',', start);
        if (comma == std::string_view::npos) comma = all.size();
        vstring e{};
        // A piece longer than a vstring is cut to its capacity. The element lives only for one
        // round, so f must copy whatever it wants to keep.
        initstring(&e, all.data() + start, static_cast<int32_t>(std::min<size_t>(comma - start, VSTRING_CAPACITY)));
        compress_blanks(&e, &e);
        if (e.length > 0) f(e);
        start = comma + 1;
    }
}

// Body and header lines are added in 64 bits, so two large counts cannot overflow the sum.
int64_t message_lines(const mm_context *c) { return int64_t{c->mm_message_size.lines} + c->mm_header_size.lines; }

// The position of a part among the parts of the message, as conversion
// entries match it.
struct part_numbers {
    // Slot 0 holds the running number of an unstructured part or -1 for a structured one, slot 1
    // the level, and the slots from 2 on a counter for each level. For a multipart holding two
    // texts the second text has 2 in slot 0, 1 in slot 1, 1 in slot 2 and 2 in slot 3.
    int32_t n[MM_MESSAGE_NUMBER_SIZE]{};
    int32_t simple = 0;  // parts that are not structured so far
    // Must be called once for each part in list order, because the counters carry over from one
    // part to the next.
    void enter(const da_describe *d) {
        const int32_t level = std::max<int32_t>(d->level_count, 0);
        // Levels too deep for the array share its last slot, which keeps the index in bounds but
        // no longer tells those levels apart.
        const int32_t at = std::min<int32_t>(level + 2, MM_MESSAGE_NUMBER_SIZE - 1);
        ++n[at];
        // Counters below this level restart at 0, so the first child of the next container is
        // numbered 1 again.
        for (int32_t k = at + 1; k < MM_MESSAGE_NUMBER_SIZE; ++k) n[k] = 0;
        n[1] = std::min<int32_t>(level, MM_MESSAGE_NUMBER_SIZE - 2);
        if (d->is_structured == da_part_monolithic) n[0] = ++simple;
        else n[0] = -1;
    }
};

// Makes an unlinked cell with a copy of the text. The index pointer carries the small number kind,
// not an address, and must not be dereferenced. Null means that no cell could be had; otherwise
// the caller owns the cell until it is put on a list.
vstringl *text_cell(const vstring &text, int32_t kind) {
    vstringl *cell = nullptr;
    new_vstringl_cache(&cell);
    if (cell == nullptr) return nullptr;
    cell->link = cell->prev = nullptr;
    cell->index = reinterpret_cast<void *>(static_cast<intptr_t>(kind));
    copyvstring(&cell->val, &text);
    return cell;
}

// Appending at the end keeps the services in the order in which they were found. The walk holds
// the address of the link itself, so an empty list needs no special case.
void append_cell(vstringl **list, vstringl *cell) {
    while (*list != nullptr) list = &(*list)->link;
    *list = cell;
}

// Adds the service and the command of a matching service entry to the
// part's new service lists; true when added.
bool add_service(da_describe *d, const vstring &name, int32_t service) {
    // No entry for the number means nothing is added, and the caller relies on this to pass on the
    // result of a lookup that found nothing.
    const mm_conversion_type *entry = vorl::config::conversion_entry(service);
    if (entry == nullptr) return false;
    vstring command{};
    // The kind stored with the command tells the two sources apart: 1 for a text from
    // service_call, 2 for one from service_command. service_call is preferred, and service_command
    // is read only when the first gives an empty text.
    int32_t kind = 1;
    if (entry->service_call > 0) mm_get_pool_string(&command, entry->service_call);
    if (command.length <= 0) {
        kind = 2;
        if (entry->service_command > 0) mm_get_pool_string(&command, entry->service_command);
    }
    vstringl *name_cell = text_cell(name, 0), *command_cell = text_cell(command, kind);
    // Both cells or neither are added. The two lists are parallel, the nth command belonging to
    // the nth name, and a single cell added alone would shift every later pair.
    if (name_cell == nullptr || command_cell == nullptr) {
        dispose_vstringl_list(&name_cell);
        dispose_vstringl_list(&command_cell);
        return false;
    }
    append_cell(&d->new_service_names, name_cell);
    append_cell(&d->new_service_commands, command_cell);
    return true;
}

// The switch of the conversion, script or disclaimer channel, with the
// texts of its reading.
struct side {
    const char *title;  // "Script"
    const char *lower;  // "script"
    const char *upper;  // "SCRIPT"
    const char *probe;  // ";SCRIPT"
    int32_t map_index;
    int32_t configured;
    // The three pointers lead into the destination's plan, so the probe writes its decision there
    // directly. The switch has three values: -1 is off, 0 is matched but not yet enabled, and 1 is
    // enabled. Later steps act only on 1.
    int32_t *enable;
    const mm_channel **channel;
    int32_t *channel_index;
    bool limits;        // MAXLINES and MAXBLOCKS are keywords of it
};

// The per-destination decisions in order.
class Decider {
  public:
    // Nothing is checked here: decide_destination tests the plan, the destination and the master
    // record first. One object serves one destination, since run fills real_ and base_ for it.
    Decider(wtend_state *s, const mm_channel *destination, int32_t index)
        : s_(s), c_(s->context), m_(mm_master_table), p_(s->plan), destination_(destination), index_(index) {}

    void run();

  private:
    // Such a send skips the defragmentation channel as well as the conversion, script and
    // disclaimer probes; the charset probe is still made.
    bool local_send() const { return destination_ == mm_local_channel && c_->mm_submit_type == mm_submit_send; }
    bool service_conversions() const { return c_->mm_miscellaneous_level != 0; }
    bool defragments() const;
    void conversion_probe();
    void charset_probe();
    void analyse();
    void convert_parts();
    void charset_of_part(da_describe *d, const vstring &type, const vstring &subtype);
    void converted_for_destination();
    void side_probe(const side &x);
    void side_element(const side &x, std::string_view e, bool *exceeded);
    void reason(const char *why) const { mm_debug(c_, 0, "Disassembling message because: %s\n", why); }
    bool matches(int32_t table, const vstring &text, vstring *result) const;
    vstring probe_text(const char *suffix) const;

    wtend_state *s_;
    mm_context *c_;
    const mm_master_record *m_;
    destination_plan *p_;
    const mm_channel *destination_;
    int32_t index_;
    // The channel that gets the copies, which can differ from destination_. The probes name
    // destination_, while the header trimming goes by this one.
    const mm_channel *real_ = nullptr;
    vstring base_{};  // "IN-CHAN=...;OUT-CHAN=..."
};

// Works on a copy, so the base text can be reused for each probe of the destination, including the
// one made for each text part.
vstring Decider::probe_text(const char *suffix) const {
    vstring text = base_;
    catvstrings(&text, suffix);
    return text;
}

// The result is emptied first, so no text of an earlier probe can be taken for this one's. Its
// content is to be read only when true is returned.
bool Decider::matches(int32_t table, const vstring &text, vstring *result) const {
    charset flags{};
    result->length = 0;
    mmc_apply_mapping(c_, &text, table, result, &flags);
    return flags.count > 0 && (flags.bits[0] & 1u) != 0;
}

bool Decider::defragments() const {
    // A partial message that comes from the defragmentation channel itself is not sent back there,
    // which would make it circle. The configured index must also lead to a channel, because run
    // uses the pointer without a further test.
    const mm_channel *source = c_->mm_source_channel;
    if (!c_->mm_partial_message || local_send() || !destination_->defragment || m_->defragment_channel_index < 1 ||
        channel_index_to_ptr(m_->defragment_channel_index) == nullptr ||
        (source != nullptr && index_of(source) == m_->defragment_channel_index))
        return false;
    if (m_->defragment_host.length <= 0) return true;
    char host[kHostNameSize + 1]{};
    // When the host's own name cannot be had, the part goes to the defragmentation channel as if
    // the host matched. The buffer is one byte larger than the size passed and zeroed, so the name
    // is terminated in any case.
    if (wkt_gethostname(host, kHostNameSize) != 0) return true;
    const std::string_view want = view(m_->defragment_host), have(host);
    // Sizes are compared first, so std::equal cannot run past the shorter name.
    return want.size() == have.size() &&
           std::equal(want.begin(), want.end(), have.begin(), [](char a, char b) {
               return upper_case(static_cast<unsigned char>(a)) == upper_case(static_cast<unsigned char>(b));
           });
}

// Leaves do_conversion at -1 or 0 when the copies do not go to the conversion channel and at 1
// when they do. Output settings named in the result stay in the plan either way.
void Decider::conversion_probe() {
    const mm_channel *source = c_->mm_source_channel;
    if (m_->conversion_map_index < 1 || local_send()) {
        mm_debug(c_, 0, "  Conversions mapping not checked; local send or no conversion channel.\n");
        p_->do_conversion = -1;
        return;
    }
    const vstring text = probe_text(";CONVERT");
    mm_debug(c_, 0, "  Conversion mapping probe: %.*s\n", text.length, text.body);
    vstring result{};
    if (!matches(m_->conversion_map_index, text, &result)) {
        mm_debug(c_, 0, "    Probe did not match.\n");
        p_->do_conversion = -1;
        return;
    }
    p_->do_conversion = 0;
    // The configured channel is entered before the keywords are read, so that a CHANNEL keyword
    // can replace it. In the other order the default would overwrite the choice.
    set_channel(&p_->conversion_channel, &p_->conversion_channel_index, m_->conversion_channel_index);
    read_conversion_result(s_, result, false, &p_->do_conversion);
    // Without a channel the conversion is off whatever the keywords said. This also catches a
    // CHANNEL keyword with an unknown name, which leaves the pointer null.
    if (p_->conversion_channel == nullptr) p_->do_conversion = -1;
    // A message that arrives from the conversion channel stays at 0 and goes on to its
    // destination; otherwise it would be converted again and again. An ALL keyword has already set
    // 1 and so overrides this protection.
    if (p_->do_conversion == 0 && p_->conversion_channel != source) p_->do_conversion = 1;
    mm_debug(c_, 0, p_->do_conversion == 1 ? "    Probe matched and enabled conversion.\n"
                                           : "    Probe matched and disabled conversion.\n");
}

void Decider::charset_probe() {
    c_->mm_convert_charset = FALSE;
    // Without the mapping table the flag stays false as set above, and convert_parts then leaves
    // out the lookup of part conversions.
    if (m_->char_conversion_map_index < 1) return;
    const vstring text = probe_text(";CONVERT");
    mm_debug(c_, 0, "  Charset conversion mapping probe: %.*s\n", text.length, text.body);
    vstring result{};
    if (!matches(m_->char_conversion_map_index, text, &result)) {
        mm_debug(c_, 0, "    Probe did not match.\n");
        return;
    }
    // Starts enabled, unlike the conversion probe's 0, because no channel has to be compared: a
    // match converts unless a keyword sets -1.
    int32_t enable = 1;
    // The keywords go into the same plan and state that the conversion probe has just filled, so
    // an output encoding or format named in both tables ends up as this table gives it.
    read_conversion_result(s_, result, true, &enable);
    c_->mm_convert_charset = enable == 1 ? TRUE : FALSE;
    mm_debug(c_, 0, enable == 1 ? "    Probe matched, charset conversion enabled.\n"
                                : "    Probe matched, charset conversion disabled.\n");
}

// The character set a part is converted to: the ";IN-CHARSET=" probe
// with the part's (new, else original) CHARSET, or the default character
// set for a plain text without one.
void Decider::charset_of_part(da_describe *d, const vstring &type, const vstring &subtype) {
    // Targets set by the relabelling entries win over the part's own labels. A part relabelled
    // from APPLICATION/OCTET-STREAM to TEXT/PLAIN is therefore probed as a text. This is why the
    // visitor runs after the relabelling.
    const vstring &t = d->new_ctype.length > 0 ? d->new_ctype : type;
    const vstring &st = d->new_csubtype.length > 0 ? d->new_csubtype : subtype;
    // The size is tested first because the bodies are not treated as terminated strings; anything
    // but exactly four letters is no text part.
    if (view(t).size() != 4 || strncasecmp(view(t).data(), "TEXT", 4) != 0) return;
    // The new parameter list replaces the old one as a whole. A CHARSET that stands only in the
    // old list is not seen once new parameters exist.
    option *parameters = d->new_cparameters != nullptr ? d->new_cparameters : d->cparameters;
    vstring key{}, name{};
    initstrings(&key, "CHARSET");
    if (parameters == nullptr || !get_option_string(&parameters, &key, &name) || name.length <= 0) {
        // A failed lookup may not leave a usable name, so it is cleared first. Only a plain text
        // takes the default: a TEXT/HTML part without CHARSET leaves at the next test without a
        // probe.
        name.length = 0;
        if (view(st).size() == 5 && strncasecmp(view(st).data(), "PLAIN", 5) == 0) name = s_->default_charset_name;
    }
    if (name.length <= 0) return;
    vstring text = probe_text(";IN-CHARSET=");
    catnchar(&text, name.body, name.length);
    vstring result{};
    if (!matches(m_->char_conversion_map_index, text, &result)) return;
    option *options = nullptr;
    vstring_option_state parse{};
    vstring_options(&result, TRUE, &options, &parse);
    vstring value{};
    initstrings(&key, "OUT-CHARSET");
    // A character set this system does not know is no conversion target.
    if (get_option_string(&options, &key, &value) && value.length > 0 && ch_find_charset(&value) > 0) {
        copyvstring(&d->new_charset_name, &value);
        // The index is filled only together with the name. Otherwise it keeps the -1 that
        // find_part_conversions set just before the visitor ran.
        d->new_charset_index = ch_find_charset(&value);
    }
    initstrings(&key, "OUT-ENCODING");
    // Cleared so that the character set read just before cannot pass for an encoding when
    // OUT-ENCODING is absent. The encoding is applied even when no character set was accepted.
    value.length = 0;
    if (get_option_string(&options, &key, &value) && value.length > 0) {
        bigvstring b{};
        biginitstring(&b, value.body, value.length);
        d->new_encoding = get_content_encoding(&b);
    }
    dispose_options(&options);
}

// The message's part descriptions for this destination, every part's
// relabelling targets cleared: a list kept from an earlier destination of
// the same handling carries that destination's targets.
void Decider::analyse() {
    // The message and multipart handling must be settled before this call, since they decide
    // whether a kept list is reused or a new one is built. The mapping probes therefore come
    // before the analysis.
    describe_it(s_);
    p_->analysed = true;
    for (da_describe *d = s_->describe_first; d != nullptr; d = d->next) {
        // The option and service lists belong to the part and are released here, ahead of the
        // reset. add_service appends, so services left from an earlier destination would be
        // offered again next to the new ones.
        dispose_options(&d->new_cparameters);
        dispose_options(&d->new_cdparameters);
        dispose_vstringl_list(&d->new_service_names);
        dispose_vstringl_list(&d->new_service_commands);
        da_reset_describe_targets(d);
    }
}

void Decider::convert_parts() {
    // With service conversions on, these three formats are written in uuencode, and an encoding
    // chosen by a mapping keyword is overwritten. The test must come after the probes, which set
    // the format.
    if (service_conversions() && (p_->output_format == da_format_rfc1154 || p_->output_format == da_format_mailworks ||
                                  p_->output_format == da_format_next))
        p_->output_encoding = content_encoding_uuencode;
    // Must come before the merge list is taken and the parts are looked up: it may build the list
    // anew, and it clears the targets that the lookup fills in.
    analyse();
    // The merge list hangs on the first part and is borrowed from it, so it lasts only as long as
    // the description list. An empty list leaves the plan without one.
    if (p_->merge && s_->describe_first != nullptr) p_->merge_list = s_->describe_first->merge;
    if (c_->mm_convert_charset) {
        const char *source = c_->mm_source_channel != nullptr ? c_->mm_source_channel->chancode : "";
        (void)find_part_conversions(s_, source, destination_->chancode, true, kSelectRelabel, kSelectService,
                                    [this](da_describe *d, const vstring &type, const vstring &subtype) {
                                        charset_of_part(d, type, subtype);
                                    });
    }
    p_->use_da_line_convert = true;
}

// Step 6: the copies go to the destination, converted when anything asks
// for it.
void Decider::converted_for_destination() {
    real_ = destination_;
    charset_probe();
    // The brindle mode converts too, without a reason of its own.
    const char *why = nullptr;
    // The first reason that applies is the one logged, though several may hold. For the line
    // length a limit below 1 means none, and a line that just fits is no reason: with a limit of
    // 80 a longest line of 80 stays as it is and one of 81 converts.
    if (c_->mm_convert_charset) why = "charset conversion turned on";
    else if (c_->mm_8bit && operation_type(c_) != kOperationAsIs) why = "8-bit characters in message";
    else if (service_conversions()) why = "service conversions turned on ";
    else if (destination_->rewriteinner) why = "inner channel keyword found";
    else if (real_->innertrim) why = "innertrim channel keyword found";
    else if (destination_->linelength >= 1 && destination_->linelength < c_->mm_maximum_line_length)
        why = "message lines too long for destination channel";
    // With no reason and no brindle mode the parts are not analysed, and use_da_line_convert keeps
    // the value run gave it from the default character set.
    if (why == nullptr && !s_->da_brindle) return;
    if (why != nullptr) reason(why);
    convert_parts();
}

// Changes the switch, the channel or *exceeded; elements apply in order and a later one can undo
// an earlier one. "NO,YES" ends at 0, unlike in the conversion table, where YES changes nothing.
void Decider::side_element(const side &x, std::string_view e, bool *exceeded) {
    const char first = at(e, 0);
    std::string_view value;
    switch (first) {
    case '0': case 'F': case 'N': *x.enable = -1; return;
    case '1': case 'T': case 'Y': *x.enable = 0; return;
    case 'C':
        // A CHANNEL without "=" only draws a warning here and keeps the configured channel, while
        // an unknown name removes the channel and switches the processing off.
        if (!value_of(e, &value)) {
            mm_debug(c_, 0, "    Warning: No value for CHANNEL keyword, ignoring.\n");
            return;
        }
        if (mm_channel *ch = channel_named(value); ch != nullptr) {
            mm_debug(c_, 0, "    %s channel set to %.*s.\n", x.title, static_cast<int>(value.size()), value.data());
            *x.channel = ch;
            *x.channel_index = index_of(ch);
            *x.enable = 0;
        } else {
            mm_debug(c_, 0, "    Error: %s channel %.*s not found.\n", x.title, static_cast<int>(value.size()),
                     value.data());
            *x.channel = nullptr;
            *x.channel_index = 0;
            *x.enable = -1;
        }
        return;
    case 'M':
        // The fourth letter tells MAXLINES from MAXBLOCKS. For a side without limits both fall
        // through to the warning about an invalid keyword.
        if (x.limits && (at(e, 3) == 'L' || at(e, 3) == 'B')) {
            const bool lines = at(e, 3) == 'L';
            const char *keyword = lines ? "MAXLINES" : "MAXBLOCKS";
            int32_t n = 0;
            if (!value_of(e, &value)) {
                mm_debug(c_, 0, "    Warning: No value for %s keyword, ignoring.\n", keyword);
            } else if (!number_of(value, &n)) {
                mm_debug(c_, 0, "    Warning: Invalid %s value (%.*s), ignoring.\n", keyword,
                         static_cast<int>(value.size()), value.data());
            } else if (lines) {
                // Only a message larger than the limit counts: with MAXLINES=100 a message of 100
                // lines passes and one of 101 does not. The finding goes to *exceeded and not to
                // the switch, so that a YES or CHANNEL later in the list cannot undo it.
                const bool over = n < message_lines(c_);
                mm_debug(c_, 0, over ? "    Message lines > MAXLINES (%d).\n" : "    Message lines < MAXLINES (%d).\n", n);
                if (over) *exceeded = true;
            } else {
                // The size is worked out at first need and kept in the state, where a negative
                // value means not yet known; later limits and destinations reuse it.
                if (s_->rough_size < 0) s_->rough_size = size_in_units(c_->mm_message_size, c_->mm_header_size, 0);
                const bool over = n < s_->rough_size;
                mm_debug(c_, 0, over ? "    Message size (%d) > MAXBLOCKS (%d).\n" : "    Message size (%d) < MAXBLOCKS (%d).\n",
                         s_->rough_size, n);
                if (over) *exceeded = true;
            }
            return;
        }
        break;
    default: break;
    }
    mm_debug(c_, 0, "    Warning: Invalid %s mapping table keyword (%.*s), ignoring.\n", x.upper,
             static_cast<int>(e.size()), e.data());
}

// Step 8 for the script or the disclaimer channel.
void Decider::side_probe(const side &x) {
    // No table or a local send ends as -1, the same as a probe that does not match, so
    // settle_precedence sees the side as not wanted.
    if (x.map_index < 1 || local_send()) {
        mm_debug(c_, 0, "  %s mapping not checked; local send or no %s channel.\n", x.title, x.lower);
        *x.enable = -1;
        return;
    }
    const vstring text = probe_text(x.probe);
    mm_debug(c_, 0, "  %s mapping probe: %.*s\n", x.title, text.length, text.body);
    vstring result{};
    if (!matches(x.map_index, text, &result)) {
        mm_debug(c_, 0, "    Probe did not match.\n");
        *x.enable = -1;
        return;
    }
    *x.enable = 0;
    // Entered before the elements are read, so a CHANNEL keyword can replace it.
    set_channel(x.channel, x.channel_index, x.configured);
    bool exceeded = false;
    each_element(view(result), [&](const vstring &e) { side_element(x, view(e), &exceeded); });
    // The limits are judged after the whole list, whatever the position of their keywords. The
    // missing channel is tested next, which catches an unknown CHANNEL followed by YES: the switch
    // is back at 0 but the pointer is null.
    if (*x.enable >= 0 && exceeded) {
        mm_debug(c_, 0, "    MAXLINES or MAXBLOCKS exceeded, disabling %s processing.\n", x.lower);
        *x.enable = -1;
    } else if (*x.enable >= 0 && *x.channel == nullptr) {
        mm_debug(c_, 0, "    Don't know which %s channel to use, disabling %s processing.\n", x.lower, x.lower);
        *x.enable = -1;
    }
    // A message that comes from this very channel stays at 0, which later steps treat as off, so
    // it is not sent back to where it came from.
    if (*x.enable == 0 && *x.channel != c_->mm_source_channel) *x.enable = 1;
    mm_debug(c_, 0, *x.enable == 1 ? "    Probe matched and enabled the %s channel.\n"
                                   : "    Probe matched and disabled the %s channel.\n",
             x.lower);
}

void Decider::run() {
    const mm_channel *source = c_->mm_source_channel;
    // The estimate is an input that already stands in the plan. It is saved across the reset
    // below, which clears what the previous destination left.
    const int32_t estimate = p_->estimate;
    *p_ = destination_plan{};
    p_->estimate = estimate;
    // These settings live in the state and not in the plan, so they need a reset of their own; a
    // handling or brindle keyword meant for one destination would otherwise act on the next.
    s_->use_da_message_handling = da_message_keep;
    s_->use_da_multipart_handling = da_multipart_keep;
    s_->da_brindle = FALSE;
    c_->mm_convert_charset = FALSE;
    real_ = destination_;
    // Defragmentation and discarding are decided before any probe. On both paths the plan keeps
    // its initial switches and only the real channel is set.
    if (defragments()) {
        real_ = channel_index_to_ptr(m_->defragment_channel_index);
        mm_debug(c_, 0, "  Partial message; conversions and scanning disabled.\n");
    } else if (index_ == kDiscardChannel) {
        mm_debug(c_, 0, "  Discarding message; conversions and scanning disabled.\n");
    } else {
        // Step 4.
        p_->use_da_line_convert = s_->default_charset_name.length > 0;
        // The source's brindle setting is enough by itself, while uma needs one more ground: 8-bit
        // text, a default character set or inner rewriting. A mapping keyword read later can
        // switch the mode on, but none switches it off.
        s_->da_brindle = source != nullptr && (source->brindle || (source->uma && (c_->mm_8bit ||
                                                                                  s_->default_charset_name.length > 0 ||
                                                                                  destination_->rewriteinner)))
                             ? TRUE
                             : FALSE;
        const int32_t parts = expected_parts(s_);
        // The whole estimate is shared out among the expected parts: 40 over 4 parts gives 10,
        // while 40 over 20 parts gives 2 and is raised to 3.
        if (parts > 1) p_->estimate = std::max(kLeastEstimate, p_->estimate / parts);
        if (m_->char_conversion_map_index >= 1 || m_->conversion_map_index >= 1) {
            // The original channel serves the probe texts alone. The checks against sending a
            // message back to its own channel still compare with the source channel.
            const mm_channel *in = (c_->mm_original_flags & kOriginalForProbe) != 0 && c_->mm_original_channel != nullptr
                                       ? c_->mm_original_channel
                                       : source;
            initstrings(&base_, "IN-CHAN=");
            if (in != nullptr) catchancode(&base_, in->chancode);
            catvstrings(&base_, ";OUT-CHAN=");
            catchancode(&base_, destination_->chancode);
        }
        // Must come first: only when the conversion channel does not take the message is the
        // charset table probed, and the parts are then converted here.
        conversion_probe();
        if (p_->do_conversion < 1) {
            converted_for_destination();
        } else {
            // Step 7.
            mm_debug(c_, 0, "    Conversion enabled; charset conversion disabled.\n");
            // The parts are described but neither relabelled nor given services, since
            // convert_parts is not called on this path. The brindle mode alone gets no debug line
            // of its own here.
            if (c_->mm_8bit || s_->da_brindle || service_conversions()) {
                if (c_->mm_8bit) reason("8-bit characters in message");
                else if (service_conversions()) reason("service conversions are turned on");
                analyse();
                p_->use_da_line_convert = true;
            }
        }
        // Step 8.
        side_probe({"Script", "script", "SCRIPT", ";SCRIPT", m_->script_map_index, m_->script_channel_index,
                    &p_->do_script, &p_->script_channel, &p_->script_channel_index, true});
        side_probe({"Disclaimer", "disclaimer", "DISCLAIMER", ";DISCLAIMER", m_->disclaimer_map_index,
                    m_->disclaimer_channel_index, &p_->do_disclaimer, &p_->disclaimer_channel,
                    &p_->disclaimer_channel_index, false});
        // Steps 9 and 10.
        settle_precedence(c_, p_, m_->conversion_map_index, m_->script_map_index, m_->disclaimer_map_index);
        // After the settling at most one switch is still 1, so the order of these tests does not
        // decide anything. With none at 1 the destination stays the real channel.
        if (p_->do_conversion == 1 && p_->conversion_channel != nullptr) real_ = p_->conversion_channel;
        else if (p_->do_script == 1 && p_->script_channel != nullptr) real_ = p_->script_channel;
        else if (p_->do_disclaimer == 1 && p_->disclaimer_channel != nullptr) real_ = p_->disclaimer_channel;
    }
    // Written on each path through run, replacing the provisional values that decide_destination
    // entered.
    c_->mm_real_channel = const_cast<mm_channel *>(real_);
    c_->mm_real_channel_index = static_cast<int16_t>(index_of(real_));
    // Step 11: loaded now, once per process.
    if (m_->headertrimused && real_->headertrim) (void)channel_trim_options(real_);
}

}  // namespace

// Looks every part up in the relabel and service entries between the two
// channels, filling in its relabelling targets and its services, clears
// its new character set and hands it to after; true when any entry
// applied.
bool find_part_conversions(wtend_state *s, const char *source, const char *destination, bool personal_texts,
                           int32_t relabel_selector, int32_t service_selector, const part_visitor &after) {
    // Works on the list that describe_it left in the state. The targets should have been cleared
    // beforehand, as analyse does, because the services are appended.
    mm_context *c = s->context;
    const vstring empty{};
    part_numbers numbers;
    bool found = false;
    for (da_describe *d = s->describe_first; d != nullptr; d = d->next) {
        numbers.enter(d);
        // Copies, so that the defaults below do not alter the description. A part without a type
        // is matched as TEXT/PLAIN; one with only a subtype becomes TEXT with that subtype.
        vstring type = d->ctype, subtype = d->csubtype;
        if (type.length <= 0) {
            initstrings(&type, "TEXT");
            if (subtype.length <= 0) initstrings(&subtype, "PLAIN");
        }
        mm_debug(c, 1, personal_texts ? "Checking CONVERSIONS file for (possible personal) RELABEL entries.\n"
                                      : "Checking CONVERSIONS file for RELABEL entries.\n");
        // Both lookups match the part's original labels. A relabelling therefore does not change
        // which service entries apply to the same part.
        const int32_t relabel = mm_find_conversion(&type, &subtype, &d->cdisposition, d->cparameters, d->cdparameters,
                                                   &d->csubject, &d->cdescription, &d->clanguage, &d->ca1_format,
                                                   &d->ca1_function, &d->ca1_type, source, destination, numbers.n,
                                                   &empty, &empty, relabel_selector);
        mm_apply_conversion(relabel, &type, &subtype, &d->cdisposition, d->cparameters, d->cdparameters, &d->new_ctype,
                            &d->new_csubtype, &d->new_cdisposition, &d->new_cparameters, &d->new_cdparameters,
                            &d->new_cdescription, &d->new_clanguage, &d->new_ca1_type, &d->new_ca1_format,
                            &d->new_ca1_function, &d->csubject, &d->cdescription, &d->clanguage, &d->ca1_format,
                            &d->ca1_function, &d->ca1_type, &empty, &empty);
        // The apply step is called for whatever number the lookup gave, but only a positive one
        // counts as an entry found.
        if (relabel > 0) found = true;
        // Each requested service is looked up by its name. The loop runs at least once, so a part
        // that asks for none still gets one lookup with an empty name, while a part with two
        // requests gets two lookups.
        const vstringl *requested = d->cservices;
        do {
            const vstring &name = requested != nullptr ? requested->val : empty;
            mm_debug(c, 1, personal_texts ? "Checking CONVERSIONS file for (possible personal) SERVICE entries.\n"
                                          : "Checking CONVERSIONS file for SERVICE entries.\n");
            const int32_t service = mm_find_conversion(
                &type, &subtype, &d->cdisposition, d->cparameters, d->cdparameters, &d->csubject, &d->cdescription,
                &d->clanguage, &d->ca1_format, &d->ca1_function, &d->ca1_type, source, destination, numbers.n, &name,
                &empty, service_selector);
            if (add_service(d, name, service)) found = true;
            if (requested != nullptr) requested = requested->link;
        } while (requested != nullptr);
        // Cleared before the visitor and not after it, because charset_of_part enters its result
        // in these fields. An index of -1 means that no conversion target is set.
        d->new_charset_name.length = 0;
        d->new_charset_index = -1;
        if (after) after(d, type, subtype);
    }
    return found;
}

void decide_destination(wtend_state *state, const mm_channel *destination, int32_t destination_index) {
    mm_context *c = state->context;
    // The context gets usable values before the checks: if the plan or the master record is
    // missing, the copies go to the destination itself without charset conversion.
    c->mm_convert_charset = FALSE;
    c->mm_real_channel = const_cast<mm_channel *>(destination);
    c->mm_real_channel_index = static_cast<int16_t>(destination_index);
    if (state->plan == nullptr || destination == nullptr || mm_master_table == nullptr) return;
    Decider(state, destination, destination_index).run();
}

int32_t expected_parts(const wtend_state *state) {
    const mm_context *c = state->context;
    // One line is added on top of body and header, and the larger of the line and size figures is
    // returned. With 4999 lines and a limit of 1000 the lines give 5000 / 1000 = 5, and a size
    // figure of 3 leaves the result at 5.
    int64_t lines = message_lines(c) + 1;
    // The test keeps a limit of 0 from being divided by; the block limit below has the same guard.
    if (state->partial_maxlines > 0) lines /= state->partial_maxlines;
    int64_t size = size_in_units(c->mm_message_size, c->mm_header_size, 2);
    if (state->partial_maxblocks > 0) size /= state->partial_maxblocks;
    // The result is at least 1, so a caller can divide by it, and it is cut to the 32-bit range
    // before the cast.
    return static_cast<int32_t>(std::clamp<int64_t>(std::max({int64_t{1}, lines, size}), 1, INT32_MAX));
}

// Reduces several enabled channels to one; with fewer than two enabled the plan stays as it is.
// The indexes are positions in the table of mapping names, and the lower one wins.
void settle_precedence(const mm_context *c, destination_plan *plan, int32_t conversion_index, int32_t script_index,
                       int32_t disclaimer_index) {
    const bool conversion = plan->do_conversion == 1, script = plan->do_script == 1,
               disclaimer = plan->do_disclaimer == 1;
    int winner = 0;  // 1 conversion, 2 script, 3 disclaimer
    if (conversion && script && disclaimer) {
        mm_debug(c, 0, "Conversion and script and disclaimer channels are enabled.\n");
        winner = 1;
        // The strict comparisons leave a tie with the one tested earlier. With indexes 5, 3 and 4
        // for conversion, script and disclaimer, script takes the lead with 3 and disclaimer does
        // not beat it.
        int32_t best = conversion_index;
        if (script_index < best) winner = 2, best = script_index;
        if (disclaimer_index < best) winner = 3;
    } else if (conversion && script) {
        mm_debug(c, 0, "Both conversion and script channels are enabled.\n");
        winner = script_index < conversion_index ? 2 : 1;
    } else if (conversion && disclaimer) {
        mm_debug(c, 0, "Both conversion and disclaimer channels are enabled.\n");
        winner = disclaimer_index < conversion_index ? 3 : 1;
    } else if (script && disclaimer) {
        mm_debug(c, 0, "Both script and disclaimer channels are enabled.\n");
        winner = disclaimer_index < script_index ? 3 : 2;
    }
    if (winner == 0) return;
    mm_debug(c, 0, winner == 1   ? " Conversion channel takes precedence.\n"
                   : winner == 2 ? " Script channel takes precedence.\n"
                                 : " Disclaimer channel takes precedence.\n");
    // The losers are only switched off: their channel fields stay filled, so later code must go by
    // the switch and not by the pointer.
    if (winner != 1) plan->do_conversion = -1;
    if (winner != 2) plan->do_script = -1;
    if (winner != 3) plan->do_disclaimer = -1;
}

// Applies one keyword to the plan or the state. *enable is written only by keywords that switch,
// so one naming an output setting leaves an earlier decision standing.
void read_conversion_element(wtend_state *state, const vstring &element, bool charset, int32_t *enable) {
    destination_plan *p = state->plan;
    if (p == nullptr || element.length <= 0) return;
    const std::string_view e = view(element);
    content_encodings encoding = 0;
    // Full encoding names are tried before the letters, so that a name is not caught by a keyword
    // that shares its first characters.
    if (names_encoding(e, &encoding)) {
        p->output_encoding = encoding;
        return;
    }
    const char second = at(e, 1);
    // The handling is part of what describe_it compares, so a changed value makes the next
    // analysis build a new description list.
    const auto handling = [state](da_message_handling h) { state->use_da_message_handling = h; };
    switch (at(e, 0)) {
    case '0': case 'N': *enable = -1; break;
    // Changes nothing: a matched probe is already on its way to being enabled, and an earlier NO
    // stays in force. Only ALL turns it back on.
    case '1': case 'Y': break;
    case 'A':
        // Sets 1 outright, which also holds when the message comes from the conversion channel.
        // The Apple formats share their first five letters, so the sixth tells APPLESINGLE from
        // APPLEDOUBLE.
        if (second == 'L') *enable = 1;
        else if (second == 'P' && at(e, 5) == 'S') add_mode(p, content_mode_applesingle);
        else if (second == 'P' && at(e, 5) == 'D') add_mode(p, content_mode_appledouble);
        break;
    case 'B':
        if (second == 'A') p->output_encoding = content_encoding_base64;
        else if (second == 'I') add_mode(p, content_mode_binhex);
        else if (second == 'L') add_mode(p, content_mode_block);
        else if (second == 'O') handling(da_message_bottom);
        break;
    case 'C': {
        std::string_view name;
        // The charset table has no channel to choose, so the keyword disables there, as does a
        // CHANNEL without a value in the conversion table.
        if (charset || !value_of(e, &name)) {
            *enable = -1;
            break;
        }
        // An unknown name gives null and 0 here without touching *enable; conversion_probe sees
        // the null pointer afterwards and switches the conversion off.
        mm_channel *ch = channel_named(name);
        p->conversion_channel = ch;
        p->conversion_channel_index = index_of(ch);
        break;
    }
    case 'D':
        if (second == 'E') handling(da_message_delete);
        else if (second == 'O') add_mode(p, content_mode_appledouble);
        break;
    case 'E': handling(da_message_bottom); break;
    case 'F':
        if (second == 'A') *enable = -1;
        else if (second == 'L') add_mode(p, content_mode_flowed);
        break;
    case 'H':
        // The header set format brings the AppleDouble mode with it; the comma keeps both
        // assignments under the same condition.
        if (second == 'T') add_mode(p, content_mode_html);
        else if (second == 'E') p->output_format = da_format_mime_header_set, add_mode(p, content_mode_appledouble);
        break;
    case 'K': handling(da_message_keep); break;
    case 'L': p->merge = true; break;
    case 'M':
        // MACBINARY and MAILWORKS agree in two letters, so the third decides. An M keyword that
        // fits none of these branches is ignored and does not disable.
        if (second == 'A' && at(e, 2) == 'C') add_mode(p, content_mode_macbinary);
        else if (second == 'A' && at(e, 2) == 'I') p->output_format = da_format_mailworks;
        else if (second == 'E') handling(da_message_merge);
        else if (second == 'I') p->output_format = da_format_mime;
        break;
    case 'P':
        if (second == 'A') p->output_encoding = content_encoding_pathworks;
        else if (second == 'L') add_mode(p, content_mode_text);
        break;
    case 'Q': p->output_encoding = content_encoding_quoted_printable; break;
    case 'R':
        if (second == 'F') p->output_format = da_format_rfc1154;
        else if (second == 'E') add_mode(p, content_mode_record);
        break;
    case 'S': add_mode(p, content_mode_applesingle); break;
    case 'T':
        if (second == 'E') {
            // "TEXT=72" wraps at 72, while "TEXT", "TEXT=0" and a value that is no number wrap at
            // 80.
            add_mode(p, content_mode_text);
            std::string_view value;
            int32_t wrap = 0;
            // A length below 1 would wrap nothing: it counts as none.
            p->wrap_length = value_of(e, &value) && number_of(value, &wrap) && wrap > 0 ? wrap : kWrapLength;
        } else if (second == 'H') {
            // Takes effect in the same run: converted_for_destination and the analysis for the
            // conversion channel test the flag after the probes have been read.
            state->da_brindle = TRUE;
            mm_debug(state->context, 0, "Disassembling message because: %s\n",
                     charset ? "brindle specified in charset conversion mapping table"
                             : "brindle specified in conversion mapping table");
        } else if (second == 'O') {
            handling(da_message_top);
        }
        break;
    case 'U': p->output_encoding = content_encoding_uuencode; break;
    // A first letter without a case of its own switches the conversion off, while a known first
    // letter with an unexpected second one is mostly just passed over.
    default: *enable = -1; break;
    }
}

void read_conversion_result(wtend_state *state, const vstring &result, bool charset, int32_t *enable) {
    std::string all(view(result));
    // For an empty charset result the added N is the only element and disables the conversion, so
    // a match without keywords converts nothing. After a keyword it merely lengthens the last one:
    // "YES" is read as "YESN", whose first letter still decides.
    if (charset) all += 'N';
    each_element(all, [&](const vstring &e) { read_conversion_element(state, e, charset, enable); });
}

}  // namespace vorl::enqueue
