// terminal_line.cc - the settings of a terminal line and its small controls.
//
// A line is put in raw mode: no local processing, no output processing,
// input flags exactly IGNBRK, IGNPAR and ISTRIP, receiver on, hang-up on
// close and hardware flow control, and a read that returns after at most
// five seconds (VMIN 0, VTIME 50).  The options of the channel add to it:
//   PARITY    NONE: eight data bits; EVEN, ODD: seven bits and hardware
//             parity; MARK, SPACE: done in software, flags unchanged.
//             Only the size and parity bits change, so the line keeps its
//             speed unless BAUDRATE sets one.
//   BAUDRATE  (with setspeed) the nearest standard speed at or below for
//             the rates between the standard ones, B0 for any other rate.
//   EIGHTBIT  (with setspeed) 1: eight bits, no parity, no stripping.
//   HOSTSYNC  1/0 adds/removes IXOFF;  TTSYNC 1/0 adds/removes IXON.
// Here too: the trace helpers of the layer, the line's name, break, input
// flush, descriptor flags and the parity switch.

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "os/terminal_internal.h"
#include "vorl/os/debug.h"
#include "vorl/os/terminal.h"
#include "vorl/util/strings.h"

namespace vorl::os::terminal {

bool tracing = false;
std::string device_name;

void trace_if(bool on, const char *format, ...) {
    if (!on) return;
    char line[VSTRING_CAPACITY + 1];
    va_list va;
    va_start(va, format);
    vsnprintf(line, sizeof line, format, va);
    va_end(va);
    os_write_message("%s", line);
}

void trace_termios(bool on, const char *title, const termios &t) {
    if (!on) return;
    trace_if(true, "%s", title);
    trace_if(true, "  c_iflag - 0x%x", static_cast<unsigned>(t.c_iflag));
    trace_if(true, "  c_oflag - 0x%x", static_cast<unsigned>(t.c_oflag));
    trace_if(true, "  c_cflag - 0x%x", static_cast<unsigned>(t.c_cflag));
    trace_if(true, "  c_lflag - 0x%x", static_cast<unsigned>(t.c_lflag));
    for (int i = 0; i < NCCS; i++) trace_if(true, "  c_cc[%d] - 0x%x", i, static_cast<unsigned>(t.c_cc[i]));
}

namespace {

int32_t option_number(option **optlist, const char *name) {
    int32_t value = -1;
    if (optlist == nullptr) return value;
    vstring opt;
    initstrings(&opt, name);
    if (!get_option_int(optlist, &opt, &value)) value = -1;
    return value;
}

std::string option_upper_text(option **optlist, const char *name) {
    if (optlist == nullptr) return {};
    vstring opt, val;
    initstrings(&opt, name);
    if (!get_option_string(optlist, &opt, &val)) return {};
    std::string text(val.body, static_cast<size_t>(std::max(val.length, 0)));
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

void set_char_size(termios &t, tcflag_t size_and_parity) {
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | PARODD)) | size_and_parity;
}

// Parity from the PARITY text; flags of the hardware parities.
os_parities apply_parity(termios &t, const std::string &parity) {
    if (parity == "NONE") {
        set_char_size(t, CS8);
        return os_parity_none;
    }
    if (parity == "MARK") return os_parity_mark;
    if (parity == "SPACE") return os_parity_space;
    if (parity == "EVEN") {
        set_char_size(t, CS7 | PARENB);
        return os_parity_even;
    }
    if (parity == "ODD") {
        set_char_size(t, CS7 | PARENB | PARODD);
        return os_parity_odd;
    }
    return os_parity_none;
}

void set_flag(tcflag_t &flags, tcflag_t bit, int32_t option) {
    if (option == 1) flags |= bit;
    if (option == 0) flags &= ~bit;
}

}  // namespace

line_request read_line_request(option **optlist, bool setspeed) {
    line_request r;
    r.hostsync = option_number(optlist, "HOSTSYNC");
    r.ttsync = option_number(optlist, "TTSYNC");
    r.parity = option_upper_text(optlist, "PARITY");
    if (setspeed) {
        r.eightbit = option_number(optlist, "EIGHTBIT");
        r.baudrate = option_number(optlist, "BAUDRATE");
    }
    return r;
}

speed_t speed_code(int32_t baud) {
    switch (baud) {
        case 38400: return B38400;
        case 19200: return B19200;
        case 9600: return B9600;
        case 7200:
        case 4800: return B4800;
        case 3600:
        case 2400: return B2400;
        case 2000:
        case 1800: return B1800;
        case 1200: return B1200;
        case 600: return B600;
        case 300: return B300;
        case 150: return B150;
        case 134: return B134;
        case 110: return B110;
        case 75: return B75;
        case 50: return B50;
        default: return B0;
    }
}

os_parities apply_line_request(termios &t, const line_request &r, bool setspeed) {
    os_parities parity = apply_parity(t, r.parity);
    if (setspeed && r.baudrate != -1) {
        speed_t code = speed_code(r.baudrate);
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
    }
    t.c_lflag = 0;
    t.c_cflag |= CREAD | HUPCL | CRTSCTS;
    t.c_oflag = 0;
    t.c_iflag = IGNBRK | IGNPAR | ISTRIP;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = kReadTimerTenths;
    set_flag(t.c_iflag, IXOFF, r.hostsync);
    set_flag(t.c_iflag, IXON, r.ttsync);
    if (setspeed && r.eightbit == 1) {
        set_char_size(t, CS8);
        t.c_iflag &= ~ISTRIP;
    }
    return parity;
}

}  // namespace vorl::os::terminal

extern "C" {

void os_flush_port(void) {
    os_environment.rcv_cnt = 0;
    if (os_environment.terminal_channel > 0) tcflush(os_environment.terminal_channel, TCIFLUSH);
}

void os_break(void) {
    if (os_environment.terminal_channel > 0) tcsendbreak(os_environment.terminal_channel, 200);
}

boolean os_isatty(int32_t descriptor) { return isatty(descriptor) ? TRUE : FALSE; }

int32_t os_clr_fl(int32_t descriptor, int32_t flags) {
    int current = fcntl(descriptor, F_GETFL);
    if (current == -1) return -1;
    return fcntl(descriptor, F_SETFL, current & ~flags) == -1 ? -1 : 0;
}

void os_get_device_name(vstring *device) {
    if (device == nullptr) return;
    const std::string &name = vorl::os::terminal::device_name;
    initstring(device, name.data(), static_cast<int32_t>(name.size()));
}

int32_t os_set_parity(int32_t parity) {
    int32_t old = os_environment.parity;
    if (parity >= os_parity_none && parity <= os_parity_odd) os_environment.parity = static_cast<os_parities>(parity);
    return old;
}

int32_t os_get_parity(void) { return os_environment.parity; }

}  // extern "C"
