// directory_channel_program.cc - a test channel program of the end-to-end roads,
// started by the test kit with VORL_CHANNEL naming its channel.
#include <stdio.h>

int main() {
    fputs("directory_channel_program: not built yet\n", stderr);
    return 2;
}
