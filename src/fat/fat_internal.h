// fat_internal.h - the pieces of the job controller client that its
// command, get, listing and exec modules share: the client state, the two
// connections, the exchange on the main connection, the argument checks and
// the reply readers, and the hooks that tests and the reply fuzz target use.
//
// Connections: the main connection belongs to whoever holds Serialize, the
// get-first connection to the FAT_GetFirst in progress.  A failure on one
// connection also closes the other; when the other is in use at that
// moment it is shut down instead (its user then sees its exchange fail and
// closes it), so that no descriptor is closed under another thread's feet.
#ifndef VORL_FAT_FAT_INTERNAL_H
#define VORL_FAT_FAT_INTERNAL_H

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorl/fat.h"
#include "vorl/os/mutex.h"

namespace vorl::fat {

// Reply line limits: a hello's reply, a command's reply, the replies to T
// and B.
constexpr int32_t kHelloLimit = 99;
constexpr int32_t kCommandLimit = 254;
constexpr int32_t kLongLimit = 511;
// The longest command line, its line feed included.
constexpr int32_t kLineMax = 254;
// Room for any reply line and its NUL.
constexpr size_t kReplySize = kLongLimit + 1;

// Debug bits of job_controller.cnf.
constexpr int32_t kTraceRoutines = 0x10;
constexpr int32_t kTraceSockets = 0x80;

// The mutex held for each whole exchange on the main connection; created
// once per process by serialize_lock.
extern OS_MUTEX Serialize;

// Holds Serialize for its lifetime.
class SerializeHold {
  public:
    SerializeHold();
    ~SerializeHold();
    SerializeHold(const SerializeHold &) = delete;
    SerializeHold &operator=(const SerializeHold &) = delete;
};

// ---- client state ----

// Runs init when the client is not initialised (Port negative or the
// server's port 0); of several threads at once one reads the option file
// and the others wait for it.
void ensure_init();
// The Debug bits in force.
int32_t debug_bits();
// Writes "api:ROUTINE: TEXT" to the debug output when bit 0x10 is set.
void trace(const char *routine, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The line without its line feed, for a trace.
std::string_view shown(std::string_view line);

// The hello checksum: 32-bit FNV-1a over LETTER ":" SECRET ":" PID ":"
// CHANNEL (the secret in signed decimal).
uint32_t hello_checksum(char letter, int32_t secret, std::string_view pidstr, std::string_view channel);

// ---- arguments ----

// A name as sent: its text and length (never longer than 32).
using name_view = std::string_view;

// The channel: a length of 0 (or below) stands for the text up to its
// NUL; an empty or null channel becomes dflt.  VORL__IVVALU for one over
// FAT_CHANNEL_MAX characters or holding ":" or a control character.
int32_t take_channel(const char *channel, int32_t length, const char *dflt, name_view *out);
// A file name: with zero_is_text a length of 0 stands for the text up to
// its NUL, otherwise the length is taken as given.  VORL__IVVALU for one
// over FAT_NAME_MAX characters or holding ":" or a control character.
int32_t take_file(const char *file, int32_t length, bool zero_is_text, name_view *out);
// A host as sent: a length of 0 stands for the text up to its NUL; a
// missing or empty host is a single blank; cut to 32 characters; each ":"
// and control character becomes "_".
std::string send_host(const char *host, int32_t length);
// An owner as sent: missing or empty is a single blank; over 32 characters
// it is cut before its first at sign, and is a blank when still too long;
// each ":" and control character becomes "_".
std::string send_owner(const char *owner, int32_t length);
// Each ":" and control character of text replaced by "_".
std::string sanitized(std::string_view text);
// True when text holds ":" or a control character.
bool holds_bad_byte(std::string_view text);

// Formats a command line (snprintf); false when it would exceed kLineMax.
bool build_line(std::string *line, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- exchanges ----

// Sends one command line on the main connection and reads one reply line
// (up to limit characters) into reply (kReplySize bytes), under Serialize,
// with the hellos and the one retry of a send and of a read.  get is true
// for F, O and E.  VORL__OK, a hello's status, or VORL__NET.
int32_t converse(bool get, name_view channel, const std::string &line, char *reply, int32_t limit);

// A command routine's exchange: converse, and on failure the two lines on
// standard error.  The routine's name is for the trace.
int32_t command(const char *routine, bool get, name_view channel, const std::string &line, char *reply,
                int32_t limit = kCommandLimit);

// Judges a reply: own letter VORL__OK; a letter among handled ("Z", "Y",
// "X") its status; anything else VORL__RPLY.
int32_t judge(const char *reply, char own, const char *handled);
// "Channel %.*s is not defined" on standard error.
void report_undefined_channel(name_view channel);

// The pieces of an exchange that the listings run themselves (Serialize
// held by the caller).
bool main_is_open();
// The hello on a new main connection naming channel.
int32_t hello(name_view channel);
// Sends a whole line on the main connection; false on failure.
bool send_main(const std::string &line);
// Reads one reply line from the main connection; its length, or -1 (both
// connections then closed).
int32_t read_main(char *reply, int32_t limit);
// Closes the main connection, or both.
void close_main();
void close_both();
// Marks the main connection in use (Serialize held) or free again.
void main_begin();
void main_end();

// The get-first connection (FAT_GetFirst only).
bool getfirst_is_open();
// Closes the main connection from the get-first side (shut down instead
// while an exchange is using it).
void retire_main();
int32_t hello_get_first(name_view channel);
bool send_getfirst(const std::string &line);
int32_t read_getfirst(char *reply, int32_t limit, std::chrono::milliseconds extra);
void close_getfirst();
void getfirst_begin();
void getfirst_end();

// ---- reply fields ----

// Splits text at ":" into at most n fields; the count found.  The last
// field runs to the end of the text.
int split_fields(std::string_view text, std::string_view *fields, int n);
// A decimal number read as far as it goes (sign, digits), 0 when none.
int32_t decimal(std::string_view field);
uint32_t udecimal(std::string_view field);
// Copies a field into a FAT_FIELD_SIZE buffer, cut at FAT_NAME_MAX
// characters and NUL-terminated; the length copied.  buffer may be null.
int32_t copy_field(std::string_view field, char *buffer);
// The queue type of a letter: N 0, D 1, B 2, I 3 (and M 4 with more);
// -1 for any other.
int queue_letter(std::string_view field, bool more);
// The letter sent for a queue type 0, 1 or 2; 0 for any other.
char wait_letter(int32_t type);

// ---- test hooks ----

// Replaces the receive time-out (the build's VORL_JBC_RECEIVE_SECONDS) for
// the rest of the process; 0 or below restores it.
void set_receive_timeout_for_test(std::chrono::milliseconds timeout);
// The receive time-out in force.
std::chrono::milliseconds receive_timeout();
// Installs two connected sockets as the main and the get-first connection
// of an initialised client whose get-type hello has been made; a later
// connect fails, so a closed connection gives VORL__NET.  -1 leaves that
// connection closed.
void adopt_connections_for_test(int main_fd, int getfirst_fd);

}  // namespace vorl::fat

#endif
