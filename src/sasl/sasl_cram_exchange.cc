// sasl_cram_exchange.cc - the challenge half of a CRAM-MD5 or APOP
// exchange, and the mechanism list of a user query over such a source.
//
// Interface (sasl_cram_exchange.h): sasl_cram_begin, sasl_cram_send,
// sasl_cram_plain_list.  Diagnostics: result codes only.
#include "sasl/sasl_cram_exchange.h"

#include <cstring>

namespace {

// The room mkchal gets to make a challenge.
constexpr unsigned kChallengeRoom = SASL_CRAM_MAX_CHALLENGE + 1;
static_assert(sizeof(vstring::body) >= kChallengeRoom, "a challenge and its NUL fit");

} // namespace

int sasl_cram_begin(sasl_cram_exchange *e, const char *challenge, unsigned challen) {
    e->step = 0;
    e->chal.length = 0;
    e->chal.body[0] = '\0';
    if (!challenge) return SASL_OK;
    if (challen > SASL_CRAM_MAX_CHALLENGE) return SASL_BADPARAM;
    std::memcpy(e->chal.body, challenge, challen);
    e->chal.body[challen] = '\0';
    e->chal.length = static_cast<int32_t>(challen);
    e->step = 1;
    return SASL_OK;
}

int sasl_cram_send(sasl_cram_exchange *e, const sasl_utils_t *utils, unsigned clientinlen, const char **serverout,
                   unsigned *serveroutlen) {
    if (clientinlen > 0) return SASL_BADPROT;
    const int n = utils->mkchal(utils->conn, e->chal.body, kChallengeRoom, 1);
    if (n <= 0) return SASL_BUFOVER;
    e->chal.length = n;
    e->step = 1;
    *serverout = e->chal.body;
    *serveroutlen = static_cast<unsigned>(n);
    return SASL_CONTINUE;
}

void sasl_cram_plain_list(int maxmech, const char **mechlist) {
    if (!mechlist || maxmech < 1) return;
    int n = 0;
    mechlist[n++] = "CRAM-MD5";
    if (maxmech >= 2) mechlist[n++] = "PLAIN";
    mechlist[n] = nullptr;
}
