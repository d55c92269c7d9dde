// sasl_passdb_bench.cc - whole CRAM-MD5 and DIGEST-MD5 server exchanges
// over the password database beside libsasl2's server over a sasldb.
//
// Each iteration is one exchange for the next of 10,000 users: a new
// server connection, the start (challenge), the client's answer (made here
// with OpenSSL, the same code for both sides), the step that checks it and
// the disposal.  Ours: the password database source "PASSDB" over its
// database, written through the source's own setpass.  The peer: the
// system's libsasl2 with its sasldb auxiliary-property plug-in over a
// sasldb made by saslpasswd2 (sasl2-bin) with the same users and
// passwords.  libsasl2 is loaded with dlmopen into a link-map namespace of
// its own, so its sasl_ names and ours never meet; its calls are reached
// through dlsym with the few record layouts of its public interface
// declared here (its callback record: an unsigned long id, the routine and
// a context pointer).
//
// Cases: passdb_cram/vorl and /libsasl2, passdb_digest/vorl and
// /libsasl2, each with 1 and 4 threads (each thread its own connections).
// Both databases live under /dev/shm when it exists, so that the writers'
// syncs cost nothing while the users are made.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "os/fixed_paths.h"
#include "sasl/sasl_internal.h"
#include "sasl/sasl_passdb.h"
#include "vorl/os/p_thread.h"
#include "vorl/sasl/sasl.h"
#include "vorl/sasl/saslplug.h"

namespace {

constexpr int kUsers = 10000;
constexpr const char *kHost = "mx.example.org";
constexpr const char *kUri = "smtp/mx.example.org";

std::string user_of(int i) { return "user" + std::to_string(i); }
std::string pass_of(int i) { return "secret-" + std::to_string(i * 7919 % 100003); }

// ---- The client's answers (both sides) --------------------------------------------------

std::string hex(const unsigned char *d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) s += digits[d[i] >> 4], s += digits[d[i] & 15];
    return s;
}

void md5_of(const std::string &s, unsigned char d[16]) {
    unsigned n = 16;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
}

std::string md5_hex(const std::string &s) {
    unsigned char d[16];
    md5_of(s, d);
    return hex(d, 16);
}

std::string cram_answer(const std::string &user, const std::string &pass, const char *chal, unsigned len) {
    unsigned char d[16];
    unsigned dlen = 0;
    HMAC(EVP_md5(), pass.data(), static_cast<int>(pass.size()), reinterpret_cast<const unsigned char *>(chal), len, d,
         &dlen);
    return user + " " + hex(d, 16);
}

// A directive's value from a challenge (quoted or not), empty when absent.
std::string directive(const std::string &chal, const std::string &name) {
    size_t at = 0;
    while ((at = chal.find(name + "=", at)) != std::string::npos) {
        if (at == 0 || chal[at - 1] == ',') break;
        at += name.size();
    }
    if (at == std::string::npos) return "";
    at += name.size() + 1;
    if (at < chal.size() && chal[at] == '"') {
        const size_t end = chal.find('"', at + 1);
        return chal.substr(at + 1, end - at - 1);
    }
    return chal.substr(at, chal.find(',', at) - at);
}

std::string digest_answer(const std::string &user, const std::string &pass, const char *chal, unsigned len) {
    const std::string c(chal, len);
    const std::string nonce = directive(c, "nonce"), realm = directive(c, "realm");
    const std::string cnonce = "OA6MHXh6VqTrRk", nc = "00000001";
    unsigned char hp[16];
    const std::string up = user + ":" + realm + ":" + pass;
    md5_of(up, hp);
    const std::string a1 = std::string(reinterpret_cast<char *>(hp), 16) + ":" + nonce + ":" + cnonce;
    const std::string resp =
        md5_hex(md5_hex(a1) + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + md5_hex("AUTHENTICATE:" + std::string(kUri)));
    return "username=\"" + user + "\",realm=\"" + realm + "\",nonce=\"" + nonce + "\",cnonce=\"" + cnonce +
           "\",nc=" + nc + ",qop=auth,digest-uri=\"" + kUri + "\",response=" + resp + ",charset=utf-8";
}

using Answer = std::string (*)(const std::string &, const std::string &, const char *, unsigned);

// ---- The scratch installation -------------------------------------------------------------

std::string scratch() {
    static const std::string dir = [] {
        std::string t = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/passdb_bench.XXXXXX";
        if (!mkdtemp(t.data())) std::abort();
        atexit([] { std::filesystem::remove_all(scratch()); });
        return t;
    }();
    return dir;
}

// ---- Ours -----------------------------------------------------------------------------

int ours_getopt(void *, const char *, const char *option, const char **result, unsigned *len) {
    if (std::strcmp(option, "ENABLE") != 0) return SASL_FAIL;
    *result = "PASSDB/*";
    *len = 8;
    return SASL_OK;
}

const sasl_callback_t ours_callbacks[] = {
    {SASL_CB_GETOPT, reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(ours_getopt)), nullptr},
    {SASL_CB_LIST_END, nullptr, nullptr}};

// The framework with PASSDB over a database of every user (made once).
bool ours_ready() {
    static const bool ok = [] {
        p_thread_set_mutex();
        static std::string tailor = scratch() + "/vorl_tailor";
        std::ofstream(tailor) << "VORL_PASSWORD_DATABASE=" << scratch() << "/password\n";
        vorl::os::set_fixed_path_for_test(vorl::os::FixedPath::tailor_file, tailor.c_str());
        if (sasl_server_init(ours_callbacks, "bench") != SASL_OK) return false;
        if (sasl_server_add_plugin("PASSDB", sasl_vorlpass_init) != SASL_OK) return false;
        sasl_conn_t *conn = nullptr;
        if (sasl_server_new("smtp", kHost, nullptr, nullptr, nullptr, ours_callbacks, 0, &conn) != SASL_OK)
            return false;
        const sasl_server_plug_t *plain = nullptr;
        for (int i = 0; i < sasl_server->splug_count; i++)
            if (std::strcmp(sasl_server->spluglist[i].name, "PASSDB") == 0)
                for (int m = 0; m < sasl_server->spluglist[i].count; m++)
                    if (std::strcmp(sasl_server->spluglist[i].list[m].mech_name, "PLAIN") == 0)
                        plain = &sasl_server->spluglist[i].list[m];
        bool made = plain != nullptr;
        for (int i = 0; made && i < kUsers; i++)
            made = plain->setpass(plain->glob_context, &conn->sparams, user_of(i).c_str(), pass_of(i).c_str(), 0,
                                  nullptr, 0, SASL_SET_CREATE) == SASL_OK;
        sasl_dispose(&conn);
        return made;
    }();
    return ok;
}

void exchange_ours(benchmark::State &state, const char *mech, Answer answer) {
    if (!ours_ready()) {
        state.SkipWithError("the password database could not be made");
        return;
    }
    int i = state.thread_index() * (kUsers / 4);
    for (auto _ : state) {
        const std::string user = user_of(i), pass = pass_of(i);
        i = (i + 1) % kUsers;
        sasl_conn_t *conn = nullptr;
        const char *out = nullptr;
        unsigned outlen = 0;
        int r = sasl_server_new("smtp", kHost, nullptr, nullptr, nullptr, ours_callbacks, 0, &conn);
        if (r == SASL_OK) r = sasl_server_start(conn, mech, nullptr, 0, &out, &outlen);
        if (r == SASL_CONTINUE) {
            const std::string resp = answer(user, pass, out, outlen);
            r = sasl_server_step(conn, resp.data(), static_cast<unsigned>(resp.size()), &out, &outlen);
            if (r == SASL_CONTINUE) r = sasl_server_step(conn, "", 0, &out, &outlen);
        }
        sasl_dispose(&conn);
        if (r != SASL_OK) {
            state.SkipWithError(("exchange failed: " + std::to_string(r)).c_str());
            break;
        }
    }
}

// ---- libsasl2 ------------------------------------------------------------------------

// The parts of libsasl2's public interface used here.
namespace peer {
struct callback {
    unsigned long id;
    int (*proc)(void);
    void *context;
};
constexpr unsigned long CB_GETOPT = 1, CB_LIST_END = 0;
constexpr int OK = 0, CONTINUE = 1;

struct api {
    int (*server_init)(const callback *, const char *);
    int (*server_new)(const char *, const char *, const char *, const char *, const char *, const callback *,
                      unsigned, void **);
    int (*server_start)(void *, const char *, const char *, unsigned, const char **, unsigned *);
    int (*server_step)(void *, const char *, unsigned, const char **, unsigned *);
    void (*dispose)(void **);
    void (*set_mutex)(void *(*)(), int (*)(void *), int (*)(void *), void (*)(void *));
};

std::string sasldb;

int getopt(void *, const char *, const char *option, const char **result, unsigned *len) {
    static const std::string mechs = "CRAM-MD5 DIGEST-MD5";
    const char *v = nullptr;
    if (std::strcmp(option, "sasldb_path") == 0) v = sasldb.c_str();
    else if (std::strcmp(option, "auxprop_plugin") == 0) v = "sasldb";
    else if (std::strcmp(option, "pwcheck_method") == 0) v = "auxprop";
    else if (std::strcmp(option, "mech_list") == 0) v = mechs.c_str();
    if (!v) return -1;
    *result = v;
    if (len) *len = static_cast<unsigned>(std::strlen(v));
    return OK;
}

const callback callbacks[] = {{CB_GETOPT, reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(getopt)), nullptr},
                              {CB_LIST_END, nullptr, nullptr}};

void *mutex_alloc() {
    auto *m = new std::mutex;
    return m;
}
int mutex_lock(void *m) {
    static_cast<std::mutex *>(m)->lock();
    return OK;
}
int mutex_unlock(void *m) {
    static_cast<std::mutex *>(m)->unlock();
    return OK;
}
void mutex_free(void *m) { delete static_cast<std::mutex *>(m); }

// libsasl2 in its own namespace, its server started over the sasldb that
// saslpasswd2 made; null with *why set when any of it fails.
const api *ready(std::string *why) {
    static std::string error;
    static const api *loaded = [] () -> const api * {
        // Made once beside the program (saslpasswd2 takes a minute for all
        // the users) and kept for the next runs.
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        sasldb = (n > 0 ? std::filesystem::path(std::string(exe, n)).parent_path().string() : scratch()) +
                 "/sasl_passdb_bench.sasldb2";
        if (access(sasldb.c_str(), R_OK) != 0) {
            const std::string making = scratch() + "/sasldb2";
            // saslpasswd2 reads each password from its standard input.
            for (int i = 0; i < kUsers; i++) {
                const std::string cmd = "printf '%s' '" + pass_of(i) + "' | /usr/sbin/saslpasswd2 -p -c -f '" +
                                        making + "' -u " + kHost + " " + user_of(i);
                if (std::system(cmd.c_str()) != 0) {
                    error = "saslpasswd2 failed for " + user_of(i);
                    return nullptr;
                }
            }
            std::error_code ec;
            std::filesystem::copy_file(making, sasldb, ec);
            if (ec) sasldb = making;
        }
        void *h = dlmopen(LM_ID_NEWLM, "libsasl2.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            error = std::string("dlmopen libsasl2: ") + dlerror();
            return nullptr;
        }
        static api a;
        a.server_init = reinterpret_cast<decltype(a.server_init)>(dlsym(h, "sasl_server_init"));
        a.server_new = reinterpret_cast<decltype(a.server_new)>(dlsym(h, "sasl_server_new"));
        a.server_start = reinterpret_cast<decltype(a.server_start)>(dlsym(h, "sasl_server_start"));
        a.server_step = reinterpret_cast<decltype(a.server_step)>(dlsym(h, "sasl_server_step"));
        a.dispose = reinterpret_cast<decltype(a.dispose)>(dlsym(h, "sasl_dispose"));
        a.set_mutex = reinterpret_cast<decltype(a.set_mutex)>(dlsym(h, "sasl_set_mutex"));
        if (!a.server_init || !a.server_new || !a.server_start || !a.server_step || !a.dispose || !a.set_mutex) {
            error = "libsasl2 lacks a call";
            return nullptr;
        }
        a.set_mutex(mutex_alloc, mutex_lock, mutex_unlock, mutex_free);
        if (a.server_init(callbacks, "bench") != OK) {
            error = "libsasl2's sasl_server_init failed";
            return nullptr;
        }
        return &a;
    }();
    *why = error;
    return loaded;
}
} // namespace peer

void exchange_peer(benchmark::State &state, const char *mech, Answer answer) {
    std::string why;
    const peer::api *a = peer::ready(&why);
    if (!a) {
        state.SkipWithError(why.c_str());
        return;
    }
    int i = state.thread_index() * (kUsers / 4);
    for (auto _ : state) {
        const std::string user = user_of(i), pass = pass_of(i);
        i = (i + 1) % kUsers;
        void *conn = nullptr;
        const char *out = nullptr;
        unsigned outlen = 0;
        int r = a->server_new("smtp", kHost, kHost, nullptr, nullptr, peer::callbacks, 0, &conn);
        if (r == peer::OK) r = a->server_start(conn, mech, nullptr, 0, &out, &outlen);
        if (r == peer::CONTINUE) {
            const std::string resp = answer(user, pass, out, outlen);
            r = a->server_step(conn, resp.data(), static_cast<unsigned>(resp.size()), &out, &outlen);
            // DIGEST-MD5 there waits for the client's empty reply to rspauth.
            if (r == peer::CONTINUE) r = a->server_step(conn, "", 0, &out, &outlen);
        }
        a->dispose(&conn);
        if (r != peer::OK) {
            state.SkipWithError(("libsasl2 exchange failed: " + std::to_string(r)).c_str());
            break;
        }
    }
}

void cram_vorl(benchmark::State &s) { exchange_ours(s, "CRAM-MD5", cram_answer); }
void cram_libsasl2(benchmark::State &s) { exchange_peer(s, "CRAM-MD5", cram_answer); }
void digest_vorl(benchmark::State &s) { exchange_ours(s, "DIGEST-MD5", digest_answer); }
void digest_libsasl2(benchmark::State &s) { exchange_peer(s, "DIGEST-MD5", digest_answer); }

} // namespace

BENCHMARK(cram_vorl)->Name("passdb_cram/vorl")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(cram_libsasl2)->Name("passdb_cram/libsasl2")->Threads(1)->UseRealTime();
BENCHMARK(digest_vorl)->Name("passdb_digest/vorl")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(digest_libsasl2)->Name("passdb_digest/libsasl2")->Threads(1)->UseRealTime();
