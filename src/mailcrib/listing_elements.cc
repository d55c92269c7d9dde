// listing_elements.cc - the value of one element in one pass of a
// listing.
//
// Every keyword reads its object slot; numeric keywords render through
// their unit and set the plural and last-value state that "s", "S" and
// the comparisons read.  Texts read from profiles are cut to their fields
// (user name 32, owner 40, private data 64, group 16), whatever their
// length bytes say.
//
// Interface (mailcrib/listing_expand.h): listing_element, listing_pass,
// listing_start.  Diagnostics:
// none.
#include <sys/stat.h>
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mailcrib/listing_expand.h"
#include "mailcrib/listing_render.h"
#include "vorl/api/information.h"
#include "vorl/mailcrib/files.h"
#include "vorl/mailcrib/mailcrib.h"
#include "vorl/mailcrib/naming.h"
#include "vorl/mailcrib/userdb.h"

namespace {

struct Out {
    listing_state &s;
    const MAILCRIB_format_element *e;
    int32_t put(const char *text, size_t len, bool literal) const {
        return s.write_output(s.ctx, text, static_cast<int32_t>(len), e->eol, literal ? 1 : 0);
    }
    int32_t put(const std::string &t, bool literal) const { return put(t.data(), t.size(), literal); }
    int32_t text(const char *value) const {
        char buf[kRenderMax + 1];
        return put(buf, static_cast<size_t>(render_text(buf, e, value)), false);
    }
    int32_t text(const char *value, size_t n) const { return text(std::string(value, n).c_str()); }
};

template <typename T> T field(const void *obj, uint16_t offset) {
    T v;
    memcpy(&v, static_cast<const char *>(obj) + offset, sizeof v);
    return v;
}

// The part of a choice text before its first bar (which 0) or after it.
std::string choice(const char *f, int which, bool *had_bar = nullptr) {
    const char *bar = f != nullptr ? strchr(f, '|') : nullptr;
    if (had_bar != nullptr) *had_bar = bar != nullptr;
    if (f == nullptr) return "";
    if (bar == nullptr) return which == 0 ? "" : f;
    return which == 0 ? std::string(f, static_cast<size_t>(bar - f)) : std::string(bar + 1);
}

// Field n (from 0) of a text of fields separated by bars.
std::string bar_field(const char *f, int n) {
    std::string t = f != nullptr ? f : "";
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        const size_t bar = t.find('|', start);
        if (bar == std::string::npos) return "";
        start = bar + 1;
    }
    return t.substr(start, t.find('|', start) - start);
}

void set_number(listing_state &s, double v) {
    s.lastv = v;
    s.plural = v != 1.0;
}

// A number of seconds as days and a clock.
std::string dhms(uint32_t v) {
    char b[48];
    snprintf(b, sizeof b, "%u %02u:%02u:%02u", v / 86400, v / 3600 % 24, v / 60 % 60, v % 60);
    return b;
}

int32_t numeric(const Out &o, double raw, bool is_counter) {
    listing_state &s = o.s;
    const MAILCRIB_format_element *e = o.e;
    char buf[kRenderMax + 1];
    int32_t n;
    static const double kUnits[] = {1, 1, 1, 1024, 1048576, 1073741824, 1, 1, 1, 1, 1, 1, 60, 3600, 86400};
    switch (e->scale) {
    case 0:
    case 1:
    case 11:
        set_number(s, raw);
        n = render_integer(buf, e, static_cast<long long>(raw));
        break;
    case 15:
        set_number(s, raw);
        n = render_text(buf, e, dhms(static_cast<uint32_t>(raw)).c_str());
        break;
    default: {
        double v = raw;
        if (is_counter) v *= s.block_size;
        v /= e->scale >= 0 && e->scale < 15 ? kUnits[e->scale] : 1;
        set_number(s, v);
        n = render_real(buf, e, v);
    }
    }
    return o.put(buf, static_cast<size_t>(n), false);
}

std::string ctime_text(uint32_t t) {
    if (t == 0) return "No time recorded";
    const time_t tt = t;
    char b[64];
    if (ctime_r(&tt, b) == nullptr) return "";
    std::string r = b;
    if (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
}

const char *const kProfileFlags[][2] = {
    {"\x02", "DISMAIL"},     {"\x01", "DISUSER"},      {"\x04", "LOCKPWD"},  {"\x08", "MANAGE"},
    {"\x20", "MIGRATED"},    {"\x80", "PWD_ELSEWHERE"}, {"\x10", "SPARE_05"}, {"\x40", "FLAG_07"},
};
const char *const kHighFlags[] = {"PWD_DISPLAIN", "FLAG_10", "FLAG_11", "FLAG_12",
                                  "FLAG_13",      "FLAG_14", "QUOTA_WARN", "FLAG_16"};

std::string flag_words(uint32_t flags, bool reference) {
    std::string out;
    auto add = [&out](const char *w) { out += (out.empty() ? "" : ", ") + std::string(w); };
    if (reference) {
        if (flags & 1) add("READ");
        if (flags & 2) add("DELETED");
        return out;
    }
    for (const auto &f : kProfileFlags)
        if (flags & static_cast<unsigned char>(f[0][0])) add(f[1]);
    for (int i = 0; i < 8; ++i)
        if (flags & (0x100u << i)) add(kHighFlags[i]);
    return out;
}

// Texts from the process: build identification, date, host name.
int32_t process_text(const Out &o) {
    char b[kRenderMax + 1];
    int len = sizeof b - 1;
    switch (o.e->elem_type) {
    case kKindIdent: {
        char date[64];
        int dlen = sizeof date;
        len = 32;
        if (VORLgetImageInfo(b, &len, date, &dlen) != 1 || len <= 0) return o.text("V?.?-?");
        break;
    }
    case kKindTime:
        if (VORLgetDateTime(b, &len) != 1 || len <= 0) return o.text("?");
        break;
    default:
        len = 65;
        if (VORLgetHostName(b, &len) != 1 || len <= 0) return o.text("127.0.0.1");
    }
    return o.text(b, static_cast<size_t>(len));
}

int32_t neighbour(const Out &o) {
    const listing_state &s = o.s;
    if (s.msgs == nullptr) return 0;
    const int32_t pos[] = {1, s.pass - 1, s.pass + 1, s.list_len};
    const int32_t p = pos[o.e->ptr_index & 3];
    if (p < 1 || p > s.list_len) return 0;
    char buf[kRenderMax + 1];
    const std::string name(s.msgs[p - 1].filename, MAILCRIB_FILENAME_SIZE);
    return o.put(buf, static_cast<size_t>(render_text(buf, o.e, name.c_str())), true);
}

int32_t compare(const Out &o) {
    const char *f = o.e->format != nullptr ? o.e->format : "";
    const char *bar = strchr(f, '|');
    if (bar == nullptr) return 0;
    const std::string num(f, static_cast<size_t>(bar - f));
    char *end = nullptr;
    double ref = strtod(num.c_str(), &end);
    if (end == num.c_str()) ref = NAN;
    const double v = o.s.lastv;
    bool t;
    switch (o.e->ptr_index) {
    case 0: t = v == ref; break;
    case 1: t = v >= ref; break;
    case 2: t = v <= ref; break;
    default: t = !(v == ref);
    }
    const char *second = strchr(bar + 1, '|');
    if (t) return o.put(second != nullptr ? std::string(bar + 1, static_cast<size_t>(second - bar - 1)) : bar + 1, true);
    return second != nullptr ? o.put(second + 1, strlen(second + 1), true) : 0;
}

int32_t profile_filename(const Out &o, const MAILCRIB_user_data *p) {
    vstring path;
    const int32_t ulen = p->ulen > 32 ? 32 : p->ulen;
    if (MAILCRIB_user_to_file(o.s.domain, o.s.dlen, p->username, ulen, &path, nullptr) != 0) return 0;
    return o.text(path.body, static_cast<size_t>(path.length));
}

// A text holding a double quote, enclosed in quotes with each one doubled.
std::string quoted(const std::string &t) {
    if (t.find('"') == std::string::npos) return t;
    std::string out = "\"";
    for (char c : t) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

int32_t forwarding(const Out &o, const MAILCRIB_user_data *p) {
    std::string address;
    if (!listing_forward_lookup(o.s, p->username, p->ulen > 32 ? 32 : p->ulen, &address)) {
        const std::string rest = choice(o.e->format, 1);
        return strchr(o.e->format != nullptr ? o.e->format : "", '|') == nullptr || rest.empty() ? 0
                                                                                                : o.put(rest, true);
    }
    bool bar = false;
    std::string conv = choice(o.e->format, 0, &bar);
    if (!bar) conv = o.e->format != nullptr ? o.e->format : "";
    MAILCRIB_format_element with = *o.e;
    with.format = conv.c_str();
    char buf[kRenderMax + 1];
    return o.put(buf, static_cast<size_t>(render_text(buf, &with, address.c_str())), false);
}

// The stored message files below the message roots, counted once per
// expansion.
int32_t message_files(const Out &o) {
    static const char kList[] = "VORL_TABLE:mailcrib_message_paths";
    if (o.s.message_files < 0) {
        char root[253];
        MAILCRIB_get_message_path(root, 0);
        MAILCRIB_file_scan_context scan{};
        MAILCRIB_file_scan_init(&scan, kList, static_cast<int32_t>(sizeof kList - 1), root,
                                static_cast<int32_t>(strlen(root)), 1);
        vstring path;
        int64_t n = 0;
        while (MAILCRIB_file_scan(&scan, &path) == 0) {
            struct stat st;
            if (stat(path.body, &st) == 0 && S_ISREG(st.st_mode)) ++n;
        }
        MAILCRIB_file_scan_end(&scan);
        o.s.message_files = n;
    }
    return numeric(o, static_cast<double>(o.s.message_files), false);
}

int32_t object_kind(const Out &o, const void *obj) {
    const MAILCRIB_format_element *e = o.e;
    const auto *p = static_cast<const MAILCRIB_user_data *>(obj);
    switch (e->elem_type) {
    case kKindGroupName:
        return o.text(p->group, p->glen > MAILCRIB_GROUP_MAX ? MAILCRIB_GROUP_MAX : p->glen);
    case kKindUsername:
        return o.text(p->username, p->ulen > 32 ? 32 : p->ulen);
    case kKindOwner:
        return o.text(p->owner, p->olen > 40 ? 40 : p->olen);
    case kKindPrivate:
        return o.text(p->site_private, p->slen > 64 ? 64 : p->slen);
    case kKindStore:
        return o.put(bar_field(e->format, p->store_type), false);
    case kKindFilename:
        if (e->ptr_index == kSlotProfile) return profile_filename(o, p);
        if (e->ptr_index == kSlotMessage)
            return o.text(o.s.fspec, static_cast<size_t>(o.s.fspec_len > 512 ? 512 : o.s.fspec_len));
        if (e->ptr_index == kSlotMessageRef)
            return o.text(static_cast<const MAILCRIB_message_ref *>(obj)->filename, MAILCRIB_FILENAME_SIZE);
        return 0;
    case kKindFlags:
        return o.text(flag_words(e->ptr_index == kSlotMessageRef ? field<uint32_t>(obj, e->offset)
                                                                 : field<uint16_t>(obj, e->offset),
                                 e->ptr_index == kSlotMessageRef)
                          .c_str());
    case kKindTimeField:
        return o.text(ctime_text(field<uint32_t>(obj, e->offset)).c_str());
    case kKindU8:
        return numeric(o, field<uint8_t>(obj, e->offset), false);
    case kKindU32:
        return numeric(o, field<uint32_t>(obj, e->offset), false);
    case kKindCounter:
        return numeric(o, field<int32_t>(obj, e->offset), true);
    case kKindMessageFiles:
        return message_files(o);
    case kKindUidl: {
        const auto *r = static_cast<const MAILCRIB_message_ref *>(obj);
        return o.text((std::string(r->uidl, 4) + std::string(r->filename, MAILCRIB_FILENAME_SIZE)).c_str());
    }
    case kKindString:
        return o.text(static_cast<const char *>(obj) + e->offset);
    case kKindEnvTo:
    case kKindMsgText:
    case kKindChannel:
    case kKindHeader:
    case kKindContent:
        return listing_message_element(o.s, e, *static_cast<const format_message_s *>(obj));
    case kKindForwarding:
        return forwarding(o, p);
    case kKindFwdQuoted:
        return o.text(quoted(static_cast<const format_forward_s *>(obj)->addr).c_str());
    case kKindGroupQuoted: {
        std::string v = static_cast<const group_member_s *>(obj)->value;
        for (size_t i; (i = v.find(", ")) != std::string::npos;) v.erase(i + 1, 1);
        return o.text(quoted(v).c_str());
    }
    }
    if (e->elem_type >= kKindFlagBit && e->elem_type <= kKindFlagBit + 7) {
        const uint32_t flags =
            e->ptr_index == kSlotMessageRef ? field<uint32_t>(obj, e->offset) : field<uint16_t>(obj, e->offset);
        return o.put(choice(e->format, (flags >> (e->elem_type - kKindFlagBit)) & 1), false);
    }
    return 0;
}

}  // namespace

bool listing_shown(const listing_state &s, int32_t special) {
    switch (special) {
    case MAILCRIB_FORMAT_FIRST: return (s.bits & 1) != 0;
    case MAILCRIB_FORMAT_NOT_FIRST: return (s.bits & 1) == 0;
    case MAILCRIB_FORMAT_LAST: return (s.bits & 2) != 0;
    case MAILCRIB_FORMAT_NOT_LAST: return (s.bits & 2) == 0;
    default: return true;
    }
}

int32_t listing_element(listing_state &s, const MAILCRIB_format_element *e) {
    if (!listing_shown(s, e->special)) return 0;
    const Out o{s, e};
    if (e->elem_type >= kKindGroupName) {
        const void *obj = e->ptr_index < kSlots ? s.slot[e->ptr_index] : nullptr;
        if (obj == nullptr) return 0;
        if (e->elem_type == kKindMsgrId) return numeric(o, s.pass, false);
        return object_kind(o, obj);
    }
    if (s.none && e->elem_type != kKindNone && e->elem_type < kKindIdent) return 0;
    switch (e->elem_type) {
    case kKindText:
        return o.put(e->buffer != nullptr ? e->buffer : "", static_cast<size_t>(e->buflen), true);
    case kKindPlural: {
        bool bar = false;
        std::string t = choice(e->format, s.plural ? 1 : 0, &bar);
        if (!bar) t = s.plural ? (e->format != nullptr ? e->format : "") : "";
        return o.put(t, true);
    }
    case kKindFirst:
    case kKindLast: {
        const int bit = e->elem_type == kKindFirst ? 1 : 2;
        if (((s.bits & bit) != 0) != (e->ptr_index != 0)) return 0;
        return o.put(e->format != nullptr ? e->format : "", true);
    }
    case kKindNone:
        return s.none ? o.put(e->format != nullptr ? e->format : "", true) : 0;
    case kKindCompare:
        return compare(o);
    case kKindNeighbour:
        return neighbour(o);
    case kKindIdent:
    case kKindTime:
    case kKindHost:
        return process_text(o);
    case kKindUserCount: {
        int32_t n = 0;
        const int32_t status = MAILCRIB_user_count(e->ptr_index, &n);
        if (status != 0) return status;
        s.plural = n != 1;
        char buf[kRenderMax + 1];
        return o.put(buf, static_cast<size_t>(render_integer(buf, e, n)), false);
    }
    case kKindUserDomain: {
        const char *d = s.slot[kSlotDomain] != nullptr ? static_cast<const char *>(s.slot[kSlotDomain]) : s.domain;
        const size_t n = d == s.domain ? static_cast<size_t>(s.dlen) : strlen(d);
        return n == 0 ? o.text("default") : o.text(d, n);
    }
    }
    return 0;
}

int32_t listing_pass(listing_state &s, const MAILCRIB_format_element *e) {
    s.plural = false;
    for (; e != nullptr; e = e->next) {
        const int32_t status = listing_element(s, e);
        if (status != 0) return status;
    }
    return 0;
}

listing_state listing_start(void *ctx, MAILCRIB_format_output_t write_output, const char *domain, int32_t dlen) {
    listing_state s;
    s.lastv = NAN;
    s.ctx = ctx;
    s.write_output = write_output;
    s.domain = domain != nullptr ? domain : "";
    s.dlen = domain != nullptr && dlen > 0 ? dlen : 0;
    return s;
}
