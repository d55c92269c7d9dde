// da_legacy.h - what the walk's modules share about the older attachment
// conventions: part lists, typing helpers, the descent states, the end
// rules and the tar archive reader.
#ifndef VORL_MIME_DA_LEGACY_H
#define VORL_MIME_DA_LEGACY_H

#include <string_view>

#include "da_walk_internal.h"

namespace vorl::mime {

// ---- patterns (da_legacy_rules.cc) ----
inline constexpr const char *begin_pattern = "begin \\@o%\\@o* \\@t**";
inline constexpr const char *end_pattern = "end\\@t*";
inline constexpr const char *binhex_pattern = "(This file must be converted with BinHex 4.0)\\@t*";
inline constexpr const char *pathworks_pattern = "\002\002\002+++Binary Attachment:\\@t**";
inline constexpr const char *sun_separator = "----------\\@t**";
inline constexpr const char *attmail_pattern = "Content-Type:\\@t**";
inline constexpr const char *binhex_notice = "(This file must be converted with BinHex 4.0)";

// Matches a pattern (backslash quote, without regard to case) against
// text without its trailing blanks and tabs; with captured, the text of
// the pattern's saved "*" pieces (the last one), blanks compressed.
bool legacy_match(std::string_view pattern, std::string_view text, vstring *captured);
// The end rules of the older conventions for a level's structure; status
// is the line's, the result the status to give it (139 ends the part).
// A begin line of the Microsoft Mail attachment of that name (both
// names without directory parts).
bool ms_begin_matches(std::string_view name, std::string_view text);
bool has_legacy_rule(int structure);
rp_replyval legacy_rule(da_context *ctx, da_level *level, bigvstring *line, da_flags flags,
                        int32_t *indent, rp_replyval status);

// ---- part lists (da_legacy_lists.cc) ----
// A file name from a message made safe to save under: the text after the
// last "/" or "\", without CR, LF and NUL, at most 252 characters.
void safe_file_name(std::string_view raw, vstring *name);
bool build_rfc1154_partlist(da_context *ctx, da_level *level);
bool build_microsoft_mail_partlist(da_context *ctx, da_level *level, he_line_types type);
void build_dmw_partlist(da_context *ctx, da_level *level);
// The first record of a level's list of a kind, or null.
template <typename T>
T *first_part(const da_level *level, uint8_t ptype) {
    return level->partlist.ptype == ptype ? static_cast<T *>(level->partlist.first) : nullptr;
}

// ---- typing (da_legacy_analyze.cc) ----
da_part set_message(da_context *ctx, da_level *b);
// Sets type and subtype (parameters kept).
void set_type(da_level *b, const char *type, const char *subtype);
// A file name as the NAME type parameter and, with disposition, as the
// "attachment" disposition with its filename parameter; a valid date as
// the creation-date parameter.
void name_part(da_level *b, std::string_view raw_name, bool disposition, const time_vector *date);
// Writes the level's type, transfer encoding (when above 0) and
// disposition (when set) into its header in place of any such lines.
void label_part(da_level *b);
// Steps of the header analysis for the older conventions: the whole
// Content-type value naming an in-body or Sun container (true when it
// did), and the analysis of a part without a content type.
bool analyze_legacy_content_type(da_context *ctx, da_level *b, bool remove, da_part *kind);
da_part analyze_legacy(da_context *ctx, da_level *b, bool message, bool remove);
// Types the bottom level as the first body part of the list of
// list_level and removes that record; the kind of the part.
da_part analyze_rfc1154_encoding(da_context *ctx, da_level *list_level);
// Types the bottom level as a Sun attachment; how it ends (1 count lines,
// 2 a separator, 3 count bytes; counts go to the parent).
int analyze_sun_header(da_context *ctx, bool remove, da_part *kind);
// Applies the first DMW record of a container to its new part.
void apply_dmw_names(da_context *ctx, da_level *container, bool middle);

// ---- descent (da_legacy_down.cc) ----
struct legacy_call {
    da_context *ctx;
    void *rctx;
    he_read_line_routine reader;
    void *wctx;
    da_write_line_routine writer;
    da_part *kind;
};
bool is_legacy_state(int structure);
rp_replyval legacy_state(legacy_call &c, da_level *m);
// The preamble of a container goes to the writer (da_down.cc); false when
// the container has no part, with *result set.
bool read_preamble(legacy_call &c, rp_replyval *result);
// One line of a container as its own reader sees it (its pending lines,
// its decoded content), without its end rule (da_rtxt.cc).
rp_replyval read_own_line(da_context *ctx, da_level *level, bigvstring *line, da_flags *flags,
                          void *rctx, he_read_line_routine reader);

// ---- tar archives (da_tar.cc) ----
inline constexpr rp_replyval tar_header_status = 96;
inline constexpr rp_replyval tar_member_end = 32;
inline constexpr rp_replyval tar_archive_end = 11;
inline bool is_tar_level(const da_level *level) {
    return level->structure == da_multipart_next_front ||
           level->structure == da_multipart_next_middle;
}
// Receives decoded archive lines.
struct tar_sink {
    void *context1;
    void (*put)(void *context1, const char *text, int32_t length, da_flags flags,
                rp_replyval status);
};
void tar_start(da_level *level);
void tar_feed(da_level *level, const char *bytes, int32_t length, bool last, tar_sink &out);
void tar_dispose(da_level *level);
// The member name of a header block: the first 100 bytes up to a NUL,
// blanks dropped.
void tar_member_name(std::string_view block, vstring *name);
rp_replyval analyze_tar(da_context *ctx, void *rctx, he_read_line_routine reader);
// True when the walk can decode an encoding for a tar archive.
bool decodable_archive_encoding(int encoding);

}  // namespace vorl::mime

#endif
