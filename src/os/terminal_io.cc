// terminal_io.cc - reading and writing the terminal line, with time-outs,
// software parity, a transcript and an echo to the debug output.
//
// Input comes through os_environment.term_buffer: when it is empty one read
// of up to 8,192 bytes refills it; the line's read timer makes each read
// return after at most five seconds, and the caller's time limit is counted
// down by five per empty read.  A byte and a status never share a value:
// os_read_termbuf returns bytes as 0 to 255 and its statuses below 0, so a
// byte 0xFF on an eight-bit line is data like any other.
//
// Output: os_write_port writes all bytes (marking the write pending for the
// watchdog); the packet layer maps each byte through the parity table in
// place while a parity is set, appends the terminator, and keeps the
// transcript: packets as lines (a newline after each, unless the
// terminator already ends one), flushed every os_flush_rate-th line.
//
// Diagnostics: none; failures come back as error numbers (EBADF when no
// line is open).  The transcript and the debug echo ignore write errors.

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <bit>
#include <bitset>

#include "os/terminal_internal.h"
#include "vorl/os/debug.h"
#include "vorl/os/terminal.h"
#include "vorl/util/strings.h"

namespace vorl::os::terminal {
namespace {

constexpr unsigned char parity_byte(int parity, unsigned byte) {
    unsigned low = byte & 0x7f;
    bool odd_ones = std::popcount(low) % 2 == 1;
    switch (parity) {
        case os_parity_mark: return static_cast<unsigned char>(byte | 0x80);
        case os_parity_space: return static_cast<unsigned char>(low);
        case os_parity_even: return static_cast<unsigned char>(odd_ones ? low | 0x80 : low);
        case os_parity_odd: return static_cast<unsigned char>(odd_ones ? low : low | 0x80);
        default: return static_cast<unsigned char>(byte);
    }
}

bool parity_on() { return os_environment.parity != os_parity_none; }

int line() { return os_environment.terminal_channel; }

// Writes all bytes to the line: 0 or the error number.
int write_all(const char *bytes, int32_t length) {
    if (line() <= 0) return EBADF;
    write_pending.store(1);
    int error = 0;
    for (int32_t done = 0; done < length;) {
        ssize_t n = write(line(), bytes + done, static_cast<size_t>(length - done));
        if (n >= 0) {
            done += static_cast<int32_t>(n);
        } else if (errno == EAGAIN) {
            pollfd p{line(), POLLOUT, 0};
            poll(&p, 1, 1000);
        } else if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    write_pending.store(0);
    return error;
}

// Waits for input at most one read step on a descriptor that does not
// block (the read timer does the waiting otherwise).
void wait_step() {
    pollfd p{line(), POLLIN, 0};
    poll(&p, 1, kReadStepSeconds * 1000);
}

void transcript_line_end(FILE *transcript) {
    fputc('\n', transcript);
    ++os_transcript_lines;
    int32_t rate = os_flush_rate < 1 ? 1 : os_flush_rate;
    if (os_transcript_lines % rate == 0) fflush(transcript);
}

bool transcribing(FILE *transcript) { return os_environment.transcribe && transcript != nullptr; }

// A packet read: a transcript line and, with verbose, a debug line.
void record_input(const char *text, int32_t length, FILE *transcript) {
    if (transcribing(transcript)) {
        fwrite(text, 1, static_cast<size_t>(length), transcript);
        transcript_line_end(transcript);
    }
    if (os_environment.verbose) {
        FILE *out = os_output_file();
        os_write_datetime(out, FALSE);
        fwrite(text, 1, static_cast<size_t>(length), out);
        fputc('\n', out);
    }
}

template <class S>
void write_text(S *text, FILE *transcript) {
    if (text == nullptr) return;
    int32_t length = text->length < 0 ? 0 : text->length;
    if (parity_on()) {
        const unsigned char *table = os_parity_table[os_environment.parity];
        for (int32_t i = 0; i < length; i++)
            text->body[i] = static_cast<char>(table[static_cast<unsigned char>(text->body[i])]);
    }
    write_all(text->body, length);
    if (transcribing(transcript)) fwrite(text->body, 1, static_cast<size_t>(length), transcript);
    if (os_environment.verbose) {
        FILE *out = os_output_file();
        os_write_datetime(out, FALSE);
        fwrite(text->body, 1, static_cast<size_t>(length), out);
    }
}

// Result of a packet read in the packet layer's terms.
int32_t packet_result(int32_t r) {
    if (r == OS_READ_TERMINATED || r == OS_READ_FULL) return 1;
    return r == OS_READ_TIMEOUT ? 0 : -1;
}

}  // namespace
}  // namespace vorl::os::terminal

// The parity tables, computed by the compiler: 256 entries per parity.
#define VORL_PB4(p, i) parity_byte(p, i), parity_byte(p, i + 1), parity_byte(p, i + 2), parity_byte(p, i + 3)
#define VORL_PB16(p, i) VORL_PB4(p, i), VORL_PB4(p, i + 4), VORL_PB4(p, i + 8), VORL_PB4(p, i + 12)
#define VORL_PB64(p, i) VORL_PB16(p, i), VORL_PB16(p, i + 16), VORL_PB16(p, i + 32), VORL_PB16(p, i + 48)
#define VORL_PB256(p) {VORL_PB64(p, 0u), VORL_PB64(p, 64u), VORL_PB64(p, 128u), VORL_PB64(p, 192u)}

using vorl::os::terminal::parity_byte;

extern "C" {

const unsigned char os_parity_table[5][256] = {VORL_PB256(0), VORL_PB256(1), VORL_PB256(2), VORL_PB256(3),
                                               VORL_PB256(4)};
int32_t os_transcript_lines = 0;
int32_t os_flush_rate = 32;

int32_t os_read_termbuf(int32_t timelimit, int32_t *err_no) {
    using namespace vorl::os::terminal;
    os_environment_record &env = os_environment;
    if (env.rcv_cnt > 0 && env.rd_ptr != nullptr) {
        env.rcv_cnt--;
        return static_cast<unsigned char>(*env.rd_ptr++);
    }
    env.rcv_cnt = 0;
    for (int32_t left = timelimit;;) {
        if (line() <= 0) {
            if (err_no) *err_no = EBADF;
            return OS_TERMBUF_ERROR;
        }
        ssize_t n = read(line(), env.term_buffer.body, OS_TERM_BUFFER_SIZE);
        if (n > 0) {
            env.term_buffer.length = static_cast<int32_t>(n);
            env.rd_ptr = env.term_buffer.body + 1;
            env.rcv_cnt = static_cast<int32_t>(n) - 1;
            return static_cast<unsigned char>(env.term_buffer.body[0]);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            wait_step();
        } else if (n < 0) {
            if (err_no) *err_no = errno != 0 ? errno : 11;
            return OS_TERMBUF_ERROR;
        }
        left -= kReadStepSeconds;
        if (left <= 0) return OS_TERMBUF_TIMEOUT;
    }
}

int32_t os_read_port(int32_t timelimit, os_term_info *terms, int32_t term_no, int32_t maxlen, int32_t *len,
                     char *buffer) {
    using namespace vorl::os::terminal;
    int32_t stored = 0;
    if (len) *len = 0;
    if (buffer == nullptr || maxlen <= 0) return OS_READ_FULL;
    if (terms == nullptr || term_no < 0) term_no = 0;
    if (term_no > 256) term_no = 256;
    const bool seven_bits = parity_on();
    std::bitset<256> is_term;
    for (int32_t i = 0; i < term_no; i++) {
        if (seven_bits) terms->term[i] &= 0x7f;
        is_term.set(terms->term[i]);
    }
    for (;;) {
        int32_t error = 0;
        int32_t c = os_read_termbuf(timelimit, &error);
        if (c == OS_TERMBUF_TIMEOUT) return OS_READ_TIMEOUT;
        if (c < 0) return error != 0 ? error : 11;
        if (seven_bits) c &= 0x7f;
        if (is_term.test(static_cast<size_t>(c))) return OS_READ_TERMINATED;
        buffer[stored++] = static_cast<char>(c);
        if (len) *len = stored;
        if (stored >= maxlen) return OS_READ_FULL;
    }
}

int32_t os_read_char(char *ch, int32_t timelimit) {
    int32_t error = 0;
    int32_t c = os_read_termbuf(timelimit, &error);
    if (c == OS_TERMBUF_TIMEOUT) return OS_READ_TIMEOUT;
    if (c < 0) return error != 0 ? error : 11;
    if (ch) *ch = static_cast<char>(c);
    return OS_READ_TERMINATED;
}

int32_t os_write_port(const vstring *text) {
    if (text == nullptr) return 0;
    return vorl::os::terminal::write_all(text->body, text->length < 0 ? 0 : text->length);
}

int32_t os_write_bigport(const bigvstring *text) {
    if (text == nullptr) return 0;
    return vorl::os::terminal::write_all(text->body, text->length < 0 ? 0 : text->length);
}

void os_writevstring(vstring *text, FILE *transcript) { vorl::os::terminal::write_text(text, transcript); }

void os_writebigvstring(bigvstring *text, FILE *transcript) { vorl::os::terminal::write_text(text, transcript); }

void os_writeport(vstring *packet, FILE *transcript) {
    using namespace vorl::os::terminal;
    if (packet == nullptr) return;
    const int32_t length = packet->length;
    catvstring(packet, &os_environment.terminator);
    os_writevstring(packet, transcript);
    if (!os_environment.term_has_lf) {
        if (transcribing(transcript)) transcript_line_end(transcript);
        if (os_environment.verbose) fputc('\n', os_output_file());
    }
    packet->length = length;
    packet->body[length] = '\0';
}

int32_t os_readport(int32_t timelimit, vstring *packet, FILE *transcript, os_term_info *term_mask, int32_t term_no,
                    int32_t *retcode) {
    using namespace vorl::os::terminal;
    if (packet == nullptr) return -1;
    int32_t length = 0;
    int32_t r = os_read_port(timelimit, term_mask, term_no, VSTRING_CAPACITY, &length, packet->body);
    packet->length = length;
    packet->body[length] = '\0';
    if (retcode) *retcode = r;
    if (packet_result(r) == 1) record_input(packet->body, length, transcript);
    return packet_result(r);
}

int32_t os_readbigport(int32_t timelimit, bigvstring *packet, FILE *transcript, os_term_info *term_mask,
                       int32_t *term_no) {
    using namespace vorl::os::terminal;
    if (packet == nullptr || term_no == nullptr) return -1;
    int32_t length = 0;
    int32_t r = os_read_port(timelimit, term_mask, *term_no, BIGVSTRING_CAPACITY, &length, packet->body);
    packet->length = length;
    packet->body[length] = '\0';
    if (packet_result(r) == 1) record_input(packet->body, length, transcript);
    if (packet_result(r) == -1) *term_no = r;
    return packet_result(r);
}

int32_t os_readchar(int32_t timelimit, char *ch, FILE *transcript, int32_t *errno_) {
    using namespace vorl::os::terminal;
    if (errno_) *errno_ = 0;
    char c = 0;
    int32_t r = os_read_char(&c, timelimit);
    if (r == OS_READ_TIMEOUT || r == 3) return 0;
    if (r != OS_READ_TERMINATED) {
        if (errno_) *errno_ = r;
        return -1;
    }
    if (parity_on()) c = static_cast<char>(c & 0x7f);
    if (ch) *ch = c;
    if (transcribing(transcript)) {
        if (c == '\n')
            transcript_line_end(transcript);
        else
            fputc(c, transcript);
    }
    if (os_environment.verbose) record_input(&c, 1, nullptr);
    return 1;
}

void os_set_flush_rate(int32_t rate) { os_flush_rate = rate; }

}  // extern "C"
