// sasl_digest_fuzz.cc - random DIGEST-MD5 directive lists into the parser
// in both forms and into the server exchange.
//
// The first byte picks the form (bit 0: challenge), whether the text also
// goes to the server step as a client response (bit 1) or as an earlier
// challenge handed to the exchange's creation (bit 2); the rest is the
// text.  Whatever the text: the parser answers SASL_OK or SASL_BADPROT
// with a failure text, every value it keeps lies inside the text or a
// copy the record owns, a kept digest-uri has the form the parser
// promises, and the server step answers without sending anything but an
// rspauth message; disposal frees every copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sasl/sasl_digest.h"
#include "sasl/sasl_internal.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Copies made by a parse, to tell owned values from the text's.
bool owned(const digest_attrs_t &a, const char *p, unsigned n) {
    for (const digest_strlist *s = a.slist; s; s = s->next)
        if (p >= s->buf && p + n <= s->buf + s->len) return true;
    return a.uribuf && p >= a.uribuf && p + n <= a.uribuf + strlen(a.uribuf);
}

void check_value(const digest_attrs_t &a, const std::string &text, const char *p, unsigned n) {
    if (!p) return;
    const bool inside = p >= text.data() && p + n <= text.data() + text.size();
    check(inside || owned(a, p, n) || (p == a.qop && n == 4 && memcmp(p, "auth", 4) == 0));
}

void check_attrs(const digest_attrs_t &a, const std::string &text, int r) {
    check(r == SASL_OK || r == SASL_BADPROT);
    if (r == SASL_BADPROT) {
        check(a.errstr != nullptr);
        return;
    }
    check(a.errattr == nullptr && a.errval == nullptr);
    const std::pair<const char *, unsigned> values[] = {
        {a.nonce, a.nlen},     {a.cnonce, a.clen},   {a.qop, a.qlen},         {a.user, a.ulen},
        {a.resp, a.resplen},   {a.rspauth, a.ralen}, {a.max, a.mlen},         {a.ncount, a.nclen},
        {a.uri, a.urilen},     {a.authzid, a.azlen}, {a.service, a.slen},     {a.host, a.hlen},
        {a.serv_name, a.snamelen},
    };
    for (const auto &v : values) check_value(a, text, v.first, v.second);
    for (const digest_rlist *r = &a.rlist; r; r = r->next) check_value(a, text, r->realm, r->rlen);
    if (a.resp) check(a.resplen == 32);
    if (a.ncount) check(a.nclen == 8);
    if (a.uri) {
        check(a.slen < a.urilen && a.uri[a.slen] == '/');
        for (unsigned k = 0; k < a.slen; ++k) check(a.service[k] >= 'a' && a.service[k] <= 'z');
    }
}

struct Framework {
    sasl_conn_t *conn = nullptr;
    Framework() {
        sasl_server_init(nullptr, "fuzz");
        sasl_server_new("smtp", "mx.example.org", "example.org", nullptr, nullptr, nullptr, 0, &conn);
        check(conn != nullptr);
    }
};

int lookup(void *, const sasl_utils_t *, const char *, unsigned, digest_attrs_t *a, unsigned char ha1[16]) {
    unsigned char hp[16];
    digest_hash_pass(a->user, int(a->ulen), a->rlist.realm, int(a->rlist.rlen), "pw", 2, 0, hp);
    digest_hash_a1(a, hp, ha1);
    return SASL_OK;
}

int canon(sasl_conn_t *, const char *, unsigned, const char *, unsigned, unsigned, sasl_out_params_t *o) {
    o->authid = "user";
    o->alen = 4;
    return SASL_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Framework fw;
    if (size < 1 || size > 4096) return 0;
    const int mode = data[0];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const sasl_utils_t *utils = &fw.conn->utils;

    digest_attrs_t a{};
    int r = digest_parse(utils, text.data(), unsigned(text.size()), mode & 1, &a);
    if (!text.empty()) check_attrs(a, text, r);
    digest_dispose(utils, &a);
    check(a.slist == nullptr && a.rlist.next == nullptr && a.uribuf == nullptr);

    if (!(mode & 6)) return 0;
    sasl_server_params_t sp = fw.conn->sparams;
    sp.canon_user = canon;
    sasl_out_params_t op{};
    void *ctx = nullptr;
    const bool replay = (mode & 4) && !text.empty();
    r = sasl_digest_new(nullptr, &sp, replay ? text.data() : nullptr, replay ? unsigned(text.size()) : 0, &ctx);
    check(ctx != nullptr);
    if (r == SASL_OK) {
        const char *out = nullptr;
        unsigned outlen = 0;
        if (!replay) {
            check(sasl_digest_step(ctx, &sp, nullptr, 0, &out, &outlen, &op, nullptr, lookup) == SASL_CONTINUE);
        }
        r = sasl_digest_step(ctx, &sp, text.data(), unsigned(text.size()), &out, &outlen, &op, nullptr, lookup);
        if (r == SASL_OK) check(outlen == 40 && memcmp(out, "rspauth=", 8) == 0);
        else check(outlen == 0 && r < 0);
    } else {
        check(r == SASL_BADPARAM);
    }
    sasl_digest_dispose(ctx, utils);
    return 0;
}
