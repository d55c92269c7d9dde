// rewrite_domain.cc - finding the rewrite rules of one domain and expanding
// the first template whose tests pass.
//
// Rule search: the wildcard keys (rewrite tag + wildcard form + number
// byte), then the exact keys (tag + domain + number byte), each phase
// ending at the first number without an entry.  Keys are folded to lower
// case by the table, so the number bytes 97 to 122 (which the reader
// stores in place of 65 to 90) are not probed a second time.  A key over
// the table's 64 characters matches nothing; a domain over 251 characters
// applies no rule.
//
// Expansion: one pass over the template; "$" metacharacters add inputs,
// test the address's setting, switch case or open lookup constructs (the
// general database, expressions, site routines, hashes, mappings, URLs and
// sequence numbers); a lookup's result is read as template text before
// the rest of the template, and opens no construct of its own.  Text that
// did not come from the rule itself (inputs, lookup results) is kept from
// changing a construct's structure: the library and symbol of a site
// routine and the name of a sequence must be the rule's own characters (a
// substitution there fails the rule with a debug line), inside a URL a
// substituted value is escaped for where it lands, and inside an
// expression its '"' and '\' are escaped.  A site routine's lengths are
// held to 0..252.  With use_domain_database the domain database is the
// third phase: its entries under tag + domain, read in turn.
//
// Interface: rewrite_domain, mm_checktransitions (vorl/address/rewrite.h).
// Diagnostics: debug lines (state->debug >= 2) on the debug stream only; a
// rule that cannot be applied is no error.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "config/template_lookups.h"
#include "util/charset.h"
#include "vorl/address/rewrite.h"
#include "vorl/config/mapping.h"
#include "vorl/config/url.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/os/names.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/debug.h"
#include "vorl/util/number.h"
#include "vorl/util/random.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"
#include "vorl/util/wild.h"

extern "C" VORL_API const channelmatchstatustype mm_checktransitions[2][2][4] = {
    {{failpending, succeeded, failpending, failed}, {succeeded, succeeded, succeeded, failed}},
    {{notchecked, succeeded, failpending, failed}, {failed, failed, failed, failed}},
};

namespace vorl::address {
namespace {

constexpr int32_t kLongestDomain = 251;
constexpr int32_t kLastNumber = 127;

enum places {
    inmbox, inhost, inroute, inchannel, inchannelmatch, inerrormessage, intag,
    ingeneral, inexpression, inmapping, insequence, inurl, inuser, inhash,
    innormal, inroutine, inrandom, kPlaceCount
};
enum format_types { asis, forcetoupper, forcetolower };
enum matches { matchsource = 0, matchlist = 1, matchdestination = 2 };

// The seven constructs, in the priority their results are read back.
enum construct { c_url, c_sequence, c_user, c_hash, c_mapping, c_general, c_expression, kConstructs };
struct construct_info {
    char opener, closer;
    places place;
};
constexpr construct_info kConstruct[kConstructs] = {
    {']', '[', inurl}, {')', '(', insequence}, {'[', ']', inuser}, {'<', '>', inhash},
    {'{', '}', inmapping}, {'(', ')', ingeneral}, {'`', '\'', inexpression},
};
// Source slot of each construct's result (hash shares the site-routine's).
constexpr int kSourceOf[kConstructs] = {0, 1, 2, 2, 3, 4, 5};
constexpr int kSources = 6;

void trace(const rewrite_state *s, const char *fmt, std::string_view a = {}) {
    if (s->debug >= 2) debug_write_line(fmt, static_cast<int>(a.size()), a.data());
}
std::string_view sv(const vstring &v) { return {v.body, static_cast<size_t>(v.length)}; }
// Ends the text with a NUL when there is room (the bodies are not cleared).
void terminate(vstring &v) {
    if (v.length >= 0 && v.length < VSTRING_CAPACITY) v.body[v.length] = '\0';
}
// Copies the used part of from into *to, NUL-terminated.
void put(vstring *to, const vstring &from) {
    to->length = from.length < 0 ? 0 : from.length;
    std::memcpy(to->body, from.body, static_cast<size_t>(to->length));
    terminate(*to);
}
// Appends n characters, cut at the capacity as catchar cuts.
void append(vstring &v, const char *p, int32_t n) {
    const int32_t room = VSTRING_CAPACITY - v.length;
    if (n > room) n = room;
    if (n <= 0) return;
    std::memcpy(v.body + v.length, p, static_cast<size_t>(n));
    v.length += n;
}
// The characters from pos that go in as they are: up to the next "$", "%"
// or "@".
int32_t plain_run(const vstring &t, int32_t pos) {
    int32_t end = pos;
    while (end < t.length && t.body[end] != '$' && t.body[end] != '%' && t.body[end] != '@') ++end;
    return end - pos;
}

// One expansion of one template.
struct expansion {
    // Only the lengths of the texts are set: their bodies are written
    // before they are read.
    expansion(rewrite_state *st, const vstring *m, const vstring *h, const vstring *d, const vstring *l)
        : s(st), mbox(m), inputhost(h), inputdomain(d), inputliteral(l) {
        for (vstring &t : text) t.length = 0;
        for (vstring &t : source) t.length = 0;
        routine_error.length = 0;
    }
    rewrite_state *s;
    const vstring *mbox, *inputhost, *inputdomain, *inputliteral;
    vstring text[kPlaceCount];
    places place = inmbox, saveplace = inmbox;
    format_types format = asis;
    matches matchtype = matchsource;
    channelchecktype check = checkformatch;
    channelmatchstatustype status[3] = {notchecked, notchecked, notchecked};
    channelmatchstatustype location_status = notchecked;
    int open = -1;  // the construct being collected
    int32_t construct_arg = -1;  // the argument written before its opener
    places construct_return = inmbox;
    vstring source[kSources];
    bool sources_pending = false;  // a lookup result not yet read back
    int32_t source_pos[kSources] = {};
    boolean nrescan = FALSE, passed_at = FALSE, add_route = FALSE;
    unsigned char setflags[REWRITE_FLAG_COUNT] = {}, clearflags[REWRITE_FLAG_COUNT] = {};
    bool flags_named = false;  // a $J or $K was read
    int32_t scanarg = -1, scansign = 1;
    char compare_kind = 0;
    bool literal = false, from_template_now = false;  // the character being added is the rule's own
    vstring routine_error;  // a site routine's error text
    int32_t tainted_from = -1;  // first substituted character of the open construct

    void addchar(char c) {
        if (place >= innormal) return;
        if (!literal && open >= 0 && place == kConstruct[open].place && tainted_from < 0)
            tainted_from = text[place].length;
        if (format == forcetoupper) c = static_cast<char>(upper_case(static_cast<unsigned char>(c)));
        if (format == forcetolower) c = static_cast<char>(lower_case(static_cast<unsigned char>(c)));
        if (!literal && place == inurl) return add_to_url(c);
        vstring &t = text[place];
        if (!literal && place == inexpression && (c == '"' || c == '\\') && t.length < VSTRING_CAPACITY)
            t.body[t.length++] = '\\';
        if (t.length < VSTRING_CAPACITY) t.body[t.length++] = c;
    }
    // A substituted character of a URL, escaped for where it lands.
    void add_to_url(char c) {
        vstring &u = text[inurl];
        std::string url(u.body, static_cast<size_t>(u.length));
        vorl::config::append_url_substitution(url, std::string_view(&c, 1));
        if (url.size() > VSTRING_CAPACITY) url.resize(VSTRING_CAPACITY);
        initstring(&u, url.data(), static_cast<int32_t>(url.size()));
    }
    void add(std::string_view t) {
        for (char c : t) addchar(c);
    }
    // A substitution begins here in the open construct's text, even when
    // it adds nothing.
    void substituting() {
        if (open >= 0 && place == kConstruct[open].place && tainted_from < 0) tainted_from = text[place].length;
    }
    bool addelement(const vstring &from, int32_t n) {
        vstring e = {};
        if (!catelement(&e, n, '.', &from)) return false;
        add(sv(e));
        return true;
    }
    bool addelementrev(const vstring &from, int32_t d) { return addelement(from, 1 - d); }
    // from without its first n labels (the whole text when n < 1).
    void add_without_labels(const vstring &from, int32_t n) {
        std::string_view t = sv(from);
        for (int32_t i = 0; i < n && !t.empty(); ++i) {
            const size_t dot = t.find('.');
            t = dot == std::string_view::npos ? std::string_view{} : t.substr(dot + 1);
        }
        add(t);
    }
    const char *channel_of(matches m) const {
        if (!s->has_context) return nullptr;
        return m == matchsource ? s->source_channel : m == matchlist ? s->destination_list : s->destination_channel;
    }
    void checkchannelmatch();
    void trace_state(const char *which, channelmatchstatustype st) const;
    bool location_test(host_locations where, const char *why);
    bool meta(char c);
    bool digit_entry(char kind, char c);
    bool compare_entry(char c);
    bool close_construct();
    bool transport_info(int32_t n);
    bool general_lookup(const vstring &key, vstring *out);
    bool expression(const vstring &t, vstring *out);
    bool site_routine(const vstring &t, vstring *out);
    bool mapping(const vstring &t, vstring *out);
    bool url_lookup(const vstring &t, vstring *out);
    bool sequence(const vstring &t, vstring *out);
    bool regular(char c, bool from_template);
    bool run(const vstring &tmpl);
};

void expansion::trace_state(const char *which, channelmatchstatustype st) const {
    static constexpr const char *kName[4] = {"not checked", "succeeded", "fail pending", "failed"};
    if (s->debug >= 2) debug_write_line("    %s state = %s.\n", which, kName[st]);
}

void expansion::checkchannelmatch() {
    vstring &pattern = text[inchannelmatch];
    terminate(pattern);
    const char *current = channel_of(matchtype);
    if (pattern.length > 0 && current != nullptr && current[0] != '\0') {
        vstring chan = {};
        initstrings(&chan, current);
        if (s->debug >= 2)
            debug_write_line("  Channel match, pattern = \"%.*s\", current channel = \"%.*s\"\n", pattern.length,
                             pattern.body, chan.length, chan.body);
        trace_state("old", status[matchtype]);
        const bool matched = match_wild(&pattern, &chan, TRUE, FALSE, -1, nullptr);
        status[matchtype] = mm_checktransitions[check][matched ? 1 : 0][status[matchtype]];
        trace_state("new", status[matchtype]);
    }
    pattern.length = 0;
    if (place == inchannelmatch) place = saveplace;
}

bool expansion::location_test(host_locations where, const char *why) {
    const bool ok = s->location == where;
    if (!ok) trace(s, why);
    location_status = mm_checktransitions[checkformatch][ok ? 1 : 0][location_status];
    return true;
}

// The "$&", "$!", "$*" and "$#" forms: c is the digit after the letter.
bool expansion::digit_entry(char kind, char c) {
    const bool domain = kind == '*' || kind == '#';
    if (c < '0' || c > '9') {
        if (domain) trace(s, "  Rewrite failed; improper domain element extraction.\n");
        return false;
    }
    const vstring &from = domain ? *inputdomain : *inputhost;
    const int32_t d = c - '0';
    const bool ok = (kind == '&' || kind == '*') ? addelement(from, d) : addelementrev(from, d);
    if (!ok && domain) trace(s, "  Rewrite failed; no domain element to extract.\n");
    return ok;
}

bool expansion::compare_entry(char c) {
    c = static_cast<char>(upper_case(static_cast<unsigned char>(c)));
    if (compare_kind == 0) {
        if (c != 'G' && c != 'L' && c != 'N' && c != 'E') {
            trace(s, "  Rewrite failed; illegal comparison type.\n");
            return false;
        }
        compare_kind = c;
        return true;
    }
    if (c != 'B' && c != 'L') {
        trace(s, "  Rewrite failed; illegal comparison value.\n");
        return false;
    }
    const int64_t value = !s->has_context ? 0 : c == 'B' ? s->expected_blocks : s->expected_lines;
    const int64_t d = value - int64_t(scanarg < 0 ? 0 : scanarg) * scansign;
    const bool ok = compare_kind == 'G' ? d > 0 : compare_kind == 'L' ? d < 0 : compare_kind == 'N' ? d != 0 : d == 0;
    compare_kind = 0;
    if (!ok) trace(s, "  Rewrite failed; comparison failed.\n");
    return ok;
}

// The general-database key: its value becomes the general source.
bool expansion::general_lookup(const vstring &key, vstring *out) {
    trace(s, "  General database: \"%.*s\" -\n", sv(key));
    switch (vorl::config::general_database_lookup(sv(key), out)) {
    case 1: trace(s, "    \"%.*s\" succeeded.\n", sv(*out)); return true;
    case 0: trace(s, "    (entry does not exit) failed.\n"); break;
    case -1: trace(s, "    (general database does not exist) failed.\n"); break;
    default: trace(s, "    (general database access error) failed.\n"); break;
    }
    return false;
}

// An expression: its value becomes the expression source.
bool expansion::expression(const vstring &t, vstring *out) {
    using vorl::config::expression_outcome;
    trace(s, "  Expression: \"%.*s\" -\n", sv(t));
    vstring reason = {};
    switch (vorl::config::evaluate_expression(sv(t), s->debug - 2, out, &reason)) {
    case expression_outcome::parse_failed: trace(s, "    parse failed: %.*s\n", sv(reason)); return false;
    case expression_outcome::evaluation_failed: trace(s, "    evaluation failed: %.*s\n", sv(reason)); return false;
    case expression_outcome::evaluated: break;
    }
    trace(s, "    evaluation succeeded, result \"%.*s\".\n", sv(*out));
    return true;
}

// The site routine "library,symbol,argument": library and symbol must be
// the rule's own characters.
bool expansion::site_routine(const vstring &t, vstring *out) {
    using vorl::config::routine_outcome;
    const std::string_view v = sv(t);
    const size_t c1 = v.find(',');
    if (c1 == std::string_view::npos || c1 == 0) {
        trace(s, "  Cannot extract filename from [%.*s], rewrite failed.\n", v);
        return false;
    }
    const size_t c2 = v.find(',', c1 + 1);
    if (c2 == std::string_view::npos || c2 == c1 + 1) {
        trace(s, "  Cannot extract symbol from [%.*s], rewrite failed.\n", v);
        return false;
    }
    if (tainted_from >= 0 && static_cast<size_t>(tainted_from) <= c2) {
        trace(s, "  Routine name substituted in [%.*s], rewrite failed.\n", v);
        return false;
    }
    const std::string_view file = v.substr(0, c1), symbol = v.substr(c1 + 1, c2 - c1 - 1), arg = v.substr(c2 + 1);
    if (s->debug >= 2)
        debug_write_line("  User routine call: %.*s\\%.*s(%.*s) ->\n", static_cast<int>(file.size()), file.data(),
                         static_cast<int>(symbol.size()), symbol.data(), static_cast<int>(arg.size()), arg.data());
    const vorl::config::routine_call r = vorl::config::call_site_routine(file, symbol, arg);
    if (r.outcome == routine_outcome::not_found) {
        trace(s, "    Failed; routine not found: %.*s\n", std::strerror(r.status));
        return false;
    }
    if (r.user_error >= 0) s->user_error = r.user_error;
    if (r.outcome == routine_outcome::refused) {
        trace(s, "    Failed, user routine returned FALSE\n");
        if (r.error_text) {
            routine_error = r.result;
            trace(s, "    Error message: %.*s\n", sv(routine_error));
        }
        return false;
    }
    *out = r.result;
    trace(s, "    Returned \"%.*s\".\n", sv(*out));
    return true;
}

// The mapping call "name,input": the input is applied to the named table
// with the direction and address-kind flags.
bool expansion::mapping(const vstring &t, vstring *out) {
    const std::string_view v = sv(t);
    const size_t comma = v.find(',');
    if (comma == 0 || v.empty()) {
        trace(s, "  Mapping failed; no mapping name specified.\n");
        return false;
    }
    if (comma == std::string_view::npos) {
        trace(s, "  Mapping failed; no mapping argument specified.\n");
        return false;
    }
    vstring name = {}, input = {};
    catnchar(&name, v.data(), static_cast<int32_t>(comma));
    catnchar(&input, v.data() + comma + 1, static_cast<int32_t>(v.size() - comma - 1));
    if (s->debug >= 2)
        debug_write_line("  Mapping: name = \"%.*s\", input = \"%.*s\".\n", name.length, name.body, input.length,
                         input.body);
    const int32_t table = mm_find_mapping(&name);
    if (table < 1) {
        trace(s, "    Cannot find mapping.\n");
        return false;
    }
    charset flags = {};
    vorl::charset_add(&flags, s->backward ? 'R' : 'F');
    vorl::charset_add(&flags, s->envelope ? 'E' : 'B');
    mmc_apply_mapping(nullptr, &input, table, out, &flags);
    if (!vorl::charset_has(&flags, 'Y') && !vorl::charset_has(&flags, 'y') && !vorl::charset_has(&flags, 'T') &&
        !vorl::charset_has(&flags, 't')) {
        trace(s, "    Mapping failed.\n");
        out->length = 0;
        return false;
    }
    trace(s, "    Mapping result: %.*s\n", sv(*out));
    return true;
}

// The URL: its first line becomes the URL source (empty when none).
bool expansion::url_lookup(const vstring &t, vstring *out) {
    trace(s, "  URL lookup for \"%.*s\"\n", sv(t));
    vstring url = t;
    int32_t uind = 0;
    if (mmc_open_url(nullptr, &uind, &url, MM_URL_NO_COMMENTS | MM_URL_NO_INCLUDES) != 1) {
        trace(s, "    URL resolution failed.\n");
        return false;
    }
    bigvstring line;
    line.length = 0;
    if (mmc_read_url(uind, &line) == 1)
        catnchar(out, line.body, line.length > VSTRING_CAPACITY ? VSTRING_CAPACITY : line.length);
    mmc_close_url(uind, mm_url_none);
    trace(s, "    URL result: \"%.*s\"\n", sv(*out));
    return true;
}

// The sequence request "name|radix|width": the name must be the rule's
// own characters.
bool expansion::sequence(const vstring &t, vstring *out) {
    const vorl::config::sequence_fields f = vorl::config::split_sequence(sv(t));
    if (f.name.empty()) {
        trace(s, "  Cannot extract sequence name from \"%.*s\", seq # failed.\n", sv(t));
        return false;
    }
    if (tainted_from >= 0 && static_cast<size_t>(tainted_from) < f.name.size()) {
        trace(s, "  Sequence name substituted in \"%.*s\", seq # failed.\n", sv(t));
        return false;
    }
    trace(s, "  Sequence lookup for \"%.*s\" ->\n", f.name);
    vstring name = {};
    catnchar(&name, f.name.data(), static_cast<int32_t>(f.name.size()));
    int32_t number = os_get_sequence_number(&name, 1, TRUE);
    if (number < 0) {
        trace(s, "    Lookup failed.\n");
        return false;
    }
    if (construct_arg > 1) number %= construct_arg;
    if (s->debug >= 2) debug_write_line("    Lookup succeeded, result: %d\n", static_cast<int>(number));
    switch (vorl::config::format_sequence(number, f, out)) {
    case 1: trace(s, "  Cannot extract radix from \"%.*s\", seq # failed.\n", sv(t)); return false;
    case 2: trace(s, "  Cannot extract width from \"%.*s\", seq # failed.\n", sv(t)); return false;
    default: return true;
    }
}

// A closed construct runs its lookup; the result becomes its source.
bool expansion::close_construct() {
    const int which = open;
    open = -1;
    vstring &t = text[kConstruct[which].place];
    terminate(t);
    vstring &out = source[kSourceOf[which]];
    out = {};
    source_pos[kSourceOf[which]] = 0;
    place = construct_return;
    sources_pending = true;
    switch (which) {
    case c_general: return general_lookup(t, &out);
    case c_expression: return expression(t, &out);
    case c_user: return site_routine(t, &out);
    case c_mapping: return mapping(t, &out);
    case c_url: return url_lookup(t, &out);
    case c_sequence: return sequence(t, &out);
    default: break;
    }
    int64_t h = static_cast<int64_t>(sy_hash(&t, 30));
    if (construct_arg > 1) h %= construct_arg;
    if (s->debug >= 2) {
        debug_write_line("  Hash string input: \"%.*s\", range = %d\n", t.length, t.body, construct_arg);
        debug_write_line("    Resulting hash value: %d\n", static_cast<int>(h));
    }
    catinteger(&out, static_cast<int32_t>(h), 10, 0);
    return true;
}

// $Y: field n mod 10 (1 without n) of the transport information, or with
// n of 10 and up only its "."-separated element n div 10 - 1.
bool expansion::transport_info(int32_t n) {
    if (!s->has_context) { trace(s, "  Rewrite failed, no context for transport info.\n"); return false; }
    if (s->transport_info == nullptr || s->transport_info[0] == '\0') {
        trace(s, "  Rewrite failed, no transport info available.\n");
        return false;
    }
    std::string_view t = s->transport_info;
    for (int32_t f = n < 0 ? 1 : n % 10; f > 0; --f) {
        const size_t bar = t.find('|');
        if (bar == std::string_view::npos) {
            trace(s, "  Rewrite failed, requested transport info field does not exist.\n");
            return false;
        }
        t = t.substr(bar + 1);
    }
    t = t.substr(0, t.find('|'));
    if (n < 10) { add(t); return true; }
    vstring field = {};
    catnchar(&field, t.data(), static_cast<int32_t>(t.size()));
    if (addelement(field, n / 10 - 1)) return true;
    trace(s, "  Rewrite failed, requested subelement of transport info not available.\n");
    return false;
}

// c after "$" (with any argument already read).  False fails the rule.
bool expansion::meta(char c) {
    const char u = static_cast<char>(upper_case(static_cast<unsigned char>(c)));
    const bool inside = open >= 0;
    const int32_t n = scanarg;
    if (u != '\0' && std::strchr("DHLUGYW", u) != nullptr) substituting();
    switch (u) {
    case 'A': return location_test(from_right_side, "  Rewrite may fail, host not right of @.\n");
    case 'P': return location_test(from_percent_hack, "  Rewrite may fail, host not right of %%.\n");
    case 'S': return location_test(from_source_route, "  Rewrite may fail, host not in source route.\n");
    case 'X': return location_test(from_bang_path, "  Rewrite may fail, host not left of !.\n");
    case 'B': if (s->envelope) trace(s, "  Rewrite failed, not message.\n"); return !s->envelope;
    case 'E': if (!s->envelope) trace(s, "  Rewrite failed, not envelope.\n"); return s->envelope;
    case 'F': if (s->backward) trace(s, "  Rewrite failed, not forward.\n"); return !s->backward;
    case 'R': if (!s->backward) trace(s, "  Rewrite failed, not backward.\n"); return s->backward;
    case 'M': case 'N': case 'Q': case 'C': case 'I': case 'O':
        if (inside) break;
        checkchannelmatch();
        matchtype = (u == 'M' || u == 'N') ? matchsource : (u == 'Q' || u == 'C') ? matchdestination : matchlist;
        check = (u == 'M' || u == 'Q' || u == 'I') ? checkformatch : checkfornomatch;
        saveplace = place;
        place = inchannelmatch;
        return true;
    case 'D': if (n < 0) add(sv(*inputdomain)); else add_without_labels(*inputdomain, n); return true;
    case 'H': if (n < 0) add(sv(*inputhost)); else add_without_labels(*inputhost, n); return true;
    case 'L': add(sv(*inputliteral)); return true;
    case 'U': {
        const char sub = mm_master_table != nullptr ? mm_master_table->mailer_configuration.subaddress_char[0] : '+';
        std::string_view m = sv(*mbox);
        const size_t at = m.find(sub);
        if (n == 0) add(m.substr(0, at));
        else if (n == 1) add(at == std::string_view::npos ? std::string_view{} : m.substr(at));
        else add(m);
        return true;
    }
    case 'G': {
        if (!s->has_context) { trace(s, "  Rewrite failed, no context for right default.\n"); return false; }
        if (s->right_default == nullptr || s->right_default->length == 0) {
            trace(s, "  Rewrite failed, no right default.\n");
            return false;
        }
        if (n < 0) { add(sv(*s->right_default)); return true; }
        const bool ok = scansign > 0 ? addelement(*s->right_default, n) : addelementrev(*s->right_default, n);
        if (!ok) trace(s, "  Rewrite failed, element not in right default.\n");
        return ok;
    }
    case 'Y': return transport_info(n);
    case 'W': {
        vstring u14 = {};
        catuniquestring(&u14);
        add(sv(u14));
        return true;
    }
    case 'J': case 'K':
        if (n >= 0 && n < REWRITE_FLAG_COUNT) {
            (u == 'J' ? setflags : clearflags)[n] = 1;
            flags_named = true;
        }
        return true;
    case 'T':
        if (inside) break;
        place = intag;
        text[intag].length = 0;
        return true;
    case '?':
        if (n >= 0 && n <= 100) {
            int32_t shared = -1;
            const int32_t r = static_cast<int32_t>(simplerandom(s->random_seed != nullptr ? s->random_seed : &shared) * 100);
            if (s->debug >= 2) debug_write_line("  Random test: Percentage: %d,  Random value generated: %d.\n", n, r);
            trace(s, r <= n ? "    --> succeeded.\n" : "    --> failed.\n");
            return r <= n;
        }
        if (inside) break;
        if (n > 100) s->user_error = n;
        place = inerrormessage;
        return true;
    case '_': format = asis; return true;
    case '\\': format = forcetolower; return true;
    case '^': format = forcetoupper; return true;
    default: break;
    }
    literal = from_template_now;
    addchar(c);
    literal = false;
    return true;
}

// c in regular state; from_template says whether it came from the rule's
// own text with every lookup source exhausted.
bool expansion::regular(char c, bool from_template) {
    if (open >= 0 && c == kConstruct[open].closer) return close_construct();
    if (place == inchannelmatch && (c == '%' || c == '@')) {
        checkchannelmatch();
        for (auto st : status)
            if (st == failpending || st == failed) {
                trace(s, "  Rewrite failed due to prechannel mismatch.\n");
                return false;
            }
        // The ending "%" is dropped; the ending "@" moves on from the host
        // or the route only and is dropped anywhere else.
        if (c == '%' || (place != inhost && place != inroute)) return true;
    }
    if (c == '%' && place == inmbox) {
        place = inhost;
        return true;
    }
    if (c == '@' && (place == inmbox || place == inhost || place == inroute)) {
        if (place == inmbox) passed_at = TRUE;
        else if (passed_at) add_route = TRUE;
        place = static_cast<places>(place + 1);
        nrescan = FALSE;
        return true;
    }
    literal = from_template;
    addchar(c);
    literal = false;
    return true;
}

bool expansion::run(const vstring &tmpl) {
    enum { st_regular, st_dollar, st_digit, st_compare } st = st_regular;
    char digit_kind = 0;
    int32_t digits = 0;
    int32_t tpos = 0;
    for (;;) {
        int src = kSources;
        if (sources_pending) {
            src = 0;
            while (src < kSources && source_pos[src] >= source[src].length) ++src;
            sources_pending = src < kSources;
        }
        const bool from_template = src == kSources;
        from_template_now = from_template;
        if (from_template && tpos >= tmpl.length) break;
        if (from_template && st == st_regular && open < 0 && format == asis && place < innormal) {
            const int32_t n = plain_run(tmpl, tpos);
            if (n > 0) {
                append(text[place], tmpl.body + tpos, n);
                tpos += n;
                continue;
            }
        }
        const char c = from_template ? tmpl.body[tpos++] : source[src].body[source_pos[src]++];
        switch (st) {
        case st_regular:
            if (c == '$') {
                st = st_dollar;
                scanarg = -1;
                scansign = 1;
                digits = 0;
                continue;
            }
            if (!regular(c, from_template)) return false;
            continue;
        case st_digit:
            st = st_regular;
            if (!digit_entry(digit_kind, c)) return false;
            continue;
        case st_compare:
            if (!compare_entry(c)) return false;
            if (compare_kind == 0) st = st_regular;
            continue;
        case st_dollar: break;
        }
        if (c >= '0' && c <= '9') {
            if (digits++ < 7) scanarg = (scanarg < 0 ? 0 : scanarg) * 10 + (c - '0');
            continue;
        }
        if (c == '+' || c == '-') {
            scansign = c == '+' ? 1 : -1;
            continue;
        }
        st = st_regular;
        if (c == '&' || c == '!' || c == '*' || c == '#') {
            substituting();
            st = st_digit;
            digit_kind = c;
            continue;
        }
        if (c == '"') {
            st = st_compare;
            compare_kind = 0;
            continue;
        }
        bool opened = false;
        for (int k = 0; k < kConstructs && !opened; ++k)
            if (c == kConstruct[k].opener && from_template && open < 0) {
                open = k;
                construct_return = place;
                construct_arg = scanarg;
                place = kConstruct[k].place;
                text[place].length = 0;
                tainted_from = -1;
                opened = true;
            }
        if (opened) continue;
        if (!meta(c)) return false;
    }
    if (location_status == failpending || location_status == failed) {
        trace(s, "  Rewrite failed due to host location mismatch.\n");
        return false;
    }
    checkchannelmatch();
    for (auto stt : status)
        if (stt == failpending || stt == failed) {
            trace(s, "  Rewrite failed due to channel mismatch.\n");
            return false;
        }
    if (open >= 0 || st != st_regular) {
        trace(s, "  Rewrite failed due to improper usage of a metacharacter.\n");
        return false;
    }
    return true;
}

// ---- the rule search ----

// The wildcard form of the host: each run of characters other than "[",
// "]" and "." becomes one "*".
void wild_host(vstring *out, const vstring &host) {
    bool in_run = false;
    for (int32_t i = 0; i < host.length; ++i) {
        const char c = host.body[i];
        const bool keep = c == '[' || c == ']' || c == '.';
        if (keep) catchar(out, c);
        else if (!in_run) catchar(out, '*');
        in_run = !keep;
    }
}

// The literal form: the "." before the closing "]" becomes ".*", one more
// ".*" for each "." of the dropped octets, then "]".
void wild_literal(vstring *out, const vstring &domain, const vstring &literal) {
    std::string_view d = sv(domain);
    if (!d.empty() && d.back() == ']') d.remove_suffix(1);
    catnchar(out, d.data(), static_cast<int32_t>(d.size()));
    catchar(out, '*');
    for (int32_t i = 0; i < literal.length; ++i)
        if (literal.body[i] == '.') catvstrings(out, ".*");
    catchar(out, ']');
}

// The template of the rule under base + number byte, or -1.
int32_t find_rule(const vstring &base, int32_t number) {
    const mm_master_record *m = mm_master_table;
    if (base.length >= VSTRING_CAPACITY) return -1;
    vstring key;
    std::memcpy(key.body, base.body, static_cast<size_t>(base.length));
    key.length = base.length;
    key.body[key.length++] = static_cast<char>(number);
    key.body[key.length] = '\0';
    int32_t entry = 1;
    if (sy_find(&key, m->domain_hash, m->domain_hash_size, sy_oldsym, &entry, m->domain_hash_size) != sy_success)
        return -1;
    if (entry < 1 || entry > m->domain_hash_size) return -1;
    return m->domain_template[entry - 1];
}

struct call {
    vstring *mbox, *host, *route, *channel_system, *error_message;
    const vstring *inputhost, *inputdomain, *inputliteral;
    boolean *rescan, *mbox_changed;
    rewrite_state *s;
};

void apply(const call &k, expansion &e) {
    vstring *t = e.text;
    rewrite_state *s = k.s;
    *k.mbox_changed = t[inmbox].length > 0 && sv(t[inmbox]) != sv(*k.mbox);
    if (t[inerrormessage].length > 0) {
        put(k.error_message, t[inerrormessage]);
        if (t[inmbox].length == 0 && t[inhost].length == 0) e.nrescan = FALSE;
        if (t[inhost].length == 0) put(&t[inhost], *k.inputhost);
    }
    if (t[inmbox].length > 0) put(k.mbox, t[inmbox]);
    if (t[inhost].length > 0) put(k.host, t[inhost]);
    put(k.route, t[inroute].length > 0 ? t[inroute] : *k.host);
    put(k.channel_system, t[inchannel].length > 0 ? t[inchannel] : *k.route);
    if (t[intag].length > 0) put(&s->tag, t[intag]);
    *k.rescan = e.nrescan;
    s->add_route = e.add_route;
    for (int f = 0; e.flags_named && f < REWRITE_FLAG_COUNT; ++f) {
        if (e.clearflags[f]) s->flags[f] = 0;
        if (e.setflags[f]) s->flags[f] = 1;
    }
    trace(s, "  New mailbox: \"%.*s\".\n", sv(*k.mbox));
    trace(s, "  New host: \"%.*s\".\n", sv(*k.host));
    trace(s, "  New route: \"%.*s\".\n", sv(*k.route));
    trace(s, "  New channel system: \"%.*s\".\n", sv(*k.channel_system));
    if (t[inerrormessage].length > 0) trace(s, "  New error message: \"%.*s\".\n", sv(t[inerrormessage]));
    if (*k.rescan) trace(s, "  Rescanning on.\n");
}

bool try_template(const call &k, const vstring &tmpl) {
    expansion e{k.s, k.mbox, k.inputhost, k.inputdomain, k.inputliteral};
    e.nrescan = *k.rescan;
    if (!e.run(tmpl)) {
        if (e.routine_error.length > 0) put(k.error_message, e.routine_error);
        k.s->add_route = FALSE;
        return false;
    }
    apply(k, e);
    return true;
}

// One phase: numbers 0 up, skipping the folded 97 to 122, until the first
// missing entry or an applied rule.
bool try_phase(const call &k, const vstring &base) {
    for (int32_t n = 0; n <= kLastNumber; ++n) {
        if (n >= 'a' && n <= 'z') continue;
        const int32_t index = find_rule(base, n);
        if (k.s->debug >= 2)
            debug_write_line("Rewrite: \"%.*s\", position %d, hash table -\n", base.length, base.body, n);
        if (index < 0) {
            trace(k.s, "  Failed\n");
            return false;
        }
        vstring t = {};
        mm_get_pool_string(&t, index);
        trace(k.s, "  Found: \"%.*s\"\n", sv(t));
        if (try_template(k, t)) return true;
    }
    return false;
}

// The domain database under tag + domain: every entry in turn.
// A database found missing stays missing for the rest of one address's
// rewriting: the domains after the first are answered without a look.
bool try_domain_database(const call &k, const vstring &base) {
    os_search_context context = {};
    for (int32_t n = 0;; ++n) {
        if (k.s->debug >= 2)
            debug_write_line("Rewrite: \"%.*s\", position %d, rewrite database -\n", base.length, base.body, n);
        vstring key = base, t = {};
        os_status_bits bits = 0;
        const int r = k.s->domain_database_missing
                          ? -1
                          : os_search_database(domain_database, &key, &t, &bits, n == 0 ? search_first : search_next,
                                               context);
        if (r == -1) k.s->domain_database_missing = TRUE;
        if (r != 1) {
            trace(k.s, r == 0 ? (n == 0 ? "  (no entry)\n" : "  Failed\n")
                       : r == -1 ? "  (domain database does not exist)\n"
                                 : "  (domain database access error)\n");
            return false;
        }
        trace(k.s, "  Found \"%.*s\"\n", sv(t));
        if (try_template(k, t)) return true;
    }
}

}  // namespace
}  // namespace vorl::address

using namespace vorl::address;

extern "C" VORL_API boolean rewrite_domain(vstring *mbox, vstring *host, vstring *route, vstring *channel_system,
                                           vstring *error_message, const vstring *inputhost,
                                           const vstring *inputdomain, const vstring *inputliteral,
                                           boolean *rescan, boolean *mbox_changed, wildactions wildaction,
                                           rewrite_state *state) {
    const mm_master_record *m = mm_master_table;
    if (m == nullptr || m->domain_hash == nullptr || inputdomain->length > kLongestDomain) return FALSE;
    if (state->debug >= 2)
        debug_write_line("Rewriting:  Mbox = \"%.*s\", host = \"%.*s\", domain = \"%.*s\", literal = \"%.*s\", "
                         "tag = \"%.*s\"\n",
                         mbox->length, mbox->body, inputhost->length, inputhost->body, inputdomain->length,
                         inputdomain->body, inputliteral->length, inputliteral->body, state->tag.length,
                         state->tag.body);
    const call k{mbox, host, route, channel_system, error_message, inputhost, inputdomain, inputliteral,
                 rescan, mbox_changed, state};
    if (wildaction != nowild) {
        vstring base;
        put(&base, state->tag);
        if (wildaction != hostliteral) wild_host(&base, *inputhost);
        if (wildaction == hostwilddomain) catvstring(&base, inputdomain);
        if (wildaction == hostliteral || wildaction == hostwildliteral) wild_literal(&base, *inputdomain, *inputliteral);
        if (try_phase(k, base)) return TRUE;
    }
    vstring base;
    put(&base, state->tag);
    catvstring(&base, inputdomain);
    if (try_phase(k, base)) return TRUE;
    trace(state, "  Failed.\n");
    return m->use_domain_database && try_domain_database(k, base);
}
