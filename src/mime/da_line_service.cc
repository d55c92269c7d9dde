// da_line_service.cc - conversion services of the streaming converter:
// starting the services a part's description names, moving output along
// the chain of stages, running a service on its part file and splicing its
// result in, the recipient list handed to a routine, and the removal of
// every scratch file.
//
// Interface (vorl/mime/line_convert.h): da_line_new_service,
// da_line_flush_service, da_line_dispose_service, da_line_read_result,
// da_line_remove_service_files, da_service_read_line,
// da_service_write_line, da_mailbox_action, da_info_action.
//
// Scratch files.  Each service gets a private directory (mode 0700) made
// under the temporary-directory setting VORL_TMP (else /tmp/), named
// "vorl-serv-" and a unique string; its info, part and result files lie
// inside it ("-SERV-INFO-", "-SERV-OUT-", "-SERV-IN-", the same unique
// string and ".TMP": one unique string per service, of which a process
// has 1,296 a second).  The info and part files are created with O_CREAT, O_EXCL and
// O_NOFOLLOW, mode 0600; a result is opened with O_NOFOLLOW and taken only
// when it is a regular file.  The directory goes with the last of its
// files, whatever else a service left in it.
//
// Commands.  A command is built from the service's template by the
// caller's template callback, with SERVICE standing for the service's
// name; only names of 1 to 64 letters, digits, ".", "_", "+" and "-" are
// substituted, a service with any other name is not run (the part passes
// unchanged).  A template or command of 252 characters or more (the most a
// command line holds, so it might have been cut) fails.  The command line
// is split at blanks and double quotes as os_exec_command splits it and
// the program run by its path without a shell (posix_spawn); INPUT_FILE, OUTPUT_FILE and INFO_FILE are set in
// the child's environment only, so the process's own environment never
// changes under other threads.  da_service_mutex is held while a service
// runs and its result is taken.
//
// Result lines of any length are delivered: a line longer than 8,190
// characters goes in pieces with flags 1 (no line break follows), its last
// piece with its line feed and flags 0.
//
// Diagnostics (with the context's debug, each preceded by date and time):
// "  new_service called.", "  Describe list present; traversing service
// list.", "  Activating service named "N", type 0xK, parameter "C".",
// "  Service call load of image I routine R failed, status S.",
// "  Attempt to create service file F failed, status (E,0).",
// "  Service name "N" is not usable; the service is not run.",
// "  Stream decoding runs no services." (format 5 writes no headers, so
// no result could take the part's place),
// "Dispose_service called, service = K", "  Service command: C",
// "  Service command of N characters is too long.", "  Service ended
// with status S.", "  Recipients beyond N characters are not handed to
// the service.".  Every failure ends the conversion with 201.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mime/da_walk_internal.h"
#include "os/command_words.h"
#include "vorl/address/parse.h"
#include "vorl/header/reader.h"
#include "vorl/header/values.h"
#include "vorl/header/writer.h"
#include "vorl/mime/line_convert.h"
#include "vorl/mime/lookaside.h"
#include "vorl/os/mutex.h"
#include "vorl/os/names.h"
#include "vorl/os/share.h"
#include "vorl/os/tailor.h"
#include "vorl/util/debug.h"
#include "vorl/util/strings.h"

extern char **environ;

namespace vorl::mime {
namespace {

constexpr rp_replyval rp_ok_value = RP_OK;
constexpr rp_replyval end_mark = 139;
constexpr rp_replyval failed = RP_NO; // 201
// The longest result piece delivered as one line.
constexpr int32_t result_piece = 8190;
constexpr int32_t service_name_max = 64;

std::string_view view_of(const vstring &v) {
    return {v.body, static_cast<size_t>(std::clamp<int32_t>(v.length, 0, VSTRING_CAPACITY))};
}

void set_vstring(vstring &v, std::string_view text) {
    const size_t n = std::min<size_t>(text.size(), VSTRING_CAPACITY);
    std::memcpy(v.body, text.data(), n);
    v.length = static_cast<int32_t>(n);
    v.body[n] = '\0';
}

void clear_vstring(vstring &v) {
    v.length = 0;
    v.body[0] = '\0';
}

std::string c_text(const vstring &v) { return std::string(view_of(v)); }

bool service_active(const da_line_context *c) { return c->service_first != c->service_last; }

// A name that may stand in a command line.
bool usable_name(const vstring &name) {
    const std::string_view n = view_of(name);
    if (n.empty() || n.size() > service_name_max) return false;
    for (const char ch : n) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '.' || ch == '_' || ch == '+' || ch == '-';
        if (!ok) return false;
    }
    return true;
}

// ---- scratch files ----

// The temporary-directory setting, with a trailing slash.
std::string temporary_directory() {
    vstring opt, dir;
    set_vstring(opt, "VORL_TMP:");
    if (!os_get_tailor(&opt, &dir) || dir.length <= 0) set_vstring(dir, "/tmp/");
    std::string d = c_text(dir);
    if (d.back() != '/') d.push_back('/');
    return d;
}

std::string unique_text() {
    vstring u;
    clear_vstring(u);
    catuniquestring(&u);
    return c_text(u);
}

// A fresh private directory for one service, named with the unique
// string its files take too; false when none could be made.
bool make_directory(vstring &directory, std::string &unique, int32_t &err) {
    const std::string base = temporary_directory();
    for (int tries = 0; tries < 8; ++tries) {
        unique = unique_text();
        const std::string d = base + "vorl-serv-" + unique;
        if (d.size() >= VSTRING_CAPACITY - 40) {
            err = ENAMETOOLONG;
            return false;
        }
        if (mkdir(d.c_str(), 0700) == 0) {
            set_vstring(directory, d);
            return true;
        }
        err = errno;
        if (err != EEXIST) return false;
    }
    return false;
}

void make_name(vstring &name, const vstring &directory, const char *channel, const std::string &unique) {
    set_vstring(name, c_text(directory) + "/" + channel + unique + ".TMP");
}

// A new file, never through a link or over an existing one.
FILE *create_file(const vstring &name, int32_t &err) {
    const int fd = open(c_text(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    FILE *f = fdopen(fd, "w");
    if (!f) {
        err = errno;
        close(fd);
    }
    return f;
}

// A result or part file opened for reading: only a regular file, never
// through a link.  Null with err ENOENT when there is none.
FILE *open_result(const vstring &name, int32_t &err) {
    const int fd = open(c_text(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = EINVAL;
        close(fd);
        return nullptr;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE *f = fdopen(fd, "r");
    if (!f) {
        err = errno;
        close(fd);
    }
    return f;
}

void remove_name(vstring &name) {
    if (name.length <= 0) return;
    unlink(c_text(name).c_str());
    clear_vstring(name);
}

// The private directory and whatever a service left in it.
void remove_directory(vstring &directory) {
    if (directory.length <= 0) return;
    const std::string d = c_text(directory);
    if (rmdir(d.c_str()) != 0 && errno == ENOTEMPTY) {
        if (DIR *dir = opendir(d.c_str())) {
            while (const dirent *e = readdir(dir)) {
                const std::string_view n = e->d_name;
                if (n == "." || n == "..") continue;
                unlinkat(dirfd(dir), e->d_name, 0);
            }
            closedir(dir);
        }
        rmdir(d.c_str());
    }
    clear_vstring(directory);
}

void close_file(da_line_service *s) {
    if (s->service_file) std::fclose(s->service_file);
    s->service_file = nullptr;
}

// ---- headers ----

bool moved_to_part(he_line_types type) {
    switch (type) {
    case he_content_type:
    case he_content_transfer_encoding:
    case he_content_description:
    case he_content_language:
    case he_content_annotation:
    case he_content_comments:
    case he_content_disposition: return true;
    default: return false;
    }
}

rp_replyval write_header(da_line_context *c, he_line_buffer **h) {
    return he_write_aligned_header(h, c->hlinelength, c->hlineincrement, c->hlabelalignment, nullptr, c,
                                   da_convert_line_to_pending);
}

// ---- lines ----

// Reads the next piece of a line from a file: at most result_piece bytes;
// eol when the line ended there (its line feed not kept).  False at the
// end of the file.
bool read_piece(FILE *f, std::string &text, bool &eol) {
    text.clear();
    eol = false;
    int ch;
    while (static_cast<int32_t>(text.size()) < result_piece && (ch = std::getc(f)) != EOF) {
        if (ch == '\n') {
            eol = true;
            return true;
        }
        text.push_back(static_cast<char>(ch));
    }
    if (static_cast<int32_t>(text.size()) < result_piece) {
        // The end of the file: a last line without a line feed.
        return !text.empty();
    }
    // A full piece: the line ends here when a line feed follows.
    ch = std::getc(f);
    if (ch == '\n') eol = true;
    else if (ch != EOF) std::ungetc(ch, f);
    else eol = true;
    return true;
}

void deliver_piece(da_line_context *c, const std::string &text, bool eol) {
    bigvstring line;
    std::memcpy(line.body, text.data(), text.size());
    line.length = static_cast<int32_t>(text.size());
    line.body[line.length] = '\0';
    da_convert_line_to_pending(c, &line, eol ? 0 : DA_FLAG_NO_BREAK);
}

// Every remaining line of a file to the innermost stage.
void copy_rest(da_line_context *c, FILE *f) {
    std::string text;
    bool eol = false;
    while (read_piece(f, text, eol)) deliver_piece(c, text, eol);
}

// ---- running a command ----

void compress_line(std::string &line) {
    std::string out;
    bool blank = false;
    for (const char ch : line) {
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v') {
            blank = !out.empty();
            continue;
        }
        if (blank) out.push_back(' ');
        blank = false;
        out.push_back(ch);
    }
    line = out;
}

// Runs the command with the three file names in the child's environment
// and waits for it: 0 when it ended with status 0, else its status (the
// system's error number when it could not be run).
int32_t run_command(std::string command, const da_line_service *s) {
    compress_line(command);
    std::vector<std::string> words = vorl::os::command_words(command);
    if (words.empty() || words[0].empty()) return ENOENT;
    std::vector<std::string> env_text = {"INPUT_FILE=" + c_text(s->service_output_name),
                                         "OUTPUT_FILE=" + c_text(s->service_input_name),
                                         "INFO_FILE=" + c_text(s->service_info_name)};
    std::vector<char *> envp;
    for (std::string &e : env_text) envp.push_back(e.data());
    for (char **e = environ; e && *e; ++e) {
        const std::string_view v = *e;
        if (v.starts_with("INPUT_FILE=") || v.starts_with("OUTPUT_FILE=") || v.starts_with("INFO_FILE=")) continue;
        envp.push_back(*e);
    }
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // posix_spawn: no copy of the process, nothing but the exec in the
    // child, and a program that cannot be run reported here.
    pid_t pid = 0;
    if (const int e = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()); e != 0)
        return e;
    int status = 0;
    pid_t got;
    do got = waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) return errno;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : EINTR;
}

// ---- the recipient list ----

void add_recipients(da_line_context *c, da_info_context &info) {
    info.info_count = 1;
    info.info_length = 0;
    info.info_dropped = false;
    da_mailbox_action(&c->envelope_to_text, c->envelope_to_over, &info, da_info_action, true, false);
    info.info_list[info.info_count - 1] = nullptr;
    if (info.info_dropped && c->debug)
        debug_write_line("  Recipients beyond %d characters are not handed to the service.\n", DA_INFO_CAPACITY);
}

void process_mailbox(const ap_mailbox *mbox, void *dcontext, da_mailbox_action_routine action, boolean percent,
                     boolean includename) {
    if (!mbox) return;
    vstring text;
    clear_vstring(text);
    ap_parts_set parts = AP_PART_ROUTE | AP_PART_LOCAL | AP_PART_DOMAIN;
    if (includename) parts |= AP_PART_PHRASE;
    ap_mailbox_ref_to_vstring(&text, mbox, percent, parts);
    action(dcontext, &text);
}

// ---- the stages ----

// A stage's pending lines and any result it reads, one stage on.
void move_on(da_line_context *c, da_line_service *s) {
    da_line_service *next = s->service_next;
    if (!next) return;
    if (s->pending_line_first) {
        da_chunk *middle = s->pending_line_first;
        int32_t position = s->pending_line_middle ? s->pending_line_position : 4;
        if (s->pending_line_middle) middle = s->pending_line_middle;
        bigvstring line;
        da_flags flags = 0;
        while (da_read_line(&middle, &position, &line, &flags)) {
            if (next->service == 0)
                da_write_segment(&next->pending_line_first, &next->pending_line_last, line.body, line.length,
                                 flags);
            else if (next->service_file && line.length > 0)
                std::fwrite(line.body, 1, static_cast<size_t>(line.length), next->service_file);
        }
        da_dispose_chunk_list(&s->pending_line_first);
        s->pending_line_last = nullptr;
        s->pending_line_middle = nullptr;
        s->pending_line_position = 0;
    }
    if (s->service_file && s->service_input_name.length > 0 && s->service_output_name.length <= 0) {
        da_line_service *saved = c->service_first;
        c->service_first = next;
        copy_rest(c, s->service_file);
        c->service_first = saved;
        close_file(s);
        remove_name(s->service_input_name);
        remove_directory(s->service_directory);
    }
}

// Links a new record in front of the chain.
da_line_service *link_service(da_line_context *c, int32_t kind) {
    auto *s = static_cast<da_line_service *>(std::calloc(1, sizeof(da_line_service)));
    if (!s) return nullptr;
    s->service = kind;
    s->service_next = c->service_first;
    if (c->service_first) c->service_first->service_prev = s;
    c->service_first = s;
    s->level = c->context ? c->context->level_bottom : nullptr;
    return s;
}

rp_replyval stop(da_line_context *c) {
    c->state = da_line_eof;
    return failed;
}

// The info file: the envelope lines.
bool write_info(da_line_context *c, da_line_service *s) {
    int32_t err = 0;
    s->service_file = create_file(s->service_info_name, err);
    if (!s->service_file) {
        if (c->debug)
            debug_write_line("  Attempt to create service file %.*s failed, status (%d,%d).\n",
                             s->service_info_name.length, s->service_info_name.body, err, 0);
        clear_vstring(s->service_info_name);
        return false;
    }
    he_line_buffer **h = new_header();
    if (c->envelope_to_text.length > 0)
        he_add_bigvstring_header(&c->envelope_to_text, he_x_envelope_to, he_x_envelope_to, false,
                                 c->envelope_to_over, h);
    bigvstring from;
    biginitstring(&from, c->envelope_from.body, std::clamp<int32_t>(c->envelope_from.length, 0, VSTRING_CAPACITY));
    he_add_bigvstring_header(&from, he_received_from, he_received_from, false, nullptr, h);
    he_write_aligned_header(h, c->hlinelength, c->hlineincrement, c->hlabelalignment, nullptr, s,
                            da_service_write_line);
    // The overflow chain stays the context's.
    if (h[he_x_envelope_to]) h[he_x_envelope_to]->lover = nullptr;
    free_header(h);
    const bool ok = std::fclose(s->service_file) == 0;
    s->service_file = nullptr;
    return ok;
}

// Makes a service's directory and files; false with the debug line when
// one cannot be made.
bool make_files(da_line_context *c, da_line_service *s) {
    int32_t err = 0;
    std::string unique;
    if (!make_directory(s->service_directory, unique, err)) {
        if (c->debug) debug_write_line("  Attempt to create service file %s failed, status (%d,%d).\n",
                                       temporary_directory().c_str(), err, 0);
        return false;
    }
    make_name(s->service_info_name, s->service_directory, "-SERV-INFO-", unique);
    make_name(s->service_input_name, s->service_directory, "-SERV-IN-", unique);
    make_name(s->service_output_name, s->service_directory, "-SERV-OUT-", unique);
    if (!write_info(c, s)) return false;
    s->service_file = create_file(s->service_output_name, err);
    if (!s->service_file) {
        if (c->debug)
            debug_write_line("  Attempt to create service file %.*s failed, status (%d,%d).\n",
                             s->service_output_name.length, s->service_output_name.body, err, 0);
        clear_vstring(s->service_output_name);
        return false;
    }
    return true;
}

// Builds the command of a kind-2 service; false when it cannot be run.
bool build_command(da_line_context *c, da_line_service *s, da_pump_routine pump, std::string &command) {
    if (s->service_command.length >= VSTRING_CAPACITY) {
        if (c->debug) debug_write_line("  Service command of %d characters is too long.\n", s->service_command.length);
        return false;
    }
    vstring out;
    clear_vstring(out);
    if (pump) {
        pump(&out, &s->service_command, nullptr, nullptr, '\'', 11, nullptr, nullptr, nullptr, nullptr, nullptr,
             nullptr, nullptr, nullptr, nullptr, &s->service_name, nullptr);
    } else {
        out = s->service_command;
    }
    if (out.length >= VSTRING_CAPACITY) {
        if (c->debug) debug_write_line("  Service command of %d characters is too long.\n", out.length);
        return false;
    }
    if (c->debug) debug_write_line("  Service command: %.*s\n", out.length, out.body);
    command = c_text(out);
    return true;
}

// Runs the innermost service on its part file: true when it succeeded.
bool run_service(da_line_context *c, da_line_service *s, da_pump_routine pump) {
    close_file(s);
    if (s->service == 2) {
        std::string command;
        if (!build_command(c, s, pump, command)) return false;
        const int32_t status = run_command(command, s);
        if (status != 0 && c->debug) debug_write_line("  Service ended with status %d.\n", status);
        remove_name(s->service_info_name);
        return status == 0;
    }
    da_info_context *info = static_cast<da_info_context *>(std::malloc(sizeof(da_info_context)));
    if (!info) return false;
    add_recipients(c, *info);
    const int32_t status =
        s->service_call ? s->service_call(s->service_output_name.body, s->service_output_name.length,
                                          s->service_input_name.body, s->service_input_name.length,
                                          s->service_info_name.body, s->service_info_name.length,
                                          info->info_list, info->info_count - 1)
                        : -1;
    std::free(info);
    if (status != 0 && c->debug) debug_write_line("  Service ended with status %d.\n", status);
    remove_name(s->service_info_name);
    return status == 0;
}

// Takes the result of a service that ran: the reader (the base record when
// the service was the only one, else the service itself) ends with the
// result open.  False when there is no result to read.
bool take_result(da_line_service *s, da_line_service *reader) {
    int32_t err = 0;
    FILE *f = open_result(s->service_input_name, err);
    vstring name = s->service_input_name;
    if (f) {
        remove_name(s->service_output_name);
    } else if (err == ENOENT) {
        // Nothing written: the part file is the result.
        name = s->service_output_name;
        f = open_result(name, err);
        clear_vstring(s->service_output_name);
        clear_vstring(s->service_input_name);
    } else {
        remove_name(s->service_output_name);
    }
    clear_vstring(s->service_input_name);
    if (reader != s) {
        reader->service_directory = s->service_directory;
        clear_vstring(s->service_directory);
    }
    reader->service_input_name = name;
    clear_vstring(reader->service_output_name);
    reader->service_file = f;
    if (!f) {
        remove_name(reader->service_input_name);
        remove_directory(reader->service_directory);
        return false;
    }
    return true;
}

void free_record(da_line_context *c, da_line_service *s) {
    da_line_remove_service_files(s);
    std::free(s);
    if (c->service_first) c->service_first->service_prev = nullptr;
}

struct service_lock {
    service_lock() { os_lock_mutex(&da_service_mutex); }
    ~service_lock() { os_unlock_mutex(&da_service_mutex); }
    service_lock(const service_lock &) = delete;
    service_lock &operator=(const service_lock &) = delete;
};

}  // namespace
}  // namespace vorl::mime

using namespace vorl::mime;

void da_line_remove_service_files(da_line_service *s) {
    da_dispose_chunk_list(&s->pending_line_first);
    s->pending_line_last = nullptr;
    s->pending_line_middle = nullptr;
    s->pending_line_position = 0;
    close_file(s);
    remove_name(s->service_info_name);
    remove_name(s->service_input_name);
    remove_name(s->service_output_name);
    remove_directory(s->service_directory);
}

rp_replyval da_line_new_service(da_line_context *line_context, he_line_buffer ***header_final,
                                boolean write_outer) {
    da_line_context *c = line_context;
    if (c->debug) debug_write_line("  new_service called.\n");
    if (header_final && *header_final) he_unweave_header(he_content_service, *header_final);
    const da_describe *d = c->describe_list;
    if (!d) return rp_ok_value;
    if (c->debug) debug_write_line("  Describe list present; traversing service list.\n");
    // Stream decoding writes no headers, so no result could be spliced in.
    if (c->format == da_format_stream_decode) {
        if (c->debug && d->new_service_commands)
            debug_write_line("  Stream decoding runs no services.\n");
        return rp_ok_value;
    }
    const vstringl *name = d->new_service_names;
    bool first = true;
    for (const vstringl *cmd = d->new_service_commands; cmd; cmd = cmd->link, name = name ? name->link : nullptr) {
        const int32_t kind = static_cast<int32_t>(reinterpret_cast<intptr_t>(cmd->index));
        vstring service_name;
        clear_vstring(service_name);
        if (name) service_name = name->val;
        if (c->debug)
            debug_write_line("  Activating service named \"%.*s\", type 0x%08x, parameter \"%.*s\".\n",
                             service_name.length, service_name.body, static_cast<unsigned>(kind), cmd->val.length,
                             cmd->val.body);
        if (kind == 2 && !usable_name(service_name)) {
            if (c->debug)
                debug_write_line("  Service name \"%.*s\" is not usable; the service is not run.\n",
                                 service_name.length, service_name.body);
            continue;
        }
        da_level *level = c->context ? c->context->level_bottom : nullptr;
        if (!level || !header_final) return stop(c);
        he_line_buffer **part = *header_final;
        if (!part) {
            // A part without header lines.
            part = *header_final = new_header();
            level->dealloc_headers = true;
        }
        if (first && level->message) replace_header_line(part, he_mime_version, "1.0");
        first = false;
        he_line_buffer **inner = new_header();
        move_header_lines(part, inner, moved_to_part);
        const bool owned = level->dealloc_headers;
        if (write_outer) {
            const rp_replyval s = write_header(c, part);
            if (owned) free_header(part);
            *header_final = inner;
            level->dealloc_headers = true;
            if (s >= 128) return stop(c);
        } else {
            c->pushed_header = part;
            *header_final = inner;
            level->dealloc_headers = true;
            write_outer = true;
        }
        da_line_service *s = link_service(c, kind);
        if (!s) return stop(c);
        if (kind == 1) {
            const std::string_view text = view_of(cmd->val);
            const size_t bar = text.find('|');
            vstring image, routine;
            set_vstring(image, text.substr(0, bar));
            set_vstring(routine, bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1));
            void *address = nullptr;
            int32_t status = 0;
            if (!os_find_image_symbol_v(&image, &routine, &address, &status) || !address) {
                if (c->debug)
                    debug_write_line("  Service call load of image %.*s routine %.*s failed, status %d.\n",
                                     image.length, image.body, routine.length, routine.body, status);
                return stop(c);
            }
            s->service_call = reinterpret_cast<da_user_service_routine>(address);
            s->service_name = service_name;
            clear_vstring(s->service_command);
        } else if (kind == 2) {
            s->service_name = service_name;
            s->service_command = cmd->val;
        }
        if (kind == 1 || kind == 2) {
            if (!make_files(c, s)) return stop(c);
        }
    }
    return rp_ok_value;
}

void da_line_flush_service(da_line_context *line_context) {
    for (da_line_service *s = line_context->service_first; s && s != line_context->service_last; s = s->service_next)
        move_on(line_context, s);
}

rp_replyval da_line_dispose_service(da_line_context *line_context, da_pump_routine pumpvstring, boolean *merged) {
    da_line_context *c = line_context;
    *merged = false;
    da_line_service *s = c->service_first;
    if (!s || s == c->service_last) return rp_ok_value;
    if (c->debug) debug_write_line("Dispose_service called, service = %d\n", s->service);
    da_line_flush_service(c);
    service_lock lock;
    if (s->service == 0) {
        c->service_first = s->service_next;
        free_record(c, s);
        return rp_ok_value;
    }
    if (!run_service(c, s, pumpvstring)) {
        c->service_first = s->service_next;
        free_record(c, s);
        return stop(c);
    }
    da_line_service *next = s->service_next;
    da_line_service *reader = next == c->service_last ? next : s;
    if (!take_result(s, reader)) {
        c->service_first = next;
        free_record(c, s);
        return stop(c);
    }
    c->service_first = next;
    next->service_prev = nullptr;
    he_line_buffer **result = new_header();
    rp_replyval r = he_read_legal_header(result, reader, da_service_read_line);
    if (r == end_mark) r = rp_ok_value; // a result of a header alone
    if (r < 128) {
        he_unweave_header(he_received_from, result);
        he_unweave_header(he_x_envelope_to, result);
        if (!service_active(c) && c->pushed_header) {
            he_append_header(c->pushed_header, result);
            c->pushed_header = nullptr;
            *merged = true;
        } else {
            // The header and the empty line that ends it (the reader took
            // the result's own, or it had none).
            r = write_header(c, result);
            if (r < 128) {
                bigvstring blank;
                blank.length = 0;
                blank.body[0] = '\0';
                r = da_convert_line_to_pending(c, &blank, 0);
            }
        }
    }
    free_header(result);
    if (r >= 128) {
        da_line_remove_service_files(reader);
        free_record(c, s);
        return stop(c);
    }
    if (reader == s) {
        copy_rest(c, s->service_file);
        close_file(s);
        remove_name(s->service_input_name);
    }
    free_record(c, s);
    return rp_ok_value;
}

rp_replyval da_line_read_result(da_line_context *line_context, bigvstring *line, da_flags *flags) {
    da_line_service *base = line_context->service_last;
    if (!base || base->service_input_name.length <= 0) return end_mark;
    std::string text;
    bool eol = false;
    if (base->service_file && read_piece(base->service_file, text, eol)) {
        std::memcpy(line->body, text.data(), text.size());
        line->length = static_cast<int32_t>(text.size());
        if (eol) line->body[line->length++] = '\n';
        line->body[line->length] = '\0';
        *flags = eol ? 0 : DA_FLAG_NO_BREAK;
        return rp_ok_value;
    }
    close_file(base);
    remove_name(base->service_input_name);
    remove_directory(base->service_directory);
    return end_mark;
}

rp_replyval da_service_read_line(void *icontext, bigvstring *line, da_flags *flags) {
    auto *s = static_cast<da_line_service *>(icontext);
    *flags = 0;
    std::string text;
    bool eol = false;
    if (!s->service_file || !read_piece(s->service_file, text, eol)) return end_mark;
    std::memcpy(line->body, text.data(), text.size());
    line->length = static_cast<int32_t>(text.size());
    line->body[line->length] = '\0';
    return rp_ok_value;
}

rp_replyval da_service_write_line(void *icontext, const bigvstring *line, da_flags) {
    auto *s = static_cast<da_line_service *>(icontext);
    if (s->service_file && line && line->length > 0) writebigvstring(s->service_file, line);
    return rp_ok_value;
}

void da_mailbox_action(const bigvstring *vs, const bigvstringl *vsl, void *dcontext1_,
                       da_mailbox_action_routine action_, boolean percenthack_, boolean includename_) {
    if (!vs || vs->length <= 0 || !action_) return;
    vstring empty;
    clear_vstring(empty);
    ap_address_list *list = ap_fixup_parse(vs, vsl, 0, &empty, &empty, ap_null_fixup);
    for (const ap_address_list *l = list; l; l = l->next) {
        const ap_address *a = l->elem;
        if (!a) continue;
        if (a->kind == ap_mailbox_kind) {
            process_mailbox(a->un.mbx, dcontext1_, action_, percenthack_, includename_);
        } else if (a->un.grp) {
            for (const ap_mailbox_list *m = a->un.grp->list; m; m = m->next)
                process_mailbox(m->mbox, dcontext1_, action_, percenthack_, includename_);
        }
    }
    ap_dispose_address_list(list);
}

void da_info_action(void *icontext, const vstring *addr) {
    auto *info = static_cast<da_info_context *>(icontext);
    if (!addr) return;
    const int32_t n = std::clamp<int32_t>(addr->length, 0, VSTRING_CAPACITY);
    if (info->info_count > DA_INFO_CAPACITY - 1 || info->info_length + n + 1 > DA_INFO_CAPACITY) {
        info->info_dropped = true;
        return;
    }
    char *at = info->info_data + info->info_length;
    std::memcpy(at, addr->body, static_cast<size_t>(n));
    at[n] = '\0';
    info->info_list[info->info_count - 1] = at;
    info->info_length += n + 1;
    info->info_count += 1;
}
