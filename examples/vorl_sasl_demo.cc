// vorl_sasl_demo.cc - one CRAM-MD5 exchange of the SASL server over two
// password sources of the program's own.
//
// OLDDB knows only bob; NEWDB knows alice.  Both offer CRAM-MD5 and are
// enabled in that order.  The server's challenge comes from OLDDB, the
// first source; alice's response (made with cram_md5_generate, as a
// client computes it) is handed to OLDDB, which does not know her, and
// then, with the challenge OLDDB sent, to NEWDB, which decides.  The
// program prints the exchange, the framework's own log lines of the walk,
// what each source said, the user, the deciding source (asource) and the
// audit tag.  Exit status 0 when the exchange succeeded at NEWDB.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vorl/sasl/hmac_md5.h"
#include "vorl/sasl/sasl.h"
#include "vorl/sasl/saslplug.h"
#include "vorl/util/types.h"

namespace {

std::vector<std::string> walk; // what the sources and the framework said, in order

struct Source {
    const char *name;
    std::map<std::string, std::string> users;
    sasl_server_plug_t plug[1];
};

struct Cram {
    Source *src;
    std::string challenge;
    bool sent;
};

int cram_new(void *glob, sasl_server_params_t *sp, const char *challenge, unsigned challen, void **state) {
    auto *c = new Cram{static_cast<Source *>(glob), {}, challenge != nullptr};
    if (challenge != nullptr) {
        c->challenge.assign(challenge, challen);
    } else {
        char buf[256];
        const int n = sp->utils->mkchal(sp->utils->conn, buf, sizeof buf, 1);
        c->challenge.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    *state = c;
    return SASL_OK;
}

int cram_step(void *state, sasl_server_params_t *sp, const char *in, unsigned inlen, const char **out,
              unsigned *outlen, sasl_out_params_t *op) {
    auto *c = static_cast<Cram *>(state);
    *out = "";
    *outlen = 0;
    if (!c->sent) {
        c->sent = true;
        *out = c->challenge.c_str();
        *outlen = static_cast<unsigned>(c->challenge.size());
        walk.push_back(std::string(c->src->name) + " sends the challenge");
        return SASL_CONTINUE;
    }
    const std::string response(in != nullptr ? in : "", inlen);
    const size_t blank = response.rfind(' ');
    if (blank == std::string::npos) return SASL_BADPROT;
    const std::string user = response.substr(0, blank);
    auto it = c->src->users.find(user);
    if (it == c->src->users.end()) {
        walk.push_back(std::string(c->src->name) + " does not know " + user);
        return SASL_NOUSER;
    }
    char expected[300];
    cram_md5_generate(user.c_str(), 0, c->challenge.c_str(), static_cast<int>(c->challenge.size()),
                      it->second.c_str(), 0, 1, expected, sizeof expected);
    if (response != expected) {
        walk.push_back(std::string(c->src->name) + " finds the response wrong");
        sp->utils->seterror(sp->utils->conn, 0, "wrong response");
        return SASL_BADAUTH;
    }
    walk.push_back(std::string(c->src->name) + " verifies " + user + "'s response to the challenge it was given");
    return sp->canon_user(sp->utils->conn, user.c_str(), 0, user.c_str(), 0, 0, op);
}

void cram_dispose(void *state, const sasl_utils_t *) { delete static_cast<Cram *>(state); }

Source olddb{"OLDDB", {{"bob", "bob-password"}}, {}};
Source newdb{"NEWDB", {{"alice", "alice-password"}}, {}};

// One init routine serves both: the name picks the source.
int source_init(const sasl_utils_t *, const char *plugname, int, int *version, const sasl_server_plug_t **list,
                int *count) {
    Source *s = std::strcmp(plugname, "OLDDB") == 0 ? &olddb : &newdb;
    s->plug[0] = sasl_server_plug_t{"CRAM-MD5", 0, SASL_SEC_NOPLAINTEXT, 0, s, cram_new, cram_step, cram_dispose,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    *version = 1;
    *list = s->plug;
    *count = 1;
    return SASL_OK;
}

int getopt_cb(void *, const char *, const char *option, const char **result, unsigned *len) {
    static const std::map<std::string, std::string> options = {{"ENABLE", "OLDDB/*,NEWDB/*"}, {"LOG_LEVEL", "5"}};
    auto it = options.find(option);
    if (it == options.end()) return SASL_FAIL;
    *result = it->second.c_str();
    *len = static_cast<unsigned>(it->second.size());
    return SASL_OK;
}

// The framework's lines about the walk over the sources.
int log_cb(void *, int, const char *message) {
    if (std::strstr(message, "trying mechanism") != nullptr || std::strstr(message, "result=") != nullptr)
        walk.push_back(std::string("framework: ") + message);
    return SASL_OK;
}

template <class F> sasl_callback_ft as_callback(F *f) {
    return reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(f));
}

const sasl_callback_t callbacks[] = {{SASL_CB_GETOPT, as_callback(getopt_cb), nullptr},
                                     {SASL_CB_LOG, as_callback(log_cb), nullptr},
                                     {SASL_CB_LIST_END, nullptr, nullptr}};

int fail(const char *what, int r) {
    std::fprintf(stderr, "vorl_sasl_demo: %s: %s (%d)\n", what, sasl_errstring(r, nullptr, nullptr), r);
    return 1;
}

} // namespace

int main() {
    int r = sasl_server_init(callbacks, "demo");
    if (r != SASL_OK) return fail("sasl_server_init", r);
    if ((r = sasl_server_add_plugin("OLDDB", source_init)) != SASL_OK) return fail("adding OLDDB", r);
    if ((r = sasl_server_add_plugin("NEWDB", source_init)) != SASL_OK) return fail("adding NEWDB", r);
    sasl_conn_t *conn = nullptr;
    r = sasl_server_new("smtp", "mx.site-a.example", nullptr, nullptr, nullptr, callbacks, 0, &conn);
    if (r != SASL_OK) return fail("sasl_server_new", r);
    std::printf("  sources, in order: OLDDB (knows bob), NEWDB (knows alice)\n");

    const char *out = nullptr;
    unsigned outlen = 0;
    r = sasl_server_start(conn, "CRAM-MD5", nullptr, 0, &out, &outlen);
    if (r != SASL_CONTINUE) return fail("sasl_server_start", r);
    const std::string challenge(out, outlen);
    char response[300];
    cram_md5_generate("alice", 0, challenge.c_str(), static_cast<int>(challenge.size()), "alice-password", 0, 1,
                      response, sizeof response);
    walk.push_back("server to client: " + challenge);
    walk.push_back(std::string("client to server: ") + response);
    r = sasl_server_step(conn, response, static_cast<unsigned>(std::strlen(response)), &out, &outlen);

    std::printf("  the exchange, with the framework's log lines of its walk over the sources:\n");
    for (const std::string &line : walk) std::printf("    %s\n", line.c_str());
    const void *user = nullptr, *source = nullptr;
    sasl_getprop(conn, SASL_USERNAME, &user);
    sasl_getprop(conn, SASL_AUTHSOURCE, &source);
    vstring tag{};
    sasl_logstr(r, "CRAM-MD5", &tag);
    std::printf("  result:    %d (%s)\n", r, sasl_errstring(r, nullptr, nullptr));
    std::printf("  user:      %s\n", user != nullptr ? static_cast<const char *>(user) : "(none)");
    std::printf("  asource:   %s\n", source != nullptr ? static_cast<const char *>(source) : "(none)");
    std::printf("  audit tag: %.*s\n", tag.length, tag.body);
    const bool ok = r == SASL_OK && source != nullptr && std::strcmp(static_cast<const char *>(source), "NEWDB") == 0;
    sasl_dispose(&conn);
    sasl_done();
    return ok ? 0 : 1;
}
