// digest_source.h - a password source offering DIGEST-MD5 through the
// shared server exchange over a map of users and passwords, for the SASL
// and SMTP cases (it needs nothing of the SASL test kit).
#ifndef VORL_TESTS_SASL_DIGEST_SOURCE_H
#define VORL_TESTS_SASL_DIGEST_SOURCE_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sasl/sasl_digest.h"

namespace sasl_test {

// A source registered as name whose DIGEST-MD5 lookup hashes the stored
// password of the client's username with the response's realm.  Up to
// four per case.
struct DigestSource {
    std::string name;
    std::map<std::string, std::string> users;
    std::vector<std::optional<std::string>> challenges_given; // per mech_new
    std::vector<std::string> looked_up;                       // authid of each lookup
    sasl_server_plug_t plug{};

    static inline DigestSource *slots[4] = {};

    static int lookup(void *ctx, const sasl_utils_t *utils, const char *authid, unsigned alen,
                      digest_attrs_t *a, unsigned char ha1[16]) {
        auto *self = static_cast<DigestSource *>(ctx);
        self->looked_up.emplace_back(authid, alen);
        auto u = self->users.find(std::string(a->user, a->ulen));
        if (u == self->users.end()) {
            utils->seterror(utils->conn, 0, "no such user at %s", self->name.c_str());
            return SASL_NOUSER;
        }
        unsigned char hp[16];
        digest_hash_pass(a->user, int(a->ulen), a->rlist.realm, int(a->rlist.rlen), u->second.data(),
                         int(u->second.size()), 0, hp);
        digest_hash_a1(a, hp, ha1);
        return SASL_OK;
    }
    static int mech_new(void *glob, sasl_server_params_t *sp, const char *chal, unsigned len, void **out) {
        auto *self = static_cast<DigestSource *>(glob);
        self->challenges_given.push_back(chal ? std::optional<std::string>(std::string(chal, len)) : std::nullopt);
        return sasl_digest_new(glob, sp, chal, len, out);
    }
    static int step(void *ctx, sasl_server_params_t *sp, const char *in, unsigned inlen, const char **out,
                    unsigned *outlen, sasl_out_params_t *op) {
        void *glob = static_cast<sasl_digest_ctx *>(ctx)->glob_context;
        return sasl_digest_step(ctx, sp, in, inlen, out, outlen, op, glob, lookup);
    }
    template <int N>
    static int init(const sasl_utils_t *, const char *, int, int *v, const sasl_server_plug_t **list, int *n) {
        *v = 1;
        *list = &slots[N]->plug;
        *n = 1;
        return SASL_OK;
    }

    int add(int slot) {
        static sasl_server_plug_init_t *const inits[4] = {init<0>, init<1>, init<2>, init<3>};
        slots[slot] = this;
        plug.mech_name = "DIGEST-MD5";
        plug.security_flags = SASL_SEC_NOPLAINTEXT;
        plug.features = SASL_FEAT_DOMAIN;
        plug.glob_context = this;
        plug.mech_new = mech_new;
        plug.mech_step = step;
        plug.mech_dispose = sasl_digest_dispose;
        return sasl_server_add_plugin(name.c_str(), inits[slot]);
    }
};

} // namespace sasl_test

#endif
