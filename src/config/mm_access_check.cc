// mm_access_check.cc - the verdict of an access mapping's result flags.
//
// Y or T accept, N or F refuse, "<" and ">" check the probed string against
// an authorisation list file (accept when on it, resp. not on it); on
// acceptance "*" hands back a referral address (result 1, or 2 with S) and
// K gives 3 unless the caller holds a cookie; A hands back an extra
// argument.  Arguments come from the comma-separated argument text in the
// order: list file, referral address, extra argument.  A list file name
// holding a ".." segment or a NUL is refused, since the name can come from
// the probe.
//
// Address lists and referral addresses are parsed with repair
// (mm_address_to_tree); every mailbox of a list line, group members too,
// is compared as local part and domain, with its subaddress dropped first
// under global_flags bit 2.  A line that does not parse matches nothing; a
// referral that is not exactly one mailbox is bogus.
//
// Interface (vorl/config/mapping.h): mm_access_check_flags.
// Diagnostics: trace lines (four leading blanks) on the debug output
// stream when debug is set; the verdict is the only result.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "util/charset.h"
#include "vorl/address/parse.h"
#include "vorl/address/route.h"
#include "vorl/config/mapping.h"
#include "vorl/config/master.h"
#include "vorl/os/debug.h"
#include "vorl/os/files.h"
#include "vorl/util/config_text.h"
#include "vorl/util/scan.h"
#include "vorl/util/strings.h"

namespace vorl::config {
namespace {

class Trace {
  public:
    explicit Trace(bool on) : on_(on) {}
    void operator()(const char *fmt, ...) const __attribute__((format(printf, 2, 3))) {
        if (!on_) return;
        FILE *f = os_output_file();
        if (f == nullptr) return;
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(f, fmt, ap);
        va_end(ap);
        std::fflush(f);
    }

  private:
    bool on_;
};

bool has_either(const charset *flags, char upper) {
    return charset_has(flags, static_cast<unsigned char>(upper)) ||
           charset_has(flags, static_cast<unsigned char>(lower_case(static_cast<unsigned char>(upper))));
}

// Hands out the comma-separated elements of the argument text in turn,
// from a copy, since a referral replaces the argument text.
class Arguments {
  public:
    explicit Arguments(const vstring *argument) {
        if (argument != nullptr && argument->length > 0)
            copy_.assign(argument->body, static_cast<size_t>(std::min(argument->length, VSTRING_CAPACITY)));
        text_ = copy_;
        more_ = !text_.empty();
    }
    Arguments(const Arguments &) = delete;
    Arguments &operator=(const Arguments &) = delete;
    bool next(std::string_view *out) {
        if (!more_) return false;
        const size_t comma = text_.find(',', pos_);
        if (comma == std::string_view::npos) {
            *out = text_.substr(pos_);
            more_ = false;
        } else {
            *out = text_.substr(pos_, comma - pos_);
            pos_ = comma + 1;
        }
        return true;
    }

  private:
    std::string copy_;
    std::string_view text_;
    size_t pos_ = 0;
    bool more_ = false;
};

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_case(static_cast<unsigned char>(a[i])) != lower_case(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// A name with a NUL or a ".." path segment.
bool unsafe_list_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return true;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// One line of a plain-string list against the probed string.
bool string_line_matches(std::string_view line, std::string_view check) {
    size_t start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        const std::string_view element = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        vstring raw{}, compressed{};
        initstring(&raw, element.data(), static_cast<int32_t>(std::min<size_t>(element.size(), VSTRING_CAPACITY)));
        compress_blanks(&raw, &compressed);
        if (equal_nocase(std::string_view(compressed.body, static_cast<size_t>(compressed.length)), check)) return true;
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
}

// Parses address text with repair, no right default; null when nothing parses.
ap_address_list *parse_addresses(std::string_view text) {
    bigvstring b;
    biginitstring(&b, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), BIGVSTRING_CAPACITY)));
    return mm_address_to_tree(&b, nullptr, 0, 0, -1, FALSE);
}

// Cuts the first local word holding the subaddress character at its second
// position or later before that character and drops the words after it.
void drop_subaddress(ap_mailbox *mbox) {
    const char sub = mm_master_table != nullptr ? mm_master_table->mailer_configuration.subaddress_char[0] : '\0';
    if (sub == '\0') return;
    ap_addr_spec *spec = mbox->kind == ap_simple_kind ? mbox->un.addr : mbox->un.fulladdr->addr;
    for (ap_local *l = spec->local; l != nullptr; l = l->next) {
        const char *word = l->elem.link != nullptr ? l->elem.link->val.body + l->elem.base : "";
        const void *at = l->elem.length > 1 ? std::memchr(word + 1, sub, static_cast<size_t>(l->elem.length - 1)) : nullptr;
        if (at == nullptr) continue;
        l->elem.length = static_cast<int32_t>(static_cast<const char *>(at) - word);
        ap_dispose_local(l->next);
        l->next = nullptr;
        return;
    }
}

bool mailbox_matches(ap_mailbox *mbox, std::string_view check, bool no_subaddress) {
    if (no_subaddress) drop_subaddress(mbox);
    vstring text;
    ap_mailbox_ref_to_vstring(&text, mbox, FALSE, AP_PART_LOCAL | AP_PART_DOMAIN);
    return equal_nocase(std::string_view(text.body, static_cast<size_t>(text.length)), check);
}

// An address line: any of its mailboxes, group members too, matches.
bool address_line_matches(std::string_view line, std::string_view check, bool no_subaddress) {
    ap_address_list *list = parse_addresses(line);
    bool found = false;
    for (const ap_address_list *l = list; l != nullptr && !found; l = l->next) {
        ap_address *a = l->elem;
        if (a->kind == ap_mailbox_kind) {
            found = mailbox_matches(a->un.mbx, check, no_subaddress);
            continue;
        }
        for (ap_mailbox_list *m = a->un.grp->list; m != nullptr && !found; m = m->next)
            found = mailbox_matches(m->mbox, check, no_subaddress);
    }
    ap_dispose_address_list(list);
    return found;
}

// The referral as local part and domain; false when it is not one mailbox.
bool referral_address(std::string_view text, vstring *argument) {
    ap_address_list *list = parse_addresses(text);
    vstring out;
    ap_mailbox_ref_to_vstring(&out, ap_addr_list_ref_to_mbox_ref(list), FALSE, AP_PART_LOCAL | AP_PART_DOMAIN);
    ap_dispose_address_list(list);
    if (out.length <= 0) return false;
    copyvstring(argument, &out);
    return true;
}

// The list check: 1 on the list, 0 not on it, -1 the list cannot be read.
int on_list(int global_flags, Arguments *args, const vstring *argument, std::string_view check, const Trace &trace) {
    trace("    Checking authorization list %.*s.\n", argument != nullptr ? argument->length : 0,
          argument != nullptr ? argument->body : "");
    std::string_view name;
    if (!args->next(&name) || name.empty()) {
        trace("    Failed; no access filename provided.\n");
        return -1;
    }
    if (unsafe_list_name(name)) {
        trace("    Failed; authorization list name refused.\n");
        return -1;
    }
    vstring vname{};
    initstring(&vname, name.data(), static_cast<int32_t>(std::min<size_t>(name.size(), VSTRING_CAPACITY)));
    FILE *f = nullptr;
    int32_t e1 = 0, e2 = 0;
    if (os_open_file(&f, &vname, 0, 0, &e1, &e2) != 1 || f == nullptr) {
        trace("    Failed; authorization list unavailable.\n");
        return -1;
    }
    indirect_file_stack stack;
    std::memset(&stack, 0, sizeof stack);
    stack.files[0] = f;
    stack.index = 1;
    stack.names[0] = vname;
    stack.report = TRUE;
    stack.maxind = INDIRECT_FILE_STACK_DEPTH;
    const charset none{};
    const charset *comments = mm_master_table != nullptr ? &mm_master_table->comment_chars : &none;
    bigvstring line;
    int32_t got = 0;
    bool found = false;
    const bool plain = (global_flags & 1) != 0;
    while (!found && (got = bigread_file_stack(&stack, comments, &line, nullptr, nullptr)) == 1) {
        const std::string_view text(line.body, static_cast<size_t>(line.length));
        if (plain) {
            found = string_line_matches(text, check);
            if (found) trace("    String matched list entry.\n");
        } else {
            found = address_line_matches(text, check, (global_flags & 2) != 0);
            if (found) trace("    Envelope matched list entry.\n");
        }
    }
    close_file_stack(&stack);
    if (!found && got == -1) {
        trace("    Failed; authorization sublist unavailable.\n");
        return -1;
    }
    if (!found) trace("    Envelope address is not on the list.\n");
    return found ? 1 : 0;
}

}  // namespace
}  // namespace vorl::config

extern "C" int mm_access_check_flags(int global_flags, const charset *flags, vstring *argument,
                                     const vstring *check_string, vstring *extra, boolean default_,
                                     boolean cookie, boolean debug) {
    using namespace vorl::config;
    const Trace trace(debug != FALSE);
    Arguments args(argument);
    const std::string_view check =
        check_string != nullptr
            ? std::string_view(check_string->body, static_cast<size_t>(std::clamp(check_string->length, 0, VSTRING_CAPACITY)))
            : std::string_view{};
    bool accept = default_ != FALSE;
    if (!vorl::charset_has(flags, 0)) {
        trace("    No match, taking default.\n");
    } else if (has_either(flags, 'Y') || has_either(flags, 'T')) {
        trace("    Succeeded; explicit YES.\n");
        accept = true;
    } else if (has_either(flags, 'N') || has_either(flags, 'F')) {
        trace("    Failed; explicit NO.\n");
        accept = false;
    } else if (vorl::charset_has(flags, '<') || vorl::charset_has(flags, '>')) {
        const bool want_on = vorl::charset_has(flags, '<');
        const int on = on_list(global_flags, &args, argument, check, trace);
        accept = on >= 0 && (on == 1) == want_on;
        if (on >= 0) trace(accept ? "    Succeeded via authorization list.\n" : "    Failed via authorization list.\n");
    } else {
        trace("    No flags set, taking default.\n");
    }

    int result = -1;
    if (accept) {
        if (vorl::charset_has(flags, '*')) {
            trace("    Authorization specified a referral address.\n");
            std::string_view referral;
            if (!args.next(&referral)) {
                trace("    Failed; no referral address provided.\n");
            } else if (!referral_address(referral, argument)) {
                trace("    Failed; referral address is bogus.\n");
            } else {
                result = has_either(flags, 'S') ? 2 : 1;
            }
        } else {
            result = (has_either(flags, 'K') && cookie == FALSE) ? 3 : 0;
        }
    }
    if (extra != nullptr) {
        extra->length = 0;
        extra->body[0] = '\0';
        std::string_view e;
        if (has_either(flags, 'A') && args.next(&e))
            initstring(extra, e.data(), static_cast<int32_t>(std::min<size_t>(e.size(), VSTRING_CAPACITY)));
    }
    return result;
}
