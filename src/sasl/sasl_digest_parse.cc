// sasl_digest_parse.cc - the DIGEST-MD5 directive parser, for the server's
// challenge (parse_challenge 1) and for the client's response or the
// server's rspauth message (0), and the disposal of what a parse keeps.
//
// A message is a comma-separated list of name=value directives, blanks
// allowed around the parts.  Names are RFC 2616 tokens compared without
// regard to case; a value is a token or a quoted-string, where a backslash
// takes the next character literally (a value that held backslashes is
// copied without them into the record's slist).  Unknown directives are
// skipped.  Values that both forms must or must not quote, the word lists
// of qop and cipher, nc and the hexadecimal response forms, and the shape
// of the digest-uri are checked; nothing is compared with the connection.
//
// Diagnostics: SASL_BADPROT with errstr set to the failure's text and
// errattr/errval naming the directive last seen; SASL_NOMEM.
#include <cstring>
#include <string_view>

#include "sasl/sasl_digest.h"

namespace {

using std::string_view;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_token(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_hostchar(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool same(string_view a, const char *b) {
    const size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t k = 0; k < n; ++k) {
        char x = a[k], y = b[k];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

enum Quoting { kQuoted, kUnquoted, kEither };

struct Directive {
    const char *name;
    unsigned bit;
    Quoting quoting;          // in the response form
    Quoting challenge_quoting; // in the challenge form
};

constexpr Directive kDirectives[] = {
    {"realm", DIGEST_P_REALM, kQuoted, kQuoted},
    {"nonce", DIGEST_P_NONCE, kQuoted, kQuoted},
    {"qop", DIGEST_P_QOP, kUnquoted, kQuoted},
    {"stale", DIGEST_P_STALE, kUnquoted, kUnquoted},
    {"maxbuf", DIGEST_P_MAXBUF, kUnquoted, kUnquoted},
    {"charset", DIGEST_P_CHARSET, kUnquoted, kUnquoted},
    {"algorithm", DIGEST_P_ALGORITHM, kUnquoted, kUnquoted},
    {"cipher", DIGEST_P_CIPHER, kUnquoted, kQuoted},
    {"username", DIGEST_P_USERNAME, kEither, kEither},
    {"cnonce", DIGEST_P_CNONCE, kQuoted, kQuoted},
    {"nc", DIGEST_P_NC, kUnquoted, kUnquoted},
    {"digest-uri", DIGEST_P_URI, kEither, kEither},
    {"response", DIGEST_P_RESPONSE, kUnquoted, kUnquoted},
    {"authzid", DIGEST_P_AUTHZID, kQuoted, kQuoted},
    {"rspauth", DIGEST_P_RSPAUTH, kUnquoted, kUnquoted},
};

struct Word {
    const char *word;
    unsigned bit;
};
constexpr Word kQops[] = {{"auth", DIGEST_QOP_AUTH}, {"auth-int", DIGEST_QOP_AUTH_INT},
                          {"auth-conf", DIGEST_QOP_AUTH_CONF}};
constexpr Word kCiphers[] = {{"des", DIGEST_CIPHER_DES}, {"3des", DIGEST_CIPHER_3DES}, {"aes", DIGEST_CIPHER_AES}};

template <size_t N> unsigned word_bit(const Word (&words)[N], string_view w, unsigned limit = N) {
    for (unsigned k = 0; k < limit; ++k)
        if (same(w, words[k].word)) return words[k].bit;
    return 0;
}

struct Parser {
    const sasl_utils_t *utils;
    digest_attrs_t *a;
    bool challenge;

    int fail(const char *text) {
        a->errstr = text;
        return SASL_BADPROT;
    }

    // A quoted list of words separated by commas and blanks into *bits.
    template <size_t N> int word_list(string_view v, const Word (&words)[N], unsigned *bits, const char *error) {
        size_t k = 0;
        while (k < v.size()) {
            if (v[k] == ',' || is_space(v[k])) {
                ++k;
                continue;
            }
            if (!is_token(v[k])) return fail(error);
            size_t e = k;
            while (e < v.size() && is_token(v[e])) ++e;
            *bits |= word_bit(words, v.substr(k, e - k));
            k = e;
        }
        return SASL_OK;
    }

    // Exactly n characters, digits and lower-case a to f.
    int hex_value(string_view v, size_t n) {
        if (v.size() != n) return fail("Incorrect DIGEST value length");
        for (char c : v)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail("Invalid characters in DIGEST value");
        return SASL_OK;
    }

    int uri(string_view v) {
        size_t k = 0;
        bool upper = false;
        for (; k < v.size() && v[k] != '/'; ++k) {
            if (!is_letter(v[k])) return fail("DIGEST serv-type must only contain letters");
            upper |= v[k] >= 'A' && v[k] <= 'Z';
        }
        if (k == v.size()) return fail("DIGEST-URI missing '/' separator");
        const size_t host_at = k + 1;
        size_t e = host_at;
        while (e < v.size() && v[e] != '/') {
            if (!is_hostchar(v[e])) return fail("Invalid character in DIGEST-URI host");
            ++e;
        }
        const size_t name_at = e < v.size() ? e + 1 : 0;
        for (size_t s = name_at; name_at && s < v.size(); ++s)
            if (!is_hostchar(v[s])) return fail("Invalid character in DIGEST-URI serv-name");

        const char *base = v.data();
        if (upper) {
            if (a->uribuf) utils->free(a->uribuf);
            a->uribuf = static_cast<char *>(utils->malloc(static_cast<unsigned long>(v.size() + 1)));
            if (!a->uribuf) return SASL_NOMEM;
            memcpy(a->uribuf, v.data(), v.size());
            a->uribuf[v.size()] = '\0';
            for (size_t s = 0; s < k; ++s)
                if (a->uribuf[s] >= 'A' && a->uribuf[s] <= 'Z') a->uribuf[s] = static_cast<char>(a->uribuf[s] + 32);
            base = a->uribuf;
        }
        a->uri = base;
        a->urilen = static_cast<unsigned>(v.size());
        a->service = base;
        a->slen = static_cast<unsigned>(k);
        a->host = base + host_at;
        a->hlen = static_cast<unsigned>(e - host_at);
        a->serv_name = name_at ? base + name_at : nullptr;
        a->snamelen = name_at ? static_cast<unsigned>(v.size() - name_at) : 0;
        return SASL_OK;
    }

    int realm(string_view v) {
        if (!a->rlist.realm) {
            a->rlist.realm = v.data();
            a->rlist.rlen = static_cast<unsigned>(v.size());
            return SASL_OK;
        }
        auto *node = static_cast<digest_rlist *>(utils->calloc(1, sizeof(digest_rlist)));
        if (!node) return SASL_NOMEM;
        node->realm = v.data();
        node->rlen = static_cast<unsigned>(v.size());
        digest_rlist **tail = &a->rlist.next;
        while (*tail) tail = &(*tail)->next;
        *tail = node;
        return SASL_OK;
    }

    static void set(const char **p, unsigned *len, string_view v) {
        *p = v.data();
        *len = static_cast<unsigned>(v.size());
    }

    int handle(const Directive &d, string_view v, bool quoted) {
        const Quoting q = challenge ? d.challenge_quoting : d.quoting;
        if (q == kQuoted && !quoted) return fail("DIGEST value must be quoted");
        if (q == kUnquoted && quoted) return fail("DIGEST value must not be quoted");
        if ((a->present & d.bit) && !(challenge && d.bit == DIGEST_P_REALM))
            return fail("Invalid duplicate DIGEST attribute");
        a->present |= d.bit;
        switch (d.bit) {
        case DIGEST_P_REALM: return realm(v);
        case DIGEST_P_NONCE: set(&a->nonce, &a->nlen, v); return SASL_OK;
        case DIGEST_P_QOP:
            set(&a->qop, &a->qlen, v);
            if (challenge) return word_list(v, kQops, &a->qop_val, "Unexpected characters in DIGEST qop list");
            a->qop_val = word_bit(kQops, v);
            return a->qop_val ? SASL_OK : fail("Client selected unknown DIGEST qop");
        case DIGEST_P_STALE: return same(v, "true") ? SASL_OK : fail("Invalid DIGEST stale value");
        case DIGEST_P_MAXBUF: set(&a->max, &a->mlen, v); return SASL_OK;
        case DIGEST_P_CHARSET: return same(v, "utf-8") ? SASL_OK : fail("Illegal DIGEST charset value");
        case DIGEST_P_ALGORITHM: return same(v, "md5-sess") ? SASL_OK : fail("Illegal DIGEST algorithm value");
        case DIGEST_P_CIPHER:
            if (challenge)
                return word_list(v, kCiphers, &a->cipher, "Unexpected characters in DIGEST cipher list");
            a->cipher = word_bit(kCiphers, v, 2);
            return a->cipher ? SASL_OK : fail("Client selected unknown DIGEST cipher");
        case DIGEST_P_USERNAME: set(&a->user, &a->ulen, v); return SASL_OK;
        case DIGEST_P_CNONCE: set(&a->cnonce, &a->clen, v); return SASL_OK;
        case DIGEST_P_NC: set(&a->ncount, &a->nclen, v); return hex_value(v, 8);
        case DIGEST_P_URI: return uri(v);
        case DIGEST_P_RESPONSE: set(&a->resp, &a->resplen, v); return hex_value(v, 32);
        case DIGEST_P_AUTHZID: set(&a->authzid, &a->azlen, v); return SASL_OK;
        default: set(&a->rspauth, &a->ralen, v); return hex_value(v, 32);
        }
    }

    // A quoted value without its backslashes, kept at the head of slist.
    int unescape(string_view raw, string_view *out) {
        auto *node = static_cast<digest_strlist *>(utils->malloc(sizeof(digest_strlist) + raw.size()));
        if (!node) return SASL_NOMEM;
        unsigned n = 0;
        for (size_t k = 0; k < raw.size(); ++k) {
            if (raw[k] == '\\') ++k;
            node->buf[n++] = raw[k];
        }
        node->buf[n] = '\0';
        node->len = n;
        node->next = a->slist;
        a->slist = node;
        *out = string_view(node->buf, n);
        return SASL_OK;
    }

    int directive(string_view s, size_t &k) {
        const size_t name_at = k;
        while (k < s.size() && is_token(s[k])) ++k;
        if (k == name_at) return fail("Couldn't parse DIGEST attribute name");
        const string_view name = s.substr(name_at, k - name_at);
        while (k < s.size() && is_space(s[k])) ++k;
        a->errattr = name.data();
        a->errattrlen = static_cast<unsigned>(name.size());
        a->errval = nullptr; // the value seen is this directive's or none
        a->errvallen = 0;
        if (k >= s.size() || s[k] != '=' || k + 1 == s.size()) return fail("Couldn't parse DIGEST attribute value");
        ++k;
        while (k < s.size() && is_space(s[k])) ++k;

        string_view value;
        const bool quoted = k < s.size() && s[k] == '"';
        if (quoted) {
            const size_t at = ++k;
            bool escaped = false;
            while (k < s.size() && s[k] != '"') {
                if (s[k] == '\\') {
                    if (k + 1 == s.size()) return fail("Unterminated \\ in DIGEST value");
                    escaped = true;
                    ++k;
                }
                ++k;
            }
            if (k == s.size()) return fail("Unterminated quoted-string DIGEST value");
            value = s.substr(at, k - at);
            ++k;
            if (value.empty()) return fail("Empty DIGEST value");
            if (escaped) {
                int r = unescape(value, &value);
                if (r != SASL_OK) return r;
            }
        } else {
            const size_t at = k;
            while (k < s.size() && is_token(s[k])) ++k;
            value = s.substr(at, k - at);
            if (value.empty()) return fail("Empty DIGEST value");
        }
        a->errval = value.data();
        a->errvallen = static_cast<unsigned>(value.size());
        while (k < s.size() && is_space(s[k])) ++k;

        for (const Directive &d : kDirectives)
            if (same(name, d.name)) return handle(d, value, quoted);
        return SASL_OK;
    }

    int finish() {
        a->errattr = a->errval = nullptr;
        a->errattrlen = a->errvallen = 0;
        if (!(a->present & DIGEST_P_QOP)) {
            a->qop_val = DIGEST_QOP_AUTH;
            a->qop = "auth";
            a->qlen = 4;
        }
        if ((a->qop_val & DIGEST_QOP_AUTH_CONF) && !(a->present & DIGEST_P_CIPHER))
            return fail("DIGEST cipher attribute mandatory if auth-conf present");
        constexpr unsigned kChallenge = DIGEST_P_NONCE | DIGEST_P_ALGORITHM;
        constexpr unsigned kResponse =
            DIGEST_P_NONCE | DIGEST_P_USERNAME | DIGEST_P_CNONCE | DIGEST_P_NC | DIGEST_P_RESPONSE;
        const bool complete = challenge ? (a->present & kChallenge) == kChallenge
                                        : a->present == DIGEST_P_RSPAUTH || (a->present & kResponse) == kResponse;
        if (!complete) return fail("Missing mandatory attribute in DIGEST exchange");
        if (challenge && (a->present & DIGEST_P_CNONCE)) return fail("Unexpected attribute in DIGEST exchange");
        return SASL_OK;
    }
};

} // namespace

int digest_parse(const sasl_utils_t *utils, const char *str, unsigned len, int parse_challenge,
                 digest_attrs_t *attrs) {
    attrs->errstr = attrs->errattr = attrs->errval = nullptr;
    attrs->errattrlen = attrs->errvallen = 0;
    if (!str) str = "";
    if (len == 0) len = static_cast<unsigned>(strlen(str));
    const string_view s(str, len);
    Parser p{utils, attrs, parse_challenge != 0};
    size_t k = 0;
    for (;;) {
        while (k < s.size() && (s[k] == ',' || is_space(s[k]))) ++k;
        int r = p.directive(s, k);
        if (r != SASL_OK) return r;
        if (k == s.size()) break;
        if (s[k] != ',') return p.fail("Unexpected characters after DIGEST value");
    }
    return p.finish();
}

void digest_dispose(const sasl_utils_t *utils, digest_attrs_t *attrs) {
    while (digest_strlist *node = attrs->slist) {
        attrs->slist = node->next;
        sasl_erasepass(node->buf, node->len);
        utils->free(node);
    }
    while (digest_rlist *node = attrs->rlist.next) {
        attrs->rlist.next = node->next;
        utils->free(node);
    }
    if (attrs->uribuf) utils->free(attrs->uribuf);
    attrs->uribuf = nullptr;
}
