// rfc1413.cc - the user named by an identification service's reply.
//
// The reply's fields are split at ":"; the second, blanks compressed,
// must be USERID in any case, and the fourth, blanks compressed, is the
// user.  A user holding "@", "[", "]", a blank or a control byte is not
// taken: a name check that puts it before "@" in an identification text
// must not be steered by what the peer's service answers.
//
// Interface (vorl/smtp/ident.h): rfc1413_parse, smtp_userid_string.
// Diagnostics: none.
#include <string.h>
#include <strings.h>

#include <string_view>

#include "vorl/smtp/ident.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

const shortvstring smtp_userid_string = {6, "USERID"};

namespace {

// Field n of the text split at ':', blanks compressed; false when the
// text has fewer fields.
bool field(std::string_view text, int n, vstring *out) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        const size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) return false;
        start = colon + 1;
    }
    size_t end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    vstring raw;
    initstring(&raw, text.data() + start, static_cast<int32_t>(end - start));
    compress_blanks(&raw, out);
    return true;
}

bool takeable(const vstring &user) {
    if (user.length <= 0) return false;
    for (int32_t i = 0; i < user.length; ++i) {
        const auto c = static_cast<unsigned char>(user.body[i]);
        if (c <= ' ' || c == 0x7f || c == '@' || c == '[' || c == ']') return false;
    }
    return true;
}

}  // namespace

void rfc1413_parse(vstring *reply, char *out, int32_t *out_length) {
    if (reply == nullptr || out == nullptr || out_length == nullptr) return;
    if (reply->length > 0 && reply->body[reply->length - 1] == '\n') reply->length--;
    if (reply->length > 0 && reply->body[reply->length - 1] == '\r') reply->length--;
    reply->body[reply->length < 0 ? 0 : reply->length] = '\0';
    const std::string_view text(reply->body, static_cast<size_t>(reply->length < 0 ? 0 : reply->length));
    vstring type, user;
    if (!field(text, 1, &type)) return;
    if (type.length != smtp_userid_string.length ||
        strncasecmp(type.body, smtp_userid_string.body, static_cast<size_t>(type.length)) != 0)
        return;
    if (!field(text, 3, &user) || !takeable(user)) return;
    memcpy(out, user.body, static_cast<size_t>(user.length));
    *out_length = user.length;
}
