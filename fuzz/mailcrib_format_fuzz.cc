// mailcrib_format_fuzz.cc - format-file text from arbitrary bytes.
//
// The input is parsed as a template from memory with the store's keyword
// table, its first/last blocks expanded, and expanded once without object,
// once over a fixed profile whose length bytes are arbitrary (taken from
// the input's first bytes) and once over a fixed list of three messages.
// Every value piece must be at most 512 characters.  Nothing may crash,
// overrun or leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mailcrib/format_internal.h"
#include "vorl/mailcrib/listing.h"
#include "vorl/mailcrib/profile.h"

namespace {

int32_t check_piece(void *ctx, const char *text, int32_t len, boolean, boolean literal) {
    if (len < 0 || (!literal && len > 512)) {
        fprintf(stderr, "value piece of %d characters\n", len);
        abort();
    }
    if (len > 0 && text == nullptr) abort();
    auto *total = static_cast<size_t *>(ctx);
    *total += static_cast<size_t>(len);
    return *total > (1u << 24) ? 2 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MAILCRIB_format_element *e = nullptr;
    if (format_read_mem(&e, reinterpret_cast<const char *>(data), static_cast<int32_t>(size), mailcrib_format_table,
                        mailcrib_format_table_size) != 0)
        return 0;
    format_expand_blocks(&e, mailcrib_format_table, mailcrib_format_table_size);

    MAILCRIB_user_data profile{};
    memset(&profile, 'p', sizeof profile);
    const uint8_t *lens = size >= 5 ? data : reinterpret_cast<const uint8_t *>("\xff\xff\xff\xff\xff");
    profile.ulen = lens[0];
    profile.olen = lens[1];
    profile.slen = lens[2];
    profile.glen = lens[3];
    profile.store_type = lens[4];
    profile.counters.message_count = 3;
    MAILCRIB_message_ref refs[3];
    memset(refs, 'r', sizeof refs);
    MAILCRIB_user_context usr{};
    usr.profile = &profile;
    usr.messages = refs;

    size_t total = 0;
    MAILCRIB_format_generic(e, &total, check_piece);
    MAILCRIB_format_profile(e, &usr, 3, &total, check_piece);
    MAILCRIB_format_messages(e, &usr, &total, check_piece);
    format_dispose(e);
    return 0;
}
