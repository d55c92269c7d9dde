// filter_message.cc - building a submission context from a raw message for
// the filter tests (see filter_message.h).
#include "support/filter_message.h"

#include <cstdlib>

#include "vorl/charset/map.h"
#include "vorl/config/master.h"
#include "vorl/header/reader.h"
#include "vorl/mime/chunk.h"
#include "vorl/sieve/filter.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/util/strings.h"

namespace vorl::test {
namespace {

// Where the header ends: the offset just past the empty line, and the
// offset where the header text itself ends.
void split_header(const std::string &raw, size_t *header_text, size_t *body) {
    // For "A: b\r\n\r\nhi" the second pass starts at 6 and finds a lone CR before the line feed,
    // so header_text is 6 and body is 8. A message that begins with an empty line gives
    // header_text 0, which the constructor has to allow for.
    for (size_t at = 0; at < raw.size();) {
        size_t eol = raw.find('\n', at);
        if (eol == std::string::npos) break;
        size_t len = eol - at;
        if (len == 0 || (len == 1 && raw[at] == '\r')) {
            *header_text = at;
            *body = eol + 1;
            return;
        }
        at = eol + 1;
    }
    *header_text = raw.size();
    *body = raw.size();
}

// Blocks of the configuration's block size (the option's default, 1024,
// before a configuration is loaded) that bytes fill.
int32_t blocks_of(size_t bytes) {
    // Rounds up: with a size of 1024, 1025 bytes take 2 blocks and 0 bytes take none. The test for
    // a positive size also keeps the division from dividing by zero.
    const size_t size = mm_master_table != nullptr && mm_master_table->block_size > 0
                            ? static_cast<size_t>(mm_master_table->block_size)
                            : 1024;
    return static_cast<int32_t>((bytes + size - 1) / size);
}

}  // namespace

FilterMessage::FilterMessage(const std::string &raw, const std::string &return_address, int32_t debug)
    : ctx_(std::make_unique<mm_context>()) {
    mm_context *c = ctx_.get();
    c->mm_context_debug = debug;
    initstring(&c->mm_return_address, return_address.data(), static_cast<int32_t>(return_address.size()));
    he_init_header(c->mm_message_header[0]);
    he_init_header(c->mm_message_header[1]);
    size_t header_text = 0, body = 0;
    split_header(raw, &header_text, &body);
    he_state *state = nullptr;
    // Skipped when the message starts with its empty line, but the call with null and -1 is made
    // either way. Both calls share state, which is freed once the second has returned.
    if (header_text > 0) he_push_header(&state, c->mm_message_header[0], raw.data(), static_cast<int>(header_text));
    he_push_header(&state, c->mm_message_header[0], nullptr, -1);
    std::free(state);
    c->mm_header_size.bytes = static_cast<int32_t>(body);
    c->mm_header_size.blocks = blocks_of(body);
    for (size_t i = 0; i < body; ++i)
        if (raw[i] == '\n') ++c->mm_header_size.lines;
    da_chunk *last = nullptr;
    for (size_t at = body; at < raw.size();) {
        size_t eol = raw.find('\n', at);
        size_t end = eol == std::string::npos ? raw.size() : eol;
        size_t len = end - at;
        // A CR is dropped only before a line feed, so one at the very end of an unterminated text
        // stays in the record. Without the len test an empty line would look at the byte before
        // it.
        if (eol != std::string::npos && len > 0 && raw[end - 1] == '\r') --len;
        da_write_segment(&c->mm_tmpchunk_first[0], &last, raw.data() + at, static_cast<int32_t>(len), 0);
        // Counts a last line without a line feed too, whereas the header loop counts line feeds
        // only.
        ++c->mm_message_size.lines;
        at = eol == std::string::npos ? raw.size() : eol + 1;
    }
    c->mm_message_size.bytes = static_cast<int32_t>(raw.size() - body);
    c->mm_message_size.blocks = blocks_of(raw.size() - body);
}

// Runs while ctx_ still owns the structure, so the contents go first and the unique_ptr frees the
// structure itself afterwards.
FilterMessage::~FilterMessage() {
    mm_context *c = ctx_.get();
    he_dispose_header(c->mm_message_header[0]);
    he_dispose_header(c->mm_message_header[1]);
    da_dispose_chunk_list(&c->mm_tmpchunk_first[0]);
    da_dispose_chunk_list(&c->mm_tmpchunk_first[1]);
    if (c->mm_charset_map != nullptr) {
        ch_dispose_map(c->mm_charset_map);
        std::free(c->mm_charset_map);
    }
    mm_dispose_sieve_state(c);
    mm_dispose_eval_context(&c->mm_int_eval_context);
}

}  // namespace vorl::test
