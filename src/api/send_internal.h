// send_internal.h - the records of the one-call submission, shared by its
// item reader (send_items.cc), its content reader (send_content.cc), its
// header builders (send_headers.cc) and the call itself (send.cc).
//
// read_send_items fills a send_request from an item list and returns the
// status of the first failing item, else VORL__OK; it reads nothing outside
// the lengths the items give and never follows a chained list twice.
//
// content_reader turns the sources of a request into the message's lines,
// one per read_line: VORL__OK with a line (a complete line ends in LF and
// has flag 0), VORL__EOF at the end, VORL__ERRPROCINP when a source could
// not be opened or ended with a read error, VORL__MSGWRTERR when the
// multipart boundary could not be made.
#ifndef VORL_API_SEND_INTERNAL_H
#define VORL_API_SEND_INTERNAL_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorl/api/send.h"
#include "vorl/header/model.h"
#include "vorl/mime/chunk.h"
#include "vorl/os/privileges.h"
#include "vorl/util/encdec.h"
#include "vorl/util/options.h"

namespace vorl::send {

inline constexpr int32_t kStringMax = 252;
inline constexpr int32_t kLongStringMax = 8190;
inline constexpr int32_t kTextCapacity = 8190;
inline constexpr int32_t kRecordCapacity = 65535;
inline constexpr int32_t kPromptMax = 252;

enum address_kind {
    to_addr = 0,
    cc_addr = 1,
    bcc_addr = 2,
    to_hdr_addr = 3,
    cc_hdr_addr = 4,
    bcc_hdr_addr = 5,
    to_env_addr = 6,
    cc_env_addr = 7,
    bcc_env_addr = 8
};

enum entry_modes { entry_db = 0, entry_fax = 1, entry_prt = 3 };

struct address_record {
    std::string text;
    address_kind kind = to_addr;
    int entry_mode = entry_db;
    std::string domain;
    std::vector<std::pair<int32_t, std::string>> attributes;  // key code, value
    int32_t notify = 276;
    item_list_record *item = nullptr;
};

enum contains_kind { contains_header = 0, contains_body = 1, contains_both = 2 };

struct source_record {
    contains_kind contains = contains_body;
    int32_t mode = -1;
    int32_t encoding = -1;
    std::string separator;
    bool separator_given = false;
    int32_t dot_mode = 0;
    int attachment = 0;  // 0 none, 1 the file's own name, 2 the name given
    std::string attachment_name;
    bool no_disposition = false;
    std::string disposition;  // empty: the default disposition
    bool isafile = false;
    std::string file_name;
    vorl_send_content_routine routine = nullptr;  // null: the empty stream
    std::string content_type;                     // body-only sources
};

struct send_request {
    bool env_from_given = false;
    std::string env_from;
    bool user_given = false;
    std::string user;
    std::string subaddress;
    std::string source_channel;
    int bad_address_handling = 1;  // 0 ignore, 1 never, 2 sometimes
    int32_t notify = 276;
    int32_t max_blocks = -1, max_bytes = -1, max_lines = -1, expand_limit = -1;
    int32_t auto_report = 0;
    int32_t debug = 0, logging = 0;
    bool return_results = false;
    bool check_world = false;
    bool header_addresses = false;
    item_list_record *header_address_item = nullptr;
    bool resent_preferred = true;
    bool first_line_given = false;
    std::string first_line;
    bool user_headers = false;
    os_privilege_routine enable_privs = nullptr, disable_privs = nullptr;
    vorl_send_prompt_routine prompt = nullptr;

    // Current settings for the sources that follow.
    int32_t mode = -1, encoding = -1;
    std::string separator;
    bool separator_given = false;
    int attachment = 0;
    std::string attachment_name;
    bool no_disposition = false;
    std::string disposition;
    int32_t dot_mode = 0;
    std::string content_type;

    std::string header_values[19];  // codes 35 to 53, by code - 35
    std::vector<address_record> addresses;
    std::vector<source_record> sources;
    std::vector<std::string> extra_lines;
};

int32_t read_send_items(item_list_record *items, send_request &request);

// Adds the header fields of the items, the environment and the extra
// lines to header; from_source says the header came from a source.
void do_headers(const send_request &request, he_line_buffer **header, bool from_source);
void do_user_headers(const send_request &request, he_line_buffer **header);

struct reader_state;

class content_reader {
  public:
    // sender: the sender address (user@host) the From rule compares with.
    content_reader(send_request &request, std::string sender);
    ~content_reader();
    content_reader(const content_reader &) = delete;
    content_reader &operator=(const content_reader &) = delete;

    int32_t read_line(bigvstring *line, da_flags *flags);
    bool multipart() const;
    const std::string &boundary_marker() const;
    int32_t files_read() const;
    int32_t lines_returned() const;

  private:
    std::unique_ptr<reader_state> s_;
};

// Counted strings to and from std::string (cut at the capacity).
std::string as_string(const vstring &v);
void to_vstring(const std::string &s, vstring *v);
// The official host name of the local channel, empty before start-up.
std::string local_host();

// Blanks CR, LF and other control characters but TAB, as a single-line
// header value holds them.
void blank_controls(std::string &value);

}  // namespace vorl::send

#endif
