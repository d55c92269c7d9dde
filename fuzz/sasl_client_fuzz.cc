// sasl_client_fuzz.cc - server challenges into each client mechanism.
//
// The first byte picks the mechanism (EXTERNAL, DIGEST-MD5, CRAM-MD5,
// LOGIN, PLAIN) and how the prompts are answered (callbacks, some left to
// the caller, a PASS entry without a routine, an AUTHNAME that differs);
// then come a user name, a password and up to six counted server messages,
// each handed to one step while the results allow (a flag byte may
// lengthen one beyond the mechanisms' buffers).
//
// Every result is a SASL code; client data handed out is readable for its
// length and never longer than the mechanism's buffer; prompts handed to
// the caller end with id 0 within four entries; every debug line fits its
// 511 characters; each connection is disposed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_pieces.h"
#include "sasl/sasl_internal.h"
#include "vorl/sasl/sasl.h"

namespace {

using vorl::fuzz::ByteReader;
using vorl::fuzz::check;

std::string user, authname, pass;
unsigned char secret_room[sizeof(sasl_secret_t) + 512];

template <class F>
sasl_callback_ft as_callback(F *f) {
    return reinterpret_cast<sasl_callback_ft>(reinterpret_cast<void (*)()>(f));
}

int simple_cb(void *, int id, const char **result, unsigned *len) {
    const std::string &v = id == SASL_CB_USER ? user : authname;
    *result = v.c_str();
    *len = static_cast<unsigned>(v.size());
    return SASL_OK;
}

sasl_secret_t *make_secret() {
    auto *s = reinterpret_cast<sasl_secret_t *>(secret_room);
    s->len = static_cast<uint32_t>(pass.size());
    std::memcpy(s->data, pass.data(), pass.size());
    s->data[pass.size()] = '\0';
    return s;
}

int pass_cb(sasl_conn_t *, void *, int, sasl_secret_t **psecret) {
    *psecret = make_secret();
    return SASL_OK;
}

int log_cb(void *, int, const char *message) {
    check(message != nullptr && std::strlen(message) <= 511);
    return SASL_OK;
}

int getopt_cb(void *, const char *, const char *option, const char **result, unsigned *len) {
    if (std::strcmp(option, "LOG_LEVEL") != 0) return SASL_FAIL;
    *result = "5";
    *len = 1;
    return SASL_OK;
}

const char *const kMechs[] = {"EXTERNAL", "DIGEST-MD5", "CRAM-MD5", "LOGIN", "PLAIN"};

bool valid_code(int r) { return r == SASL_OK || r == SASL_INTERACT || (r < 0 && r >= SASL_NOUSERPASS); }

void check_prompts(const sasl_interact_t *p) {
    int n = 0;
    while (p->id != 0) {
        ++p;
        check(++n <= 4);
    }
}

void check_out(const char *out, unsigned len) {
    check(len <= 4096);
    check(len == 0 || out != nullptr);
    volatile unsigned char sum = 0;
    for (unsigned i = 0; i < len; ++i) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(out[i]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        check(sasl_client_init(nullptr) == SASL_OK);
        return true;
    }();
    (void)ready;
    ByteReader in{data, size};
    const uint8_t setup = in.byte();
    const char *mech = kMechs[(setup & 7) % 5];
    user = in.text(255);
    pass = in.text(255);
    authname = (setup & 64) ? "other" : user;

    sasl_callback_t cbs[6];
    int k = 0;
    if (!(setup & 8)) cbs[k++] = {SASL_CB_USER, as_callback(simple_cb), nullptr};
    if (setup & 16)
        cbs[k++] = {SASL_CB_PASS, nullptr, nullptr};
    else if (!(setup & 32))
        cbs[k++] = {SASL_CB_PASS, as_callback(pass_cb), nullptr};
    cbs[k++] = {SASL_CB_AUTHNAME, as_callback(simple_cb), nullptr};
    cbs[k++] = {SASL_CB_LOG, as_callback(log_cb), nullptr};
    cbs[k++] = {SASL_CB_GETOPT, as_callback(getopt_cb), nullptr};
    cbs[k] = {SASL_CB_LIST_END, nullptr, nullptr};

    sasl_conn_t *conn = nullptr;
    check(sasl_client_new("smtp", "mx.example.org", cbs, 0, &conn) == SASL_OK);
    sasl_interact_t *prompts = nullptr;
    const char *out = nullptr;
    unsigned len = 0;
    int r = sasl_client_start(conn, mech, &prompts, &out, &len, nullptr);
    check(valid_code(r));
    // The caller answers what the callbacks left, once.
    auto answer = [&] {
        if (r != SASL_INTERACT || !prompts) return;
        check_prompts(prompts);
        for (sasl_interact_t *p = prompts; p->id; ++p) {
            if (p->result) continue;
            if (p->id == SASL_CB_PASS) {
                p->result = make_secret();
            } else {
                p->result = user.c_str();
                p->len = static_cast<unsigned>(user.size());
            }
        }
    };
    if (r == SASL_INTERACT) {
        answer();
        r = sasl_client_start(conn, mech, &prompts, &out, &len, nullptr);
        check(valid_code(r));
    }
    if (r == SASL_OK) check_out(out, len);
    for (int step = 0; step < 6 && (r == SASL_OK || r == SASL_INTERACT) && in.n > 0; ++step) {
        std::string server = in.text(255);
        if (in.byte() & 1) server += std::string(in.byte() * 16u, 'x'); // long challenges
        if (r == SASL_INTERACT) answer();
        r = sasl_client_step(conn, server.data(), static_cast<unsigned>(server.size()), &prompts, &out, &len);
        check(valid_code(r));
        if (r == SASL_OK) check_out(out, len);
    }
    conn->secret = nullptr; // the target's own room
    sasl_dispose(&conn);
    check(conn == nullptr);
    return 0;
}
