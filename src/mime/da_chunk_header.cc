// da_chunk_header.cc - a decoded header as header chunks of a chunk list,
// with the optional check of its Content-MD5 value.
//
// Interface (vorl/mime/chunk.h): da_header_to_chunk.
//
// The header writer hands every display line to da_header_chunk_write_line,
// which stores it (one trailing line feed removed) in header chunks only:
// the first is always a fresh chunk, so header lines never share a chunk
// with lines written before them.  With a digest to compare, the first
// Content-MD5 value, without comments and with its blanks compressed, must
// fit one bigvstring and equal the digest byte for byte; a note line says
// whether it did.  An empty line with flags 0 ends the header.
//
// Diagnostics: the two note lines "Note: Content-MD5 checksum validated."
// and "Note: Content-MD5 checksum is NOT valid!".  220 when no chunk can be
// had.
#include <string_view>

#include "mime/chunk_internal.h"
#include "vorl/header/writer.h"
#include "vorl/util/reply.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::mime {

namespace {

constexpr rp_replyval no_memory = 220;

// The line writer given to the header writer; hcontext1 is the address of
// the list's last chunk pointer (the list has a chunk already).
rp_replyval da_header_chunk_write_line(void *hcontext1, const bigvstring *line, da_flags flags) {
    auto **last = static_cast<da_chunk **>(hcontext1);
    int32_t l = line->length;
    if (l > 0 && line->body[l - 1] == '\n') --l;
    return append_text(last, last, line->body, l, flags, true) ? 9 : no_memory;
}

rp_replyval write_text(da_chunk **last, std::string_view text) {
    return append_text(last, last, text.data(), static_cast<int32_t>(text.size()), 0, true) ? 9 : no_memory;
}

bool digest_matches(const he_line_buffer *md5_line, const vstring *digest) {
    bigvstring value;
    bigvstringl *over = nullptr;
    bigcompress_comments(&md5_line->ltext, md5_line->lover, &value, &over);
    bigcompress_blanks_over(&value, over, &value, &over);
    bool same = over == nullptr && value.length == digest->length &&
                std::memcmp(value.body, digest->body, value.length) == 0;
    dispose_bigvstringl_list(&over);
    return same;
}

}  // namespace

}  // namespace vorl::mime

using namespace vorl::mime;

rp_replyval da_header_to_chunk(he_line_buffer **header, int line_length, he_header_options *header_options,
                               const vstring *bold_on, const vstring *bold_off, const vstring *underline_on,
                               const vstring *underline_off, const vstring *reverse_on,
                               const vstring *reverse_off, const vstring *charset_name_1,
                               const vstring *charset_name_2, const vstring *digest, boolean compare_digest,
                               da_chunk **first_chunk_ptr, da_chunk **last_chunk_ptr) {
    da_chunk *c = *first_chunk_ptr == nullptr ? da_header_new_chunk(nullptr, first_chunk_ptr)
                                              : da_header_new_chunk(*last_chunk_ptr, last_chunk_ptr);
    if (c == nullptr) return no_memory;
    *last_chunk_ptr = c;
    rp_replyval status = he_write_decoded_header(
        header, line_length, header_options, bold_on, bold_off, underline_on, underline_off, reverse_on,
        reverse_off, charset_name_1, charset_name_2, last_chunk_ptr, da_header_chunk_write_line);
    if (rp_isbad(status)) return status;
    const he_line_buffer *md5_line = header[he_content_md5];
    if (compare_digest && digest != nullptr && digest->length > 0 && md5_line != nullptr)
        status = write_text(last_chunk_ptr, digest_matches(md5_line, digest)
                                                ? "Note: Content-MD5 checksum validated."
                                                : "Note: Content-MD5 checksum is NOT valid!");
    if (rp_isgood(status)) status = write_text(last_chunk_ptr, "");
    return status;
}
