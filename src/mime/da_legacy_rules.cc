// da_legacy_rules.cc - the end-of-part rules of the older attachment
// conventions: the wildcard patterns that end a part (begin lines, end
// lines, the BinHex notice, PATHWORKS markers, Sun separators, AT&T Mail
// part starts), counted lines and bytes, colon counting of BinHex blocks,
// the line after an end line, and the members of a tar archive.
//
// Interface (da_legacy.h): legacy_match, has_legacy_rule, legacy_rule.
//
// Patterns are matched without regard to case against the line from the
// indent on, without its trailing blanks and tabs.  A pattern is compiled
// only for a line that begins with the pattern's literal head, so the
// usual text line costs a comparison of a few bytes.  A line that ends a
// part and belongs to what follows is pushed back onto the container's
// pending lines, where the next state reads it again.
//
// Diagnostics: none.
#include <cstring>

#include "da_legacy.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"
#include "vorl/util/wild.h"

namespace vorl::mime {
namespace {

constexpr char quote_char = '\\';

// The literal characters a pattern begins with.
std::string_view literal_head(std::string_view pattern) {
    size_t n = pattern.find_first_of("\\*%?");
    return pattern.substr(0, n == std::string_view::npos ? pattern.size() : n);
}

bool head_matches(std::string_view head, std::string_view text) {
    if (text.size() < head.size()) return false;
    for (size_t i = 0; i < head.size(); ++i)
        if (convert_to_lowercase[static_cast<unsigned char>(head[i])] !=
            convert_to_lowercase[static_cast<unsigned char>(text[i])])
            return false;
    return true;
}

std::string_view trimmed(const bigvstring *line, int32_t indent) {
    int32_t n = line->length;
    if (indent > n) indent = n;
    while (n > indent && (line->body[n - 1] == ' ' || line->body[n - 1] == '\t')) --n;
    return {line->body + indent, static_cast<size_t>(n - indent)};
}

// Pushes the line (from its indent) back in front of the level's pending
// lines and ends the part.
rp_replyval push_back_and_end(da_context *ctx, da_level *level, const bigvstring *line,
                              da_flags flags, int32_t indent) {
    if (indent > line->length) indent = line->length;
    push_front_cell(level, text_cell(ctx, line->body + indent, line->length - indent, flags));
    level->end_seen = false;
    return end_part(ctx, false);
}

// Ends the part at a matching line, the captured text kept in boundary1.
rp_replyval pattern_end(da_context *ctx, da_level *level, std::string_view text,
                        rp_replyval status) {
    vstring captured;
    std::string_view pattern = view(level->boundary1);
    if (pattern.empty() || !legacy_match(pattern, text, &captured)) return status;
    copyvstring(&level->boundary1, &captured);
    return end_part(ctx, false);
}

// The in-body scan: a begin line (flag 1) or a BinHex notice (flag 2).
rp_replyval scan_end(da_context *ctx, da_level *level, std::string_view text, rp_replyval status) {
    vstring captured;
    if (level->boundary1.length > 0 && legacy_match(view(level->boundary1), text, &captured)) {
        copyvstring(&level->boundary1, &captured);
        level->boundary2.length = 1;
        return end_part(ctx, false);
    }
    if (level->boundary2.length > 2 && legacy_match(view(level->boundary2), text, nullptr)) {
        level->boundary2.length = 2;
        return end_part(ctx, false);
    }
    return status;
}

// After an attachment's end line (delivered), the next line ends it.
rp_replyval end_line_rule(da_context *ctx, da_level *level, const bigvstring *line, da_flags flags,
                          int32_t indent, std::string_view text, rp_replyval status,
                          bool exact) {
    if (level->end_seen) return push_back_and_end(ctx, level, line, flags, indent);
    bool end = exact ? head_matches("end", text) && text.size() == 3
                     : legacy_match(view(level->boundary1), text, nullptr);
    if (end) level->end_seen = true;
    return status;
}

// A BinHex block ends after the line that holds its second colon.
rp_replyval colon_rule(da_context *ctx, da_level *level, const bigvstring *line, da_flags flags,
                       int32_t indent, rp_replyval status) {
    if (level->boundary2.length > 1) return push_back_and_end(ctx, level, line, flags, indent);
    for (int32_t i = indent; i < line->length; ++i)
        if (line->body[i] == ':' && level->boundary2.length < VSTRING_CAPACITY)
            ++level->boundary2.length;
    return status;
}

bool is_quick_family(int s, int first) { return s == first || s == first + 5 || s == first + 10; }

}  // namespace

bool legacy_match(std::string_view pattern, std::string_view text, vstring *captured) {
    if (captured) captured->length = 0;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (!head_matches(literal_head(pattern), text)) return false;
    static thread_local match_wild_pattern compiled;
    compiled.length = 0;
    build_wild_pattern(pattern.data(), static_cast<int32_t>(pattern.size()), compiled.body,
                       &compiled.length, MATCH_WILD_PATTERN_SIZE, true, quote_char);
    static thread_local char folded[BIGVSTRING_CAPACITY + 1];
    size_t n = text.size() > BIGVSTRING_CAPACITY ? BIGVSTRING_CAPACITY : text.size();
    for (size_t i = 0; i < n; ++i)
        folded[i] = static_cast<char>(convert_to_lowercase[static_cast<unsigned char>(text[i])]);
    vstringl *pieces = nullptr;
    bool matched = pattern_match_wild(compiled.body, 1, compiled.length, folded,
                                      static_cast<int32_t>(n), text.data(), 0, captured != nullptr,
                                      &pieces);
    if (matched && captured) {
        vstringl *last = pieces;
        while (last && last->link) last = last->link;
        if (last) compress_blanks(&last->val, captured);
    }
    dispose_vstringl_list(&pieces);
    return matched;
}

bool ms_begin_matches(std::string_view name, std::string_view text) {
    vstring captured, a, b;
    if (!legacy_match(begin_pattern, text, &captured)) return false;
    safe_file_name(view(captured), &a);
    set_vstring(&b, name);
    compress_blanks(&b, &b);
    safe_file_name(view(b), &b);
    return equal_nocase(view(a), view(b));
}

bool has_legacy_rule(int s) {
    switch (s) {
    case da_multipart_rfc1154_front:
    case da_multipart_rfc1154_middle:
    case da_microsoft_mail_middle1:
    case da_microsoft_mail_middle2:
    case da_pathworks_mail_middle1:
    case da_pathworks_mail_middle2:
    case da_multipart_sun_front:
    case da_multipart_sun_middle1:
    case da_multipart_sun_middle2:
    case da_multipart_sun_middle3:
    case da_multipart_attmail_middle:
    case da_multipart_next_front:
    case da_multipart_next_middle: return true;
    default:
        return is_quick_family(s, da_quickmail_mail_middle1) ||
               is_quick_family(s, da_quickmail_mail_middle2) ||
               is_quick_family(s, da_quickmail_mail_middle3);
    }
}

rp_replyval legacy_rule(da_context *ctx, da_level *level, bigvstring *line, da_flags flags,
                        int32_t *indent, rp_replyval status) {
    int s = level->structure;
    std::string_view text = trimmed(line, *indent);
    switch (s) {
    case da_multipart_rfc1154_front:
    case da_multipart_rfc1154_middle:
        // The line that takes the count below 0 separates body parts.
        if (--level->count < 0) return end_part(ctx, false);
        return status;
    case da_microsoft_mail_middle1:
        if (ms_begin_matches(view(level->boundary1), text)) return end_part(ctx, false);
        return status;
    case da_pathworks_mail_middle1:
    case da_multipart_sun_front:
    case da_multipart_sun_middle2:
    case da_multipart_attmail_middle: return pattern_end(ctx, level, text, status);
    case da_microsoft_mail_middle2:
    case da_pathworks_mail_middle2:
        return end_line_rule(ctx, level, line, flags, *indent, text, status, false);
    case da_multipart_sun_middle1:
        if (--level->count < 0) return push_back_and_end(ctx, level, line, flags, *indent);
        return status;
    case da_multipart_sun_middle3:
        level->count -= line->length - *indent + 2;
        if (level->count < 0) return push_back_and_end(ctx, level, line, flags, *indent);
        return status;
    case da_multipart_next_front:
    case da_multipart_next_middle:
        if (status == tar_member_end || status == tar_archive_end)
            return end_part(ctx, status == tar_archive_end);
        return status;
    default: break;
    }
    if (is_quick_family(s, da_quickmail_mail_middle1)) return scan_end(ctx, level, text, status);
    if (is_quick_family(s, da_quickmail_mail_middle2))
        return end_line_rule(ctx, level, line, flags, *indent, text, status, true);
    if (is_quick_family(s, da_quickmail_mail_middle3))
        return colon_rule(ctx, level, line, flags, *indent, status);
    return status;
}

}  // namespace vorl::mime
