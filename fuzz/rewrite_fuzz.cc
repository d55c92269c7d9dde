// rewrite_fuzz.cc - the rewrite-rule engine on a fixed rule set with the
// mailbox, host and domain taken from the input: no crash, no endless run,
// every output within its 252 characters, and no substituted text acting
// as template structure.
//
// Input: three lines, the mailbox, the host and the domain.  The rules
// substitute $U, $H and $D into every construct, and some substitute them
// only, outside any construct; the domain is tried as given and as ".test"
// with every wildcard action and as each rule's pattern, once with the
// texts as given and once with every construct opener around them.
//
// The structure property is read from the engine's debug lines (level 2,
// the debug stream held in memory): after each "Found:" line, the
// construct lines that follow must be those of the rule's own constructs,
// at most one per construct; a site-routine call must name the rule's own
// library and symbol and a sequence request the rule's own sequence name.
// A rule whose names are substitutions may therefore never reach the
// call.  A violation writes the offending debug line to stderr and aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "vorl/address/rewrite.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/os/environment.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

constexpr int32_t kTable = 64;

// kinds: the construct lines the rule's own text may give (letters of
// kLine); library/symbol: the routine call it may trace; sequence: the
// sequence name it may request.
struct rule {
    const char *pattern, *tmpl, *kinds, *library, *symbol, *sequence;
};
constexpr rule kRules[] = {
    {"a.test", "$U@$H.$D", "", nullptr, nullptr, nullptr},
    {"b.test", "$U@x$<$U$H$D>", "h", nullptr, nullptr, nullptr},
    {"c.test", "$U@x$($U$H$D)", "g", nullptr, nullptr, nullptr},
    {"d.test", "$U@x$[lib,sym,$U$H$D]", "r", "lib", "sym", nullptr},
    {"e.test", "$U@x$]file:$U$H$D[", "ux", nullptr, nullptr, nullptr},
    {"f.test", "$U@x$)seq|$U$H$D(", "sx", nullptr, nullptr, "seq"},
    {"g.test", "$U@x${map,$U$H$D}", "mx", nullptr, nullptr, nullptr},
    {"h.test", "$U@x$`$U$H$D'", "ex", nullptr, nullptr, nullptr},
    {"i.test", "$U@$H$Mtcp_*$?$U$H$D", "", nullptr, nullptr, nullptr},
    {"*.test", "$U%$!0.$#2@$&1$*0$Tt$D$3J$4K", "", nullptr, nullptr, nullptr},
    // substitutions only, in every place and in a channel pattern
    {"j.test", "$U$H$D%$D$H@$H$D@$U$D@$Tt$U$H", "", nullptr, nullptr, nullptr},
    {"k.test", "$U@$G.$Y.$1Y.$12Y$M$U%$H", "", nullptr, nullptr, nullptr},
    {"l.test", "$\\$U$^$H$_$D@$&0$!1$*0$#1$?$U", "", nullptr, nullptr, nullptr},
    // names that are substitutions: the call must never be made
    {"t1.test", "$U@x$[$U,sym,a]", "", nullptr, nullptr, nullptr},
    {"t2.test", "$U@x$[lib,s$H,a]", "", nullptr, nullptr, nullptr},
    {"t3.test", "$U@x$)$H|10|2(", "x", nullptr, nullptr, nullptr},
};

// The construct lines; "x" is the line of a lookup this build lacks.
constexpr struct {
    char kind;
    const char *prefix;
} kLine[] = {
    {'g', "  General database: "}, {'h', "  Hash string input: "}, {'e', "  Expression: "},
    {'m', "  Mapping: "},          {'u', "  URL lookup for "},     {'r', "  User routine call: "},
    {'s', "  Sequence lookup for "}, {'x', "  Lookup \""},
};

mm_master_record *setup() {
    static mm_master_record m{};
    m.string_pool_size = 4096;
    m.string_pool = static_cast<unsigned char *>(calloc(4096, 1));
    m.domain_hash_size = kTable;
    m.domain_hash = static_cast<sy_tableentry *>(calloc(kTable, sizeof(sy_tableentry)));
    m.domain_template = static_cast<int32_t *>(calloc(kTable, sizeof(int32_t)));
    sy_initialize(m.domain_hash, kTable, 0);
    mm_master_table = &m;
    int32_t use = 0;
    for (const rule &r : kRules) {
        vstring key{}, tmpl{};
        initstrings(&key, r.pattern);
        catchar(&key, '\0');
        initstrings(&tmpl, r.tmpl);
        int32_t first = ++use;
        sy_find(&key, m.domain_hash, kTable, sy_newsym, &first, use);
        m.domain_template[use - 1] = mm_put_pool_string(&tmpl, FALSE, FALSE);
    }
    return &m;
}

void set(vstring *v, std::string_view t) {
    initstring(v, t.data(), static_cast<int32_t>(t.size() > 252 ? 252 : t.size()));
}

[[noreturn]] void fail(const char *why, std::string_view line) {
    fprintf(stderr, "rewrite_fuzz: %s: %.*s\n", why, static_cast<int>(line.size()), line.data());
    abort();
}

std::string_view sv(const vstring &v) { return {v.body, static_cast<size_t>(v.length)}; }

bool starts(std::string_view t, std::string_view p) { return t.substr(0, p.size()) == p; }

// The text of a debug line after its time stamp ("dd-Mmm-yyyy hh:mm:ss.cc: "),
// or false for a line without one (a continuation of a traced value).
bool unstamped(std::string_view line, std::string_view *body) {
    constexpr size_t kStamp = 25;
    if (line.size() < kStamp || line[14] != ':' || line[17] != ':' || line[20] != '.' || line[23] != ':' ||
        line[24] != ' ')
        return false;
    *body = line.substr(kStamp);
    return true;
}

// Checks the debug lines of one rewrite_domain call.
class trace_checker {
  public:
    int found = 0;  // rules tried
    void line(std::string_view b) {
        if (starts(b, "Rewrite: ") || starts(b, "Rewriting: ")) {
            current_ = nullptr;
            return;
        }
        if (starts(b, "  Found: \"")) {
            current_ = nullptr;
            const std::string_view quoted = b.substr(strlen("  Found: \""));
            for (const rule &r : kRules)
                if (quoted.size() == strlen(r.tmpl) + 1 && starts(quoted, r.tmpl) && quoted.back() == '"')
                    current_ = &r;
            if (current_ == nullptr) fail("template not in the table", b);
            constructs_ = 0;
            ++found;
            return;
        }
        for (const auto &l : kLine)
            if (starts(b, l.prefix)) construct(l.kind, b, b.substr(strlen(l.prefix)));
    }

  private:
    // b: the line; rest: the line after its prefix.
    void construct(char kind, std::string_view b, std::string_view rest) {
        if (current_ == nullptr) fail("construct line outside a rule", b);
        if (strchr(current_->kinds, kind) == nullptr) fail(current_->tmpl, b);
        if (++constructs_ > 1) fail("a second construct", b);  // every rule has one at most
        if (kind == 'r') {
            if (current_->library == nullptr) fail("routine call of a rule without names", b);
            const std::string own = std::string(current_->library) + "\\" + current_->symbol + "(";
            if (!starts(rest, own)) fail("routine names not the rule's own", b);
        }
        if (kind == 's') {
            if (current_->sequence == nullptr) fail("sequence request of a rule without a name", b);
            const std::string name = std::string("\"") + current_->sequence;
            if (!starts(rest, name + "\"") && !starts(rest, name + "|")) fail("sequence name not the rule's own", b);
        }
    }
    const rule *current_ = nullptr;
    int constructs_ = 0;
};

// The debug stream of one input, held in memory.
struct debug_capture {
    char *buffer = nullptr;
    size_t size = 0, seen = 0;
    FILE *stream = open_memstream(&buffer, &size);
    debug_capture() { os_environment.output_file = stream; }
    ~debug_capture() {
        os_environment.output_file = nullptr;
        if (stream != nullptr) fclose(stream);
        free(buffer);
    }
    // Feeds the lines written since the last call to a new checker; the
    // number of rules tried.
    int check() {
        if (stream == nullptr) abort();
        fflush(stream);
        trace_checker checker;
        std::string_view t(buffer + seen, size - seen);
        seen = size;
        while (!t.empty()) {
            const size_t nl = t.find('\n');
            std::string_view body;
            if (unstamped(t.substr(0, nl), &body)) checker.line(body);
            t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
        }
        return checker.found;
    }
};

// own_rule: domain is a pattern of the table, tried without the wildcard
// phase; the exact phase must then trace that rule (the check is not
// vacuous).  Otherwise every wildcard action is tried.
void probe(debug_capture &log, const vstring &mbox, const vstring &host, const vstring &domain,
           const std::string &transport, bool own_rule) {
    for (int w = nowild; w <= (own_rule ? nowild : hostwildliteral); ++w) {
        vstring mb = mbox, h{}, r{}, c{}, e{}, lit{};
        initstrings(&lit, "3.4");
        boolean rescan = TRUE, changed = FALSE;
        rewrite_state st{};
        st.has_context = TRUE;
        st.source_channel = "tcp_local";
        st.right_default = &host;
        st.transport_info = transport.c_str();
        st.debug = 2;
        rewrite_domain(&mb, &h, &r, &c, &e, &host, &domain, &lit, &rescan, &changed, static_cast<wildactions>(w),
                       &st);
        for (const vstring *v : {&mb, &h, &r, &c, &e, &st.tag})
            if (v->length < 0 || v->length > 252) abort();
        if (log.check() == 0 && own_rule) fail("rule not traced", sv(domain));
    }
}

void probe_all(debug_capture &log, std::string_view mbox_text, std::string_view host_text,
               std::string_view domain_text) {
    vstring mbox{}, host{}, domain{};
    set(&mbox, mbox_text);
    set(&host, host_text);
    set(&domain, domain_text);
    const std::string transport(mbox_text.substr(0, mbox_text.find('\0')));
    probe(log, mbox, host, domain, transport, false);
    initstrings(&domain, ".test");
    probe(log, mbox, host, domain, transport, false);
    for (const rule &r : kRules) {
        initstrings(&domain, r.pattern);
        probe(log, mbox, host, domain, transport, true);
    }
}

// t with every construct opener and closer of a template around it.
std::string with_openers(std::string_view t) {
    return "$($[$]$)${$`$<" + std::string(t) + ")][>'(}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static mm_master_record *m = setup();
    (void)m;
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::string_view part[3];
    for (auto &p : part) {
        const size_t nl = in.find('\n');
        p = in.substr(0, nl);
        in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    }
    debug_capture log;
    probe_all(log, part[0], part[1], part[2]);
    probe_all(log, with_openers(part[0]), with_openers(part[1]), part[2]);
    return 0;
}
