// test_sources.cc - the scripted password sources of the SASL cases (see
// test_sources.h).  Digests are computed with OpenSSL, so the sources do
// not lean on the library's own.
#include "sasl/test_sources.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace sasl_test {
namespace {

std::map<std::string, TestSource *> &registry() {
    static std::map<std::string, TestSource *> r;
    return r;
}

int live = 0;

struct MechState {
    TestSource *src;
    std::string mech;
    std::optional<std::string> challenge; // handed to mech_new or made here
    int steps = 0;
    std::string out;
};

std::string hex(const unsigned char *d, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

sasl_conn_t *conn_of(sasl_server_params_t *sp) { return sp->utils->conn; }

// The scripted answer for user and mechanism, if any.
std::optional<int> scripted(TestSource *src, const std::string &user, const std::string &mech) {
    for (const std::string &u : {user, std::string("*")}) {
        auto it = src->forced.find({u, mech});
        if (it != src->forced.end()) return it->second;
    }
    return std::nullopt;
}

int finish(sasl_server_params_t *sp, const std::string &login, const std::string &authid,
           sasl_out_params_t *op) {
    return sp->canon_user(conn_of(sp), login.data(), login.size(), authid.data(), authid.size(), 0, op);
}

// Decides a response for user (logging in as login): expected(password)
// gives what the client should have sent.  Like a real source, the names
// are canonicalised first, so the identity is known whatever the answer.
// 0 when the response matches (or a forced 0).
template <class Expected>
int judge(MechState *st, sasl_server_params_t *sp, sasl_out_params_t *op, const std::string &login,
          const std::string &user, const std::string &got, Expected expected) {
    TestSource *src = st->src;
    src->step_users.push_back(user);
    int r = finish(sp, login, user, op);
    if (r != SASL_OK) return r;
    if (auto f = scripted(src, user, st->mech)) {
        if (*f != SASL_OK) sp->utils->seterror(conn_of(sp), 0, "scripted answer %d", *f);
        return *f;
    }
    auto it = src->users.find(user);
    if (it == src->users.end()) {
        sp->utils->seterror(conn_of(sp), 0, "no such user in %s", src->name.c_str());
        return SASL_NOUSER;
    }
    if (!it->second) {
        sp->utils->seterror(conn_of(sp), 0, "no secret in %s", src->name.c_str());
        return SASL_NOVERIFY;
    }
    if (got != expected(*it->second)) {
        sp->utils->seterror(conn_of(sp), 0, "wrong response at %s", src->name.c_str());
        return SASL_BADAUTH;
    }
    return SASL_OK;
}

int step_plain(MechState *st, sasl_server_params_t *sp, const std::string &in, const char **out,
               unsigned *outlen, sasl_out_params_t *op) {
    if (in.empty() && st->steps == 1) {
        *out = "";
        *outlen = 0;
        return SASL_CONTINUE;
    }
    size_t a = in.find('\0');
    size_t b = a == std::string::npos ? a : in.find('\0', a + 1);
    if (b == std::string::npos) return SASL_BADPROT;
    std::string authzid = in.substr(0, a), user = in.substr(a + 1, b - a - 1), pass = in.substr(b + 1);
    int r = judge(st, sp, op, authzid.empty() ? user : authzid, user, pass, [](const std::string &p) { return p; });
    if (r != SASL_OK) return r;
    if (sp->transition) st->src->transition_result = sp->transition(conn_of(sp), pass.data(), pass.size());
    return SASL_OK;
}

// "user digest": the user and the digest split at the last space.
bool split_response(const std::string &in, std::string &user, std::string &digest) {
    size_t sp = in.rfind(' ');
    if (sp == std::string::npos || sp == 0) return false;
    user = in.substr(0, sp);
    digest = in.substr(sp + 1);
    return true;
}

int step_cram(MechState *st, sasl_server_params_t *sp, const std::string &in, const char **out,
              unsigned *outlen, sasl_out_params_t *op) {
    if (in.empty()) {
        if (st->challenge) return SASL_BADPROT;
        char buf[300];
        int n = sp->utils->mkchal(conn_of(sp), buf, sizeof buf, 1);
        if (n <= 0) return SASL_FAIL;
        st->challenge = std::string(buf, n);
        st->src->challenges_sent.push_back(*st->challenge);
        *out = st->challenge->c_str();
        *outlen = st->challenge->size();
        return SASL_CONTINUE;
    }
    std::string user, digest;
    if (!st->challenge || !split_response(in, user, digest)) return SASL_BADPROT;
    std::string chal = *st->challenge;
    return judge(st, sp, op, user, user, digest,
                 [&](const std::string &p) { return cram_response("", p, chal).substr(1); });
}

int step_apop(MechState *st, sasl_server_params_t *sp, const std::string &in, sasl_out_params_t *op) {
    std::string user, digest;
    if (!st->challenge || !split_response(in, user, digest)) return SASL_BADPROT;
    std::string chal = *st->challenge;
    return judge(st, sp, op, user, user, digest,
                 [&](const std::string &p) { return apop_response("", p, chal).substr(1); });
}

int step_anonymous(MechState *st, sasl_server_params_t *sp, const std::string &in, const char **out,
                   unsigned *outlen, sasl_out_params_t *op) {
    if (in.empty() && st->steps == 1) {
        *out = "";
        *outlen = 0;
        return SASL_CONTINUE;
    }
    st->src->last_trace = in;
    st->src->step_users.push_back("anonymous");
    if (auto f = scripted(st->src, "anonymous", st->mech); f && *f != SASL_OK) return *f;
    return finish(sp, "anonymous", "anonymous", op);
}

int kit_mech_new(void *glob, sasl_server_params_t *, const char *challenge, unsigned challen, void **ctx) {
    auto *e = static_cast<MechEntry *>(glob);
    TestSource *src = e->src;
    src->mech_new_calls++;
    src->challenges_given.push_back(challenge ? std::optional<std::string>(std::string(challenge, challen))
                                              : std::nullopt);
    if (src->mech_new_result != SASL_OK) return src->mech_new_result;
    auto *st = new MechState{src, e->mech, src->challenges_given.back(), 0, {}};
    live++;
    *ctx = st;
    return SASL_OK;
}

int kit_step(void *ctx, sasl_server_params_t *sp, const char *clientin, unsigned clientinlen,
             const char **out, unsigned *outlen, sasl_out_params_t *op) {
    auto *st = static_cast<MechState *>(ctx);
    st->src->step_calls++;
    st->steps++;
    *out = nullptr;
    *outlen = 0;
    std::string in = clientin ? std::string(clientin, clientinlen) : std::string();
    if (st->mech == "PLAIN") return step_plain(st, sp, in, out, outlen, op);
    if (st->mech == "CRAM-MD5") return step_cram(st, sp, in, out, outlen, op);
    if (st->mech == "APOP") return step_apop(st, sp, in, op);
    if (st->mech == "ANONYMOUS") return step_anonymous(st, sp, in, out, outlen, op);
    if (auto f = scripted(st->src, "*", st->mech)) return *f;
    return SASL_BADPROT;
}

void kit_dispose(void *ctx, const sasl_utils_t *) {
    auto *st = static_cast<MechState *>(ctx);
    st->src->mech_dispose_calls++;
    live--;
    delete st;
}

int kit_setpass(void *glob, sasl_server_params_t *, const char *user, const char *pass, unsigned passlen,
                const char *, unsigned, unsigned flags) {
    TestSource *src = static_cast<MechEntry *>(glob)->src;
    std::optional<std::string> p;
    if (pass) p = std::string(pass, passlen ? passlen : std::strlen(pass));
    src->setpass_calls.push_back({user ? user : "", p, flags});
    if (src->setpass_result != SASL_OK) return src->setpass_result;
    if (!user) return SASL_BADPARAM;
    auto it = src->users.find(user);
    if (it == src->users.end() && !(flags & SASL_SET_CREATE)) return SASL_NOUSER;
    if (flags & SASL_SET_DISABLE) return SASL_OK;
    if (it != src->users.end() && !p) return SASL_NOCHANGE;
    src->users[user] = p;
    return SASL_OK;
}

int kit_user_query(void *glob, sasl_server_params_t *, const char *user, int, const char **) {
    TestSource *src = static_cast<MechEntry *>(glob)->src;
    src->queried.push_back(user ? user : "");
    auto it = user ? src->users.find(user) : src->users.end();
    if (it == src->users.end()) return SASL_NOUSER;
    return it->second ? SASL_OK : SASL_NOVERIFY;
}

int kit_init(const sasl_utils_t *, const char *plugname, int, int *out_version,
             const sasl_server_plug_t **pluglist, int *plugcount) {
    auto it = registry().find(plugname ? plugname : "");
    if (it == registry().end()) return SASL_FAIL;
    TestSource *src = it->second;
    if (src->init_result != SASL_OK) return src->init_result;
    *out_version = src->init_version;
    *pluglist = src->table.data();
    *plugcount = static_cast<int>(src->table.size());
    return SASL_OK;
}

} // namespace

TestSource::TestSource(std::string n, std::vector<std::string> m) : name(std::move(n)), mechs(std::move(m)) {}

int TestSource::add() {
    table.clear();
    entries.clear();
    for (const std::string &m : mechs) entries.push_back({this, m});
    for (MechEntry &e : entries) {
        const std::string &m = e.mech;
        sasl_server_plug_t p{};
        p.mech_name = m.c_str();
        auto f = security_flags.find(m);
        p.security_flags = f != security_flags.end() ? f->second
                           : (m == "CRAM-MD5" || m == "DIGEST-MD5" || m == "APOP") ? SASL_SEC_NOPLAINTEXT
                                                                                    : 0;
        p.features = features;
        p.glob_context = &e;
        p.mech_new = kit_mech_new;
        p.mech_step = kit_step;
        p.mech_dispose = kit_dispose;
        p.setpass = has_setpass ? kit_setpass : nullptr;
        p.user_query = has_user_query ? kit_user_query : nullptr;
        table.push_back(p);
    }
    registry()[name] = this;
    return sasl_server_add_plugin(name.c_str(), kit_init);
}

int live_states() { return live; }

std::string plain_message(const std::string &authzid, const std::string &user, const std::string &pass) {
    return authzid + '\0' + user + '\0' + pass;
}

std::string cram_response(const std::string &user, const std::string &pass, const std::string &challenge) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_md5(), pass.data(), static_cast<int>(pass.size()),
         reinterpret_cast<const unsigned char *>(challenge.data()), challenge.size(), d, &n);
    return user + ' ' + hex(d, n);
}

std::string apop_response(const std::string &user, const std::string &pass, const std::string &challenge) {
    std::string text = challenge + pass;
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    return user + ' ' + hex(d, n);
}

namespace {

int options_getopt(void *context, const char *, const char *option, const char **result, unsigned *len) {
    auto *o = static_cast<Options *>(context);
    auto it = option ? o->values.find(option) : o->values.end();
    if (it == o->values.end()) return SASL_FAIL;
    const size_t n = std::min(it->second.size(), sizeof o->answer - 1);
    std::memcpy(o->answer, it->second.data(), n);
    o->answer[n] = '\0';
    *result = o->answer;
    if (len) *len = static_cast<unsigned>(n);
    return SASL_OK;
}

int options_log(void *context, int level, const char *message) {
    static_cast<Options *>(context)->log.emplace_back(level, message ? message : "");
    return SASL_OK;
}

std::string text(const char *s, unsigned n) { return s ? std::string(s, n) : std::string(); }

int options_proxy(void *context, const sasl_utils_t *, const char *authid, unsigned alen, const char *arealm,
                  unsigned arlen, const char *user, unsigned ulen, const char *urealm, unsigned urlen) {
    auto *o = static_cast<Options *>(context);
    o->proxy_asked.push_back(text(authid, alen) + "@" + text(arealm, arlen) + ">" + text(user, ulen) + "@" +
                             text(urealm, urlen));
    return o->proxy_result;
}

// A callback routine in the list's generic form.
template <class F> sasl_callback_ft as_callback(F *f) {
    return reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(f));
}

} // namespace

const sasl_callback_t *Options::callbacks() {
    list_[0] = {SASL_CB_GETOPT, as_callback(options_getopt), this};
    list_[1] = {SASL_CB_LOG, as_callback(options_log), this};
    list_[2] = proxy ? sasl_callback_t{SASL_CB_PROXY_POLICY, as_callback(options_proxy), this}
                     : sasl_callback_t{SASL_CB_LIST_END, nullptr, nullptr};
    list_[3] = {SASL_CB_LIST_END, nullptr, nullptr};
    return list_;
}

bool Options::logged(const std::string &text) const {
    for (const auto &l : log)
        if (l.second.find(text) != std::string::npos) return true;
    return false;
}

} // namespace sasl_test
