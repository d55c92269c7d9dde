// demo_alias.cc - site-a's lists at work: the news list expanded for an
// address with a subaddress, and postings to the moderated editors list,
// one from a subscriber (it goes to the moderator, without the list's
// settings) and one from the moderator (it goes to the list).  Runs on the
// configuration the start-up section left loaded.
//
// "-" is site-a's subaddress character, so news-sports is the news list
// with the subaddress "sports", which the list's "+*" members take.
// site-a's local channel is marked subaddresswild: an address with a
// subaddress is looked up as itself and with "*" for the subaddress
// (news-*, which site-a's alias file defines), not as the bare name.

#include <cstdio>
#include <memory>
#include <string>

#include "vorl/address/alias.h"
#include "vorl/config/master.h"
#include "vorl/enqueue/context.h"
#include "vorl/util/strings.h"

namespace {

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length < 0 ? 0 : v.length)); }

void print_address(void *count, const vstring *expansion) {
    ++*static_cast<int *>(count);
    std::printf("    -> %s\n", text_of(*expansion).c_str());
}

void expand(mm_context *context, const char *address, const char *how) {
    vstring mbox;
    initstrings(&mbox, address);
    std::printf("  expand %s, %s:\n", address, how);
    int handed = 0;
    const int32_t r = mmc_expand_alias(context, &mbox, &handed, print_address);
    if (r > 0)
        std::printf("    %-32s %d addresses\n", "handed out:", r);
    else
        std::printf("    %-32s %d, nothing handed out\n", "no alias found:", r);
}

// The values one lookup sets for the addresses of the alias it found.
struct Lookup {
    int32_t status_bits = 0, entry = 0, last = 0, index = 0, using_ = -1, lineptr = 1;
    bigvstring line{};
    vstring envelope_from{}, reply_to{}, errors_to{}, warnings_to{}, comments{}, username{}, list_tag{};
    vstring private_name{}, list_name{}, digest_delta{};
    int32_t sequence = 0, delivery_receipt = 0, read_receipt = 0, holdit = 0;
    boolean receivedfor = FALSE, receivedfrom = FALSE;
    mm_sieve *sieve = nullptr;
    mm_header_addition_record *header_addition = nullptr;
    mm_alias_arguments arguments{};
};

// The header additions, user name, tag and precedence a lookup left.
std::string settings(const Lookup &v) {
    int files = 0;
    for (const mm_header_addition_record *r = v.header_addition; r != nullptr; r = r->link) ++files;
    return std::to_string(files) + " header addition file(s), user name \"" + text_of(v.username) + "\", tag \"" +
           text_of(v.list_tag) + "\", precedence \"" + text_of(v.arguments.precedence) + "\"";
}

// A posting from originator to the list name in the alias file, as the
// enqueue engine looks it up (no expansion), and the members it goes to.
void post(mm_context *context, const char *list, const char *originator) {
    initstrings(&context->mm_mapped_return_address, originator);
    vstring adr, xadr;
    initstrings(&adr, list);
    initstrings(&xadr, (std::string(list) + "@site-a.example").c_str());
    Lookup v;
    const int32_t r = mm_alias_lookup_hash(
        context, &adr, &xadr, nullptr, &v.status_bits, &v.entry, &v.last, &v.index, &v.using_, &v.line,
        &v.lineptr, &v.envelope_from, &v.reply_to, &v.errors_to, &v.warnings_to, &v.comments, &v.username,
        &v.list_tag, &v.sequence, &v.delivery_receipt, &v.read_receipt, FALSE, FALSE, &v.private_name,
        &v.list_name, &v.digest_delta, &v.receivedfor, &v.receivedfrom, &v.holdit, &v.sieve, &v.header_addition,
        &v.arguments);
    std::printf("  posting from %s to %s:\n", originator, list);
    if (r != MM_ALIAS_FOUND) {
        std::printf("    lookup failed with %d\n", r);
        return;
    }
    std::string to;
    vstring member;
    while (mmc_next_user(&member, nullptr, &v.entry, v.last, context, &v.index, v.using_, &v.line, &v.lineptr,
                         nullptr, TRUE) == 1)
        to += (to.empty() ? "" : ", ") + text_of(member);
    if (v.using_ == mm_using_line) {
        std::printf("    %-32s %s\n", "not from the moderator: to", to.c_str());
        std::printf("    %-32s %s\n", "without the list's settings:", settings(v).c_str());
    } else {
        std::printf("    %-32s %s\n", "from the moderator: to", to.c_str());
        std::printf("    %-32s %s\n", "with the list's settings:", settings(v).c_str());
    }
}

}  // namespace

void demo_aliases() {
    std::printf("Aliases\n");
    if (mm_master_table == nullptr || mm_local_channel == nullptr) {
        std::printf("  no configuration loaded\n");
        return;
    }
    auto context = std::make_unique<mm_context>();
    context->mm_aliases_allowed = MM_ALIASES_SYSTEM | MM_ALIASES_FILE;
    expand(context.get(), "news-sports", "looked up as news-sports, news-*");
    post(context.get(), "editors", "Alice <alice@site-a.example>");
    mm_dispose_header_additions(context.get());
    post(context.get(), "editors", "The Moderator <mod@site-a.example>");
    mm_dispose_header_additions(context.get());
}
