// mm_pumpvstring.cc - expanding a conversion value template.
//
// A template is text with names enclosed in a symbol character (the
// apostrophe when conversion entries are applied).  A name is replaced by
// the first source that knows it: a field of the part (when available),
// a mapping call TABLE:argument (its argument expanded first, without
// mapping calls), the Content-Type parameters, the Content-Disposition
// parameters, the environment, or the name itself - the last five as the
// caller's flags allow.  A backslash makes the next character literal,
// inside names too.  Every append stops silently at 252 characters.
//
// Interface (vorl/config/conversion_match.h): mm_pumpvstring; internally
// vorl::config::pump_values (config/conversion_internal.h), which the
// applying code calls with one bundle of field values.
//
// Diagnostics: none; a name that cannot be substituted makes the result
// false, and the scan still runs to the end of the template.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "config/conversion_internal.h"
#include "vorl/config/conversion_match.h"
#include "vorl/config/mapping.h"
#include "vorl/os/environ.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

// The result being built: at most 252 characters, extra ones dropped.
struct Out {
    char text[VSTRING_CAPACITY];
    int32_t length = 0;
    void add(const char *p, int32_t n) {
        const int32_t k = std::min(n, VSTRING_CAPACITY - length);
        if (k <= 0) return;
        std::memcpy(text + length, p, size_t(k));
        length += k;
    }
    void add(std::string_view s) { add(s.data(), static_cast<int32_t>(s.size())); }
};

bool same_name(std::string_view a, const char *b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i] && (a[i] < 'a' || a[i] > 'z' || a[i] - 32 != b[i])) return false;
    return true;
}

template <typename S>
std::string_view text_of(const S *s) {
    return std::string_view(s->body, size_t(s->length));
}

// A field's text when name names an available field.
bool field_value(const PumpFields &f, std::string_view name, std::string_view *value) {
    struct Named {
        int32_t length;
        const char *body;
    };
    auto v = [](const auto *s) { return s == nullptr ? Named{-1, nullptr} : Named{s->length, s->body}; };
    Named fields[] = {v(f.type),        v(f.subtype),   v(f.subject),   v(f.description),
                      v(f.language),    v(f.disposition), v(f.a1_type), v(f.a1_format),
                      v(f.a1_function), v(f.service),   v(f.tag)};
    static constexpr const char *names[] = {"TYPE",        "SUBTYPE",   "SUBJECT",     "DESCRIPTION",
                                            "LANGUAGE",    "DISPOSITION", "A1-TYPE",   "A1-FORMAT",
                                            "A1-FUNCTION", "SERVICE",   "TAG"};
    for (size_t i = 0; i < std::size(names); ++i) {
        if (fields[i].length < 0 || !same_name(name, names[i])) continue;
        *value = std::string_view(fields[i].body, size_t(fields[i].length));
        return true;
    }
    return false;
}

vstring to_vstring(std::string_view s) {
    vstring v;
    initstring(&v, s.data(), static_cast<int32_t>(std::min<size_t>(s.size(), VSTRING_CAPACITY)));
    return v;
}

// A mapping call TABLE:argument[:ignored]; false when it cannot be made.
bool mapping_call(const PumpFields &f, std::string_view name, char symbolchar, int32_t flags, Out *out) {
    const size_t colon = name.find(':');
    const std::string_view table = name.substr(0, colon);
    std::string_view arg = name.substr(colon + 1);
    arg = arg.substr(0, arg.find(':'));
    if (table.empty() || arg.empty()) return false;
    vstring tmpl = to_vstring(arg), expanded;
    if (!pump_values(&expanded, &tmpl, f, symbolchar, flags & ~MM_PUMP_MAPPING)) return false;
    vstring mapping = to_vstring(table), result;
    const charset none{};
    if (!mm_find_and_apply_mapping(&mapping, &expanded, &result, &none)) return false;
    out->add(text_of(&result));
    return true;
}

// Substitutes one name; false when nothing may stand for it.
bool substitute(const PumpFields &f, std::string_view name, char symbolchar, int32_t flags, Out *out) {
    std::string_view value;
    if (field_value(f, name, &value)) {
        out->add(value);
        return true;
    }
    if ((flags & MM_PUMP_MAPPING) != 0 && symbolchar != ':' && name.find(':') != std::string_view::npos)
        return mapping_call(f, name, symbolchar, flags, out);
    const vstring key = to_vstring(name);
    vstring v;
    option *lists[] = {(flags & MM_PUMP_OPTIONS) != 0 ? f.options : nullptr,
                       (flags & MM_PUMP_DOPTIONS) != 0 ? f.doptions : nullptr};
    for (option *list : lists) {
        if (list != nullptr && key.length > 0 && key.length <= OPTIONVSTRING_CAPACITY &&
            get_option_string(&list, &key, &v)) {
            out->add(text_of(&v));
            return true;
        }
    }
    if ((flags & MM_PUMP_ENV) != 0 && key.length > 0 && os_get_env(&key, &v)) {
        out->add(text_of(&v));
        return true;
    }
    if ((flags & MM_PUMP_LITERAL) != 0) {
        out->add(name);
        return true;
    }
    return false;
}

}  // namespace

bool pump_values(vstring *outstring, const vstring *instring, const PumpFields &fields, char symbolchar,
                 int32_t flags) {
    const std::string_view in = text_of(instring);
    Out out;
    bool ok = true;
    size_t i = 0;
    while (i < in.size()) {
        char c = in[i++];
        if (c == '\\') {
            if (i < in.size()) out.add(&in[i++], 1);
            continue;
        }
        if (c != symbolchar) {
            out.add(&c, 1);
            continue;
        }
        Out name;  // up to the next unquoted symbol character or the end
        while (i < in.size() && in[i] != symbolchar) {
            if (in[i] == '\\') ++i;
            if (i < in.size()) name.add(&in[i++], 1);
        }
        if (i < in.size()) ++i;  // the closing symbol character
        if (!substitute(fields, std::string_view(name.text, size_t(name.length)), symbolchar, flags, &out))
            ok = false;
    }
    initstring(outstring, out.text, out.length);
    return ok;
}

}  // namespace vorl::config

boolean mm_pumpvstring(vstring *outstring, const vstring *instring, option *options, option *doptions,
                       char symbolchar, int32_t flags, const vstring *outfile_type, const vstring *outfile_subtype,
                       const bigvstring *outfile_subject, const bigvstring *outfile_description,
                       const bigvstring *outfile_language, const bigvstring *outfile_a1_format,
                       const bigvstring *outfile_a1_function, const bigvstring *outfile_a1_type,
                       const vstring *outfile_disposition, const vstring *service_option,
                       const vstring *conversion_tag) {
    const vorl::config::PumpFields fields{options,          doptions,        outfile_type,        outfile_subtype,
                                          outfile_subject,  outfile_description, outfile_language,
                                          outfile_disposition, outfile_a1_type, outfile_a1_format,
                                          outfile_a1_function, service_option, conversion_tag};
    return vorl::config::pump_values(outstring, instring, fields, symbolchar, flags) ? TRUE : FALSE;
}
