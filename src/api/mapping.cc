// mapping.cc - the interface's mapping calls: finding a mapping table of
// the loaded configuration by name, applying it, and applying an access
// table the way the servers' access probes do.
//
// The tables are read-only once the configuration is loaded, so these
// calls run on any thread after VORL_initialize; they apply a table
// without a submission context.  The flags an application sets reach the
// caller as 32 bytes, character 8k+j as bit value 1 << j of byte k; the
// character 0 among them means an entry matched.
//
// An access application starts with the flag "A" set, which templates may
// test.  A matching entry that refuses (flags n, N, f or F) gets one
// connection-log entry "T" with the probe and the answer, written only
// when the configuration logs connections and the entry set t or T; the
// log files are closed before and after, so a program that runs for long
// writes it to the current files.  The answer is a list of elements separated by "|": with
// options bit value 1, an entry that set "<" (or ">" and refused) sends
// the first element to the operator, and the caller gets the two after
// it; otherwise the caller gets the first two.

#include "api/lifecycle_internal.h"
#include "api/seams.h"
#include "api/string_convert.h"
#include "util/charset.h"
#include "vorl/api/database.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/settings.h"
#include "vorl/os/debug.h"
#include "vorl/queue/counters.h"
#include "vorl/status.h"
#include "vorl/util/number.h"
#include "vorl/util/strings.h"

namespace {

constexpr int kFlagBytes = 32;
constexpr int kOperatorElement = 1;  // options bit: the first element is the operator's
constexpr char kElementSeparator = '|';

// The channel of a refused probe's connection-log entry: "**", blank padded.
constexpr ch_chancode kProbeChannel = {'*', '*', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                       ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

bool has(const charset &flags, char c) { return vorl::charset_has(&flags, static_cast<unsigned char>(c)); }
bool matched(const charset &flags) { return vorl::charset_has(&flags, 0); }
bool refused(const charset &flags) { return has(flags, 'n') || has(flags, 'N') || has(flags, 'f') || has(flags, 'F'); }

void flags_out(const charset &flags, unsigned char *out) {
    for (int k = 0; k < kFlagBytes; ++k) {
        unsigned char byte = 0;
        for (int j = 0; j < 8; ++j)
            if (vorl::charset_has(&flags, static_cast<unsigned char>(8 * k + j)))
                byte |= static_cast<unsigned char>(1u << j);
        out[k] = byte;
    }
}

// Applies the table with the flag set given (the caller's input flags).
void apply(int32_t mapping, const vstring &input, vstring *answer, charset *flags) {
    answer->length = 0;
    answer->body[0] = '\0';
    mmc_apply_mapping(nullptr, &input, mapping, answer, flags);
}

// Element n of the answer appended to out; false when the answer has none.
bool element(const vstring &answer, int32_t n, vstring *out) {
    return answer.length > 0 && catelement(out, n, kElementSeparator, &answer);
}

int32_t load(const vstring &name, int32_t *mapping) {
    const int32_t number = mm_find_mapping(&name);
    if (number < 1) return VORL__NOMAPPING;
    *mapping = number;
    return VORL__OK;
}

void log_refusal(const vstring &probe, const vstring &answer, const charset &flags) {
    const boolean save = mm_log_connection() && (has(flags, 't') || has(flags, 'T')) ? TRUE : FALSE;
    vstring none{};
    vorl::close_logs();
    log_connection_info_new('T', kProbeChannel, FALSE, save, &probe, &answer, nullptr, &none, &none);
    vorl::close_logs();
}

int32_t operator_priority() { return mm_master_table != nullptr ? mm_master_table->sndopr_priority : 0; }

// The caller's part of an access answer: element k and, when there is
// one, "|" and element k + 1.
vstring access_answer(const vstring &answer, int32_t k) {
    vstring out{};
    if (!element(answer, k, &out)) return out;
    vstring next{};
    if (element(answer, k + 1, &next)) {
        catchar(&out, kElementSeparator);
        catvstring(&out, &next);
    }
    return out;
}

// The access form's answer for the caller, after the refusal's log entry
// and the operator's element.
vstring access_outcome(const vstring &probe, const vstring &answer, const charset &flags, int options) {
    const bool refusal = refused(flags);
    if (refusal) log_refusal(probe, answer, flags);
    vstring first{};
    const bool to_operator = (options & kOperatorElement) != 0 && (has(flags, '<') || (has(flags, '>') && refusal));
    if (!to_operator || !element(answer, 0, &first)) return access_answer(answer, 0);
    os_sndopr(&first, operator_priority());
    return access_answer(answer, 1);
}

// Both camel forms; options null for the plain form, else the access
// form's options.
int32_t apply_camel(int mapping, const char *input, int input_length, char *result, int *result_length,
                    unsigned char *flags, int *match, const int *options) {
    if (match != nullptr) *match = 0;
    if (result == nullptr || result_length == nullptr || flags == nullptr) return VORL__INVSTRDES;
    vstring in;
    const int32_t status = vorl::promote_strtru(vorl::string_tovstring(input, input_length, &in));
    if (status != VORL__OK) return status;
    vstring answer;
    charset set = options != nullptr ? vorl::charset_of("A") : charset{};
    apply(mapping, in, &answer, &set);
    flags_out(set, flags);
    if (!matched(set))
        answer.length = 0;
    else if (match != nullptr)
        *match = 1;
    if (options != nullptr && matched(set)) answer = access_outcome(in, answer, set, *options);
    return vorl::vstring_tostring(&answer, result, result_length);
}

}  // namespace

int32_t VORL_mapping_load(const api_descriptor *name, int32_t *mapping) {
    if (!vorl::has_state(vorl::mm)) return VORL__NO;
    if (mapping == nullptr) return VORL__BAD;
    vstring n;
    const int32_t status = vorl::promote_strtru(vorl::desc_tovstring(name, &n));
    return status == VORL__OK ? load(n, mapping) : status;
}

int32_t VORLmappingLoad(const char *name, int name_length, int *mapping) {
    if (!vorl::has_state(vorl::mm)) return VORL__NO;
    if (mapping == nullptr) return VORL__BAD;
    vstring n;
    const int32_t status = vorl::promote_strtru(vorl::string_tovstring(name, name_length, &n));
    return status == VORL__OK ? load(n, mapping) : status;
}

int32_t VORL_mapping_apply(int32_t mapping, const api_descriptor *input, api_descriptor *result,
                           os_uword *result_length, api_descriptor *flags, int32_t *match) {
    if (match != nullptr) *match = 0;
    const char *data = nullptr;
    os_uword room = 0;
    if (result_length == nullptr || vorl::check_descriptor(result, &data, &room) != VORL__OK ||
        vorl::check_descriptor(flags, &data, &room) != VORL__OK)
        return VORL__INVSTRDES;
    if (room < kFlagBytes) return VORL__STRTRUERR;
    vstring in;
    const int32_t status = vorl::promote_strtru(vorl::desc_tovstring(input, &in));
    if (status != VORL__OK) return status;
    vstring answer;
    charset set{};
    apply(mapping, in, &answer, &set);
    flags_out(set, reinterpret_cast<unsigned char *>(flags->dsc_a_pointer));
    if (!matched(set))
        answer.length = 0;
    else if (match != nullptr)
        *match = 1;
    return vorl::vstring_todesc(&answer, result, result_length);
}

int32_t VORLmappingApply(int mapping, const char *input, int input_length, char *result, int *result_length,
                         unsigned char *flags, int *match) {
    return apply_camel(mapping, input, input_length, result, result_length, flags, match, nullptr);
}

int32_t VORLaccessMappingApply(int mapping, const char *probe, int probe_length, char *result, int *result_length,
                               unsigned char *flags, int *match, int options) {
    return apply_camel(mapping, probe, probe_length, result, result_length, flags, match, &options);
}
