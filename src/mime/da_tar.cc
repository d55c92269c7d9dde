// da_tar.cc - the members of a tar archive carried as a NeXT attachment:
// the archive reader that turns the decoded bytes of the archive into
// member lines, and the typing of each member.
//
// Interface (da_legacy.h): tar_start, tar_feed, tar_dispose,
// tar_member_name, analyze_tar, decodable_archive_encoding.
//
// Layout read (POSIX tar): 512-byte blocks; a header block holds the
// member name in bytes 0 to 99 (NUL-padded) and the member size in bytes
// 124 to 135 as octal digits (GNU tar writes sizes beyond the octal range
// in base 256: a first byte with its high bit set, then the size
// big-endian); the member's data follows in whole blocks.  A header block
// whose size field begins with a NUL ends the archive.
//
// The reader delivers, in order: the header block as one line with status
// 96, the member's data re-encoded (BASE64 in lines of 80; a member named
// ".rtf" as 8BIT lines) with status 9, an empty line with status 32
// before the next member, and an empty line with status 11 at the end of
// the archive (or of the data).  Sizes are counted in 64 bits and never
// past the bytes present.  The statuses end parts at the container's end
// rule and in analyze_tar; no caller of the walk sees them.
//
// Diagnostics: none.
#include <cstdlib>
#include <cstring>

#include "da_legacy.h"
#include "vorl/util/strings.h"

struct da_tar_state {
    enum phase_t { header, data, pad, ended } phase;
    int32_t fill;
    int64_t data_left;
    int64_t pad_left;
    unsigned char block[512];
};

namespace vorl::mime {
namespace {

constexpr int32_t block_size = 512;
constexpr int32_t size_offset = 124;
constexpr int32_t size_width = 12;
constexpr int32_t name_width = 100;

bool ends_with_nocase(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && equal_nocase(text.substr(text.size() - tail.size()), tail);
}

// The member size: octal digits after blanks, or a base-256 number.
int64_t member_size(const unsigned char *field) {
    uint64_t v = 0;
    if (field[0] & 0x80) {
        for (int i = 1; i < size_width; ++i) {
            if (v >> 55) return INT64_MAX;
            v = v << 8 | field[i];
        }
        return static_cast<int64_t>(v);
    }
    int i = 0;
    while (i < size_width && field[i] == ' ') ++i;
    for (; i < size_width && field[i] >= '0' && field[i] <= '7'; ++i) v = v * 8 + (field[i] - '0');
    return static_cast<int64_t>(v);
}

struct encode_out {
    tar_sink *sink;
};

rp_replyval encoded_line(void *context1, const bigvstring *line, da_flags flags) {
    auto *out = static_cast<encode_out *>(context1);
    out->sink->put(out->sink->context1, line->body, line->length, flags, rp_ok);
    return rp_ok;
}

void encode(da_level *level, const unsigned char *bytes, int64_t n, bool last, tar_sink &sink) {
    encode_out out{&sink};
    bigvstring piece;
    do {
        int32_t k = static_cast<int32_t>(n > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : n);
        if (k > 0) std::memcpy(piece.body, bytes, static_cast<size_t>(k));
        piece.length = k;
        bytes += k;
        n -= k;
        encode_bigvstring(&piece, false, last && n == 0, &out, encoded_line,
                          &level->encdec_data_encode);
    } while (n > 0);
}

void start_member(da_level *level, tar_sink &sink) {
    da_tar_state *t = level->tar;
    const unsigned char *b = t->block;
    if (b[size_offset] == 0) {
        sink.put(sink.context1, "", 0, 0, tar_archive_end);
        t->phase = da_tar_state::ended;
        return;
    }
    if (!level->initial) sink.put(sink.context1, "", 0, 0, tar_member_end);
    level->initial = false;
    sink.put(sink.context1, reinterpret_cast<const char *>(b), block_size, 0, tar_header_status);
    int64_t size = member_size(b + size_offset);
    vstring name;
    tar_member_name({reinterpret_cast<const char *>(b), static_cast<size_t>(block_size)}, &name);
    if (ends_with_nocase(view(name), ".rtf")) {
        encdec_init(&level->encdec_data_encode, true, content_encoding_8bit, encdec_term_UNIX, 8190,
                    nullptr);
    } else {
        encdec_init(&level->encdec_data_encode, true, content_encoding_base64, encdec_term_NONE, 80,
                    nullptr);
        level->encdec_data_encode.maxlen = 80;
    }
    t->data_left = size;
    t->pad_left = (block_size - size % block_size) % block_size;
    t->fill = 0;
    t->phase = size > 0 ? da_tar_state::data : da_tar_state::header;
}

}  // namespace

void tar_member_name(std::string_view block, vstring *name) {
    std::string_view field = block.substr(0, name_width);
    if (size_t nul = field.find('\0'); nul != std::string_view::npos) field = field.substr(0, nul);
    name->length = 0;
    for (char c : field)
        if (c != ' ' && name->length < VSTRING_CAPACITY) name->body[name->length++] = c;
    name->body[name->length] = '\0';
}

bool decodable_archive_encoding(int e) {
    switch (e) {
    case content_encoding_quoted_printable:
    case content_encoding_base32:
    case content_encoding_old_base64:
    case content_encoding_base64:
    case content_encoding_hexadecimal:
    case content_encoding_uuencode:
    case content_encoding_pathworks:
    case content_encoding_btoa:
    case content_encoding_base85: return true;
    default: return false;  // no decoder, or not the archive's bytes
    }
}

void tar_start(da_level *level) {
    if (!level->tar) level->tar = static_cast<da_tar_state *>(std::malloc(sizeof(da_tar_state)));
    level->tar->phase = da_tar_state::header;
    level->tar->fill = 0;
    level->tar->data_left = level->tar->pad_left = 0;
}

void tar_dispose(da_level *level) {
    std::free(level->tar);
    level->tar = nullptr;
}

void tar_feed(da_level *level, const char *text, int32_t length, bool last, tar_sink &sink) {
    da_tar_state *t = level->tar;
    if (!t) return;
    auto *bytes = reinterpret_cast<const unsigned char *>(text);
    int64_t i = 0, n = length > 0 ? length : 0;
    while (i < n && t->phase != da_tar_state::ended) {
        int64_t k = 0;
        switch (t->phase) {
        case da_tar_state::header:
            k = std::min<int64_t>(block_size - t->fill, n - i);
            std::memcpy(t->block + t->fill, bytes + i, static_cast<size_t>(k));
            t->fill += static_cast<int32_t>(k);
            if (t->fill == block_size) start_member(level, sink);
            break;
        case da_tar_state::data:
            k = std::min<int64_t>(t->data_left, n - i);
            t->data_left -= k;
            encode(level, bytes + i, k, t->data_left == 0, sink);
            if (t->data_left == 0) t->phase = t->pad_left > 0 ? da_tar_state::pad : da_tar_state::header;
            break;
        case da_tar_state::pad:
            k = std::min<int64_t>(t->pad_left, n - i);
            t->pad_left -= k;
            if (t->pad_left == 0) t->phase = da_tar_state::header;
            break;
        case da_tar_state::ended: break;
        }
        if (t->phase == da_tar_state::header && t->fill == block_size) t->fill = 0;
        i += k;
    }
    if (!last || t->phase == da_tar_state::ended) return;
    if (t->phase == da_tar_state::data) encode(level, nullptr, 0, true, sink);
    sink.put(sink.context1, "", 0, 0, tar_archive_end);
    t->phase = da_tar_state::ended;
}

rp_replyval analyze_tar(da_context *ctx, void *rctx, he_read_line_routine reader) {
    da_level *b = ctx->level_bottom;
    set_type(b, "APPLICATION", "OCTET-STREAM");
    da_pending_lines *cell = take_cell(ctx);
    rp_replyval status;
    do {
        status = rtxt_internal(ctx, &cell->line, &cell->flags, rctx, reader);
    } while (!bad(status) && status != tar_header_status);
    vstring name;
    name.length = 0;
    if (status == tar_header_status) tar_member_name(view(cell->line), &name);
    give_cell(ctx, cell);
    if (bad(status) && status != rp_eof) return status;
    name_part(b, view(name), true, nullptr);
    bool rtf = ends_with_nocase(view(name), ".rtf");
    if (rtf)
        initstrings(&b->csubtype, "RTF");
    else if (ends_with_nocase(view(name), ".tiff"))
        set_type(b, "IMAGE", "TIFF");
    else if (ends_with_nocase(view(name), ".wp"))
        initstrings(&b->csubtype, "WORDPERFECT5.1");
    b->encoding = rtf ? content_encoding_none : content_encoding_base64;
    label_part(b);
    return rp_ok;
}

}  // namespace vorl::mime
