// address_fixup_fuzz.cc - parsing with repair on arbitrary bytes.
//
// The first two bytes choose the piece length, the third the fix-up
// callback's script and whether the local host names are given; the rest
// is the text, its first piece in a string and the others in a
// continuation chain.  The text runs through ap_fixup_parse with
// ap_null_fixup, and a second time with a callback that answers by the
// script (0 to 4 and 9, at most eight calls per piece) and hands back a
// text, a chain and a parsed list on every call.  Whatever comes back is
// walked: when the text is ASCII every mailbox renders with all four parts
// and parses back to the same mailbox (tests/address/roundtrip_kit.h).
// Nothing may crash, loop, overrun or leak.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/address/roundtrip_kit.h"
#include "fuzz_long_text.h"
#include "vorl/address/parse.h"
#include "vorl/util/strings.h"

namespace {

void check(bool ok, const std::string &what) {
    if (ok) return;
    fprintf(stderr, "check failed: %s\n", what.c_str());
    abort();
}

uint8_t script_bits = 0;

int32_t scripted(void **context, int32_t, ap_address_list **preparsed, bigvstring *result, bigvstringl **chain,
                 bigvstring *, bigvstringl **) {
    static const int32_t answers[] = {0, 1, 2, 3, 4, 9, 3, 0};
    intptr_t calls = reinterpret_cast<intptr_t>(*context);
    *context = reinterpret_cast<void *>(calls + 1);
    if (calls >= 8) return 9;
    biginitstrings(result, calls & 1 ? "cb" : "cb@x (c)");
    new_bigvstringl_cache(chain);
    if (*chain != nullptr) {
        (*chain)->link = (*chain)->prev = nullptr;
        (*chain)->index = nullptr;
        biginitstrings(&(*chain)->val, " (more)");
    }
    if (script_bits & 1) {
        bigvstring pre;
        biginitstrings(&pre, "pre@list, g: m@n;");
        *preparsed = ap_parse(&pre, nullptr);
    }
    return answers[(script_bits + calls) % 8];
}

void walk(const ap_address_list *list, bool ascii) {
    vorl::test::for_each_mailbox(list, [&](const ap_mailbox *m) {
        vstring out;
        ap_mailbox_ref_to_vstring(&out, m, FALSE, 15);
        check(out.length >= 0 && out.length <= VSTRING_CAPACITY, "rendered length");
        if (!ascii) return;
        const std::string error = vorl::test::roundtrip_error(m);
        check(error.empty(), error);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const size_t piece = 1 + (data[0] | static_cast<size_t>(data[1]) << 8) % BIGVSTRING_CAPACITY;
    script_bits = data[2];
    const char *text = reinterpret_cast<const char *>(data + 3);
    size -= 3;
    bool ascii = true;
    for (size_t i = 0; i < size; ++i) ascii = ascii && static_cast<unsigned char>(text[i]) < 128;

    vstring local, remote;
    initstrings(&local, script_bits & 2 ? "local.example" : "");
    initstrings(&remote, script_bits & 4 ? "[1.2.3.4]" : "remote.example");
    bigvstring head;
    bigvstringl *chain = vorl::fuzz::split_long(text, size, piece, &head);
    ap_address_list *list = ap_fixup_parse(&head, chain, 0, &local, &remote, ap_null_fixup);
    walk(list, ascii);
    ap_dispose_address_list(list);
    list = ap_fixup_parse(&head, chain, 1, &local, &remote, scripted);
    walk(list, ascii);
    ap_dispose_address_list(list);
    dispose_bigvstringl_list(&chain);
    return 0;
}
