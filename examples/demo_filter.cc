// demo_filter.cc - a Sieve filter run on a sample message through the quick
// interface: the message goes into a submission context (header through the
// header reader, body in chunks), the filter is compiled and evaluated, and
// the actions it recorded are printed: handling bits, folders, redirects,
// the rejection text and the vacation notice.

#include <cstdio>
#include <string>

#include "support/filter_message.h"
#include "vorl/sieve/filter.h"
#include "vorl/util/strings.h"

namespace {

// The headers and body are matched to the tests in kFilter: List-Id, the domain of From and the
// words "tests failed" each satisfy one. The empty line ends the header, so it must stay between
// the two parts.
const char kMessage[] =
    "Return-Path: <owner@lists.example.org>\n"
    "From: List Owner <owner@lists.example.org>\n"
    "To: Developers <dev@lists.example.org>\n"
    "Cc: Bob <bob@example.net>\n"
    "Subject: [dev] nightly build report\n"
    "List-Id: Developers <dev.lists.example.org>\n"
    "\n"
    "The nightly build finished.\n"
    "Two tests failed: see the attached log.\n";

// For kMessage the first two if tests hold, giving two fileinto calls and one redirect. The
// envelope test depends on the recipient set in demo_filter, not on the To header, which names the
// list. The message is a few hundred bytes long, so the size test fails and discard is not
// reached.
const char kFilter[] =
    "require [\"fileinto\", \"envelope\", \"vacation\"];\n"
    "if header :contains \"list-id\" \"dev.lists.example.org\" { fileinto \"Lists/dev\"; }\n"
    "if allof (address :domain :is \"from\" \"lists.example.org\", body :contains \"tests failed\") {\n"
    "  fileinto \"Alerts\";\n"
    "  redirect \"oncall@example.net\";\n"
    "}\n"
    "if envelope :is \"to\" \"bob@example.net\" { keep; }\n"
    "if size :over 100K { discard; }\n"
    "vacation :days 3 :subject \"Away until Monday\" :addresses [\"bob@example.net\", \"robert@example.net\"]\n"
    "  \"I am away until Monday and will read your message then.\";\n";

std::string text_of(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

void print_list(const char *what, const vstringl *list) {
    std::printf("  %-24s", what);
    if (list == nullptr) std::printf(" (none)");
    for (; list != nullptr; list = list->link) std::printf(" \"%s\"", text_of(list->val).c_str());
    std::printf("\n");
}

// The handling field is a bit mask, so several actions can be set at once. Names come out in table
// order, not in the order the actions ran, and a bit missing from the table shows only in the
// hexadecimal value.
void print_results(const mm_expression_eval_results &r) {
    static const struct {
        int32_t bit;
        const char *name;
    } bits[] = {{MM_HANDLING_DISCARD, "discard"},   {MM_HANDLING_REJECT, "reject"},
                {MM_HANDLING_VACATION, "vacation"}, {MM_HANDLING_KEEP, "keep"},
                {MM_HANDLING_FILEINTO, "fileinto"}, {MM_HANDLING_REDIRECT, "redirect"},
                {MM_HANDLING_ERROR, "error"},       {MM_HANDLING_MONITOR, "monitor"},
                {MM_HANDLING_HOLD, "hold"},         {MM_HANDLING_BITBUCKET, "bitbucket"}};
    std::printf("  %-24s 0x%03x", "handling bits:", static_cast<unsigned>(r.handling));
    for (const auto &b : bits)
        if ((r.handling & b.bit) != 0) std::printf(" %s", b.name);
    std::printf("\n");
    std::printf("  %-24s %d\n", "fileinto calls:", r.fileintocount);
    // New folders go to the front, so "Alerts", filed second, is printed before "Lists/dev".
    print_list("folders (newest first):", r.fileintolist);
    std::printf("  %-24s %d\n", "redirect calls:", r.redirectcount);
    print_list("redirects:", r.redirectlist);
    if ((r.handling & MM_HANDLING_REJECT) != 0)
        std::printf("  %-24s \"%s\"\n", "rejection text:", text_of(r.reject).c_str());
    // The vacation fields are read only when their bit is set, as the rejection text is above.
    if ((r.handling & MM_HANDLING_VACATION) != 0) {
        std::printf("  %-24s every %d days, subject \"%s\"%s\n", "vacation notice:", r.vacation.days,
                    text_of(r.vacation.stext).c_str(), r.vacation.mime ? ", MIME text" : "");
        print_list("  :addresses (reversed):", r.vacation.addresses);
        std::string text;
        for (const bigvstringl *p = r.vacation.atext; p != nullptr; p = p->link)
            text += std::string(p->val.body, static_cast<size_t>(p->val.length));
        std::printf("  %-24s \"%s\"\n", "  text:", text.c_str());
    }
}

}  // namespace

void demo_filter() {
    std::printf("Sieve filter on a message\n");
    // Declared before the evaluation context, which is built on message.context(), so the message
    // is still alive when that context is disposed of.
    vorl::test::FilterMessage message(kMessage, "owner@lists.example.org");
    // The size test counts the blocks of the configuration's block size
    // that the header and the body fill.
    const mm_context *m = message.context();
    std::printf("  message of %d bytes (%d blocks) from <owner@lists.example.org> to <bob@example.net>\n",
                message.size(), m->mm_header_size.blocks + m->mm_message_size.blocks);
    mm_eval_context *context = mm_init_eval_context(64, 3, nullptr, message.context());
    if (context == nullptr) {
        std::printf("  no evaluation context\n");
        return;
    }
    vstring recipient;
    initstrings(&recipient, "bob@example.net");
    // Only the address is stored, so recipient must live until the evaluation is over. It has to
    // be set before mm_eval_quick, because the filter's envelope test compares against it.
    context->envelope_to = &recipient;
    bigvstringl *text = nullptr;
    // This node comes from the cache because dispose_bigvstringl_list takes it back at the end.
    // Its link is cleared by hand to make a chain of one.
    new_bigvstringl_cache(&text);
    text->link = nullptr;
    text->index = nullptr;
    biginitstrings(&text->val, kFilter);
    sy_expression *code = nullptr;
    vstringl *list = nullptr;
    vstring reason;
    initstrings(&reason, "");
    bool ok = mm_parse_quick(&context, text, &code, &list, &reason);
    if (ok) {
        // The value itself is not used: what matters of a filter run is the actions recorded in
        // the context.
        sy_value value;
        ok = mm_eval_quick(context, code, &value, &reason);
        sy_dispose_value(&value);
    }
    // Fetched after the parse, which gets the address of context and so could change it. The
    // results hang off that context and must be printed before it is disposed of.
    mm_expression_eval_results *results = context->econtext->mm_exp_eval_res;
    if (!ok) {
        // The caller marks a failed evaluation as the error action.
        results->handling |= MM_HANDLING_ERROR;
        results->reason = reason;
        std::printf("  %-24s \"%s\"\n", "evaluation failed:", text_of(reason).c_str());
    }
    // Printed after a failure too, so actions recorded before the error appear together with the
    // error bit.
    print_results(*results);
    sy_dispose_expression(&code);
    dispose_vstringl_list(&list);
    dispose_bigvstringl_list(&text);
    mm_dispose_eval_context(&context);
}
