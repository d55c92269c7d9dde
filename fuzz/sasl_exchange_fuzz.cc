// sasl_exchange_fuzz.cc - whole SASL server exchanges, direct checks and
// canonical user names on random client data.
//
// The sources are the two stores of the password source built apart from
// the library (tests/plugins/sasl_test_source.c), the built-in LOGIN and
// ANONYMOUS sources (the latter granting "guest"), registered once, and
// the built-in EXTERNAL.  The first byte picks the connection's options (the
// order of the stores, checking until a source passes, the canonical-user
// plug-in, a served domain, users of any domain); the second the
// mechanism (PLAIN, CRAM-MD5, EXTERNAL, APOP, LOGIN, ANONYMOUS, another
// spelling or a random name) and whether an external identity is set.  Then come up to eight
// counted client messages: the first goes with the start unless a flag
// says none, the others with the steps while the result is "continue".
// A flag may make the CRAM-MD5 answer a correct one for a user and
// password named by the input, so that the success paths are reached.
// Then a direct PLAIN check and an APOP check with random texts, an
// existence check and the canonical-user step on a random login name.
//
// Every result is a SASL code; server data handed out is readable for its
// length; a completed exchange names a user that fits the connection's
// room; the deciding source is one of those registered or none; once an
// exchange has ended the connection's own callbacks are in place again;
// and every connection is disposed.  A client may keep an exchange going (an empty
// PLAIN message is answered once with empty data, a source may ask
// again): at most eight steps are sent, then the connection is dropped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "fuzz_pieces.h"
#include "sasl_fuzz_callbacks.h"
#include "sasl/sasl_internal.h"
#include "sasl/sasl_sources.h"
#include "vorl/sasl/hmac_md5.h"
#include "vorl/sasl/sasl.h"
#include "vorl/sasl/saslplug.h"

extern "C" int test_source_init(const sasl_utils_t *utils, const char *plugname, int max_version, int *out_version,
                                const sasl_server_plug_t **pluglist, int *plugcount);

namespace {

using vorl::fuzz::ByteReader;
using vorl::fuzz::check;

using namespace vorl::fuzz::sasl;

void check_source(sasl_conn_t *conn) {
    const void *v = nullptr;
    check(sasl_getprop(conn, SASL_AUTHSOURCE, &v) == SASL_OK);
    if (v == nullptr) return;
    const std::string s = static_cast<const char *>(v);
    check(s == "TESTSRC" || s == "SPARESRC" || s == "BUILT-IN" || s == "LOGIN" || s == "ANONYMOUS");
}

void check_done(sasl_conn_t *conn, int r) {
    check(is_code(r));
    check(sasl_errdetail(conn) != nullptr);
    check_source(conn);
    const void *v = nullptr;
    if (r == SASL_OK && sasl_getprop(conn, SASL_USERNAME, &v) == SASL_OK && v != nullptr)
        check(std::strlen(static_cast<const char *>(v)) < SASL_NAME_ROOM);
}

void touch(const char *out, unsigned outlen) {
    check(outlen < 65536);
    if (outlen == 0) return;
    check(out != nullptr);
    volatile unsigned sum = 0;
    for (unsigned i = 0; i < outlen; ++i) sum = sum + static_cast<unsigned char>(out[i]);
}

void set_options(uint8_t b) {
    static const char *const enables[] = {"TESTSRC/*,SPARESRC/*,LOGIN/*,ANONYMOUS/*", "SPARESRC/*, TESTSRC/*",
                                          "TESTSRC/CRAM-MD5:128 SPARESRC/PLAIN", "*"};
    static const char *const translates[] = {"default", "ascii-nocase", "identity", "no-such"};
    options.clear();
    options["ENABLE"] = enables[b & 3];
    options["TRANSLATE"] = translates[(b >> 2) & 3];
    if (b & 16) options["AUTH_METHOD"] = "2";
    if (b & 32) options["LOG_LEVEL"] = "6";
}

const char *mech_name(uint8_t b, const std::string &random) {
    static const char *const names[] = {"PLAIN", "CRAM-MD5", "EXTERNAL", "APOP", "LOGIN", "ANONYMOUS", "cram-md5", ""};
    const unsigned k = b % 9;
    return k < 8 ? names[k] : random.c_str();
}

// One exchange: start, then steps while the server continues.
void exchange(sasl_conn_t *conn, ByteReader &in, const char *mech) {
    const uint8_t flags = in.byte();
    std::string msg = in.text(255);
    const char *out = nullptr;
    unsigned outlen = 0;
    int r = (flags & 1) ? sasl_server_start(conn, mech, nullptr, 0, &out, &outlen)
                        : sasl_server_start(conn, mech, msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen);
    for (int steps = 0; r == SASL_CONTINUE && steps < 8; ++steps) {
        touch(out, outlen);
        if ((flags & 2) && std::strcmp(mech, "CRAM-MD5") == 0) {
            // A right answer for the input's user and password.
            const std::string user = in.text(32), pass = in.text(32);
            char answer[128];
            const std::string challenge(out, outlen);
            const int n = cram_md5_generate(user.c_str(), static_cast<int>(user.size()), challenge.c_str(),
                                            static_cast<int>(challenge.size()), pass.c_str(),
                                            static_cast<int>(pass.size()), 1, answer, sizeof answer);
            msg.assign(answer, n > 0 ? static_cast<size_t>(n) : 0);
        } else {
            msg = in.text(255);
        }
        r = sasl_server_step(conn, msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen);
    }
    if (r == SASL_CONTINUE) touch(out, outlen);
    check_done(conn, r);
    if (r != SASL_CONTINUE) {
        const void *list = nullptr;
        check(sasl_getprop(conn, SASL_CALLBACK, &list) == SASL_OK && list == callbacks);
    }
}

void direct_checks(sasl_conn_t *conn, ByteReader &in) {
    const std::string user = in.text(64), pass = in.text(64), chal = in.text(64), resp = in.text(300);
    check_done(conn, sasl_checkpass(conn, user.data(), static_cast<unsigned>(user.size()), pass.data(),
                                    static_cast<unsigned>(pass.size())));
    check_done(conn, sasl_checkapop(conn, chal.data(), static_cast<unsigned>(chal.size()), resp.data(),
                                    static_cast<unsigned>(resp.size())));
    check(is_code(sasl_user_exists(conn, nullptr, nullptr, user.c_str())));
}

// The canonical-user step on a random login name and authentication name.
void canonical(sasl_conn_t *conn, ByteReader &in) {
    const unsigned flags = in.byte() & 1;
    const std::string name = in.text(255), authid = in.text(255);
    for (const std::string *a : {&name, &authid}) {
        sasl_out_params_t op{};
        const int r = canon_user(conn, name.c_str(), static_cast<unsigned>(name.size()), a->c_str(),
                                 static_cast<unsigned>(a->size()), flags, &op);
        check(is_code(r));
        if (r != SASL_OK) continue;
        check(op.user != nullptr && op.ulen < SASL_NAME_ROOM && op.user[op.ulen] == '\0');
        check(op.authid != nullptr && op.alen < SASL_NAME_ROOM && op.authid[op.alen] == '\0');
        check(op.urlen == 0 || (op.user_realm != nullptr && op.urlen < SASL_NAME_ROOM));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        options["ENABLE"] = "TESTSRC/*,SPARESRC/*";
        options["USER"] = "guest";
        check(sasl_server_init(callbacks, "fuzz") == SASL_OK);
        check(sasl_server_add_plugin("TESTSRC", test_source_init) == SASL_OK);
        check(sasl_server_add_plugin("SPARESRC", test_source_init) == SASL_OK);
        check(sasl_server_add_plugin("LOGIN", sasl_loginsrv_init) == SASL_OK);
        check(sasl_server_add_plugin("ANONYMOUS", sasl_anonsrv_init) == SASL_OK);
        return true;
    }();
    (void)ready;
    ByteReader in{data, size};
    const uint8_t setup = in.byte(), mech = in.byte();
    set_options(setup);
    const std::string random_mech = in.text(24), external = in.text(64);
    sasl_conn_t *conn = nullptr;
    const char *realm = (setup & 64) ? "site-a.example" : nullptr;
    const unsigned secflags = (setup & 128) ? SASL_SECFLAG_ANYDOMAIN : 0;
    if (sasl_server_new("smtp", "mail.test.example", realm, "127.0.0.1;25", "127.0.0.1;4000", callbacks, secflags,
                        &conn) != SASL_OK) {
        check(conn == nullptr);
        return 0;
    }
    if (mech & 8) check(sasl_setprop(conn, SASL_AUTH_EXTERNAL, external.c_str()) == SASL_OK);
    exchange(conn, in, mech_name(mech, random_mech));
    if (mech & 16) exchange(conn, in, mech_name(mech >> 5, random_mech));
    direct_checks(conn, in);
    canonical(conn, in);
    sasl_dispose(&conn);
    check(conn == nullptr);
    return 0;
}
