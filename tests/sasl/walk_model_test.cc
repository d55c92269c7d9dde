// walk_model_test.cc - the walk over password sources, exchanges and direct
// checks alike, against a small model of its rules written here: random
// answer tables (fixed seed), each run through a fresh connection.
//
// The model's rules:
// - a descriptor runs when enabled, carries the demanded security flags
//   (else TOOWEAK) and needs no strength beyond what it offers (else
//   ENCRYPT); APOP runs as a later source of an exchange only for "pop";
// - NOUSER and NOVERIFY move on to the next source of the mechanism; with
//   AUTH_METHOD "2" every answer but success does (exchanges, checkpass);
// - an exchange step replaces NOUSER by the result remembered from the
//   source before it, and a refusal met on the way replaces the result
//   unless that is ENCRYPT; a direct check takes back a remembered TOOWEAK
//   or ENCRYPT when it moves on;
// - a mechanism present but enabled nowhere is TOOWEAK;
// - in client transition mode an exchange that ends in NOVERIFY, or NOUSER
//   for a user some source knows, after a source that takes passwords,
//   ends in TRANS;
// - a CRAM-MD5 challenge sent by the first source is handed to the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "sasl/checks_fixture.h"

namespace {

constexpr int NSRC = 4;
const char *const MECHS[] = {"PLAIN", "CRAM-MD5", "APOP", "ANONYMOUS"};
constexpr int NMECH = 4;
const char *const NAMES[] = {"S0", "S1", "S2", "S3"};

// ---- A scripted source whose every answer comes from the table ------------------

struct Table {
    int answer[NSRC][NMECH];
    int known[NSRC];  // user_query's answer, for any user
    bool setpass[NSRC];
    unsigned secflags[NSRC][NMECH];
    // Observed: the challenge handed to each mech_new ("" for none), by source.
    std::vector<std::pair<int, std::string>> given;
    int sent = 0;  // challenges made
};
Table table;

struct Entry {
    int src, mech;
};
Entry entries[NSRC][NMECH];
sasl_server_plug_t plugs[NSRC][NMECH];

struct State {
    Entry e;
    bool has_challenge;
};

int m_new(void *glob, sasl_server_params_t *, const char *challenge, unsigned challen, void **ctx) {
    auto *e = static_cast<Entry *>(glob);
    table.given.emplace_back(e->src, challenge ? std::string(challenge, challen) : std::string());
    *ctx = new State{*e, challenge != nullptr};
    return SASL_OK;
}

int m_step(void *ctx, sasl_server_params_t *sp, const char *in, unsigned inlen, const char **out, unsigned *outlen,
           sasl_out_params_t *op) {
    auto *st = static_cast<State *>(ctx);
    static std::string chal;
    if (st->e.mech == 1 && !st->has_challenge && (!in || inlen == 0)) {
        chal = "<" + std::to_string(++table.sent) + ".77@model>";
        st->has_challenge = true;
        *out = chal.c_str();
        *outlen = static_cast<unsigned>(chal.size());
        return SASL_CONTINUE;
    }
    const char *user = st->e.mech == 3 ? "anonymous" : "bob";
    const int r = sp->canon_user(sp->utils->conn, user, 0, user, 0, 0, op);
    return r != SASL_OK ? r : table.answer[st->e.src][st->e.mech];
}

void m_dispose(void *ctx, const sasl_utils_t *) { delete static_cast<State *>(ctx); }

int m_setpass(void *, sasl_server_params_t *, const char *, const char *, unsigned, const char *, unsigned, unsigned) {
    return SASL_OK;
}

int m_query(void *glob, sasl_server_params_t *, const char *, int, const char **) {
    return table.known[static_cast<Entry *>(glob)->src];
}

int m_init(const sasl_utils_t *, const char *name, int, int *version, const sasl_server_plug_t **list, int *count) {
    const int s = name[1] - '0';
    for (int m = 0; m < NMECH; ++m) {
        entries[s][m] = {s, m};
        sasl_server_plug_t &p = plugs[s][m];
        p = sasl_server_plug_t{};
        p.mech_name = MECHS[m];
        p.glob_context = &entries[s][m];
        p.mech_new = m_new;
        p.mech_step = m_step;
        p.mech_dispose = m_dispose;
        p.user_query = m_query;
    }
    *version = 1;
    *list = plugs[s];
    *count = NMECH;
    return SASL_OK;
}

// ---- One random case ------------------------------------------------------------

struct Desc {
    int src, mech;
    bool strength;  // a minimum strength no source offers
};

struct Case {
    std::vector<Desc> enabled;  // in ENABLE order
    bool demand_flags = false;  // the properties demand "no plain text"
    bool until_pass = false;
    bool pop = false;
    bool client_mode = false;
};

struct Outcome {
    int result;
    std::string asource;
    bool operator==(const Outcome &o) const { return result == o.result && asource == o.asource; }
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) { return os << o.result << " at '" << o.asource << "'"; }

// ---- The model --------------------------------------------------------------------

struct Model {
    const Case &c;

    int admit(const Desc &d) const {
        if (c.demand_flags && !(table.secflags[d.src][d.mech] & SASL_SEC_NOPLAINTEXT)) return SASL_TOOWEAK;
        if (d.strength) return SASL_ENCRYPT;
        return d.mech == 2 ? 0 : 1;
    }
    bool runs(int a) const { return a == 1 || (a == 0 && c.pop); }
    static bool moves_on(int r) { return r == SASL_NOUSER || r == SASL_NOVERIFY; }

    int user_known() const {
        for (int s = 0; s < NSRC; ++s)
            if (table.known[s] != SASL_NOUSER) return table.known[s];
        return SASL_NOUSER;
    }

    // An exchange step from the descriptor at position i.
    Outcome step(size_t i) const {
        int remembered = SASL_NOUSER, r = 0;
        bool candidate = false;
        std::string at;
        for (;;) {
            const Desc &d = c.enabled[i];
            at = NAMES[d.src];
            r = table.answer[d.src][d.mech];
            if (r == SASL_OK) return {r, at};
            if (!(c.until_pass || moves_on(r))) break;
            if (r == SASL_NOUSER) r = remembered;
            if (c.client_mode && table.setpass[d.src]) candidate = true;
            size_t n = i + 1;
            for (; n < c.enabled.size(); ++n) {
                if (c.enabled[n].mech != d.mech) continue;
                const int a = admit(c.enabled[n]);
                if (a < 0) {
                    if (r != SASL_ENCRYPT) r = a;
                    continue;
                }
                if (runs(a)) break;
            }
            if (n == c.enabled.size()) {
                at.clear();
                break;
            }
            remembered = r;
            i = n;
        }
        if (candidate && (r == SASL_NOVERIFY || (r == SASL_NOUSER && user_known() == SASL_OK))) r = SASL_TRANS;
        return {r, at};
    }

    Outcome exchange(int mech) const {
        int remembered = SASL_OK;
        bool enabled = false;
        for (size_t i = 0; i < c.enabled.size(); ++i) {
            if (c.enabled[i].mech != mech) continue;
            enabled = true;
            const int a = admit(c.enabled[i]);
            if (a < 0) {
                if (remembered != SASL_ENCRYPT) remembered = a;
                continue;
            }
            if (runs(a)) return step(i);
        }
        return {remembered != SASL_OK ? remembered : enabled ? SASL_NOMECH : SASL_TOOWEAK, ""};
    }

    Outcome direct(int mech, bool until_pass) const {
        int result = SASL_NOMECH;
        for (size_t i = 0; i < c.enabled.size(); ++i) {
            const Desc &d = c.enabled[i];
            if (d.mech != mech) continue;
            const int a = admit(d);
            if (a < 0) {
                if (result != SASL_ENCRYPT) result = a;
                continue;
            }
            if (mech == 2) return step(i);  // APOP runs as the connection's exchange
            const int remembered = result;
            result = table.answer[d.src][d.mech];
            if (result == SASL_OK || !(until_pass || moves_on(result))) return {result, NAMES[d.src]};
            if (remembered == SASL_TOOWEAK || remembered == SASL_ENCRYPT) result = remembered;
        }
        return {result == SASL_NOMECH ? SASL_TOOWEAK : result, ""};
    }
};

// ---- The library ------------------------------------------------------------------

class SaslWalkModel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sasl_server_init(nullptr, "model"), SASL_OK);
        for (const char *n : NAMES) ASSERT_EQ(sasl_server_add_plugin(n, m_init), SASL_OK);
    }
    void TearDown() override { sasl_done(); }

    sasl_conn_t *open(const Case &c) {
        std::string enable;
        for (const Desc &d : c.enabled)
            enable += std::string(enable.empty() ? "" : ",") + NAMES[d.src] + "/" + MECHS[d.mech] +
                      (d.strength ? ":56" : "");
        opts.values = {{"ENABLE", enable.empty() ? "NONE/NONE" : enable}};
        if (c.until_pass) opts.values["AUTH_METHOD"] = "2";
        if (c.client_mode) opts.values["TRANSITION_CRITERIA"] = "CLIENT";
        sasl_conn_t *conn = nullptr;
        EXPECT_EQ(sasl_server_new(c.pop ? "pop" : "imap", "h", nullptr, nullptr, nullptr, opts.callbacks(), 0, &conn),
                  SASL_OK);
        if (conn && c.demand_flags) {
            sasl_security_properties_t props{};
            props.security_flags = SASL_SEC_NOPLAINTEXT;
            EXPECT_EQ(sasl_setprop(conn, SASL_SEC_PROPS, &props), SASL_OK);
        }
        table.given.clear();
        return conn;
    }

    Outcome seen(sasl_conn_t *conn, int result) {
        const void *v = nullptr;
        const bool named = sasl_getprop(conn, SASL_AUTHSOURCE, &v) == SASL_OK && v;
        Outcome o{result, named ? static_cast<const char *>(v) : ""};
        sasl_dispose(&conn);
        return o;
    }

    Outcome run_exchange(const Case &c, int mech) {
        sasl_conn_t *conn = open(c);
        const char *out = nullptr;
        unsigned outlen = 0;
        const std::string plain = std::string("\0bob\0pw", 7);
        const std::string answer = "bob " + std::string(32, 'a');
        const std::string first = mech == 0 ? plain : mech == 1 ? "" : mech == 2 ? answer : "trace";
        int r = sasl_server_start(conn, MECHS[mech], first.empty() ? nullptr : first.data(),
                                  static_cast<unsigned>(first.size()), &out, &outlen);
        if (mech == 1 && r == SASL_CONTINUE) {
            const std::string sent(out, outlen);
            r = sasl_server_step(conn, answer.data(), static_cast<unsigned>(answer.size()), &out, &outlen);
            // Every later source was handed the challenge the first one sent.
            for (size_t i = 1; i < table.given.size(); ++i) EXPECT_EQ(table.given[i].second, sent);
        }
        return seen(conn, r);
    }

    Outcome run_direct(const Case &c, int mech) {
        sasl_conn_t *conn = open(c);
        const std::string answer = "bob " + std::string(32, 'a');
        int r = mech == 0   ? sasl_checkpass(conn, "bob", 0, "pw", 0)
                : mech == 2 ? sasl_checkapop(conn, "<1.2@model>", 0, answer.c_str(), 0)
                            : sasl_checkanon(conn, "anonymous", 0, "trace", 0);
        return seen(conn, r);
    }

    sasl_test::Options opts;
};

Case random_case(std::mt19937 &rng) {
    static const int answers[] = {SASL_NOUSER, SASL_NOUSER, SASL_NOUSER, SASL_NOVERIFY, SASL_NOVERIFY,
                                  SASL_OK,     SASL_OK,     SASL_BADAUTH, SASL_FAIL};
    for (int s = 0; s < NSRC; ++s) {
        for (int m = 0; m < NMECH; ++m) {
            table.answer[s][m] = answers[rng() % std::size(answers)];
            table.secflags[s][m] = rng() % 3 ? SASL_SEC_NOPLAINTEXT : 0;
            plugs[s][m].security_flags = table.secflags[s][m];
        }
        table.known[s] = answers[rng() % 6];  // NOUSER, NOVERIFY or OK
        table.setpass[s] = rng() % 2;
        for (int m = 0; m < NMECH; ++m) plugs[s][m].setpass = table.setpass[s] ? m_setpass : nullptr;
    }
    Case c;
    std::vector<Desc> all;
    for (int s = 0; s < NSRC; ++s)
        for (int m = 0; m < NMECH; ++m) all.push_back({s, m, false});
    std::shuffle(all.begin(), all.end(), rng);
    const size_t n = rng() % (all.size() + 1);
    for (size_t i = 0; i < n; ++i) {
        all[i].strength = rng() % 8 == 0;
        c.enabled.push_back(all[i]);
    }
    c.demand_flags = rng() % 4 == 0;
    c.until_pass = rng() % 4 == 0;
    c.pop = rng() % 2;
    c.client_mode = rng() % 3 == 0;
    return c;
}

std::string describe(const Case &c) {
    std::string s = c.pop ? "pop" : "imap";
    if (c.demand_flags) s += " demand-flags";
    if (c.until_pass) s += " auth-method-2";
    if (c.client_mode) s += " client-mode";
    s += "; enabled:";
    for (const Desc &d : c.enabled)
        s += std::string(" ") + NAMES[d.src] + "/" + MECHS[d.mech] + (d.strength ? ":56" : "") + "=" +
             std::to_string(table.answer[d.src][d.mech]) + (table.secflags[d.src][d.mech] ? "f" : "") +
             (table.setpass[d.src] ? "s" : "");
    s += "; known:";
    for (int k : table.known) s += " " + std::to_string(k);
    return s;
}

TEST_F(SaslWalkModel, ExchangesAndChecksFollowTheRules) {
    std::mt19937 rng(20261230);
    int failures = 0;
    for (int i = 0; i < 300 && failures < 5; ++i) {
        const Case c = random_case(rng);
        const Model model{c};
        struct Run {
            const char *what;
            Outcome want, got;
        };
        const Run runs[] = {
            {"PLAIN exchange", model.exchange(0), run_exchange(c, 0)},
            {"CRAM-MD5 exchange", model.exchange(1), run_exchange(c, 1)},
            {"APOP exchange", model.exchange(2), run_exchange(c, 2)},
            {"ANONYMOUS exchange", model.exchange(3), run_exchange(c, 3)},
            {"sasl_checkpass", model.direct(0, c.until_pass), run_direct(c, 0)},
            {"sasl_checkapop", model.direct(2, false), run_direct(c, 2)},
            {"sasl_checkanon", model.direct(3, false), run_direct(c, 3)},
        };
        for (const Run &r : runs) {
            if (r.want == r.got) continue;
            ++failures;
            ADD_FAILURE() << "case " << i << " " << r.what << ": model " << r.want << ", library " << r.got << "\n  "
                          << describe(c);
        }
    }
}

}  // namespace
