// wkt_sleep.cc - the socket layer's sleep in whole seconds.
//
// wkt_sleep takes hundredths of a second and sleeps that many hundredths
// divided by 100, rounded down, in whole seconds; a signal ends the sleep
// early.  No failure.

#include "vorl/wkt.h"

#include <unistd.h>

void wkt_sleep(unsigned int hundredths) {
    unsigned int seconds = hundredths / 100;
    if (seconds > 0) sleep(seconds);
}
