// listing_message.cc - the view of one stored message.
//
// The message is named by its 19-character file name; a name holding "/",
// NUL or a control byte is a file that cannot be read, so no path is
// formed from it.  The head is read whole and checked (every position and
// length within it) and the file stays open for the message text, which
// is written line by line: CR LF ends a line, a leading "." is removed
// once per line, 512 bytes are read at a time and a line cut by a read is
// written in pieces.  The header keyword stops after the first empty line.
//
// Interface (vorl/mailcrib/listing.h): MAILCRIB_format_message,
// MAILCRIB_format_message_d, MAILCRIB_format_message_mime_d;
// listing_message_element (mailcrib/listing_expand.h).  Diagnostics: none.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mailcrib/listing_expand.h"
#include "mailcrib/listing_render.h"
#include "vorl/mailcrib/groups.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"

namespace {

constexpr int32_t kReadSize = 512;

// The counted item at pos of the head: tag, length, text.
bool item(const format_message_s &m, uint32_t pos, std::string *text, uint32_t *next = nullptr) {
    if (pos == 0 || uint64_t{pos} + 2 > m.dump_len) return false;
    const auto len = static_cast<unsigned char>(m.dump[pos + 1]);
    if (uint64_t{pos} + 2 + len > m.dump_len) return false;
    text->assign(m.dump + pos + 2, len);
    if (next != nullptr) *next = pos + 2 + len;
    return true;
}

// Every recipient as user@domain (the domain from version 1 on).
std::vector<std::string> recipients(const format_message_s &m) {
    std::vector<std::string> out;
    uint32_t pos = m.preamble.first_to_pos;
    for (uint32_t i = 0; i < m.preamble.recipient_count; ++i) {
        std::string user, orig, domain;
        if (!item(m, pos, &user, &pos) || !item(m, pos, &orig, &pos)) break;
        if (m.preamble.msg_version >= 1) {
            if (!item(m, pos, &domain, &pos)) break;
            if (!domain.empty()) user += "@" + domain;
        }
        out.push_back(user);
    }
    return out;
}

int32_t put(listing_state &s, const std::string &t, bool eol) {
    return s.write_output(s.ctx, t.data(), static_cast<int32_t>(t.size()), eol ? 1 : 0, 0);
}

int32_t rendered(listing_state &s, const MAILCRIB_format_element *e, const std::string &v, bool eol) {
    char buf[kRenderMax + 1];
    const int32_t n = render_text(buf, e, v.c_str());
    return put(s, std::string(buf, static_cast<size_t>(n)), eol);
}

// The message text line by line; header_only stops after the first empty
// line.
int32_t message_text(listing_state &s, const format_message_s &m, bool header_only) {
    if (lseek(s.msg_fd, m.preamble.msg_data_pos, SEEK_SET) < 0) return 0;
    std::string line;
    bool line_written = false, first = true, cr = false;
    char buf[kReadSize];
    for (;;) {
        const ssize_t got = read(s.msg_fd, buf, kReadSize);
        const ssize_t n = got < 0 ? 0 : got;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (cr) {
                cr = false;
                if (c == '\n') {
                    const bool empty = line.empty() && !line_written;
                    const int32_t status = put(s, line, true);
                    if (status != 0) return status;
                    line.clear();
                    line_written = false;
                    first = true;
                    if (header_only && empty) return 0;
                    continue;
                }
                line += '\r';
                first = false;
            }
            if (c == '\r') {
                cr = true;
                continue;
            }
            if (first && c == '.') {
                first = false;
                continue;
            }
            first = false;
            line += c;
        }
        const bool last = n < kReadSize;
        if (last && cr) line += '\r';
        if (!line.empty() || (last && line_written)) {
            const int32_t status = put(s, line, last);
            if (status != 0) return status;
            line.clear();
            line_written = !last;
        }
        if (last) return 0;
    }
}

bool good_name(const char *fspec, int32_t len) {
    if (fspec == nullptr || len != MAILCRIB_FILENAME_SIZE) return false;
    for (int32_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(fspec[i]);
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Whether a manager may see the message: one recipient it may manage.
bool manageable(const format_message_s &m, MAILCRIB_user_context *mgr, const char *domain, int32_t dlen) {
    uint32_t pos = m.preamble.first_to_pos;
    for (uint32_t i = 0; i < m.preamble.recipient_count; ++i) {
        std::string user, orig, dom;
        if (!item(m, pos, &user, &pos) || !item(m, pos, &orig, &pos)) return false;
        if (m.preamble.msg_version >= 1 && !item(m, pos, &dom, &pos)) return false;
        const std::string d = m.preamble.msg_version >= 1 ? dom : std::string(domain != nullptr ? domain : "",
                                                                               static_cast<size_t>(dlen));
        if (MAILCRIB_group_user_ismember(mgr, d.data(), static_cast<int32_t>(d.size()), user.data(),
                                         static_cast<int32_t>(user.size())) == 0)
            return true;
    }
    return false;
}

// The open message: its head and file, released with the view.
struct OpenMessage {
    format_message_s m{};
    char *info = nullptr;
    int fd = -1;
    ~OpenMessage() {
        free(info);
        if (fd >= 0) close(fd);
    }
    bool open(const char *fspec) {
        char name[MAILCRIB_FILENAME_SIZE + 1];
        memcpy(name, fspec, MAILCRIB_FILENAME_SIZE);
        name[MAILCRIB_FILENAME_SIZE] = '\0';
        vstring path;
        if (MAILCRIB_msg_to_file(name, &path, nullptr) != 0) return false;
        if (MAILCRIB_message_dump(path.body, path.length, &info, &fd) != 0) return false;
        memcpy(&m.preamble, info, sizeof m.preamble);
        m.dump = info;
        m.dump_len = m.preamble.msg_data_pos;
        return true;
    }
};

}  // namespace

int32_t listing_message_element(listing_state &s, const MAILCRIB_format_element *e, const format_message_s &m) {
    switch (e->elem_type) {
    case kKindMsgText: {
        std::string t;
        uint32_t pos;
        memcpy(&pos, reinterpret_cast<const char *>(&m.preamble) + e->offset, sizeof pos);
        if (!item(m, pos, &t)) return 0;
        return rendered(s, e, t, e->eol != 0);
    }
    case kKindChannel: {
        const char *c = m.preamble.channel;
        size_t n = 0;
        while (n < sizeof m.preamble.channel && c[n] != ' ' && c[n] != '\0') ++n;
        return rendered(s, e, std::string(c, n), e->eol != 0);
    }
    case kKindEnvTo: {
        const std::vector<std::string> to = recipients(m);
        for (size_t i = 0; i < to.size(); ++i) {
            const bool last = i + 1 == to.size();
            int32_t status = rendered(s, e, to[i], last && e->eol != 0);
            if (status == 0 && !last) status = put(s, ", ", false);
            if (status != 0) return status;
        }
        return 0;
    }
    case kKindHeader:
        return s.mime ? 0 : message_text(s, m, true);
    case kKindContent:
        if (!s.mime) return message_text(s, m, false);
        if (s.extra == nullptr || s.extra->callback == nullptr) return 0;
        return s.extra->callback(s.extra->callback_ctx, s.extra->usr_ctx);
    }
    return 0;
}

int32_t MAILCRIB_format_message_mime_d(MAILCRIB_format_element *e, int32_t do_mime, MAILCRIB_user_context *mgr_ctx,
                                       const char *domain, int32_t dlen, const char *fspec, int32_t fspec_len,
                                       void *ctx, MAILCRIB_format_output_t write_output, format_extra *extra) {
    if (write_output == nullptr) return MAILCRIB_ERR_BADARG;
    if (e == nullptr || fspec == nullptr) return 0;
    listing_state s = listing_start(ctx, write_output, domain, dlen);
    s.fspec = fspec;
    s.fspec_len = fspec_len;
    s.mime = do_mime != 0;
    s.extra = extra;
    OpenMessage msg;
    if (!good_name(fspec, fspec_len) || !msg.open(fspec) ||
        (mgr_ctx != nullptr && !manageable(msg.m, mgr_ctx, domain, s.dlen))) {
        s.none = true;
        return listing_pass(s, e);
    }
    s.msg_fd = msg.fd;
    s.slot[kSlotMessage] = &msg.m;
    if (extra != nullptr && extra->msgs != nullptr && extra->msg_id >= 1 && extra->msg_id <= extra->msg_count) {
        s.msgs = extra->msgs;
        s.list_len = extra->msg_count;
        s.pass = extra->msg_id;
        s.slot[kSlotMessageRef] = &extra->msgs[extra->msg_id - 1];
    }
    return listing_pass(s, e);
}

int32_t MAILCRIB_format_message_d(MAILCRIB_format_element *e, MAILCRIB_user_context *mgr_ctx, const char *domain,
                                  int32_t dlen, const char *fspec, int32_t fspec_len, void *ctx,
                                  MAILCRIB_format_output_t write_output) {
    return MAILCRIB_format_message_mime_d(e, 0, mgr_ctx, domain, dlen, fspec, fspec_len, ctx, write_output,
                                          nullptr);
}

int32_t MAILCRIB_format_message(MAILCRIB_format_element *e, const char *fspec, int32_t fspec_len, void *ctx,
                                MAILCRIB_format_output_t write_output) {
    return MAILCRIB_format_message_mime_d(e, 0, nullptr, nullptr, 0, fspec, fspec_len, ctx, write_output, nullptr);
}
