// sasl_passdb_fuzz.cc - CRAM-MD5 and APOP responses into the password
// database source's steps, on a scratch password database.
//
// The database holds a few users, written once through the source's own
// setpass: one with a clear password, one with only a CRAM-MD5 key, one
// with an entry for the service.  The first byte picks the options (log
// level, PASS_FORMAT, PLAINDENY) and the path:
//   CRAM-MD5  the exchange's challenge, then a response from the input, or
//             (by a flag) a right answer for a user and password the input
//             names; then one more step, which no finished exchange takes;
//   APOP      sasl_checkapop with a challenge and response from the input,
//             and the mechanism's own mech_new with a replayed challenge of
//             random length (up to 300) and a step with the response;
//   PLAIN     sasl_checkpass with a user and password from the input.
// Every result is a SASL code; a replayed challenge over 253 characters is
// refused; a successful login names one of the stored users; and every
// exchange and connection is disposed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <map>
#include <string>

#include "fuzz_files.h"
#include "fuzz_pieces.h"
#include "sasl_fuzz_callbacks.h"
#include "sasl/sasl_internal.h"
#include "sasl/sasl_passdb.h"
#include "vorl/os/environment.h"
#include "vorl/sasl/hmac_md5.h"

namespace {

using vorl::fuzz::ByteReader;
using vorl::fuzz::check;

using namespace vorl::fuzz::sasl;

const sasl_server_plug_t *plug(const char *mech) {
    for (int i = 0; i < sasl_server->splug_count; i++) {
        const server_pluglist &pl = sasl_server->spluglist[i];
        if (std::strcmp(pl.name, "PASSDB") != 0) continue;
        for (int m = 0; m < pl.count; m++)
            if (std::strcmp(pl.list[m].mech_name, mech) == 0) return &pl.list[m];
    }
    return nullptr;
}

// The framework with PASSDB over the scratch database, its users written
// on the first start.
void start(uint8_t b) {
    static bool seeded = false;
    static const std::string dir = [] {
        const std::string s = vorl::fuzz::scratch_dir("sasl_passdb_fuzz");
        vorl::fuzz::private_tailor(s, "VORL_PASSWORD_DATABASE=" + s + "password\n");
        os_environment.output_file = fopen("/dev/null", "w");
        return s;
    }();
    (void)dir;
    options.clear();
    options["ENABLE"] = "PASSDB/*";
    if (b & 1) options["LOG_LEVEL"] = "6";
    if (b & 2) options["PLAINDENY"] = "yes";
    if (b & 4) options["PASS_FORMAT"] = "cram";
    check(sasl_server_init(callbacks, "fuzz") == SASL_OK);
    check(sasl_server_add_plugin("PASSDB", sasl_vorlpass_init) == SASL_OK);
    if (seeded) return;
    seeded = true;
    sasl_conn_t *conn = nullptr;
    check(sasl_server_new("smtp", "mx.example.org", nullptr, nullptr, nullptr, callbacks, 0, &conn) == SASL_OK);
    const sasl_server_plug_t *p = plug("PLAIN");
    check(p->setpass(p->glob_context, &conn->sparams, "alice", "secret", 0, nullptr, 0, SASL_SET_CREATE) == SASL_OK);
    conn->sparams.service = "pop3";
    check(p->setpass(p->glob_context, &conn->sparams, "carol", "pop-pw", 0, nullptr, 0, SASL_SET_CREATE) == SASL_OK);
    sasl_dispose(&conn);
    sasl_done();
    options["PASS_FORMAT"] = "CRAM-MD5";
    check(sasl_server_init(callbacks, "fuzz") == SASL_OK);
    check(sasl_server_add_plugin("PASSDB", sasl_vorlpass_init) == SASL_OK);
    check(sasl_server_new("smtp", "mx.example.org", nullptr, nullptr, nullptr, callbacks, 0, &conn) == SASL_OK);
    p = plug("PLAIN");
    check(p->setpass(p->glob_context, &conn->sparams, "bob", "key", 0, nullptr, 0, SASL_SET_CREATE) == SASL_OK);
    sasl_dispose(&conn);
    sasl_done();
    start(b);
}

void check_login(sasl_conn_t *conn, int r) {
    check(is_code(r));
    check(sasl_errdetail(conn) != nullptr);
    const void *v = nullptr;
    if (r != SASL_OK || sasl_getprop(conn, SASL_USERNAME, &v) != SASL_OK || v == nullptr) return;
    // The database's keys match without regard to case, so "cArol" logs in
    // as carol under the spelling given.
    const char *user = static_cast<const char *>(v);
    check(strcasecmp(user, "alice") == 0 || strcasecmp(user, "bob") == 0 || strcasecmp(user, "carol") == 0);
}

void cram(sasl_conn_t *conn, ByteReader &in) {
    const uint8_t flags = in.byte();
    const char *out = nullptr;
    unsigned outlen = 0;
    int r = sasl_server_start(conn, "CRAM-MD5", nullptr, 0, &out, &outlen);
    check(r == SASL_CONTINUE && out != nullptr && outlen > 0 && outlen < 254);
    std::string msg;
    if (flags & 1) {
        const std::string user = in.text(32), pass = in.text(32), challenge(out, outlen);
        char answer[128];
        const int n = cram_md5_generate(user.c_str(), static_cast<int>(user.size()), challenge.c_str(),
                                        static_cast<int>(challenge.size()), pass.c_str(),
                                        static_cast<int>(pass.size()), 1, answer, sizeof answer);
        msg.assign(answer, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
        msg = in.text(255);
    }
    r = sasl_server_step(conn, msg.data(), static_cast<unsigned>(msg.size()), &out, &outlen);
    check_login(conn, r);
    const std::string more = in.text(64);
    if (r == SASL_OK) check(sasl_server_step(conn, more.data(), static_cast<unsigned>(more.size()), &out, &outlen) != SASL_OK);
}

void apop(sasl_conn_t *conn, ByteReader &in) {
    const std::string chal = in.text(255), resp = in.text(255);
    check_login(conn, sasl_checkapop(conn, chal.data(), static_cast<unsigned>(chal.size()), resp.data(),
                                     static_cast<unsigned>(resp.size())));
    // The mechanism itself with a replayed challenge of any length.
    const unsigned len = (static_cast<unsigned>(in.byte()) * 2 + in.byte() % 2) % 301;
    const std::string replay = (chal + std::string(len, 'c')).substr(0, len);
    const sasl_server_plug_t *p = plug("APOP");
    void *ctx = nullptr;
    int r = p->mech_new(p->glob_context, &conn->sparams, replay.data(), len, &ctx);
    check(len > 253 ? r == SASL_BADPARAM : r == SASL_OK);
    if (r != SASL_OK) return;
    const char *out = nullptr;
    unsigned outlen = 0;
    r = p->mech_step(ctx, &conn->sparams, resp.data(), static_cast<unsigned>(resp.size()), &out, &outlen,
                     &conn->oparams);
    check(is_code(r) && r != SASL_CONTINUE);
    p->mech_dispose(ctx, &conn->utils);
}

void plain(sasl_conn_t *conn, ByteReader &in) {
    const std::string user = in.text(64), pass = in.text(255);
    check_login(conn, sasl_checkpass(conn, user.data(), static_cast<unsigned>(user.size()), pass.data(),
                                     static_cast<unsigned>(pass.size())));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ByteReader in{data, size};
    const uint8_t b = in.byte();
    start(b);
    static const char *const services[] = {"smtp", "pop3", "imap", "smtp"};
    sasl_conn_t *conn = nullptr;
    check(sasl_server_new(services[(b >> 3) & 3], "mx.example.org", nullptr, nullptr, nullptr, callbacks, 0, &conn) ==
          SASL_OK);
    switch ((b >> 5) % 3) {
    case 0: cram(conn, in); break;
    case 1: apop(conn, in); break;
    default: plain(conn, in); break;
    }
    sasl_dispose(&conn);
    sasl_done();
    return 0;
}
