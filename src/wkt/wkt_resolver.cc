// wkt_resolver.cc - the resolver's set-up for the MX and TXT lookups.
//
// The system resolver keeps its state per thread.  The name servers that
// wkt_res_set_nameservers chooses are kept for the whole process: each
// thread's state is initialised anew before its next query when the list
// changed since, and the chosen servers (port 53) replace the ones the
// resolver read from its configuration.  An empty choice gives every
// thread its resolver's own servers back.
//
// Answers are never taken longer than the caller's buffer: over TCP the
// resolver reports the length the server announced even when it kept only
// what fitted.
//
// Interface (vorl/wkt.h): wkt_res_init, wkt_res_set_nameservers;
// (wkt/dns_query.h) prepare_resolver, dns_send, set_dns_sender,
// make_query, answer_buffer.
// Diagnostics: none; a failed initialisation shows in the next query.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "vorl/qel.h"
#include "vorl/wkt.h"
#include "wkt/dns_query.h"

namespace {

constexpr int kMaxServers = 3;
constexpr int kDnsPort = 53;

// Written by wkt_res_set_nameservers, the generation last; a set-up that
// races with a thread's query at worst mixes the old and the new list for
// that query.
std::atomic<in_addr_t> servers[kMaxServers];
std::atomic<int> server_count{0};
std::atomic<unsigned> servers_generation{1};

thread_local unsigned thread_generation = 0;

int system_send(const unsigned char *query, int query_length, unsigned char *answer, int answer_size) {
    return res_send(query, query_length, answer, answer_size);
}

std::atomic<vorl::wkt::DnsSender> sender{system_send};

// Initialises this thread's resolver and puts the chosen servers in; the
// first initialisation of the process reads the name-service order.
void initialise_thread() {
    qel_init_svc();
    thread_generation = servers_generation.load();
    res_init();
    const int count = server_count.load();
    if (count > 0) {
        for (int i = 0; i < count; i++) {
            sockaddr_in &sa = _res.nsaddr_list[i];
            memset(&sa, 0, sizeof sa);
            sa.sin_family = AF_INET;
            sa.sin_port = htons(kDnsPort);
            sa.sin_addr.s_addr = servers[i].load();
        }
        _res.nscount = count;
    }
}

}  // namespace

namespace vorl::wkt {

void prepare_resolver() {
    if ((_res.options & RES_INIT) == 0 || thread_generation != servers_generation.load()) initialise_thread();
}

int dns_send(const unsigned char *query, int query_length, unsigned char *answer, int answer_size) {
    prepare_resolver();
    const int n = sender.load()(query, query_length, answer, answer_size);
    if (n < 0) return -1;
    return n > answer_size ? answer_size : n;
}

int make_query(const char *name, int type, unsigned char *query, int query_size) {
    prepare_resolver();
    return res_nmkquery(&_res, ns_o_query, name, ns_c_in, type, nullptr, 0, nullptr, query, query_size);
}

unsigned char *answer_buffer() {
    // Taken from the heap at a thread's first lookup: as static thread
    // storage its 64 KiB would come off every thread's stack, lookups or
    // not.
    static thread_local std::unique_ptr<unsigned char[]> buffer;
    if (!buffer) buffer.reset(new (std::nothrow) unsigned char[kAnswerSize]);
    return buffer.get();
}

DnsSender set_dns_sender(DnsSender next) { return sender.exchange(next != nullptr ? next : system_send); }

}  // namespace vorl::wkt

void wkt_res_init(void) { initialise_thread(); }

int32_t wkt_res_set_nameservers(const char *list) {
    in_addr chosen[kMaxServers];
    int count = 0;
    const std::string text = list != nullptr ? list : "";
    size_t pos = 0;
    while (count < kMaxServers && pos < text.size()) {
        const size_t start = text.find_first_not_of(" \t,", pos);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(" \t,", start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        if (inet_pton(AF_INET, word.c_str(), &chosen[count]) == 1) count++;
        pos = end;
    }
    for (int i = 0; i < count; i++) servers[i].store(chosen[i].s_addr);
    server_count.store(count);
    servers_generation++;
    initialise_thread();
    return count;
}
