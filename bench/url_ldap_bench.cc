// url_ldap_bench.cc - LDAP URL opens per second: the URL layer beside
// Debian's libldap driven by hand.
//
// The program starts its own two slapd instances with site-a's directory
// (tests/support/slapd_fixture.sh, as the LDAP tests do) and site-a's
// configuration, and takes the instance that offers StartTLS.  One
// iteration is one open: open the URL, read every value line by line,
// close.  Cases, each for 1 value (uid=bob's mail) and 200 values (one
// member of each of the 200 generated lists):
//  - url_ldap_modeM/vorl/N: mmc_open_url, mmc_read_url to the end,
//    mmc_close_url with LDAP_TLS_MODE M (0 plain, 1 StartTLS) and site-a's
//    bind;
//  - url_ldap_modeM/libldap_new/N: the same calls of libldap by hand with
//    a new connection each time: initialise, protocol version 3, (in mode
//    1 the CA file and a TLS context of the handle's own, StartTLS),
//    simple bind, search with the time limit, walk
//    entries, attributes and values copying each value's lines, unbind;
//  - url_ldap_modeM/libldap_kept/N: one connection made and bound once,
//    then only the search and the walk: what the new connection per open
//    costs.
// The goal is vorl at least 0.9 of libldap_new.  Times are wall-clock
// (the client mostly waits for the server).  The servers share the
// machine with the client, so on a busy machine compare medians of
// interleaved runs: --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true.
#include <ldap.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "support/slapd_servers.h"
#include "vorl/config/master.h"
#include "vorl/config/url.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

constexpr const char *kOneValue = "o=site-a?mail?sub?(uid=bob)";
constexpr const char *kManyValues = "ou=lists,o=site-a?mgrpRFC822MailMember?one?(cn=list-*)";

const char *search_of(int64_t values) { return values == 1 ? kOneValue : kManyValues; }

// The servers, site-a started on the TLS instance, and its CA file in the
// table directory; error says what went wrong.  Removed at exit.
struct World {
    std::string root, error, ca_file;
    std::unique_ptr<vorl::test::SlapdServers> servers;
    ~World() {
        servers.reset();
        if (!root.empty()) system(("rm -rf '" + root + "'").c_str());
    }
};

void set_up(World *w) {
    char templ[] = "/tmp/vorl-url-ldap-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        w->error = "mkdtemp failed";
        return;
    }
    w->root = templ;
    w->servers = std::make_unique<vorl::test::SlapdServers>(w->root + "/slapd.state");
    const vorl::test::SlapdState &s = w->servers->state();
    if (!s.unavailable.empty()) {
        w->error = s.unavailable;
        return;
    }
    vorl::test::SiteAOptions options;
    options.ldap_port = s.tls_port;
    const vorl::test::SiteA site = vorl::test::write_site_a(w->root, options);
    if (site.tailor_file.empty()) {
        w->error = "write_site_a failed";
        return;
    }
    const std::string copy = "cp '" + s.ca_file + "' '" + w->root + "/table/ldap-cacert.pem'";
    if (system(copy.c_str()) != 0) {
        w->error = "the CA file could not be copied";
        return;
    }
    w->ca_file = w->root + "/table/ldap-cacert.pem";
    vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, site.tailor_file.c_str());
    unsetenv("VORL_CONFIG_DATA");
    if (mm_init() != RP_OK) w->error = "mm_init failed";
}

World &world() {
    static World w;
    static const bool done = (set_up(&w), true);
    (void)done;
    return w;
}

bool ready(benchmark::State &state, int32_t mode) {
    World &w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return false;
    }
    mm_master_table->ldap_tls_mode = mode;
    return true;
}

void count(benchmark::State &state, int64_t lines) {
    state.SetItemsProcessed(state.iterations());
    state.counters["opens_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
    state.counters["lines"] = static_cast<double>(lines);
}

void BM_vorl(benchmark::State &state, int32_t mode) {
    if (!ready(state, mode)) return;
    const std::string url = std::string("ldap:///") + search_of(state.range(0));
    int64_t lines = 0;
    for (auto _ : state) {
        vstring u;
        initstring(&u, url.data(), static_cast<int32_t>(url.size()));
        int32_t uind = 0;
        if (mmc_open_url(nullptr, &uind, &u, 0) != 1) {
            state.SkipWithError("mmc_open_url failed");
            return;
        }
        bigvstring line;
        lines = 0;
        while (mmc_read_url(uind, &line) == 1) ++lines;
        mmc_close_url(uind, mm_url_same);
    }
    count(state, lines);
}

// libldap by hand: the connection of one open.
LDAP *raw_connect(int32_t mode) {
    const mm_master_record *m = mm_master_table;
    const std::string uri = "ldap://127.0.0.1:" + std::to_string(m->ldap_port_default);
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return nullptr;
    // LDAPv3 in every mode: libldap starts at version 2, whose bind slapd
    // refuses.
    const int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (mode >= 1) {
        // A TLS context of the handle's own, made from the CA file.
        ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, world().ca_file.c_str());
        int client = 0;
        ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client);
        if (ldap_start_tls_s(ld, nullptr, nullptr) != LDAP_SUCCESS) {
            ldap_unbind(ld);
            return nullptr;
        }
    }
    const std::string user(m->ldap_username.body, static_cast<size_t>(m->ldap_username.length));
    const std::string password(m->ldap_password.body, static_cast<size_t>(m->ldap_password.length));
    ldap_bind_s(ld, user.c_str(), password.c_str(), LDAP_AUTH_SIMPLE);
    return ld;
}

// Searches and copies every value's lines as the URL layer reads them;
// the number of lines, or -1.
int64_t raw_search(LDAP *ld, const std::string &url) {
    LDAPURLDesc *desc = nullptr;
    if (ldap_url_parse(url.c_str(), &desc) != LDAP_SUCCESS) return -1;
    const int32_t t = mm_master_table->ldap_timeout;
    timeval limit{t / 100, (t % 100) * 10000};
    LDAPMessage *result = nullptr;
    const int rc = ldap_search_ext_s(ld, desc->lud_dn, desc->lud_scope, desc->lud_filter, desc->lud_attrs, 0,
                                     nullptr, nullptr, &limit, 0, &result);
    ldap_free_urldesc(desc);
    if (rc != LDAP_SUCCESS) {
        ldap_msgfree(result);
        return -1;
    }
    int64_t lines = 0;
    char line[8193];
    for (LDAPMessage *e = ldap_first_entry(ld, result); e != nullptr; e = ldap_next_entry(ld, e)) {
        BerElement *ber = nullptr;
        for (char *a = ldap_first_attribute(ld, e, &ber); a != nullptr; a = ldap_next_attribute(ld, e, ber)) {
            berval **vals = ldap_get_values_len(ld, e, a);
            for (int i = 0; vals != nullptr && vals[i] != nullptr; ++i) {
                size_t n = 0;
                for (ber_len_t j = 0; j < vals[i]->bv_len; ++j) {
                    const char c = vals[i]->bv_val[j];
                    if (c == '\n') {
                        ++lines;
                        n = 0;
                    } else if (c != '\r' && n < sizeof line - 1) {
                        line[n++] = c;
                    }
                }
                line[n] = '\0';
                benchmark::DoNotOptimize(line);
                ++lines;
            }
            ldap_value_free_len(vals);
            ldap_memfree(a);
        }
        ber_free(ber, 0);
    }
    ldap_msgfree(result);
    return lines;
}

void BM_libldap_new(benchmark::State &state, int32_t mode) {
    if (!ready(state, mode)) return;
    const std::string url = std::string("ldap:///") + search_of(state.range(0));
    int64_t lines = 0;
    for (auto _ : state) {
        LDAP *ld = raw_connect(mode);
        lines = ld ? raw_search(ld, url) : -1;
        if (ld) ldap_unbind(ld);
        if (lines < 0) {
            state.SkipWithError("libldap search failed");
            return;
        }
    }
    count(state, lines);
}

void BM_libldap_kept(benchmark::State &state, int32_t mode) {
    if (!ready(state, mode)) return;
    const std::string url = std::string("ldap:///") + search_of(state.range(0));
    LDAP *ld = raw_connect(mode);
    if (ld == nullptr) {
        state.SkipWithError("libldap connection failed");
        return;
    }
    int64_t lines = 0;
    for (auto _ : state) {
        lines = raw_search(ld, url);
        if (lines < 0) break;
    }
    ldap_unbind(ld);
    if (lines < 0) state.SkipWithError("libldap search failed");
    count(state, lines);
}

void register_all() {
    for (int32_t mode : {0, 1}) {
        const std::string prefix = "url_ldap_mode" + std::to_string(mode);
        benchmark::RegisterBenchmark((prefix + "/vorl").c_str(), BM_vorl, mode)->Arg(1)->Arg(200)->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "/libldap_new").c_str(), BM_libldap_new, mode)
            ->Arg(1)->Arg(200)->UseRealTime();
        benchmark::RegisterBenchmark((prefix + "/libldap_kept").c_str(), BM_libldap_kept, mode)
            ->Arg(1)->Arg(200)->UseRealTime();
    }
}

const int registered = (register_all(), 0);

}  // namespace
