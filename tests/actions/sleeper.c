/* A program that runs until it is ended: what the close and restart test closes. */
#include <unistd.h>

int main(void) {
    for (;;) pause();
}
