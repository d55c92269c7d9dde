// api_send_items_fuzz.cc - random item lists for the one-call submission's
// item reader.
//
// Input: a count byte for each of up to four lists, then per item a code
// byte (0 ends a list; the rest modulo 150, so codes past the table come
// too), a kind byte for the address and a length: a null address, a text
// from the arena (exactly as long as the bytes it took, so a read past its
// length shows), a 32-bit integer on its own, a 252-byte buffer, or one of
// the lists (so chains lead anywhere, themselves included); a chain item
// always gets a list or null.  The reader
// must answer with a status and come back: no read outside what an item
// gives, no endless chain.  Nothing is submitted.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "api/send_internal.h"
#include "vorl/status.h"

namespace {

constexpr int kLists = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::unique_ptr<char[]>> arena;
    std::vector<item_list_record> lists[kLists];
    int counts[kLists];
    for (int &c : counts) c = in.ConsumeIntegralInRange<int>(0, 24);
    for (int l = 0; l < kLists; ++l) lists[l].resize(static_cast<size_t>(counts[l]) + 1);
    for (int l = 0; l < kLists; ++l) {
        for (int i = 0; i < counts[l]; ++i) {
            item_list_record &item = lists[l][static_cast<size_t>(i)];
            item.item_code = in.ConsumeIntegralInRange<int32_t>(0, 149);
            const int kind = in.ConsumeIntegralInRange<int>(0, 4);
            int32_t length = in.ConsumeIntegralInRange<int32_t>(-2, 300);
            void *address = nullptr;
            if (kind == 1) {
                const std::string text = in.ConsumeRandomLengthString(300);
                arena.emplace_back(new char[text.size() + 1]);
                memcpy(arena.back().get(), text.data(), text.size());
                address = arena.back().get();
                if (length > static_cast<int32_t>(text.size())) length = static_cast<int32_t>(text.size());
            } else if (kind == 2) {
                arena.emplace_back(new char[4]);
                const int32_t value = in.ConsumeIntegral<int32_t>();
                memcpy(arena.back().get(), &value, 4);
                address = arena.back().get();
                if (length > 4) length = 4;
            } else if (kind == 3) {
                arena.emplace_back(new char[252]());
                address = arena.back().get();
                if (length > 252) length = 252;
            } else if (kind == 4) {
                address = lists[in.ConsumeIntegralInRange<int>(0, kLists - 1)].data();
                if (length > 16) length = 16;  // a list holds at least its end item
            }
            // A routine or source item may carry any address: the reader
            // stores routines and never calls them.  A chained list's
            // address is a list (or null) by the interface's contract.
            if (item.item_code == VORL_ITEM_LIST && kind != 4) address = nullptr;
            item.item_address = address;
            item.item_length = length;
        }
        lists[l].back() = {0, nullptr, 0, 0};
    }
    vorl::send::send_request request;
    const int32_t status = vorl::send::read_send_items(lists[0].data(), request);
    if (status != VORL__OK && status != VORL__BADITEMCODE && status != VORL__BADITEMADDR &&
        status != VORL__BADITEMSIZE && status != VORL__STRTRUERR && status != VORL__MISGNSTART)
        __builtin_trap();
    return 0;
}
