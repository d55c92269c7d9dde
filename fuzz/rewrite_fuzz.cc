// rewrite_fuzz.cc - the rewrite-rule engine on a fixed rule set with the
// mailbox, host and domain taken from the input: no crash, no endless run,
// every output within its 252 characters.
//
// Input: three lines, the mailbox, the host and the domain.  The rules
// substitute $U, $H and $D into every construct; the domain is tried as
// given and against each rule's pattern, with every wildcard action.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "vorl/address/rewrite.h"
#include "vorl/config/master.h"
#include "vorl/config/pool.h"
#include "vorl/util/strings.h"
#include "vorl/util/symtab.h"

namespace {

constexpr int32_t kTable = 64;
constexpr const char *kRules[][2] = {
    {"a.test", "$U@$H.$D"},
    {"b.test", "$U@x$<$U$H$D>"},
    {"c.test", "$U@x$($U$H$D)"},
    {"d.test", "$U@x$[lib,sym,$U$H$D]"},
    {"e.test", "$U@x$]file:$U$H$D["},
    {"f.test", "$U@x$)seq|$U$H$D("},
    {"g.test", "$U@x${map,$U$H$D}"},
    {"h.test", "$U@x$`$U$H$D'"},
    {"i.test", "$U@$H$Mtcp_*$?$U$H$D"},
    {"*.test", "$U%$!0.$#2@$&1$*0$Tt$D$3J$4K"},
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
    for (const auto &r : kRules) {
        vstring key{}, tmpl{};
        initstrings(&key, r[0]);
        catchar(&key, '\0');
        initstrings(&tmpl, r[1]);
        int32_t first = ++use;
        sy_find(&key, m.domain_hash, kTable, sy_newsym, &first, use);
        m.domain_template[use - 1] = mm_put_pool_string(&tmpl, FALSE, FALSE);
    }
    return &m;
}

void set(vstring *v, std::string_view t) {
    initstring(v, t.data(), static_cast<int32_t>(t.size() > 252 ? 252 : t.size()));
}

void probe(const vstring &mbox, const vstring &host, const vstring &domain) {
    for (int w = nowild; w <= hostwildliteral; ++w) {
        vstring mb = mbox, h{}, r{}, c{}, e{}, lit{};
        initstrings(&lit, "3.4");
        boolean rescan = TRUE, changed = FALSE;
        rewrite_state st{};
        st.has_context = TRUE;
        st.source_channel = "tcp_local";
        rewrite_domain(&mb, &h, &r, &c, &e, &host, &domain, &lit, &rescan, &changed, static_cast<wildactions>(w),
                       &st);
        for (const vstring *v : {&mb, &h, &r, &c, &e, &st.tag})
            if (v->length < 0 || v->length > 252) abort();
    }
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
    vstring mbox{}, host{}, domain{};
    set(&mbox, part[0]);
    set(&host, part[1]);
    set(&domain, part[2]);
    probe(mbox, host, domain);
    for (const auto &r : kRules) {
        initstrings(&domain, r[0]);
        probe(mbox, host, domain);
    }
    return 0;
}
