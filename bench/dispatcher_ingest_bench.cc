// dispatcher_ingest_bench.cc - messages taken in over SMTP and queued per
// second with our SMTP server running as the handler of a dispatcher
// worker, beside Postfix's smtpd, both fed by smtp-source.
//
// Input: smtp-source in old mode, 4 KiB of payload a message, 1 or 10
// recipients, S 1, 8 and 32 sessions at once, M 128, 512 and 1,024
// messages (smtp_ingest.h).  Both sides write every message to disk and
// synchronise it before their 250: ours with FSYNC on, Postfix always.
// Cases (CASE/vorl beside CASE/postfix, as scripts/bench_ratios.py reads
// them; CASE dispatcher_ingest_4KiB_rR/sS):
//  - vorl: the dispatcher master peer (bench_master.h) accepts each
//    connection on a free loopback port and hands it over by descriptor
//    passing (INCOMING) to each of eight worker processes in turn (the
//    peer's "spread"), each of which runs the SMTP server session
//    (examples/smtp_connection.h: smtpc_enqueue on a copy of the
//    tcp_local context, the name check finding "localhost [127.0.0.1]")
//    as its handler on a thread per connection; the dispatcher closes the
//    connection when the handler returns.  The workers are started on the
//    enqueue benchmarks' installation with l's queue spread over 16
//    subdirectories, FSYNC on and their mutexes plugged.  Several
//    processes, as a dispatcher runs a service: one process makes at most
//    1,296 unique strings a second, and each message takes two, its id
//    and its file's name.
//  - postfix: the private instance of bench_postfix.h with an smtpd on a
//    free loopback port (smtp_ingest.h), holding every message.
// Both are stopped when the program ends: the worker and the master peer
// by pid, Postfix by its own stop command.  Checks before and after the
// timed runs, timing and counters as in smtp_ingest.h: smtp-source must
// end with status 0, the queue hold exactly M files and each message
// every recipient.
// Goal: ours at least 1.0x the peer's (postfix time over ours at least
// 1.0).  Ours also synchronises the queue directory after each file's
// rename, before the 250, and pays a hand-over through the master per
// connection.
// Measured (six runs, load average 8 to 14 from other work): single
// ratios lie between 0.70 and 1.99; their means, for 1 and 10
// recipients, are 0.95 and 0.99 with one session, 0.85 and 1.18 with 8
// and 1.07 and 1.10 with 32, 1 recipient with 8 sessions staying below
// 1.0 in every run (0.73 to 0.97).  A message costs ours about 67 system calls
// in the worker and two synchronisations, the file's (about 0.52 ms with
// one session) and its directory's (about 0.25 ms), against the peer's
// one (about 0.55 ms: it renames the new file into hold first and then
// synchronises the file alone, which on this ext4 without a journal also
// writes the new entry's directory) and about 470 system calls over its
// smtpd and cleanup.  The directory's synchronisation is what the single
// session pays beyond the peer; creating the file unnamed (O_TMPFILE) and
// linking it in before the directory's synchronisation costs the same as
// the named temporary.  With many sessions both sides spend most of their
// system time finding a free inode (ext4's recently deleted inodes), so
// the run after a large deletion on the same file system is slower for
// both.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>

#include "bench_master.h"
#include "dispatcher_worker.h"
#include "smtp_ingest.h"
#include "support/site_a.h"

namespace {

constexpr int kWorkers = 8;

// Our installation, master peer and worker, started once; port -1 and
// error set when they did not start.
struct Ours {
    smtp_ingest::Installation in{"vorl-dispatcher-ingest-bench"};
    bench_master::Master master;
    smtp_ingest::Workers workers;
    int port = -1;
    std::string error;

    Ours() {
        if (!in.error.empty()) return;
        const int p = vorl::test::free_port();
        error = p < 0 ? "no free port" : master.start(in.site.root + "/locks", p);
        if (!error.empty()) return;
        if (!workers.start(kWorkers, dispatcher_worker::run) || !master.wait_workers(kWorkers) ||
            master.command("spread") != "ok") {
            error = "the dispatcher workers did not connect to the master";
            return;
        }
        port = p;
    }
};

smtp_ingest::Side ours() {
    static Ours o;
    return smtp_ingest::our_side(o.in, o.error, o.port);
}

[[maybe_unused]] const int registered = (smtp_ingest::register_cases("dispatcher_ingest", ours), 0);

}  // namespace
