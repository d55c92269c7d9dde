// address_oracle_test.cc - ap_parse against two outside readers of address
// lists on one corpus: Python's email package (the header registry's
// address parser, with email.utils.getaddresses beside it) and GMime's
// internet_address_list_parse in strict compliance mode.
//
// The corpus: tests/fixtures/addresses/rfc_cases.txt (the forms of RFC 822
// and RFC 5322, obsolete syntax included), and the address fields of the
// email package's own test messages (Debian's libpython3.11-testsuite),
// unfolded, read where the package installs them.
//
// Each reader gives a view of a text: accepted or not and, when accepted,
// its addresses in order, each a named group or a lone mailbox, with the
// group's name and each mailbox's display name, local part and domain.  Ours
// is read straight from the tree (the words of a local part and the labels
// of a domain joined with ".", the phrase segment), so no rendering code
// stands between the parser and the comparison.  Python accepts when its
// registry reports no InvalidHeaderDefect and raises nothing; GMime when it
// returns a list.  getaddresses (read the classic way) checks the quoting
// of local words: its addresses keep quoted words in quotes, as GMime's
// do.  Where a peer writes a thing its own way, the comparison says so:
// GMime keeps the writer's escapes in a quoted word (they are written again
// with only the quote and the backslash escaped), keeps the comments inside
// a phrase (left out before comparing) and names a bare addr-spec after a
// comment that follows it (that name must lie in the comments our tree
// gathered with the address); getaddresses takes comments for names (not
// compared) and flattens groups (our mailboxes are flattened likewise).
//
// The two grammars differ on purpose in a few places; those are the
// classes of kDifferences, each found by a rule over the text's tokens, not
// by listing cases.  A case in a class may differ from the peers the class
// names (ours keeps the class's own answer); every other case must agree.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "header/python_oracle.h"
#include "support/testkit.h"
#include "vorl/address/parse.h"

// GMime 3.2 loses a string or two when a stray ">" follows an addr-spec
// ("a@b.test>"); under the leak checker that loss is the peer's, not ours.
// The checker's fast unwinding stops inside GLib, so the suppression names
// GLib's allocators, through which nothing of ours allocates.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    return "leak:g_malloc\nleak:g_realloc\n";
}

namespace {

using vorl::test::from_hex;
using vorl::test::to_hex;

// ---- the corpus ----------------------------------------------------------------

struct Case {
    std::string where;  // fixture tag, or message file and field name
    std::string text;
};

// "\x" and two hex digits stand for that byte; everything else is as written.
std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && isxdigit(static_cast<unsigned char>(s[i + 2])) &&
            isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<Case> fixture_cases() {
    std::istringstream in(vorl::test::read_file(std::string(VORL_SOURCE_DIR) + "/tests/fixtures/addresses/rfc_cases.txt"));
    std::vector<Case> cases;
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        cases.push_back({line.substr(0, tab), unescape(line.substr(tab + 1))});
    }
    return cases;
}

constexpr const char *kPythonMessages = "/usr/lib/python3.11/test/test_email/data";

// The address fields whose values are address lists.
bool address_field(std::string_view name) {
    static const char *const names[] = {"from",        "to",          "cc",       "bcc", "reply-to",
                                        "sender",      "return-path", "errors-to", "delivered-to"};
    std::string lower;
    for (char c : name) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("resent-", 0) == 0) return true;
    return std::find(std::begin(names), std::end(names), lower) != std::end(names);
}

// Every line of a message file (headers of enclosed messages too) that
// starts an address field, with its continuation lines joined on.
std::vector<Case> message_cases(const std::string &file, const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    std::vector<Case> cases;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string::npos || colon == 0 || !address_field(lines[i].substr(0, colon))) continue;
        const std::string where = file + " " + lines[i].substr(0, colon);
        std::string value = lines[i].substr(colon + 1);
        while (i + 1 < lines.size() && !lines[i + 1].empty() && (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t'))
            value += lines[++i];
        const size_t lead = value.find_first_not_of(" \t");
        cases.push_back({where, lead == std::string::npos ? "" : value.substr(lead)});
    }
    return cases;
}

// The test messages' address fields; empty when the package is absent.
std::vector<Case> python_message_cases() {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(kPythonMessages, ec))
        if (e.path().filename().string().rfind("msg_", 0) == 0 && e.path().extension() == ".txt")
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::vector<Case> cases;
    for (const std::string &f : files) {
        std::vector<Case> more =
            message_cases(std::filesystem::path(f).filename().string(), vorl::test::read_file(f));
        cases.insert(cases.end(), more.begin(), more.end());
    }
    return cases;
}

// ---- views ---------------------------------------------------------------------

struct Mailbox {
    std::string name, local, domain;
    std::string written_local;  // words in quotes where quoted (the peers' form)
    bool simple = false;        // ours: a bare addr-spec, no phrase or brackets
};

struct Address {
    bool group = false;
    std::string name;
    std::vector<Mailbox> members;
    std::string comment;  // ours: the comments gathered with the address
};

struct View {
    bool accept = false;
    std::vector<Address> addresses;
    std::string note;  // the peer's defects or error, for messages
};

std::string describe(const View &v) {
    std::ostringstream o;
    o << (v.accept ? "accepts" : "rejects");
    if (!v.note.empty()) o << " (" << v.note << ")";
    for (const Address &a : v.addresses) {
        o << (a.group ? " group[" + a.name + "]{" : " {");
        for (const Mailbox &m : a.members) o << " [" << m.name << "] " << m.local << " @ " << m.domain << ";";
        o << " }";
    }
    return o.str();
}

// ---- our tree ------------------------------------------------------------------

std::string seg(const segstring &s) {
    return s.link == nullptr || s.length <= 0 ? std::string() : std::string(s.link->val.body + s.base, s.length);
}

std::string in_quotes(const std::string &word) {
    std::string q = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

Mailbox our_mailbox(const ap_mailbox *m) {
    Mailbox out;
    const ap_addr_spec *spec = m->kind == ap_simple_kind ? m->un.addr : m->un.fulladdr->addr;
    out.simple = m->kind == ap_simple_kind;
    if (!out.simple) out.name = seg(m->un.name);
    for (const ap_local *w = spec->local; w != nullptr; w = w->next) {
        const std::string dot = w == spec->local ? "" : ".";
        out.local += dot + seg(w->elem);
        out.written_local += dot + (w->quoted ? in_quotes(seg(w->elem)) : seg(w->elem));
    }
    for (const ap_domain *d = spec->dmn; d != nullptr; d = d->next) out.domain += (d == spec->dmn ? "" : ".") + seg(d->elem);
    return out;
}

View our_view(const std::string &text) {
    const bigvstring b = vorl::test::big(text);
    ap_address_list *list = ap_parse(&b, nullptr);
    View v;
    v.accept = list != nullptr;
    for (const ap_address_list *l = list; l != nullptr; l = l->next) {
        Address a;
        a.comment = seg(l->elem->comment);
        if (l->elem->kind == ap_group_kind) {
            a.group = true;
            a.name = seg(l->elem->un.grp->name);
            for (const ap_mailbox_list *m = l->elem->un.grp->list; m != nullptr; m = m->next)
                a.members.push_back(our_mailbox(m->mbox));
        } else {
            a.members.push_back(our_mailbox(l->elem->un.mbx));
        }
        v.addresses.push_back(a);
    }
    ap_dispose_address_list(list);
    return v;
}

// ---- a small JSON reader (the Python script's answers) -----------------------------

struct Json {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    bool b = false;
    std::string s;
    std::vector<Json> items;
    std::map<std::string, Json> fields;
    const Json &operator[](const std::string &k) const {
        static const Json none;
        auto it = fields.find(k);
        return it == fields.end() ? none : it->second;
    }
};

class JsonReader {
  public:
    explicit JsonReader(std::string_view t) : t_(t) {}
    bool read(Json &out) { return value(out) && (blanks(), i_ == t_.size()); }

  private:
    void blanks() {
        while (i_ < t_.size() && isspace(static_cast<unsigned char>(t_[i_]))) ++i_;
    }
    bool literal(std::string_view w) {
        if (t_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    bool text(std::string &out) {  // ASCII only: the script writes texts in hex
        if (!literal("\"")) return false;
        while (i_ < t_.size() && t_[i_] != '"') {
            if (t_[i_] == '\\' && ++i_ == t_.size()) return false;
            out += t_[i_++];
        }
        return literal("\"");
    }
    bool value(Json &out) {
        blanks();
        if (i_ >= t_.size()) return false;
        const char c = t_[i_];
        if (c == '"') return out.kind = Json::string, text(out.s);
        if (literal("true") || literal("false")) return out.kind = Json::boolean, out.b = c == 't', true;
        if (literal("null")) return out.kind = Json::null, true;
        if (c == '[' || c == '{') return members(out, c == '{');
        out.kind = Json::number;
        while (i_ < t_.size() && strchr("+-.0123456789eE", t_[i_]) != nullptr) out.s += t_[i_++];
        return !out.s.empty();
    }
    bool members(Json &out, bool object) {
        out.kind = object ? Json::object : Json::array;
        ++i_;
        blanks();
        if (literal(object ? "}" : "]")) return true;
        for (;;) {
            std::string key;
            Json v;
            if (object && !(blanks(), text(key) && (blanks(), literal(":")))) return false;
            if (!value(v)) return false;
            object ? (void)(out.fields[key] = std::move(v)) : out.items.push_back(std::move(v));
            blanks();
            if (literal(",")) continue;
            return literal(object ? "}" : "]");
        }
    }
    std::string_view t_;
    size_t i_ = 0;
};

// ---- Python ------------------------------------------------------------------------

struct PythonView {
    View registry;
    std::vector<std::pair<std::string, std::string>> pairs;  // getaddresses
    bool read = false;
};

PythonView python_view(const std::string &line) {
    PythonView p;
    Json j;
    if (!JsonReader(line).read(j)) return p;
    p.read = true;
    p.registry.accept = j["ok"].b;
    for (const Json &d : j["defects"].items) p.registry.note += (p.registry.note.empty() ? "" : " ") + d.s;
    if (j["error"].kind == Json::string) p.registry.note += " raised " + j["error"].s;
    for (const Json &g : j["groups"].items) {
        Address a{g["group"].b, from_hex(g["name"].s), {}, ""};
        for (const Json &m : g["mailboxes"].items)
            a.members.push_back({from_hex(m["name"].s), from_hex(m["local"].s), from_hex(m["domain"].s), "", false});
        p.registry.addresses.push_back(a);
    }
    for (const Json &pair : j["pairs"].items)
        if (pair.items.size() == 2) p.pairs.emplace_back(from_hex(pair.items[0].s), from_hex(pair.items[1].s));
    return p;
}

// The whole corpus through the script, in one run.
std::vector<PythonView> python_views(const std::vector<Case> &cases) {
    std::vector<std::string> lines;
    for (const Case &c : cases) lines.push_back(to_hex(c.text));
    int status = -1;
    const std::string script =
        vorl::test::read_file(std::string(VORL_SOURCE_DIR) + "/tests/interop/address_oracle.py");
    const std::vector<std::string> out = vorl::test::python_lines(script, lines, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.size(), cases.size());
    std::vector<PythonView> views;
    for (const std::string &l : out) views.push_back(python_view(l));
    views.resize(cases.size());
    return views;
}

// ---- GMime ----------------------------------------------------------------------------

struct GMimeOptions {
    GMimeParserOptions *options;
    GMimeOptions() {
        static const bool initialised = (g_mime_init(), true);
        (void)initialised;
        options = g_mime_parser_options_new();
        g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
    }
    ~GMimeOptions() { g_mime_parser_options_free(options); }
};

// A local part as written with each quoted word written again with only
// the quote and the backslash escaped (GMime keeps the writer's escapes).
std::string requoted(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '"') {
            out += s[i];
            continue;
        }
        std::string word;
        for (++i; i < s.size() && s[i] != '"'; ++i) word += s[i] == '\\' && i + 1 < s.size() ? s[++i] : s[i];
        out += in_quotes(word);
    }
    return out;
}

Mailbox gmime_mailbox(InternetAddressMailbox *m) {
    const char *name = internet_address_get_name(INTERNET_ADDRESS(m));
    const std::string addr = internet_address_mailbox_get_addr(m) ? internet_address_mailbox_get_addr(m) : "";
    const size_t at = m->at >= 0 && static_cast<size_t>(m->at) < addr.size() ? static_cast<size_t>(m->at) : addr.size();
    return {name ? name : "", requoted(addr.substr(0, at)), at < addr.size() ? addr.substr(at + 1) : "", "", false};
}

// Members of a group in GMime's list, nested groups flattened into it.
void gmime_members(InternetAddressList *list, std::vector<Mailbox> &out) {
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress *ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia))
            gmime_members(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out);
        else
            out.push_back(gmime_mailbox(INTERNET_ADDRESS_MAILBOX(ia)));
    }
}

View gmime_view(const GMimeOptions &o, const std::string &text) {
    View v;
    InternetAddressList *list = internet_address_list_parse(o.options, text.c_str());
    v.accept = list != nullptr && text.find('\0') == std::string::npos;
    for (int i = 0; list != nullptr && i < internet_address_list_length(list); ++i) {
        InternetAddress *ia = internet_address_list_get_address(list, i);
        Address a;
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            a.group = true;
            a.name = internet_address_get_name(ia) ? internet_address_get_name(ia) : "";
            gmime_members(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), a.members);
        } else {
            a.members.push_back(gmime_mailbox(INTERNET_ADDRESS_MAILBOX(ia)));
        }
        v.addresses.push_back(a);
    }
    if (list != nullptr) g_object_unref(list);
    return v;
}

// ---- the differences by design ---------------------------------------------------

// The text as the grammar's tokens: specials as themselves, "a" an atom,
// "q" a quoted string, "l" a domain literal; comments and blanks gone.
struct Tokens {
    std::string kinds;
    bool open_quote = false;    // a quoted string still open at the end
    bool open_comment = false;  // a comment still open at the end
    bool odd_atom = false;      // an atom holding DEL, another control or a byte above 127
    bool blank_literal = false; // a domain literal holding a blank
};

Tokens tokens_of(std::string_view t) {
    Tokens k;
    for (size_t i = 0; i < t.size();) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == '"' || c == '[') {
            const char close = c == '"' ? '"' : ']';
            for (++i; i < t.size() && t[i] != close; ++i) {
                k.blank_literal |= c == '[' && (t[i] == ' ' || t[i] == '\t');
                if (t[i] == '\\') ++i;
            }
            k.open_quote |= c == '"' && i >= t.size();
            k.kinds += c == '"' ? 'q' : 'l';
            ++i;
        } else if (c == '(') {
            int depth = 0;
            for (; i < t.size(); ++i) {
                if (t[i] == '\\') ++i;
                else if (t[i] == '(') ++depth;
                else if (t[i] == ')' && --depth == 0) break;
            }
            k.open_comment |= i >= t.size();
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (strchr(",:;<>@.)]\\", c) != nullptr) {
            k.kinds += static_cast<char>(c);
            ++i;
        } else {
            for (; i < t.size() && strchr(" \t\r\n\",:;<>@.()[]\\", t[i]) == nullptr; ++i) {
                const unsigned char b = static_cast<unsigned char>(t[i]);
                k.odd_atom |= b < ' ' || b >= 127;
            }
            k.kinds += 'a';
        }
    }
    return k;
}

// The list elements of the token string: the parts between top-level
// commas and a group's ":" and ";", each with the separator that ends it
// ("" at the end), and with every bracketed route address as "R".
struct Element {
    std::string kinds;
    char end;
};

std::vector<Element> elements_of(const std::string &kinds) {
    std::vector<Element> out(1, Element{"", 0});
    int angle = 0;
    for (char c : kinds) {
        if (angle == 0 && (c == ',' || c == ';' || c == ':')) {
            out.back().end = c;
            out.push_back({"", 0});
            continue;
        }
        if (c == '<' && angle++ == 0) out.back().kinds += 'R';
        if (c == '>' && angle > 0) --angle;
        else if (angle == 0) out.back().kinds += c;
    }
    return out;
}

// True when an element that is no group name matches.
bool any_element(const Tokens &k, const std::regex &re) {
    for (const Element &e : elements_of(k.kinds))
        if (e.end != ':' && std::regex_search(e.kinds, re)) return true;
    return false;
}

// Marks out of place: ";" with no group open, a group inside a group or
// one never closed, ">" with no "<" open, a stray "]" or ")", a "." that
// ends a domain.
bool stray_marks(const Tokens &k) {
    int group = 0, angle = 0;
    const std::string &t = k.kinds;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i], next = i + 1 < t.size() ? t[i + 1] : 0;
        if (c == ']' || c == ')' || (c == '.' && (next == 0 || strchr(",;>", next) != nullptr))) return true;
        if (c == '<') ++angle;
        if (c == '>' && angle-- == 0) return true;
        if (angle == 0 && c == ':' && ++group > 1) return true;
        if (angle == 0 && c == ';' && group-- == 0) return true;
    }
    return group != 0;
}

enum Peer { kPython = 1, kGetaddresses = 2, kGMime = 4 };
enum Ours { kOursRejects, kOursAny };

struct Difference {
    const char *name;
    int peers;  // the peers that answer otherwise (none: they answer as we do)
    Ours ours;  // what our grammar answers
    bool (*applies)(const Tokens &);
};

// Python 3.11 and GMime 3.2 refuse "<>" and an open comment as we do; the
// two classes stay, so that our answer is checked and a peer that changes
// shows.
const Difference kDifferences[] = {
    {"\".\" in a phrase", kPython | kGMime, kOursRejects,
     [](const Tokens &k) { return std::regex_search(k.kinds, std::regex("(^|[,:;])[aq.]*\\.[aq.]*[<:]")); }},
    {"empty list elements", kPython | kGMime, kOursRejects,
     [](const Tokens &k) { return std::regex_search(k.kinds, std::regex("^$|^,|,$|,,|:,|,;")); }},
    {"bare local parts", kGMime, kOursRejects, [](const Tokens &k) { return any_element(k, std::regex("^[aq.]+$")); }},
    {"\"<>\"", 0, kOursRejects, [](const Tokens &k) { return k.kinds.find("<>") != std::string::npos; }},
    {"a missing comma", kGMime, kOursRejects,
     [](const Tokens &k) { return any_element(k, std::regex("R.|@.*R|@.*@|^[^R]*[aql][aql][^R]*$")); }},
    {"a quote left open at the end", kGMime, kOursAny, [](const Tokens &k) { return k.open_quote; }},
    {"an open comment", 0, kOursRejects, [](const Tokens &k) { return k.open_comment; }},
    {"DEL and 8-bit atoms (other controls too)", kPython | kGMime, kOursAny,
     [](const Tokens &k) { return k.odd_atom; }},
    {"route hops that GMime drops (and getaddresses reads as mailboxes)", kGetaddresses, kOursAny,
     [](const Tokens &k) { return k.kinds.find("<@") != std::string::npos; }},
    {"blanks inside a domain literal", kPython | kGMime, kOursAny, [](const Tokens &k) { return k.blank_literal; }},
    {"a domain literal among labels", kPython | kGMime, kOursAny,
     [](const Tokens &k) { return std::regex_search(k.kinds, std::regex("l\\.|\\.l")); }},
    {"stray or unclosed marks that GMime skips", kGMime, kOursRejects, stray_marks},
};

// The classes a text falls in.
std::vector<const Difference *> differences_of(const std::string &text) {
    const Tokens k = tokens_of(text);
    std::vector<const Difference *> out;
    for (const Difference &d : kDifferences)
        if (d.applies(k)) out.push_back(&d);
    return out;
}

bool excused(const std::vector<const Difference *> &ds, Peer peer) {
    return std::any_of(ds.begin(), ds.end(), [peer](const Difference *d) { return (d->peers & peer) != 0; });
}

// ---- comparison -------------------------------------------------------------------

// How a peer's names are held against ours.
enum Names {
    kNamesEqual,    // the display and group names as ours
    kNamesIgnored,  // not compared (getaddresses takes comments for names)
    kNamesGMime,    // GMime keeps the comments inside a phrase, and names a
                    // bare addr-spec after a comment that follows it
};

// A name with its comments left out and its blanks collapsed.
std::string without_comments(std::string_view s) {
    std::string out;
    int depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && depth > 0) ++i;
        else if (s[i] == '(') ++depth;
        else if (s[i] == ')' && depth > 0) --depth;
        else if (depth == 0 && !(s[i] == ' ' && (out.empty() || out.back() == ' '))) out += s[i];
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// A comment text with its quoted pairs resolved.
std::string unquoted_pairs(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) out += s[i] == '\\' && i + 1 < s.size() ? s[++i] : s[i];
    return out;
}

bool same_name(const std::string &ours, const std::string &peer, Names rule, bool simple,
               const std::string &comment) {
    if (rule == kNamesIgnored) return true;
    if (rule == kNamesEqual) return ours == peer;
    if (simple) return peer.empty() || unquoted_pairs(comment).find(peer) != std::string::npos;
    return ours == without_comments(peer);
}

// What differs between two views, empty when they agree.  The peer's local
// parts are held against ours as written (quoted words in quotes) when
// written_local is asked.
std::string difference(const View &ours, const View &peer, Names names, bool written_local) {
    if (ours.accept != peer.accept) return "accept";
    if (!ours.accept) return "";
    if (ours.addresses.size() != peer.addresses.size()) return "address count";
    for (size_t i = 0; i < ours.addresses.size(); ++i) {
        const Address &a = ours.addresses[i], &b = peer.addresses[i];
        const std::string at = " of address " + std::to_string(i + 1);
        if (a.group != b.group) return "group or mailbox" + at;
        if (!same_name(a.name, b.name, names, false, "")) return "group name" + at;
        if (a.members.size() != b.members.size()) return "member count" + at;
        for (size_t m = 0; m < a.members.size(); ++m) {
            const Mailbox &x = a.members[m], &y = b.members[m];
            const std::string in = " of mailbox " + std::to_string(m + 1) + at;
            if (!same_name(x.name, y.name, names, x.simple, a.comment)) return "display name" + in;
            if ((written_local ? x.written_local : x.local) != y.local) return "local part" + in;
            if (x.domain != y.domain) return "domain" + in;
        }
    }
    return "";
}

// getaddresses as a view: one flat list of mailboxes, without the empty
// pairs it gives for an empty group.
View getaddresses_view(const PythonView &p) {
    View v;
    v.accept = p.registry.accept;
    Address flat;
    for (const auto &[name, addr] : p.pairs) {
        if (name.empty() && addr.empty()) continue;
        const size_t at = addr.rfind('@');
        flat.members.push_back({name, addr.substr(0, at), at == std::string::npos ? "" : addr.substr(at + 1), "", false});
    }
    v.addresses.push_back(flat);
    return v;
}

// Our view as one flat list of mailboxes.
View flattened(const View &v) {
    View f{v.accept, {Address{}}, v.note};
    for (const Address &a : v.addresses)
        f.addresses[0].members.insert(f.addresses[0].members.end(), a.members.begin(), a.members.end());
    return f;
}

// Counts and reports the disagreements of one peer over the corpus.
class Tally {
  public:
    explicit Tally(const char *peer) : peer_(peer) {}
    void check(const Case &c, const View &ours, const View &peer, Peer which, Names names, bool written_local) {
        ++compared_;
        both_accept_ += ours.accept && peer.accept;
        const std::string what = difference(ours, peer, names, written_local);
        if (what.empty()) return;
        const std::vector<const Difference *> ds = differences_of(c.text);
        if (excused(ds, which)) {
            std::string names;
            for (const Difference *d : ds)
                if ((d->peers & which) != 0) names += (names.empty() ? "" : " + ") + std::string(d->name);
            ++excused_[names];
            return;
        }
        ADD_FAILURE() << peer_ << " differs (" << what << ") on " << c.where << ": \"" << c.text << "\"\n  ours: "
                      << describe(ours) << "\n  " << peer_ << ": " << describe(peer);
    }
    ~Tally() {
        std::ostringstream o;
        o << peer_ << ": " << compared_ << " cases compared, " << both_accept_ << " accepted by both";
        for (const auto &[name, n] : excused_) o << "; " << n << " differ by " << name;
        std::cout << o.str() << "\n";
    }

    // Cases both sides accepted: the comparison of contents is not empty.
    int both_accept() const { return both_accept_; }

  private:
    const char *peer_;
    int compared_ = 0, both_accept_ = 0;
    std::map<std::string, int> excused_;
};

// The whole corpus: the fixture, and the test messages' fields when the
// package is installed (absent outside CI: the test says so and goes on).
std::vector<Case> corpus(bool *messages_found) {
    std::vector<Case> cases = fixture_cases();
    std::vector<Case> more = python_message_cases();
    *messages_found = !more.empty();
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

#define VORL_CORPUS(cases)                                                                               \
    bool messages_found = false;                                                                         \
    const std::vector<Case> cases = corpus(&messages_found);                                             \
    if (!messages_found) {                                                                               \
        if (vorl::test::in_ci()) FAIL() << "libpython3.11-testsuite is missing (" << kPythonMessages << ")"; \
        std::cout << "test messages absent (" << kPythonMessages << "): fixture cases only\n";           \
    }

// ---- the tests ----------------------------------------------------------------------

TEST(AddressOracle, CorpusHoldsBothSources) {
    VORL_CORPUS(cases);
    EXPECT_GE(fixture_cases().size(), 100u);
    if (messages_found) {
        EXPECT_GE(cases.size() - fixture_cases().size(), 100u);
    }
    for (const Case &c : fixture_cases()) EXPECT_FALSE(c.where.empty());
}

TEST(AddressOracle, PythonAgrees) {
    VORL_REQUIRE_PEER(vorl::test::python_has("email.headerregistry"), "python3 email package");
    VORL_CORPUS(cases);
    const std::vector<PythonView> py = python_views(cases);
    Tally registry("python email.headerregistry"), pairs("python email.utils.getaddresses");
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(py[i].read) << "no answer for " << cases[i].where;
        const View ours = our_view(cases[i].text);
        registry.check(cases[i], ours, py[i].registry, kPython, kNamesEqual, false);
        if (ours.accept && py[i].registry.accept)
            pairs.check(cases[i], flattened(ours), getaddresses_view(py[i]), kGetaddresses, kNamesIgnored, true);
    }
    EXPECT_GE(registry.both_accept(), messages_found ? 200 : 80);
    EXPECT_GE(pairs.both_accept(), messages_found ? 200 : 80);
}

TEST(AddressOracle, GMimeAgrees) {
    VORL_CORPUS(cases);
    const GMimeOptions options;
    Tally gmime("gmime internet_address_list_parse");
    for (const Case &c : cases) gmime.check(c, our_view(c.text), gmime_view(options, c.text), kGMime, kNamesGMime, true);
    EXPECT_GE(gmime.both_accept(), messages_found ? 200 : 80);
}

// Inside each class our grammar keeps its own answer.
TEST(AddressOracle, DifferenceClassesKeepOurAnswer) {
    VORL_CORPUS(cases);
    std::map<std::string, int> seen;
    for (const Case &c : cases)
        for (const Difference *d : differences_of(c.text)) {
            ++seen[d->name];
            if (d->ours == kOursRejects) {
                EXPECT_FALSE(our_view(c.text).accept) << d->name << ": " << c.where << ": \"" << c.text << "\"";
            }
        }
    for (const Difference &d : kDifferences) EXPECT_GT(seen[d.name], 0) << "no case of " << d.name;
}

}  // namespace
