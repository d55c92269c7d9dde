// wkt_txt.cc - the text of a DNS TXT record.
//
// wkt_gettxt asks for the TXT records of a name and copies the first
// character-string of the first one into the caller's buffer, each
// character outside the printable range from space to tilde made a blank.
// A CNAME answer restarts the lookup with its target, six times at most.
// Answers are read only inside the bytes the server sent.
//
// Interface (vorl/wkt.h): wkt_gettxt.
// Diagnostics: none; the result tells what went wrong.
#include <arpa/nameser.h>
#include <resolv.h>
#include <stdio.h>
#include <string.h>

#include "vorl/wkt.h"
#include "wkt/dns_query.h"

namespace {

constexpr int kPacketSize = 512;
constexpr int kNameSize = 1025;
constexpr int kMaxCnames = 6;
constexpr int32_t kNoTxt = -1;
constexpr int32_t kRestart = -100;

// The response code's result when the answer holds no records.
int32_t rcode_result(int rcode) {
    if (rcode == 0) return 0;
    if (rcode == 3) return 1;
    if (rcode == 2 || rcode >= 6) return 2;
    return 3;
}

// The first character-string of a TXT record, blanked and cut to size - 2.
void copy_text(const unsigned char *rdata, int rdlength, char *text, int32_t size) {
    int n = rdlength > 0 ? rdata[0] : 0;
    if (n > rdlength - 1) n = rdlength > 0 ? rdlength - 1 : 0;
    if (n > size - 2) n = size - 2 > 0 ? size - 2 : 0;
    for (int i = 0; i < n; i++) {
        const unsigned char c = rdata[1 + i];
        text[i] = c >= ' ' && c <= '~' ? static_cast<char>(c) : ' ';
    }
    text[n] = '\0';
}

// One query and the walk over its answer: a result, or kRestart with the
// CNAME's target in name.
int32_t query_once(char *name, int &cnames, char *text, int32_t size) {
    unsigned char query[kPacketSize];
    unsigned char *const answer = vorl::wkt::answer_buffer();
    if (answer == nullptr) return 2;
    const int qlen = vorl::wkt::make_query(name, ns_t_txt, query, sizeof query);
    if (qlen < 0) return 3;
    const int alen = vorl::wkt::dns_send(query, qlen, answer, vorl::wkt::kAnswerSize);
    if (alen < NS_HFIXEDSZ) return 2;
    const unsigned char *const eom = answer + alen;
    const HEADER *hp = reinterpret_cast<const HEADER *>(answer);
    int ancount = ntohs(hp->ancount);
    if (hp->rcode != 0 || ancount == 0) return rcode_result(hp->rcode);
    const unsigned char *cp = vorl::wkt::skip_questions(answer, eom, ntohs(hp->qdcount));
    while (--ancount >= 0 && cp < eom) {
        vorl::wkt::Record rr;
        if (!vorl::wkt::next_record(cp, dn_skipname(cp, eom), eom, rr)) break;
        const int type = rr.type;
        const unsigned char *const rdata = rr.rdata;
        if (type == ns_t_cname) {
            if (cnames >= kMaxCnames) continue;
            char target[kNameSize];
            if (dn_expand(answer, eom, rdata, target, sizeof target) < 0) return kNoTxt;
            cnames++;
            snprintf(name, kNameSize, "%s", target);
            return kRestart;
        }
        if (type == ns_t_txt) {
            copy_text(rdata, rr.rdlength, text, size);
            return 0;
        }
    }
    return kNoTxt;
}

}  // namespace

int32_t wkt_gettxt(const char *name, char *text, int32_t size) {
    if (name == nullptr || text == nullptr || size < 1) return 3;
    char current[kNameSize];
    snprintf(current, sizeof current, "%s", name);
    int cnames = 0;
    int32_t result;
    while ((result = query_once(current, cnames, text, size)) == kRestart) {
    }
    return result;
}
