// rewrite_header_fuzz.cc - random headers through mmc_rewrite_header on
// site-a, with encoded words in random character sets and a
// "charset-conversion" table whose entries convert between several sets,
// choose every output encoding and language form, and copy parts of the
// probe into OUT-CHARSET and OUT-ENCODING (so the mapping's results are as
// random as the input's charset names).  After each rewrite: no crash; no
// value or overflow node over 8192 bytes; no CR, LF or NUL in any value;
// every line of the type lists once in the woven list and the other way
// round; the header still writes.
//
// site-a (tests/support/site_a.h) is laid out once, its mappings replaced
// by the table below, and the library started on it; one submission
// context serves every input.
//
// Input: two control bytes, then the header text (NUL bytes dropped, as
// the text intake drops them).
//  byte 0: convert encoded words (1), a message header (2), from l to
//    tcp_local (4, else the other way), raw 8-bit text labelled (8),
//    destination header sets (16), maxprocchars 64 (32), at most two
//    addresses a line (64), comments removed totally and blank fields
//    dropped (128);
//  byte 1: which sets byte 0's labels name (low three bits: one of
//    kSets), four-digit years and days of the week (8, 16).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "fuzz_site_engine.h"
#include "os/fixed_paths.h"
#include "support/site_a.h"
#include "vorl/address/channel.h"
#include "vorl/address/lookaside.h"
#include "vorl/config/channel.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/enqueue/rewrite.h"
#include "vorl/header/model.h"
#include "vorl/header/reader.h"
#include "vorl/header/writer.h"
#include "vorl/os/environment.h"
#include "vorl/util/reply.h"
#include "vorl/util/strings.h"

namespace {

constexpr const char *kConversions =
    "CHARSET-CONVERSION\n"
    "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=iso-8859-1  OUT-CHARSET=utf-8$Y\n"
    "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=iso-8859-2  OUT-CHARSET=utf-8;OUT-ENCODING=BASE64$Y\n"
    "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=utf-8       OUT-CHARSET=iso-8859-1;OUT-ENCODING=HEXADECIMAL;OUT-LANGUAGE=*de$Y\n"
    "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=us-ascii    OUT-CHARSET=us-ascii$Y\n"
    "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=koi8-r      OUT-CHARSET=iso-2022-jp;OUT-LANGUAGE=ru$Y\n"
    "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=windows-*   OUT-CHARSET=utf-16;OUT-ENCODING=QUOTED-PRINTABLE$Y\n"
    "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=x-*         OUT-CHARSET=$0$Y\n"
    "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=*-*         OUT-CHARSET=utf-8;OUT-ENCODING=$1;OUT-LANGUAGE=$0$Y\n"
    "  IN-CHAN=*;OUT-CHAN=*;IN-CHARSET=*           $N\n"
    "\n";

constexpr const char *kSets[] = {"iso-8859-1", "utf-8", "us-ascii", "koi8-r",
                                 "iso-2022-jp", "iso-8859-2", "", "x-none"};

std::string root;
mm_context *context = nullptr;
mm_channel *tcp = nullptr, *local = nullptr;

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "rewrite_header_fuzz: %s\n", what);
    abort();
}

bool replace_conversions(const std::string &path) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    const size_t at = text.find("CHARSET-CONVERSION\n");
    if (at == std::string::npos) return false;
    const size_t end = text.find("\n\n", at);
    text.replace(at, (end == std::string::npos ? text.size() : end + 2) - at, kConversions);
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool start() {
    static const bool ok = [] {
        const auto conversions = [](const vorl::test::SiteA &site) {
            std::string mappings;
            for (const auto &[name, value] : site.tailor)
                if (name == "VORL_MAPPING_FILE") mappings = value;
            return !mappings.empty() && replace_conversions(mappings);
        };
        if (!vorl::fuzz::start_site_engine("rewrite_header_fuzz", {}, false, &root, conversions)) return false;
        if (!vorl::fuzz::open_site_context(&context, &root)) return false;
        const mm_channel *t = mm_lookup_channel("tcp_local");
        const mm_channel *l = mm_lookup_channel("l");
        if (t == nullptr || l == nullptr) return false;
        tcp = new mm_channel(*t);
        local = new mm_channel(*l);
        return true;
    }();
    return ok;
}

void set(vstring *v, const char *text) { initstrings(v, text); }

// Channels and context for one input; the channel copies start afresh.
void setup(uint8_t b0, uint8_t b1) {
    static const mm_channel tcp0 = *tcp, local0 = *local;
    *tcp = tcp0;
    *local = local0;
    mm_channel *source = (b0 & 4) ? local : tcp;
    mm_channel *destination = (b0 & 4) ? tcp : local;
    if (b0 & 32) source->maxprocchars = 64;
    if (b0 & 64) destination->maxheaderaddrs = 2;
    if (b0 & 128) {
        destination->commentinc = total;
        source->dropblank = TRUE;
    }
    destination->datefour = (b1 & 8) ? TRUE : FALSE;
    destination->dayofweek = (b1 & 16) ? TRUE : FALSE;
    context->mm_source_channel = source;
    context->mm_destination_channel = destination;
    context->mm_real_channel = destination;
    const char *label = kSets[b1 & 7];
    set(&context->mm_header_charset8, (b0 & 8) ? label : "");
    set(&context->mm_header_charset7, (b0 & 8) ? "iso-2022-jp" : "");
    set(&context->mm_dest_charset8, (b0 & 16) ? label : "");
    set(&context->mm_dest_charset7, (b0 & 16) ? "us-ascii" : "");
}

void check_piece(const bigvstring &v) {
    check(v.length >= 0 && v.length <= BIGVSTRING_CAPACITY, "a value over 8192 bytes");
    for (int32_t i = 0; i < v.length; ++i)
        check(v.body[i] != '\r' && v.body[i] != '\n' && v.body[i] != '\0', "CR, LF or NUL in a value");
}

void check_header(he_line_buffer **header) {
    std::set<const he_line_buffer *> listed, woven;
    for (int t = 0; t < HE_LINE_TYPES; ++t)
        for (const he_line_buffer *l = header[t]; l != nullptr; l = l->lnext) {
            check(listed.insert(l).second, "a line twice in the type lists");
            check(l->ltype == t || t == he_other, "a line in another type's list");
            check_piece(l->ltext);
            for (const bigvstringl *o = l->lover; o != nullptr; o = o->link) check_piece(o->val);
        }
    for (const he_line_buffer *l = header[he_weave_first]; l != nullptr; l = l->lwnex)
        check(woven.insert(l).second, "a line twice in the woven list");
    check(listed == woven, "the woven list and the type lists differ");
}

rp_replyval discard(void *, const bigvstring *, da_flags) { return RP_OK; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check(start(), "start-up failed");
    if (size < 2) return 0;
    const uint8_t b0 = data[0], b1 = data[1];
    std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
    std::erase(text, '\0');
    setup(b0, b1);
    he_header header{};
    he_init_header(header);
    he_state *state = nullptr;
    he_push_header(&state, header, text.data(), static_cast<int>(text.size()));
    he_push_header(&state, header, nullptr, -1);
    free(state);
    mmc_rewrite_header(context, header, (b0 & 1) ? TRUE : FALSE, (b0 & 2) ? TRUE : FALSE);
    check_header(header);
    check(he_write_aligned_header(header, 80, 20, 0, nullptr, nullptr, discard) == RP_OK, "the header does not write");
    he_dispose_header(header);
    return 0;
}
