// ph_lookup_options.cc - the settings of a CCSO directory, read from the
// directory channel's option list.
//
// Interface (ccso/ph_lookup_internal.h): ph_read_options,
// ph_build_return_field.  Every key is asked for first as the directory
// domain, "_" and the key, then as the key alone; a name that would pass
// the 80 characters of an option name is asked for as the key alone.
// The keys and their defaults are listed in vorl/ccso/lookup.h.  A query
// method's value is "set command|template|characters|replacement": the set
// command is cut at 250 characters and kept with a line feed; the template
// defaults to "%s" and ends at its first unescaped bar; the translation
// part (read only when a template is given) takes "\" as an escape and
// ends at an unescaped bar, whose next character is the replacement.
//
// Diagnostics: with debug, "KEY=value" or "KEY=number" per value found on
// the debug output.  Failures: NOSERVERS without QI_SERVERS, NOQUERYMETH
// without QUERY_METHOD_0.
#include <string.h>

#include <string>
#include <string_view>

#include "ccso/ph_lookup_internal.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

namespace vorl::ccso {
namespace {

struct Reader {
    option *options;
    std::string_view host;
    bool debug;

    // Fills name with the domain form (first) or the plain key.
    static bool make_name(optionvstring *name, std::string_view prefix, std::string_view key) {
        size_t len = prefix.size() + (prefix.empty() ? 0 : 1) + key.size();
        if (len > OPTIONVSTRING_CAPACITY) return false;
        char *p = name->body;
        if (!prefix.empty()) {
            memcpy(p, prefix.data(), prefix.size());
            p += prefix.size();
            *p++ = '_';
        }
        memcpy(p, key.data(), key.size());
        name->length = static_cast<int32_t>(len);
        name->body[len] = '\0';
        return true;
    }

    // Calls get(list, name) with the domain form, then the plain key;
    // found_name receives the name that answered.
    template <class Get>
    bool find(std::string_view key, Get get, std::string *found_name) const {
        for (int pass = 0; pass < 2; pass++) {
            optionvstring oname;
            if (!make_name(&oname, pass == 0 ? host : std::string_view{}, key)) continue;
            if (pass == 0 && host.empty()) continue;
            // The lookups take a vstring name; an option name fits in one.
            vstring name;
            initstring(&name, oname.body, oname.length);
            option *list = options;
            if (get(&list, &name)) {
                *found_name = std::string(oname.body, static_cast<size_t>(oname.length));
                return true;
            }
        }
        return false;
    }

    bool string(std::string_view key, vstring *val) const {
        std::string found;
        bool ok = find(key, [&](option **l, const vstring *n) { return get_option_string(l, n, val); },
                       &found);
        if (ok && debug)
            debug_write_line("%.*s=%.*s\n", static_cast<int>(found.size()), found.data(),
                             val->length, val->body);
        return ok;
    }

    bool bigstring(std::string_view key, bigvstring *val) const {
        std::string found;
        bool ok = find(key,
                       [&](option **l, const vstring *n) { return get_option_bigstring(l, n, val); },
                       &found);
        if (ok && debug)
            debug_write_line("%.*s=%.*s\n", static_cast<int>(found.size()), found.data(),
                             val->length, val->body);
        return ok;
    }

    void integer(std::string_view key, int32_t *val) const {
        std::string found;
        int32_t v = 0;
        if (find(key, [&](option **l, const vstring *n) { return get_option_int(l, n, &v); },
                 &found)) {
            *val = v;
            if (debug)
                debug_write_line("%.*s=%d\n", static_cast<int>(found.size()), found.data(), v);
        }
    }
};

void lower_in_place(vstring *s) {
    for (int32_t i = 0; i < s->length; i++)
        s->body[i] = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(s->body[i])]);
}

// A field name option: its value folded to lower case, else the default.
void field_name(const Reader &r, std::string_view key, const char *dflt, vstring *out) {
    if (!r.string(key, out)) initstrings(out, dflt);
    lower_in_place(out);
}

// Splits one QUERY_METHOD value into the method's four parts.
void parse_method(PH_options_record *opts, int i, const vstring *value) {
    std::string_view v(value->body, static_cast<size_t>(value->length));
    size_t bar = v.find('|');
    std::string_view set = v.substr(0, bar);
    if (!set.empty()) {
        if (set.size() > 250) set = set.substr(0, 250);
        initstring(&opts->set_command[i], set.data(), static_cast<int32_t>(set.size()));
        catchar(&opts->set_command[i], '\n');
    }
    std::string_view rest = bar == std::string_view::npos ? std::string_view{} : v.substr(bar + 1);
    // The template runs to the first unescaped bar; its escapes stay for
    // the query builder.
    size_t end = 0;
    while (end < rest.size() && rest[end] != '|') end += rest[end] == '\\' ? 2 : 1;
    if (end > rest.size()) end = rest.size();
    std::string_view tmpl = rest.substr(0, end);
    if (tmpl.empty()) {
        initstrings(&opts->query_command[i], "%s");
        return;
    }
    initstring(&opts->query_command[i], tmpl.data(), static_cast<int32_t>(tmpl.size()));
    if (end >= rest.size()) return;
    std::string_view tr = rest.substr(end + 1);
    size_t k = 0;
    for (; k < tr.size(); k++) {
        char c = tr[k];
        if (c == '\\' && k + 1 < tr.size()) {
            catchar(&opts->query_translate_from[i], tr[++k]);
        } else if (c == '|') {
            break;
        } else {
            catchar(&opts->query_translate_from[i], c);
        }
    }
    if (k + 1 < tr.size()) initstring(&opts->query_translate_to[i], &tr[k + 1], 1);
}

}  // namespace

void ph_build_return_field(PH_options_record *opts, std::string_view extra) {
    vstring *rf = &opts->return_field;
    rf->length = 0;
    auto add = [&](std::string_view name) {
        if (name.empty()) return;
        if (rf->length > 0) catchar(rf, ' ');
        catnchar(rf, name.data(), static_cast<int32_t>(name.size()));
    };
    auto view = [](const vstring &s) { return std::string_view(s.body, static_cast<size_t>(s.length)); };
    add(view(opts->name_field_name));
    add(view(opts->dept_field_name));
    add(view(opts->email_field_name));
    if (view(opts->pub_email_field_name) != view(opts->email_field_name))
        add(view(opts->pub_email_field_name));
    if (rf->length == 0) initstrings(rf, "name");
    add(extra);
    rf->body[rf->length] = '\0';
}

int32_t ph_read_options(PH_options_record *opts, option *options, const vstring *host, bool debug) {
    Reader r{options, std::string_view(host->body, static_cast<size_t>(host->length)), debug};
    memset(opts, 0, sizeof *opts);
    if (!r.bigstring("QI_SERVERS", &opts->servers) || opts->servers.length == 0)
        return PH_NOSERVERS;
    opts->servers.body[opts->servers.length] = '\0';
    for (int i = 0; i < PH_QUERY_METHODS; i++) {
        char key[20];
        snprintf(key, sizeof key, "QUERY_METHOD_%d", i);
        vstring value;
        if (!r.string(key, &value)) break;
        parse_method(opts, i, &value);
    }
    if (opts->query_command[0].length == 0) return PH_NOQUERYMETH;
    r.string("NO_MATCH_HOST", &opts->nomatch_host);
    field_name(r, "EMAIL_FIELD_NAME", "email", &opts->email_field_name);
    if (!r.string("DEPARTMENT_FIELD_NAME", &opts->dept_field_name) &&
        !r.string("DEPT_FIELD_NAME", &opts->dept_field_name))
        initstrings(&opts->dept_field_name, "department");
    lower_in_place(&opts->dept_field_name);
    field_name(r, "NAME_FIELD_NAME", "name", &opts->name_field_name);
    field_name(r, "PUBLIC_EMAIL_FIELD_NAME", "email", &opts->pub_email_field_name);
    if (!r.string("NO_ADDRESS", &opts->noaddress))
        initstrings(&opts->noaddress, "no registered e-mail address");
    opts->timeout = 120;
    opts->return_max = 50;
    opts->siteinfo = 1;
    opts->strip_quotes = 1;
    r.integer("OSU", &opts->osu);
    r.integer("RECV_TIMEOUT", &opts->timeout);
    r.integer("SIZELIMIT", &opts->return_max);
    r.integer("LEADING_WILDCARDS", &opts->leading_wildcard);
    r.integer("SITEINFO", &opts->siteinfo);
    r.integer("STRIP_QUOTES", &opts->strip_quotes);
    ph_build_return_field(opts, {});
    return PH_SUCCES;
}

}  // namespace vorl::ccso
