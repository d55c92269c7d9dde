// x400_822_rule_step.cc - the rule step of the RFC 822 to O/R address
// direction: the lookup keys of a host and domain text, and the controls
// of its templates (attribute text, address pieces, parse and
// interpretation modes, channel-match tests, flags, precedence, encoding
// and default attributes).
//
// Address pieces inserted into the addition are quoted ("$" before "$",
// "/", "=" and ";") while the addition's quoting bit is set; inserted into
// mapping or site-routine call text their "$" is always doubled, so that
// call output echoing them reads back as plain text.

#include <cctype>
#include <cstring>
#include <string>

#include "vorl/os/names.h"
#include "vorl/util/number.h"
#include "vorl/util/wild.h"
#include "vorl/x400/addr_info.h"
#include "vorl/x400/address.h"
#include "x400_822_state.h"
#include "x400_rule_scan.h"

namespace vorl_x400_rules {

namespace {

// The insert place says where text goes next. inmapping and inuser are the two call places; the
// engine table below hands their values to the scan.
enum place : int32_t { inaddition = 0, intag = 1, inmapping = 2, inuser = 3, inchannelmatch = 4 };
enum channelmatchstatustype : int32_t { notchecked = 0, succeeded = 1, failpending = 2, failed = 3 };
enum channelchecktype : int32_t { checkformatch = 0, checkfornomatch = 1 };
// Argument states of this step, numbered from first_argument_state; control puts one into
// scanplace, and argument then receives the character that follows.
enum arg_state : int32_t { arg_element = first_argument_state, arg_set_flag, arg_clear_flag };

// Indexed by kind of test, whether the pattern matched, and old status. $M patterns are
// alternatives: a miss gives only failpending, which a later hit turns into succeeded. A hit on a
// $R pattern gives failed, and no column leads out of failed. For example, a missed $M, a matching
// $M and a matching $R go notchecked, failpending, succeeded, failed.
constexpr int32_t x400_checktransitions[2][2][4] = {
    {{failpending, succeeded, failpending, failed}, {succeeded, succeeded, succeeded, failed}},
    {{notchecked, succeeded, failpending, failed}, {failed, failed, failed, failed}}};
constexpr const char *status_names[4] = {"not checked", "succeeded", "fail pending", "failed"};
constexpr std::string_view quoted_chars = "$/=;";
constexpr int32_t max_tries = 128;

// The working state of one template. Its settings are copied from x400_822_state by start_template
// and written back by complete, so a template that fails leaves those settings as they were for
// the next one tried. The host, domain, literal and mbox pointers refer to the caller's texts, and
// mbox may be changed through its pointer.
struct step_template {
    x400_822_state *st;
    const vstring *host, *domain, *literal;
    vstring *mbox;
    int32_t mailboxparse[2], mailboxinterpret[3];
    int32_t precedence, activeunknown_stem, psencode, pn_mode;
    uint32_t flags;
    bool nodup, rhs_order, defaults, mustclear;
    // Bits from quote_bit: 1 for the addition, 2 for mapping text, 4 for site-routine text. Only
    // bit 1 outlives the template.
    int32_t localquoteaddition;
    vstring addition, newtag, channelmatch;
    int32_t channelmatchstatus, channelcheck, channelsaved;
    char element_control; // the control waiting for its argument
    // Attribute lists built by this template, [0] ordinary and [1] default ones. They belong to
    // the template until take_list moves them into the state.
    ORattrvalue *listt[2];
};

step_template &tp(rule_scan &s) { return *static_cast<step_template *>(s.ctx); }

// The tag and channel-match places share bit 1 with the addition, so $+ or $- given there changes
// the addition's quoting.
int32_t quote_bit(int32_t place) {
    return place == inmapping ? 2 : place == inuser ? 4 : 1;
}

void empty(vstring &v) {
    v.length = 0;
    v.body[0] = '\0';
}

// Text for the current insert place; piece marks text from the address.
void insert(rule_scan &s, std::string_view t, bool piece) {
    step_template &p = tp(s);
    // The quoting bit covers literal template text as well as address pieces; piece matters only
    // in call text whose bit is clear. Tag and pattern text ignore both.
    const bool quote = (p.localquoteaddition & quote_bit(s.insertplace)) != 0;
    switch (s.insertplace) {
    case inaddition: rule_append(p.addition, t, quote ? quoted_chars : ""); break;
    case intag: rule_append(p.newtag, t); break;
    case inchannelmatch: rule_append(p.channelmatch, t); break;
    default:
        rule_append(s.insertplace == inmapping ? s.mapping : s.user, t,
                    quote ? quoted_chars : piece ? "$" : "");
    }
}

void append(rule_scan &s, std::string_view t) { insert(s, t, false); }

// Completes a channel-match test whose pattern is being gathered.
void complete_channel_match(rule_scan &s) {
    step_template &p = tp(s);
    if (s.insertplace != inchannelmatch) return;
    // With an empty pattern or no current channel name nothing is tested and the status stays as
    // it is, so a template whose tests all met an empty channel name stays at notchecked, which
    // complete accepts.
    if (p.channelmatch.length > 0 && current_channel_name.length > 0) {
        const bool matched = match_wild(&p.channelmatch, &current_channel_name, TRUE, FALSE, -1, nullptr) != FALSE;
        const int32_t old = p.channelmatchstatus;
        p.channelmatchstatus = x400_checktransitions[p.channelcheck][matched ? 1 : 0][old];
        rule_trace(s, "    Channel match, pattern = \"");
        rule_trace(s, text(p.channelmatch));
        rule_trace(s, "\", current channel = \"");
        rule_trace(s, text(current_channel_name));
        rule_trace(s, "\", old state = ");
        rule_trace(s, status_names[old]);
        rule_trace(s, ", new state = ");
        rule_trace(s, status_names[p.channelmatchstatus]);
        rule_trace(s, ".\n");
    }
    empty(p.channelmatch);
    // Text after the test goes back to where it went before $M or $R.
    s.insertplace = p.channelsaved;
}

// Parses the gathered addition with the precedence, encoding and default choice now in force. Any
// control that changes one of these must therefore convert first, or text written before the
// control would be read under the new setting.
bool convert_addition(rule_scan &s) {
    step_template &p = tp(s);
    if (p.addition.length > 0 &&
        !x400_mbx_to_avpl(&p.addition, &p.listt[p.defaults ? 1 : 0], FALSE, p.precedence, p.psencode))
        return rule_scan_fail(s, " [Failed; invalid AVPL addition]");
    empty(p.addition);
    return true;
}

// Called before a setting that affects conversion changes. It also ends an open channel-match
// pattern, so the insert place may be different afterwards.
bool flush(rule_scan &s) {
    if (!convert_addition(s)) return false;
    complete_channel_match(s);
    return true;
}

// Ends a pattern that runs to the end of the template; without this its test would not be counted
// when complete looks at the status.
bool before_end(rule_scan &s) {
    complete_channel_match(s);
    return true;
}

bool in_call(const rule_scan &s) { return s.insertplace == inmapping || s.insertplace == inuser; }

// A, T, M and R: a new insert place.
bool change_place(rule_scan &s, int32_t to, int32_t check) {
    if (in_call(s)) return rule_scan_fail(s, " [Failed; illegal insert change]");
    // Finishing the old test first restores the insert place, so channelsaved below never becomes
    // inchannelmatch. With two $M tests in a row after $T, both return to the tag.
    complete_channel_match(s);
    step_template &p = tp(s);
    if (to == inchannelmatch) {
        p.channelsaved = s.insertplace;
        p.channelcheck = check;
        empty(p.channelmatch);
    }
    s.insertplace = to;
    return true;
}

int32_t dots(const vstring &v) {
    int32_t n = 0;
    for (int32_t j = 0; j < v.length; ++j) n += v.body[j] == '.';
    return n;
}

bool insert_element(rule_scan &s, char control, int32_t n) {
    step_template &p = tp(s);
    const vstring &from = (control == '&' || control == '!') ? *p.host : *p.domain;
    // "!" and "#" count from the right: for "a.b.c", which has two dots, n = 0 asks for index 2
    // and n = 2 for index 0. "&" and "*" pass n as it is.
    const int32_t index = (control == '!' || control == '#') ? dots(from) - n : n;
    vstring element;
    empty(element);
    if (!catelement(&element, index, '.', &from))
        return rule_scan_fail(s, std::string(" [Failed; requested $") + control + " entry does not exist]");
    insert(s, text(element), true);
    return true;
}

bool bad_argument(rule_scan &s, char control) {
    return rule_scan_fail(s, std::string(" [Failed; bad argument to $") + control + "]");
}

// Shared by a number read ahead of the control and a digit that follows it. For "^" the number is
// a precedence, and the addition is flushed only when the value really changes; for the others it
// picks an element.
bool numbered(rule_scan &s, char control, int32_t n) {
    step_template &p = tp(s);
    if (control != '^') return insert_element(s, control, n);
    if (n != p.precedence) {
        if (!flush(s)) return false;
        p.precedence = n;
    }
    return true;
}

bool set_flag(rule_scan &s, char c, bool set) {
    step_template &p = tp(s);
    if (c >= '0' && c <= '9') {
        // Flag digits map to bits, so $[3 sets the value 8 and $]3 clears it.
        const uint32_t bit = 1u << (c - '0');
        p.flags = set ? (p.flags | bit) : (p.flags & ~bit);
        return true;
    }
    switch (std::toupper(static_cast<unsigned char>(c))) {
    // The sense is reversed here: setting D turns nodup off, clearing it turns nodup on.
    case 'D': p.nodup = !set; return true;
    case 'O':
        // Text gathered so far belongs to the list chosen by the old value of defaults, so it is
        // converted before the switch.
        if (!flush(s)) return false;
        p.defaults = set;
        return true;
    case 'P': p.pn_mode = set ? (p.pn_mode | 1) : (p.pn_mode & ~1); return true;
    case 'R': p.rhs_order = set; return true;
    case '[':
        if (set) {
            // A second "[" after $[ opens a call; when none can be opened the bracket is kept as
            // plain text. After $] it falls through to the failure below.
            if (!rule_scan_open_call(s, '[')) append(s, "[");
            return true;
        }
        break;
    }
    return rule_scan_fail(s, set ? " [Failed; bogus flag in $[]" : " [Failed; bogus flag in $]]");
}

bool argument(rule_scan &s, int32_t state, char c) {
    if (state == arg_set_flag || state == arg_clear_flag) return set_flag(s, c, state == arg_set_flag);
    const char control = tp(s).element_control;
    if (c < '0' || c > '9') return bad_argument(s, control);
    return numbered(s, control, c - '0');
}

// "$" followed by a double quote: the local part in double quotes, when
// the quoted form fits whole.
void quote_mbox(vstring &mbox) {
    // Only a mailbox containing "@" and not already in double quotes is changed. Inner quotes are
    // doubled, so a"b@c becomes "a""b@c".
    const std::string_view m = text(mbox);
    if (m.empty() || m.find('@') == std::string_view::npos) return;
    if (m.size() >= 2 && m.front() == '"' && m.back() == '"') return;
    vstring q;
    empty(q);
    q.body[q.length++] = '"';
    for (char c : m) {
        // Leaves room for the closing quote as well. Returning here keeps mbox unchanged, since
        // the quoted form is built in q.
        if (q.length + (c == '"' ? 2 : 1) + 1 > VSTRING_CAPACITY) return;
        if (c == '"') q.body[q.length++] = '"';
        q.body[q.length++] = c;
    }
    q.body[q.length++] = '"';
    q.body[q.length] = '\0';
    mbox = q;
}

// Shifts the slots left and puts the newest value last, dropping the oldest: pushing d on a, b, c
// leaves b, c, d. The modes thus stay in the order in which the templates named them.
void push(int32_t *slots, int32_t n, int32_t value) {
    for (int32_t j = 0; j + 1 < n; ++j) slots[j] = slots[j + 1];
    slots[n - 1] = value;
}

bool fail_unless(rule_scan &s, bool ok, std::string_view why) { return ok || rule_scan_fail(s, why); }

// Carries out one control character. Letters work in either case. A false ok ends the template as
// failed, while not_control tells the engine that the character has no meaning here.
control_result control(rule_scan &s, char c) {
    step_template &p = tp(s);
    const x400_822_state &st = *p.st;
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool ok = true;
    switch (u) {
    case 'A': ok = change_place(s, inaddition, 0); break;
    case 'B': push(p.mailboxparse, 2, bangparse); break;
    case 'C': p.mustclear = true; break;
    case 'D': insert(s, text(*p.domain), true); break;
    case 'E':
        ok = flush(s);
        p.psencode = (s.narg >= 0 && s.narg <= 3) ? s.narg : 1;
        break;
    case 'F': ok = rule_scan_fail(s, " [Failure forced with $F]"); break;
    case 'G': ok = fail_unless(s, st.backward, " [Failed; $G and not backward]"); break;
    case 'H': insert(s, text(*p.host), true); break;
    case 'I':
        ok = flush(s);
        p.psencode = 0;
        break;
    case 'J': ok = fail_unless(s, !st.backward, " [Failed; $J and backward]"); break;
    case 'K':
        ok = fail_unless(s, st.personal_name.length > 0, " [Failed; no personal name]");
        if (ok) insert(s, text(st.personal_name), true);
        break;
    case 'L': insert(s, text(*p.literal), true); break;
    case 'M': ok = change_place(s, inchannelmatch, checkformatch); break;
    case 'N': push(p.mailboxinterpret, 3, pninterpret); break;
    case 'O': push(p.mailboxinterpret, 3, avplinterpret); break;
    case 'P': push(p.mailboxparse, 2, percentparse); break;
    case 'Q': push(p.mailboxinterpret, 3, dbinterpret); break;
    case 'R': ok = change_place(s, inchannelmatch, checkfornomatch); break;
    // Accepted without any effect.
    case 'S': break;
    case 'T': ok = change_place(s, intag, 0); break;
    case 'U': insert(s, text(*p.mbox), true); break;
    case 'V': ok = fail_unless(s, st.envelope, " [Failed; $V and not envelope]"); break;
    case 'W': {
        vstring unique;
        empty(unique);
        catuniquestring(&unique);
        insert(s, text(unique), true);
        break;
    }
    case 'X': p.mailboxparse[0] = p.mailboxparse[1] = noparse; break;
    case 'Y': p.mailboxinterpret[0] = p.mailboxinterpret[1] = p.mailboxinterpret[2] = nointerpret; break;
    case 'Z': ok = fail_unless(s, !st.envelope, " [Failed; $Z and envelope]"); break;
    case '(': {
        ok = fail_unless(s, st.comment != nullptr, " [Failed; no comment string]");
        if (!ok) break;
        std::string_view cm = text(*st.comment);
        // The outer parentheses are dropped only when something stands between them; "()" goes in
        // as it is.
        if (cm.size() >= 3 && cm.front() == '(' && cm.back() == ')') cm = cm.substr(1, cm.size() - 2);
        insert(s, cm, true);
        break;
    }
    case '&':
    case '!':
    case '*':
    case '#':
    case '^':
        // A number already read is used at once. Otherwise the control is remembered and the next
        // character must be a digit, which argument checks.
        if (s.narg >= 0) {
            ok = numbered(s, u, s.narg);
        } else {
            p.element_control = u;
            s.scanplace = arg_element;
        }
        break;
    case '+': p.localquoteaddition |= quote_bit(s.insertplace); break;
    case '-': p.localquoteaddition &= ~quote_bit(s.insertplace); break;
    case '<': p.activeunknown_stem = st.unknown_stem; break;
    case '>': p.activeunknown_stem = 0; break;
    case '[': s.scanplace = arg_set_flag; break;
    case ']': s.scanplace = arg_clear_flag; break;
    case '{':
        if (!rule_scan_open_call(s, '{')) append(s, "{");
        break;
    // Works on the caller's mailbox itself, not on a copy in the template.
    case '"': quote_mbox(*p.mbox); break;
    default: return control_result::not_control;
    }
    return ok ? control_result::done : control_result::failed;
}

// The scan's way back into this file: the two call places, then the handlers for controls, their
// arguments, literal text and the end of the template. The order must match rule_scan_engine.
const rule_scan_engine engine = {inmapping, inuser, control, argument, append, before_end};

// The last node of a list (null for an empty one).
ORattrvalue *last_node(ORattrvalue *head) {
    while (head != nullptr && head->link != nullptr) head = head->link;
    return head;
}

// Moves list into *dest: after keep (the whole list when keep is null)
// with clear, else at its end.
void take_list(ORattrvalue **dest, ORattrvalue *keep, ORattrvalue *&list, bool clear) {
    // Clearing disposes of everything after keep, even when list is null, so $C alone empties the
    // tail. keep must be a node of *dest.
    if (clear) {
        ORattrvalue **tail = keep == nullptr ? dest : &keep->link;
        x400_disp_avpl(tail);
        *tail = list;
    } else if (ORattrvalue *last = last_node(*dest)) {
        last->link = list;
    } else {
        *dest = list;
    }
    // Ownership has passed to *dest; the null keeps the disposal in apply from freeing the nodes a
    // second time.
    list = nullptr;
}

void trace_list(rule_scan &s, const char *head, const ORattrvalue *list) {
    if (s.trace == nullptr || list == nullptr) return;
    rule_trace(s, head);
    rule_trace(s, "\n");
    x400_dump_avpl(s.trace, list, 0, -1, nullptr);
    s.trace_line_open = false;
}

bool complete(rule_scan &s) {
    step_template &p = tp(s);
    x400_822_state &st = *p.st;
    // failpending counts as a failure here: $M tests were made and none matched.
    if (p.channelmatchstatus == failpending || p.channelmatchstatus == failed)
        return rule_scan_fail(s, " [Rewrite failed due to channel mismatch]\n");
    // The last step that can fail. It comes before the first write to the state, so the results
    // are taken over whole or not at all.
    if (!convert_addition(s)) return false;
    // Traced before the move, because take_list leaves the pointer null.
    trace_list(s, "Adding AVPs:", p.listt[0]);
    // Nodes up to and including listp survive $C; the default list below has no such part and is
    // cleared whole.
    take_list(st.avpl, st.listp, p.listt[0], p.mustclear);
    trace_list(s, "Adding default AVPs:", p.listt[1]);
    take_list(&st.default_avpl, nullptr, p.listt[1], p.mustclear);
    std::memcpy(st.mailboxparse, p.mailboxparse, sizeof p.mailboxparse);
    std::memcpy(st.mailboxinterpret, p.mailboxinterpret, sizeof p.mailboxinterpret);
    st.precedence = p.precedence;
    st.activeunknown_stem = p.activeunknown_stem;
    st.psencode = p.psencode;
    // The quoting bits for call text are dropped here and start clear in the next template.
    st.quoteaddition = (p.localquoteaddition & 1) != 0;
    if (st.flags != nullptr) *st.flags = p.flags;
    st.nodup = p.nodup;
    st.pn_mode = p.pn_mode;
    st.rhs_order = p.rhs_order;
    st.defaults = p.defaults;
    // An empty new tag leaves the old one, so a template cannot clear the tag.
    if (p.newtag.length > 0) st.tag = p.newtag;
    return true;
}

// Sets every field of step_template, which apply declares without an initializer; a field added to
// the struct needs its start value here too.
void start_template(step_template &p, x400_822_state &st, const vstring &host, const vstring &domain,
                    const vstring &literal, vstring &mbox) {
    p.st = &st;
    p.host = &host;
    p.domain = &domain;
    p.literal = &literal;
    p.mbox = &mbox;
    std::memcpy(p.mailboxparse, st.mailboxparse, sizeof p.mailboxparse);
    std::memcpy(p.mailboxinterpret, st.mailboxinterpret, sizeof p.mailboxinterpret);
    p.precedence = st.precedence;
    p.activeunknown_stem = st.activeunknown_stem;
    p.psencode = st.psencode;
    p.pn_mode = st.pn_mode;
    p.flags = st.flags != nullptr ? *st.flags : 0;
    p.nodup = st.nodup;
    p.rhs_order = st.rhs_order;
    p.defaults = st.defaults;
    p.mustclear = false;
    p.localquoteaddition = st.quoteaddition ? 1 : 0;
    empty(p.addition);
    empty(p.newtag);
    empty(p.channelmatch);
    p.channelmatchstatus = notchecked;
    p.channelcheck = checkformatch;
    p.channelsaved = inaddition;
    p.element_control = '&';
    p.listt[0] = p.listt[1] = nullptr;
}

// One template: true when it completed (its results taken over).
bool apply(x400_822_state &st, const vstring &tmpl, const vstring &host, const vstring &domain,
           const vstring &literal, vstring &mbox) {
    // The order is fixed: fill the template state, start the scan on it, run, complete, then
    // dispose of the lists. After success both list pointers are already null; after a failure the
    // disposal frees what was built. The open-line mark is copied in and out so that the trace
    // carries on across templates.
    step_template p;
    start_template(p, st, host, domain, literal, mbox);
    rule_scan s;
    rule_scan_start(s, &engine, &p, tmpl, inaddition, st.mapping, st.backward, st.envelope, st.trace);
    s.trace_line_open = st.trace_line_open;
    if (st.find_routine != nullptr) s.find_routine = st.find_routine;
    const bool ok = rule_scan_run(s) && complete(s);
    x400_disp_avpl(&p.listt[0]);
    x400_disp_avpl(&p.listt[1]);
    rule_trace(s, "\n");
    st.trace_line_open = s.trace_line_open;
    return ok;
}

// "a.b" gives '*.*': each run of characters other than "." becomes "*".
void wildcard_form(vstring &key, const vstring &host) {
    bool in_run = false;
    for (int32_t j = 0; j < host.length; ++j) {
        const bool dot = host.body[j] == '.';
        if (dot || !in_run) rule_append(key, dot ? "." : "*");
        in_run = !dot;
    }
}

} // namespace

// Looks up templates under the wildcard key, then the exact key, and applies each until one
// completes. The result is false when both keys run out. Both keys begin with the tag as it stands
// on entry; the exact key adds only the domain, not the host.
bool rewrite_domain(x400_822_state &st, const vstring &host, const vstring &domain, const vstring &literal,
                    vstring &mbox, wildactions wildaction) {
    vstring wildkey = st.tag, exactkey = st.tag;
    if (wildaction != nowild) {
        wildcard_form(wildkey, host);
        if (wildaction == hostwilddomain) rule_append(wildkey, text(domain));
    }
    rule_append(exactkey, text(domain));
    os_search_context context;
    vstring tmpl;
    // One counter covers both keys: 0 to 127 are tries with the wildcard key, 128 to 255 with the
    // exact key. nowild starts at 128 and so skips the first range.
    int32_t position = wildaction == nowild ? max_tries : 0;
    for (;;) {
        bool found = false;
        if (position < max_tries) {
            // The fetch is marked as a first one only at position 0, and at 128 for the exact key;
            // later ones go on from context. A miss at position 5, say, jumps to 128, so the exact
            // search begins in the same pass.
            found = rule_fetch(st.conversion_database, wildkey, position == 0, context, tmpl, st.trace,
                               st.trace_line_open);
            if (!found) position = max_tries;
        }
        if (!found && position < 2 * max_tries) {
            found = rule_fetch(st.conversion_database, exactkey, position == max_tries, context, tmpl, st.trace,
                               st.trace_line_open);
            if (!found) position = 2 * max_tries;
        }
        if (!found) return false;
        if (apply(st, tmpl, host, domain, literal, mbox)) return true;
        // Reached only when a template was found but failed. After 128 failures under the wildcard
        // key this step itself moves on to the exact key, and at 256 the loop ends.
        ++position;
    }
}

} // namespace vorl_x400_rules
