// numbered_road.h - what the roads of numbered messages share, whose
// queue tests/e2e/queue_check.py judges: message n carries the Message-ID
// "<cN@crash.test>" and the subject "road N".
//
// message_id(n): that Message-ID.
//
// interface_submit(&c, n, from, recipients): submits message n through
// the interface's enqueue calls, both name forms mixed: the envelope from
// the local channel l with the return address from, each recipient (with
// its delivery-status word when the word is not 0: the word stays in force
// for the recipients after it), then From, To, Subject, Date and
// Message-ID lines and a two-line body.  The result is the first failing
// call's status (the context is then aborted) or the enqueue's; VORL__OK
// means the message was acknowledged and *c is null again.
//
// wake_sink(inst): a loopback datagram socket that nobody reads, which
// the installation's VORL_JBC_SERVICE now names, so the wake-ups of queue
// cache mode 1 go somewhere of the test's own; the caller closes it (-1,
// and the option left alone, when none could be had).
//
// check_queue(queue, sink, started, accepted, channels, deliver, keyfiles,
// scratch[, from]): runs queue_check.py on the queue (the accepted numbers
// written to the file scratch; from, when given, the return address
// pattern of --from) and gives its verdict: sound when nothing is lost,
// queued twice, stray or mixed and every file reads, with the JSON it
// printed and its counts by kind.
#ifndef VORL_TESTS_E2E_NUMBERED_ROAD_H
#define VORL_TESTS_E2E_NUMBERED_ROAD_H

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/msgfile_check.h"
#include "support/testkit.h"
#include "support/wake_sink.h"
#include "vorl/api/enqueue.h"
#include "vorl/status.h"

namespace vorl::test {

inline std::string message_id(int n) { return "<c" + std::to_string(n) + "@crash.test>"; }

// A descriptor of the underscore form naming s.
inline api_descriptor descriptor_of(const std::string &s) {
    return {const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}

struct NumberedRecipient {
    std::string address;
    int32_t delivery_word = 0;  // 0: the word in force
};

inline int32_t interface_submit(mm_context **c, int n, const std::string &from,
                                const std::vector<NumberedRecipient> &recipients) {
    const std::string number = std::to_string(n), id_line = "Message-ID: " + message_id(n);
    const std::string to_line = "To: " + recipients.front().address, subject = "road " + number;
    const std::string body = "body of " + number + "\nsecond line\n";
    const api_descriptor sender = descriptor_of(from), to = descriptor_of(to_line), text = descriptor_of(body);
    int32_t status = VORLstartMessageEnvelope(c, "l", 1, from.data(), static_cast<int>(from.size()));
    for (size_t i = 0; i < recipients.size() && status == VORL__OK; ++i) {
        const NumberedRecipient &r = recipients[i];
        if (r.delivery_word != 0) (void)VORL_set_notary(c, r.delivery_word);
        const api_descriptor address = descriptor_of(r.address);
        status = i % 2 == 0 ? VORL_add_recipient(c, &address, nullptr)
                            : VORLaddRecipient(c, r.address.data(), static_cast<int>(r.address.size()), nullptr, 0);
    }
    const std::vector<std::function<int32_t()>> steps = {
        [&] { return VORL_start_message_header(c); },
        [&] { return VORL_write_from(c, &sender); },
        [&] { return VORL_write_line(c, &to); },
        [&] { return VORLwriteSubject(c, subject.data(), static_cast<int>(subject.size())); },
        [&] { return VORL_write_date(c); },
        [&] { return VORLwriteLine(c, id_line.data(), static_cast<int>(id_line.size())); },
        [&] { return VORLstartMessageBody(c); },
        [&] { return VORL_write_text(c, &text); },
        [&] { return VORL_enqueue_message(c); },
    };
    for (size_t i = 0; i < steps.size() && VORL_STATUS_IS_SUCCESS(status); ++i) status = steps[i]();
    if (status != VORL__OK && *c != nullptr) (void)VORL_abort_message(c);
    return status;
}

inline int wake_sink(Installation &inst) {
    int fd = -1;
    const std::string service = wake_sink_service(&fd);
    if (!service.empty()) inst.set_tailor("VORL_JBC_SERVICE", service);
    return fd;
}

// The checker's verdict on a queue.
struct Verdict {
    bool sound = false;
    std::string json;
    std::map<std::string, int> counts;
    int count(const std::string &kind) const {
        const auto it = counts.find(kind);
        return it == counts.end() ? 0 : it->second;
    }
};

inline Verdict check_queue(const std::string &queue, const std::string &sink, int started,
                           const std::set<int> &accepted, const std::vector<std::string> &channels,
                           const std::string &deliver, const std::vector<std::string> &keyfiles,
                           const std::string &scratch, const std::string &from = "") {
    {
        std::ofstream list(scratch);
        for (int n : accepted) list << n << "\n";
    }
    std::string command = "python3 " + shell_quote(std::string(VORL_SOURCE_DIR) + "/tests/e2e/queue_check.py") + " " +
                          shell_quote(queue) + " --started " + std::to_string(started) + " --accepted " +
                          shell_quote(scratch) + " --channels ";
    for (size_t i = 0; i < channels.size(); ++i) command += (i ? "," : "") + channels[i];
    if (!sink.empty()) command += " --sink " + shell_quote(sink) + " --deliver " + deliver;
    for (const std::string &k : keyfiles) command += " --keyfile " + shell_quote(k);
    if (!from.empty()) command += " --from " + shell_quote(from);
    int status = 0;
    Verdict v;
    v.json = run_command(command + " 2>&1", &status);
    v.sound = status == 0;
    // The counts: the only numbers the checker prints.
    const std::regex number("\"(\\w+)\": (\\d+)");
    for (std::sregex_iterator it(v.json.begin(), v.json.end(), number), end; it != end; ++it)
        v.counts[(*it)[1]] = std::stoi((*it)[2]);
    return v;
}

}  // namespace vorl::test

#endif
