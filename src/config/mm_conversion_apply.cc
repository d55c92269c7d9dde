// mm_conversion_apply.cc - computing a part's new labels from a matched
// conversion entry.
//
// Every OUT- template is expanded with the apostrophe as the substitution
// character and flags 28 (Content-Type and Content-Disposition parameters,
// mapping calls; no environment), over the part's current labels: a new
// type or subtype that cannot be expanded or comes out empty keeps the
// current one; the other labels take the expansion when their template was
// given and expands, else keep the current value (length -1 when empty).
// Then the parameters: the copies named by PARAMETER-COPY- patterns (the
// options of named groups are not seen), then the OUT-PARAMETER- settings,
// an empty value removing the parameter; the same for the disposition
// parameters.  Templates always see the current parameters, never the ones
// being built.
//
// Interface (vorl/config/conversion_match.h): mm_apply_conversion.  The
// infile parameter lists must not be the outfile ones.
//
// Diagnostics (debug output, mm_environment.debug 2 and above): "  New
// content type: %.*s", "  New content subtype: %.*s" and, for each other
// label that is present, "  New content disposition: %.*s", "  New content
// description: %.*s", "  New content language: %.*s", "  New A1 type:
// %.*s", "  New A1 format: %.*s", "  New A1 function: %.*s".
#include <algorithm>

#include "config/conversion_internal.h"
#include "vorl/config/conversion.h"
#include "vorl/config/conversion_match.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace {

using vorl::config::PumpFields;
using vorl::config::pool_list_text;
using vorl::config::pump_values;

constexpr char kSymbol = '\'';
constexpr int32_t kFlags = MM_PUMP_OPTIONS | MM_PUMP_MAPPING | MM_PUMP_DOPTIONS;  // 28

bool expand(const PumpFields &f, const vstring &tmpl, vstring *out) {
    return pump_values(out, &tmpl, f, kSymbol, kFlags);
}

// The new type or subtype: the expansion, or the current value when it
// fails or is empty.
vstring new_name(const PumpFields &f, int32_t index, const vstring *current) {
    vstring tmpl, out;
    mm_get_pool_string(&tmpl, index);
    if (expand(f, tmpl, &out) && out.length > 0) return out;
    out.length = 0;
    if (current != nullptr && current->length > 0) copyvstring(&out, current);
    return out;
}

// A label that may be absent: the expansion when the template was given
// and expands (empty included); else the current value, -1 when empty.
template <typename T>
void new_label(const PumpFields &f, int32_t index, const T *current, T *result) {
    vstring tmpl, out;
    mm_get_pool_string(&tmpl, index);
    if (index >= 0 && expand(f, tmpl, &out)) {
        result->length = out.length;
        std::copy(out.body, out.body + out.length, result->body);
        return;
    }
    if (current == nullptr || current->length <= 0) {
        result->length = -1;
        return;
    }
    result->length = current->length;
    std::copy(current->body, current->body + current->length, result->body);
}

// The name of a record as a vstring.
vstring option_name(const option *o) {
    vstring v;
    initstring(&v, o->optname.body, std::clamp(o->optname.length, 0, OPTIONVSTRING_CAPACITY));
    return v;
}

// Copies the options of source whose names match pattern (outside named
// groups) into *target, each replacing an option of its name.
void copy_matching(option *source, const vstring &pattern, option **target) {
    bool in_named_group = false;
    for (option *o = source; o != nullptr; o = o->link) {
        if (o->groupname) {
            in_named_group = o->optname.length > 0;
            continue;
        }
        if (in_named_group || o->optname.length <= 0) continue;
        const vstring name = option_name(o);
        if (!match_wild(&pattern, &name, TRUE, FALSE, '$', nullptr)) continue;
        vstring scan = name;
        scan.length = -name.length;  // scan from o itself, not the list's hash
        option *from = o;
        bigvstring value;
        if (!get_option_bigstring(&from, &scan, &value)) continue;
        put_option_bigstring(target, &name, &value, nullptr);
    }
}

// Copies, then settings, into *target.
void build_parameters(const PumpFields &f, option *source, const mm_conversion_multiples &copies,
                      const mm_conversion_multiples &names, const mm_conversion_multiples &values,
                      option **target) {
    vstring text;
    for (int32_t n = 0; n < copies.count; ++n) {
        pool_list_text(copies, n, &text);
        copy_matching(source, text, target);
    }
    const int32_t pairs = std::min(names.count, values.count);
    for (int32_t n = 0; n < pairs; ++n) {
        vstring name, value;
        pool_list_text(names, n, &text);
        if (!expand(f, text, &name)) continue;
        pool_list_text(values, n, &text);
        if (!expand(f, text, &value) || name.length == 0) continue;
        if (value.length == 0) {
            if (*target != nullptr) delete_option(*target, &name);
        } else {
            put_option_string(target, &name, &value);
        }
    }
}

void debug_labels(const vstring &type, const vstring &subtype, const vstring &disposition,
                  const bigvstring *const texts[5]) {
    if (mm_environment.debug < 2) return;
    debug_write_line("  New content type: %.*s\n", static_cast<int>(type.length), type.body);
    debug_write_line("  New content subtype: %.*s\n", static_cast<int>(subtype.length), subtype.body);
    if (disposition.length != -1)
        debug_write_line("  New content disposition: %.*s\n", static_cast<int>(disposition.length), disposition.body);
    static constexpr const char *labels[5] = {"  New content description: %.*s\n", "  New content language: %.*s\n",
                                              "  New A1 type: %.*s\n", "  New A1 format: %.*s\n",
                                              "  New A1 function: %.*s\n"};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    for (int i = 0; i < 5; ++i)
        if (texts[i]->length != -1) debug_write_line(labels[i], static_cast<int>(texts[i]->length), texts[i]->body);
#pragma GCC diagnostic pop
}

}  // namespace

void mm_apply_conversion(int32_t table_scan, const vstring *outfile_type, const vstring *outfile_subtype,
                         const vstring *outfile_disposition, option *outfile_parameters, option *outfile_dparameters,
                         vstring *infile_type, vstring *infile_subtype, vstring *infile_disposition,
                         option **infile_parameters, option **infile_dparameters, bigvstring *infile_description,
                         bigvstring *infile_language, bigvstring *infile_a1_type, bigvstring *infile_a1_format,
                         bigvstring *infile_a1_function, const bigvstring *outfile_subject,
                         const bigvstring *outfile_description, const bigvstring *outfile_language,
                         const bigvstring *outfile_a1_format, const bigvstring *outfile_a1_function,
                         const bigvstring *outfile_a1_type, const vstring *service_option,
                         const vstring *conversion_tag) {
    if (infile_parameters != nullptr) dispose_options(infile_parameters);
    if (infile_dparameters != nullptr) dispose_options(infile_dparameters);
    const mm_conversion_type *e = vorl::config::conversion_entry(table_scan);
    if (e == nullptr) {
        infile_type->length = infile_subtype->length = 0;
        infile_disposition->length = -1;
        for (bigvstring *b : {infile_description, infile_language, infile_a1_type, infile_a1_format, infile_a1_function})
            b->length = -1;
        return;
    }
    const PumpFields f{outfile_parameters,  outfile_dparameters, outfile_type,      outfile_subtype,
                       outfile_subject,     outfile_description, outfile_language,  outfile_disposition,
                       outfile_a1_type,     outfile_a1_format,   outfile_a1_function, service_option,
                       conversion_tag};
    // Every label is computed before any result is written, so a caller
    // may pass the same text as current value and result.
    const vstring type = new_name(f, e->out_type, outfile_type);
    const vstring subtype = new_name(f, e->out_subtype, outfile_subtype);
    vstring disposition{};
    new_label(f, e->out_disposition, outfile_disposition, &disposition);
    bigvstring texts[5]{};
    const int32_t templates[5] = {e->out_description, e->out_language, e->out_a1_type, e->out_a1_format,
                                  e->out_a1_function};
    const bigvstring *current[5] = {outfile_description, outfile_language, outfile_a1_type, outfile_a1_format,
                                    outfile_a1_function};
    for (int i = 0; i < 5; ++i) new_label(f, templates[i], current[i], &texts[i]);
    const bigvstring *shown[5] = {&texts[0], &texts[1], &texts[2], &texts[3], &texts[4]};
    debug_labels(type, subtype, disposition, shown);
    copyvstring(infile_type, &type);
    copyvstring(infile_subtype, &subtype);
    *infile_disposition = disposition;
    bigvstring *results[5] = {infile_description, infile_language, infile_a1_type, infile_a1_format,
                              infile_a1_function};
    for (int i = 0; i < 5; ++i) *results[i] = texts[i];
    if (infile_parameters == nullptr || infile_dparameters == nullptr) return;
    build_parameters(f, outfile_parameters, e->parameter_copy, e->out_parameter_name, e->out_parameter_value,
                     infile_parameters);
    build_parameters(f, outfile_dparameters, e->dparameter_copy, e->out_dparameter_name, e->out_dparameter_value,
                     infile_dparameters);
}
