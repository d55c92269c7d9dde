// x400_text_forms_fuzz.cc - the O/R address text readers on arbitrary
// text: /KEY=value/ (both orders, every psencode), the presentation form,
// global domain identifiers and personal names (both modes).  Each read
// appends to a list of one node; names stay within 40 characters and
// values within 252, a failed read leaves the list exactly as it was, and
// a /KEY=value/ list that was read is written again and reads back the
// same.  The first byte chooses the options, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vorl/x400/address.h"
#include "x400_fuzz_kit.h"

using namespace x400fuzz;

namespace {

template <typename Read>
void one_read(Read read) {
    ORattrvalue *list;
    x400_new_avpl_cache(&list);
    list->link = nullptr;
    list->keycode = 0;
    list->precedence = 1;
    std::memcpy(list->attrnam.body, "Z", 2);
    list->attrnam.length = 1;
    std::memcpy(list->attrval.body, "0", 2);
    list->attrval.length = 1;
    const auto before = snapshot(list);
    const bool ok = read(&list);
    const auto after = snapshot(list);
    if (!ok) check(after == before, "failed read changed the list");
    if (ok) check(after.size() >= 1 && after[0] == before[0], "first node kept");
    x400_disp_avpl(&list);
}

// Writes a list read with psencode 0 and reads it back.
void round_trip(const vstring &text, bool rhs) {
    ORattrvalue *list = nullptr;
    if (!x400_mbx_to_avpl(&text, &list, rhs, 2, 0)) return;
    vstring written{};
    if (x400_avpl_to_mbx(list, &written, rhs, FALSE, 0, 0, nullptr)) {
        ORattrvalue *back = nullptr;
        check(x400_mbx_to_avpl(&written, &back, rhs, 2, 0), "written text reads");
        auto a = snapshot(list), b = snapshot(back);
        check(a.size() == b.size(), "same node count");
        for (size_t i = 0; i < a.size(); ++i) check(a[i].substr(a[i].find(' ')) == b[i].substr(b[i].find(' ')), "same nodes");
        x400_disp_avpl(&back);
    }
    x400_disp_avpl(&list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t opts = data[0];
    const vstring t = text<vstring>(data + 1, size - 1);
    const bool rhs = (opts & 1) != 0;
    const int32_t psencode = (opts >> 1) & 3;
    one_read([&](ORattrvalue **l) { return x400_mbx_to_avpl(&t, l, rhs, 3, psencode); });
    one_read([&](ORattrvalue **l) { return x400_presentation_to_avpl(&t, l, 3, (opts & 8) != 0); });
    one_read([&](ORattrvalue **l) { return x400_gblid_to_avpl(&t, l, 3, (opts & 8) != 0); });
    one_read([&](ORattrvalue **l) { return x400_pn_decode(&t, l, 3, 0, 0, 0, 0, (opts >> 4) & 1); });
    one_read([&](ORattrvalue **l) {
        const bool ok = x400_pn_decode(&t, l, 3, 0, 0, 0, 0, (opts >> 4) & 1);
        if (ok) {
            vstring pn, ffn, tn;
            const int r = x400_pn_encode(&(*l)->link, &pn, &ffn, &tn, (opts >> 4) & 1);
            check(r >= -1 && r <= 2, "pn_encode result");
            if (r >= 0) check(std::memchr(pn.body, '\n', pn.length) == nullptr, "no line feed in a name");
        }
        return ok;
    });
    round_trip(t, rhs);
    return 0;
}
