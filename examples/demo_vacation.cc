// demo_vacation.cc - a user's filter with a vacation action, loaded through
// the filter cache of a submission context and evaluated on a message;
// then two decisions for the message's sender: the first finds a notice
// due and records it in the filter's history file, the second finds it
// sent already.  The history line is printed.  Runs on the configuration
// the start-up section left loaded (the local host and the subaddress
// character come from site-a).

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/filter_message.h"
#include "vorl/config/master.h"
#include "vorl/sieve/filter_file.h"
#include "vorl/sieve/vacation.h"
#include "vorl/util/strings.h"

namespace {

const char kMessage[] =
    "From: Ann <ann@example.org>\n"
    "To: Joe <joe-lunch@site-a.example>\n"
    "Subject: lunch on Friday?\n"
    "\n"
    "Are you free?\n";

const char kFilter[] =
    "require \"vacation\";\n"
    "vacation :days 7 :subject \"Away this week\" \"I am away until Monday.\";\n";

const char kSender[] = "Ann@Example.org";

const char *decision_text(int32_t d) {
    switch (d) {
        case 1: return "notice due";
        case 0: return "no notice";
        case -1: return "history failed";
        default: return "no history file";
    }
}

}  // namespace

void demo_vacation(const std::string &root) {
    std::printf("Vacation notice\n");
    if (mm_master_table == nullptr) {
        std::printf("  no configuration loaded\n");
        return;
    }
    const std::string dir = root + "/filters";
    mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/joe.filter";
    std::ofstream(path) << kFilter;

    vorl::test::FilterMessage message(kMessage, kSender);
    mm_context *c = message.context();
    vstring url, mailbox, recipient;
    initstrings(&url, ("file://" + path).c_str());
    initstrings(&mailbox, "joe");
    initstrings(&recipient, "joe@site-a.example");
    mm_sieve *filters = nullptr;
    const int32_t loaded = mm_process_sieve_file(c, &url, &filters, MM_SIEVE_USER, nullptr, &mailbox);
    std::printf("  %-28s %d, %s\n", "user filter loaded:", loaded, url.body);
    if (loaded != 1 || filters == nullptr || c->mm_int_eval_context == nullptr) return;

    // Evaluate it as the enqueue engine does: a fresh results record on the
    // filter, the context's own evaluation context pointed at the filter for
    // the run (and back at its own placeholder after it).
    mm_expression *e = filters->exp;
    if (e->mm_exp_eval_res == nullptr)
        e->mm_exp_eval_res =
            static_cast<mm_expression_eval_results *>(std::calloc(1, sizeof(mm_expression_eval_results)));
    mm_eval_context *ec = c->mm_int_eval_context;
    mm_expression *placeholder = ec->econtext;
    ec->econtext = e;
    ec->envelope_to = &recipient;
    sy_value value{};
    vstring why;
    why.length = 0;
    const bool ran = sy_eval_expression(ec, e->exp, mm_eval_function, e->store, &value, &why);
    sy_dispose_value(&value);
    ec->econtext = placeholder;
    ec->envelope_to = nullptr;
    const mm_expression_eval_results &r = *e->mm_exp_eval_res;
    std::printf("  %-28s %s, handling 0x%03x, every %d days, subject \"%.*s\"\n", "evaluated:", ran ? "ok" : why.body,
                static_cast<unsigned>(r.handling), r.vacation.days, r.vacation.stext.length, r.vacation.stext.body);
    if ((r.handling & MM_HANDLING_VACATION) == 0) return;

    for (int round = 1; round <= 2; ++round) {
        const int32_t d = vacation_notice_required(c, kSender, static_cast<int32_t>(sizeof kSender - 1), path.c_str(),
                                                   static_cast<int32_t>(path.size()), FALSE, 0, &r.vacation,
                                                   &mailbox, 0);
        std::printf("  decision %d for %-15s %d (%s)\n", round, kSender, d, decision_text(d));
    }
    std::ifstream history(path + "-vnhf");
    std::ostringstream lines;
    lines << history.rdbuf();
    std::printf("  history file %s-vnhf:\n    %s", path.c_str(), lines.str().c_str());
}
