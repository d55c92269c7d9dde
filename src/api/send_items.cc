// send_items.cc - reading the item list of the one-call submission into a
// send_request.
//
// Items are read in order; a setting applies to the items after it.  Each
// value is read by the kind of its code (string, long string, integer,
// routine, source, switch) and nothing is read beyond the length an item
// gives or the 4 bytes of an integer.  A chained list (VORL_ITEM_LIST)
// continues the reading at its first item; a list address already read
// gives VORL__BADITEMADDR, so a list leading back to itself ends.  Under
// debug the string and integer failures are reported on standard output
// with the item's position and code.

#include <cstdio>
#include <cstring>
#include <set>

#include "api/send_internal.h"
#include "vorl/os/environment.h"
#include "vorl/status.h"

namespace vorl::send {

namespace {

// Fax attribute items 9 to 20 carry these key codes.
constexpr int32_t kFaxKeys[12] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13};

struct item_reader {
    send_request &r;
    int position = 0;  // 1-based over all lists

    void debug_line(const char *format, const item_list_record &item) const {
        if (r.debug > 0) printf(format, position, item.item_code);
    }

    // A value of at most max bytes: the empty string for a length of 0 or
    // below.
    int32_t text(const item_list_record &item, int32_t max, std::string &out, bool report) {
        out.clear();
        if (item.item_length <= 0) return VORL__OK;
        if (item.item_address == nullptr) {
            if (report) debug_line("Zero string item address for item #%d code %d\n", item);
            return VORL__BADITEMADDR;
        }
        if (item.item_length > max) {
            if (report) debug_line("String size > 252 for item #%d code %d\n", item);
            return VORL__STRTRUERR;
        }
        out.assign(static_cast<const char *>(item.item_address), static_cast<size_t>(item.item_length));
        return VORL__OK;
    }

    int32_t string(const item_list_record &item, std::string &out) { return text(item, kStringMax, out, true); }

    int32_t integer(const item_list_record &item, int32_t &out) {
        if (item.item_length != 4) {
            debug_line("Integer size <> 4 for item #%d code %d\n", item);
            return VORL__BADITEMSIZE;
        }
        if (item.item_address == nullptr) {
            debug_line("Zero integer item address for item #%d code %d\n", item);
            return VORL__BADITEMADDR;
        }
        memcpy(&out, item.item_address, sizeof out);
        return VORL__OK;
    }

    template <class Routine>
    int32_t routine(const item_list_record &item, Routine &out) {
        if (item.item_address == nullptr) return VORL__BADITEMADDR;
        out = reinterpret_cast<Routine>(item.item_address);
        return VORL__OK;
    }

    source_record current_source(contains_kind contains) const {
        source_record s;
        s.contains = contains;
        if (contains == contains_body) {
            s.mode = r.mode;
            s.encoding = r.encoding;
            s.separator = r.separator;
            s.separator_given = r.separator_given;
            s.content_type = r.content_type;
        } else {
            s.mode = 0;
            s.encoding = 0;
        }
        s.dot_mode = r.dot_mode;
        s.attachment = r.attachment;
        s.attachment_name = r.attachment_name;
        s.no_disposition = r.no_disposition;
        s.disposition = r.disposition;
        return s;
    }

    int32_t source(const item_list_record &item, contains_kind contains, bool file) {
        if (item.item_address == nullptr) {
            debug_line("Zero file item address for item #%d code %d\n", item);
            return VORL__BADITEMADDR;
        }
        source_record s = current_source(contains);
        if (file) {
            if (item.item_length <= 0) {
                debug_line("Zero file name length for item #%d code %d\n", item);
                return VORL__BADITEMSIZE;
            }
            if (item.item_length > kStringMax) {
                debug_line("File name length > 252 for item #%d code %d\n", item);
                return VORL__STRTRUERR;
            }
            s.isafile = true;
            s.file_name.assign(static_cast<const char *>(item.item_address), static_cast<size_t>(item.item_length));
        } else {
            if (item.item_length == 0) {
                debug_line("Zero file name length for item #%d code %d\n", item);
                return VORL__BADITEMSIZE;
            }
            s.routine = reinterpret_cast<vorl_send_content_routine>(item.item_address);
        }
        r.sources.push_back(std::move(s));
        return VORL__OK;
    }

    int32_t address(item_list_record &item, address_kind kind) {
        if (r.return_results && item.item_address == nullptr) return VORL__BADITEMADDR;
        address_record a;
        const int32_t status = text(item, kStringMax, a.text, false);
        if (status != VORL__OK) return status;
        a.kind = kind;
        a.notify = r.notify;
        a.item = &item;
        r.addresses.push_back(std::move(a));
        return VORL__OK;
    }

    int32_t start(address_kind kind, int mode) {
        address_record a;
        a.kind = kind;
        a.entry_mode = mode;
        a.notify = r.notify;
        r.addresses.push_back(std::move(a));
        return VORL__OK;
    }

    // An attribute (key code) or, with key 0, the domain of the current
    // fax or printer address.
    int32_t attribute(const item_list_record &item, int32_t key) {
        if (r.addresses.empty() || r.addresses.back().entry_mode == entry_db) return VORL__MISGNSTART;
        std::string value;
        const int32_t status = text(item, kStringMax, value, false);
        if (status != VORL__OK) return status;
        address_record &a = r.addresses.back();
        if (key == 0)
            a.domain = "@" + value;
        else
            a.attributes.emplace_back(key, std::move(value));
        return VORL__OK;
    }

    void set_mode(int32_t mode, const char *separator) {
        r.mode = mode;
        r.separator_given = separator != nullptr;
        r.separator = separator != nullptr ? separator : "";
    }

    int32_t notify(const item_list_record &item) {
        int32_t flags = 0;
        const int32_t status = integer(item, flags);
        if (status != VORL__OK) return status;
        int32_t word = 256;
        if (flags & 1) word += 1;
        else if (flags & 2) word += 2;
        if (flags & 64) word += 64;
        else word += flags & (4 | 8 | 16 | 32);
        r.notify = word;
        return VORL__OK;
    }

    int32_t encoding(int32_t code) {
        static constexpr struct {
            int32_t code, encoding;
        } kEncodings[] = {{68, -1}, {69, 0},  {70, 1},  {71, 2},   {72, 3},   {73, 5},   {74, 6},
                          {75, 7},  {106, 8}, {76, 10}, {77, 11},  {107, 12}, {108, 14}, {109, 15},
                          {110, 16}, {78, 17}, {111, 19}, {79, 21}};
        for (const auto &e : kEncodings)
            if (e.code == code) {
                r.encoding = e.encoding;
                return VORL__OK;
            }
        return VORL__BADITEMCODE;
    }

    int32_t item(item_list_record &item);
};

int32_t item_reader::item(item_list_record &item) {
    const int32_t code = item.item_code;
    if (code == VORL_HDR_X_ORGANIZATION) return string(item, r.header_values[VORL_HDR_ORGANIZATION - VORL_HDR_FROM]);
    if (code >= VORL_HDR_FROM && code <= VORL_HDR_SUBJECT) return string(item, r.header_values[code - VORL_HDR_FROM]);
    if (code >= VORL_FAX_AFTER && code <= VORL_FAX_TTI) return attribute(item, kFaxKeys[code - VORL_FAX_AFTER]);
    if (code >= VORL_PRT_OU1 && code <= VORL_PRT_OU9) return attribute(item, 5);
    if ((code >= 68 && code <= 79) || (code >= 106 && code <= 111)) return encoding(code);
    if (code >= 59 && code <= 62) return VORL__OK;
    std::string scratch;
    int32_t status = VORL__OK;
    switch (code) {
        case VORL_ENV_FROM:
            r.env_from_given = true;
            return string(item, r.env_from);
        case VORL_USER:
            r.user_given = true;
            return string(item, r.user);
        case VORL_SUBADDRESS: return string(item, r.subaddress);
        case VORL_TO: return address(item, to_addr);
        case VORL_CC: return address(item, cc_addr);
        case VORL_BCC: return address(item, bcc_addr);
        case VORL_TO_HEADER_ONLY: return address(item, to_hdr_addr);
        case VORL_CC_HEADER_ONLY: return address(item, cc_hdr_addr);
        case VORL_BCC_HEADER_ONLY: return address(item, bcc_hdr_addr);
        case VORL_TO_ENVELOPE_ONLY: return address(item, to_env_addr);
        case VORL_CC_ENVELOPE_ONLY: return address(item, cc_env_addr);
        case VORL_BCC_ENVELOPE_ONLY: return address(item, bcc_env_addr);
        case VORL_FAX_START: return start(to_addr, entry_fax);
        case VORL_FAX_CC_START: return start(cc_addr, entry_fax);
        case VORL_FAX_BCC_START: return start(bcc_addr, entry_fax);
        case VORL_PRT_START: return start(to_addr, entry_prt);
        case VORL_PRT_CC_START: return start(cc_addr, entry_prt);
        case VORL_PRT_BCC_START: return start(bcc_addr, entry_prt);
        case VORL_FAX_DOMAIN:
        case VORL_PRT_DOMAIN: return attribute(item, 0);
        case VORL_PRT_AT:
        case VORL_PRT_AT2: return attribute(item, 1);
        case VORL_PRT_NOTE: return attribute(item, 3);
        case VORL_PRT_O: return attribute(item, 4);
        case VORL_PRT_TN: return attribute(item, 15);
        case VORL_CONTENT_TYPE: return string(item, r.content_type);
        case VORL_HDR_LINE:
            if ((status = text(item, kLongStringMax, scratch, false)) == VORL__OK) r.extra_lines.push_back(scratch);
            return status;
        case VORL_HEADER_ROUTINE: return source(item, contains_header, false);
        case VORL_BODY_ROUTINE: return source(item, contains_body, false);
        case VORL_MESSAGE_ROUTINE: return source(item, contains_both, false);
        case VORL_HEADER_FILE: return source(item, contains_header, true);
        case VORL_BODY_FILE: return source(item, contains_body, true);
        case VORL_MESSAGE_FILE: return source(item, contains_both, true);
        case VORL_MODE_DEFAULT: set_mode(-1, nullptr); return VORL__OK;
        case VORL_MODE_TEXT: set_mode(0, nullptr); return VORL__OK;
        case VORL_MODE_RECORD: set_mode(4, nullptr); return VORL__OK;
        case VORL_MODE_BLOCK: set_mode(6, nullptr); return VORL__OK;
        case VORL_MODE_RECORD_CR: set_mode(5, "\r"); return VORL__OK;
        case VORL_MODE_RECORD_LF: set_mode(5, "\n"); return VORL__OK;
        case VORL_MODE_RECORD_CRLF: set_mode(5, "\r\n"); return VORL__OK;
        case VORL_ATTACHMENT_NAME:
            if (item.item_length <= 0 || item.item_address == nullptr) {
                r.attachment = 1;
                r.attachment_name.clear();
                return VORL__OK;
            }
            if ((status = string(item, r.attachment_name)) == VORL__OK) r.attachment = 2;
            return status;
        case VORL_NO_ATTACHMENT_NAME: r.attachment = 0; return VORL__OK;
        case VORL_DISPOSITION:
            r.no_disposition = false;
            if (item.item_length <= 0 || item.item_address == nullptr) {
                r.disposition.clear();
                return VORL__OK;
            }
            return string(item, r.disposition);
        case VORL_NO_DISPOSITION: r.no_disposition = true; return VORL__OK;
        case VORL_DOT_MODE: return integer(item, r.dot_mode);
        case VORL_BAD_ADDR_IGNORE: r.bad_address_handling = 0; return VORL__OK;
        case VORL_BAD_ADDR_NEVER: r.bad_address_handling = 1; return VORL__OK;
        case VORL_BAD_ADDR_INQUIRE: {
            os_privilege_routine stored = nullptr;  // kept, never called
            if ((status = routine(item, stored)) == VORL__OK) r.bad_address_handling = 2;
            return status;
        }
        case VORL_ENABLE_PRIVS_ROUTINE: return routine(item, r.enable_privs);
        case VORL_DISABLE_PRIVS_ROUTINE: return routine(item, r.disable_privs);
        case VORL_NO_PRIVS_ROUTINES: r.enable_privs = r.disable_privs = nullptr; return VORL__OK;
        case VORL_PROMPT_ROUTINE: return routine(item, r.prompt);
        case VORL_MAX_BLOCKS: return integer(item, r.max_blocks);
        case VORL_MAX_BYTES: return integer(item, r.max_bytes);
        case VORL_MAX_LINES: return integer(item, r.max_lines);
        case VORL_EXPAND_LIMIT: return integer(item, r.expand_limit);
        case VORL_LOGGING: return integer(item, r.logging);
        case VORL_DEBUG: return integer(item, r.debug);
        case VORL_CHANNEL_PROGRAM: os_environment.jacket_access = TRUE; return VORL__OK;
        case VORL_NOT_CHANNEL_PROGRAM: os_environment.jacket_access = FALSE; return VORL__OK;
        case VORL_SOURCE_CHANNEL: return string(item, r.source_channel);
        case VORL_RETURN_RESULTS: r.return_results = true; return VORL__OK;
        case VORL_NO_RETURN_RESULTS: r.return_results = false; return VORL__OK;
        case VORL_CHECK_WORLD: r.check_world = true; return VORL__OK;
        case VORL_NO_CHECK_WORLD: r.check_world = false; return VORL__OK;
        case VORL_HEADER_ADDRESSES:
            r.header_addresses = true;
            r.header_address_item = &item;
            return VORL__OK;
        case VORL_NO_HEADER_ADDRESSES:
            r.header_addresses = false;
            r.header_address_item = nullptr;
            return VORL__OK;
        case VORL_RESENT_ADDRESSES: r.resent_preferred = true; return VORL__OK;
        case VORL_NO_RESENT_ADDRESSES: r.resent_preferred = false; return VORL__OK;
        case VORL_AUTO_REPORT: return integer(item, r.auto_report);
        case VORL_FIRST_LINE:
            r.first_line_given = true;
            return text(item, kLongStringMax, r.first_line, false);
        case VORL_NO_FIRST_LINE:
            r.first_line_given = false;
            r.first_line.clear();
            return VORL__OK;
        case VORL_NOTIFY: return notify(item);
        case VORL_USER_HEADERS: r.user_headers = true; return VORL__OK;
        case VORL_NO_USER_HEADERS: r.user_headers = false; return VORL__OK;
        default: return VORL__BADITEMCODE;
    }
}

}  // namespace

int32_t read_send_items(item_list_record *items, send_request &request) {
    item_reader reader{request};
    std::set<const item_list_record *> lists_read;
    if (items != nullptr) lists_read.insert(items);
    for (item_list_record *item = items; item != nullptr;) {
        ++reader.position;
        if (item->item_code == 0) return VORL__OK;
        if (item->item_code == VORL_ITEM_LIST) {
            auto *next = static_cast<item_list_record *>(item->item_address);
            if (next == nullptr || !lists_read.insert(next).second) return VORL__BADITEMADDR;
            item = next;
            continue;
        }
        const int32_t status = reader.item(*item);
        if (status != VORL__OK) return status;
        ++item;
    }
    return VORL__OK;  // no list at all: nothing to read
}

}  // namespace vorl::send
