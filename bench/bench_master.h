// bench_master.h - the tests' dispatcher master peer started for a
// benchmark (support/master_process.h): it listens at dispatcher.socket in
// a locks directory and on a loopback TCP port, and hands every connection
// it accepts over to its newest worker by descriptor passing.
//
// Interface: start(locks, port) starts it, recording the workers' packets
// in the locks directory, and waits until it says it listens (an error
// text, empty on success); command() sends one command line and returns
// its answer; wait_workers(n) polls its "workers" command until n workers
// are connected.  It is stopped by its pid when the object goes.
#ifndef VORL_BENCH_BENCH_MASTER_H
#define VORL_BENCH_BENCH_MASTER_H

#include <unistd.h>

#include <string>

#include "support/master_process.h"

namespace bench_master {

class Master {
  public:
    std::string start(const std::string &locks, int port) {
        if (access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is not installed";
        if (!process_.start(BENCH_MASTER_PEER, locks, port, locks + "/.master-record"))
            return "the dispatcher master peer did not start";
        return {};
    }
    std::string command(const std::string &line) { return process_.command(line); }
    void stop() { process_.stop(); }

    // True once n workers are connected, polled for up to ten seconds.
    bool wait_workers(int n) {
        const std::string want = "ok " + std::to_string(n);
        for (int i = 0; i < 1000; ++i) {
            if (command("workers") == want) return true;
            usleep(10000);
        }
        return false;
    }

  private:
    vorl::test::MasterProcess process_;
};

}  // namespace bench_master

#endif
