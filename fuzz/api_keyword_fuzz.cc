// api_keyword_fuzz.cc - random keyword item lists over a channel record
// with random settings: random codes and buffer sizes, null buffers, and
// chains of lists that continue into each other, loops included.
//
// The record is the base record with random bytes written into its
// numeric, enumerated and one-byte fields (offsets from the path field
// "period" on; the name, keyword-text and host-name fields keep their
// base values, as every record of a loaded configuration holds valid
// counted strings there).  No configuration is loaded, so pool texts are
// empty.
//
// Input: a byte n, then n (modulo 32) record writes of three bytes each
// (a 16-bit offset into the writable range, low first, and the value);
// then up to kLists lists of up to kEntries entries, each list a count
// byte followed by its entries.  An entry is four bytes: the code (a byte
// below 200 stands for itself less 8, so -8 to 191; 200 and up take the
// next two bytes as a 16-bit code with the sign of the byte's low bit),
// the buffer size less 8 (so -8 to 247), a buffer kind (low bit: no
// buffer; for code 1 the byte modulo kLists + 1 names the list to go on
// with, kLists meaning none).  Every list ends with a code-0 entry.
//
// Properties: the call answers VORL__OK or VORL__NO (VORL__NO exactly
// when a continuation names no list or the chain loops past the bound);
// every entry it reached has a status among the item statuses, a length
// within its buffer (untouched for an unknown code), and a text item's
// NUL inside its buffer; no byte around any buffer is written.
#include <cstdint>
#include <cstring>
#include <vector>

#include "vorl/api/channel.h"
#include "vorl/config/channel.h"
#include "vorl/status.h"

namespace {

constexpr size_t kLists = 6;
constexpr size_t kEntries = 24;
constexpr size_t kGuard = 16;
constexpr unsigned char kFill = 0xA5;
constexpr int32_t kUntouched = -77;

struct reader {
    const uint8_t *data;
    size_t size, at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
};

// A caller's buffer with guard bytes on both sides.
struct buffer {
    std::vector<unsigned char> bytes;
    int32_t blength = 0;
    void *start() { return bytes.data() + kGuard; }
    bool guards_intact() const {
        const size_t room = static_cast<size_t>(blength > 0 ? blength : 0);
        for (size_t i = 0; i < bytes.size(); ++i)
            if ((i < kGuard || i >= kGuard + room) && bytes[i] != kFill) return false;
        return true;
    }
};

bool is_item_status(int32_t s) {
    return s == VORL__OK || s == VORL__STRTRU || s == VORL__BADITEMADDR || s == VORL__BADITEMSIZE ||
           s == VORL__BADITEMCODE;
}

bool is_text_code(int32_t code) {
    switch (code) {
    case VORL_KW_AFTER: case VORL_KW_CHANCODE: case VORL_KW_CHARSET7: case VORL_KW_CHARSET8: case VORL_KW_DAEMON:
    case VORL_KW_DESCRIPTION: case VORL_KW_HEADERSET7: case VORL_KW_HEADERSET8: case VORL_KW_LOCAL_ALIAS:
    case VORL_KW_OFFICIAL_HOSTNAME: case VORL_KW_PORT: case VORL_KW_QUEUE: case VORL_KW_USER: case VORL_KW_SIEVE:
    case VORL_KW_DESTINATIONSIEVE: case VORL_KW_DEFAULTHOST: case VORL_KW_EXPANDCHANNEL: case VORL_KW_FILEINTO:
    case VORL_KW_SENDETRN:
        return true;
    default:
        return false;
    }
}

void fill_record(mm_channel &c, reader &in) {
    mm_channel_base(&c);
    constexpr size_t from = offsetof(mm_channel, period);
    constexpr size_t span = sizeof(mm_channel) - from;
    auto *bytes = reinterpret_cast<unsigned char *>(&c);
    for (int writes = in.byte() % 32; writes > 0 && in.more(); --writes) {
        const size_t offset = (in.byte() | static_cast<size_t>(in.byte()) << 8) % span;
        bytes[from + offset] = in.byte();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader in{data, size};
    mm_channel record;
    fill_record(record, in);

    std::vector<std::vector<keyword_item_list>> lists(kLists);
    std::vector<std::vector<buffer>> buffers(kLists);
    std::vector<std::vector<int>> targets(kLists);  // for code-1 entries: the list named, kLists for none
    for (size_t l = 0; l < kLists; ++l) {
        const size_t count = in.more() ? in.byte() % (kEntries + 1) : 0;
        buffers[l].resize(count);
        targets[l].assign(count, -1);
        for (size_t e = 0; e < count; ++e) {
            const uint8_t code_byte = in.byte();
            int32_t code = code_byte < 200 ? code_byte - 8 : 0;
            if (code_byte >= 200) {
                code = in.byte() | in.byte() << 8;
                if (code_byte & 1) code = -code;
            }
            const int32_t blength = static_cast<int32_t>(in.byte()) - 8;
            const uint8_t kind = in.byte();
            buffer &b = buffers[l][e];
            b.blength = blength;
            b.bytes.assign(kGuard * 2 + static_cast<size_t>(blength > 0 ? blength : 0), kFill);
            void *address = (kind & 1) ? nullptr : b.start();
            if (code == VORL_KW_CONTINUE) {
                targets[l][e] = kind % (kLists + 1);
                address = nullptr;
            }
            lists[l].push_back({code, blength, address, kUntouched, kUntouched});
        }
        lists[l].push_back({VORL_KW_END, 0, nullptr, kUntouched, kUntouched});
    }
    for (size_t l = 0; l < kLists; ++l)
        for (size_t e = 0; e + 1 < lists[l].size(); ++e)
            if (targets[l][e] >= 0 && static_cast<size_t>(targets[l][e]) < kLists)
                lists[l][e].item_address = lists[static_cast<size_t>(targets[l][e])].data();

    const int32_t result = VORL_channel_get_keyword(&record, lists[0].data());
    if (result != VORL__OK && result != VORL__NO) __builtin_trap();

    for (size_t l = 0; l < kLists; ++l)
        for (size_t e = 0; e + 1 < lists[l].size(); ++e) {
            const keyword_item_list &item = lists[l][e];
            buffer &b = buffers[l][e];
            if (!b.guards_intact()) __builtin_trap();
            if (item.item_status == kUntouched) {
                if (item.item_length != kUntouched) __builtin_trap();
                continue;  // not reached
            }
            if (item.item_code == VORL_KW_CONTINUE) {
                if (item.item_status != VORL__OK) __builtin_trap();
                continue;
            }
            if (!is_item_status(item.item_status)) __builtin_trap();
            if (item.item_status == VORL__BADITEMCODE) {
                if (item.item_length != kUntouched) __builtin_trap();
                continue;
            }
            const int32_t room = b.blength > 0 ? b.blength : 0;
            if (item.item_length < 0 || item.item_length > room) __builtin_trap();
            if (is_text_code(item.item_code) && item.item_address != nullptr && room > 0) {
                const auto *text = static_cast<const char *>(item.item_address);
                if (item.item_length >= room || text[item.item_length] != '\0') __builtin_trap();
                if (strlen(text) != static_cast<size_t>(item.item_length)) __builtin_trap();
            }
        }
    return 0;
}
