// sasl_passdb_digest.cc - DIGEST-MD5 for the password database source:
// the shared server exchange with a lookup that turns the user's clear
// password (the connection's service entry, else the default one) into
// H(A1).  Users who hold only CRAM-MD5 keys are unknown to it.
//
// Interface (sasl_passdb.h): passdb_digest_step.  Diagnostics: the error
// detail "PASSDB lookup error ..." when the database fails.
#include <cstdio>
#include <cstring>

#include "sasl/sasl_digest.h"
#include "sasl/sasl_passdb.h"
#include "vorl/md_password.h"
#include "vorl/unixdb/database.h"
#include "vorl/util/strings.h"

namespace {

constexpr unsigned kMaxKeyText = 259;

struct digest_ckpass {
    sasl_server_params_t *sparams;
    sasl_out_params_t *oparams;
};

// An exact read of <user>.<service>.clear under the mutex: the layer's
// answer (1 found, 0 not, -1 no database file, -2 failure).
int read_clear(const char *user, unsigned ulen, const char *service, vstring &name, vstring &record) {
    const int n = std::snprintf(name.body, sizeof name.body, "%.*s.%s.clear", static_cast<int>(ulen), user, service);
    name.length = n;
    os_status_bits bits = 0;
    os_search_context context{};
    os_lock_mutex(&passdb_mutex);
    const int rc = os_search_database(password_database, &name, &record, &bits, search_first, context);
    os_unlock_mutex(&passdb_mutex);
    return rc;
}

int digest_lookup(void *lookup_context, const sasl_utils_t *utils, const char *user, unsigned ulen,
                  digest_attrs_t *attrs, unsigned char ha1[16]) {
    const auto *ck = static_cast<const digest_ckpass *>(lookup_context);
    const char *service = ck->sparams->service && *ck->sparams->service ? ck->sparams->service : nullptr;
    const unsigned slen = service ? static_cast<unsigned>(std::strlen(service)) : 0;
    if (ulen + slen + 8 > kMaxKeyText || ulen + 15 > kMaxKeyText) return SASL_BUFOVER;

    vstring name, record;
    int rc = service ? read_clear(user, ulen, service, name, record) : 0;
    if (rc == 0) rc = read_clear(user, ulen, "default", name, record);
    if (rc == 0 || rc == -1) return SASL_NOUSER;
    if (rc != 1) {
        utils->seterror(utils->conn, 0, "PASSDB lookup error %d: user '%.*s' service '%s'", rc,
                        static_cast<int>(ulen), user, service ? service : "<none>");
        return SASL_FAIL;
    }
    vstring pass;
    const bool found = md_extract_password_data(&name, &record, MD_PASSWORD_ENTRY_PASSWORD, &pass);
    explicit_bzero(&record, sizeof record);
    if (!found) return SASL_NOUSER;
    pass.body[pass.length] = '\0';

    unsigned char hash_pass[16];
    const char *realm = attrs->rlist.rlen ? attrs->rlist.realm : nullptr;
    digest_hash_pass(attrs->user, static_cast<int>(attrs->ulen), realm, static_cast<int>(attrs->rlist.rlen),
                     pass.body, pass.length, 0, hash_pass);
    explicit_bzero(&pass, sizeof pass);
    digest_hash_a1(attrs, hash_pass, ha1);
    explicit_bzero(hash_pass, sizeof hash_pass);
    return SASL_OK;
}

} // namespace

int passdb_digest_step(void *conn_context, sasl_server_params_t *sparams, const char *clientin,
                       unsigned clientinlen, const char **serverout, unsigned *serveroutlen,
                       sasl_out_params_t *oparams) {
    digest_ckpass ck{sparams, oparams};
    return sasl_digest_step(conn_context, sparams, clientin, clientinlen, serverout, serveroutlen, oparams, &ck,
                            digest_lookup);
}
