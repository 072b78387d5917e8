/* The floor of a ticking clock: a loop woken once a second by a periodic kernel timer that
 * formats the elapsed time as a clock shows it, and does nothing else. bench/compare runs it
 * beside kelvado's hidden running clock, whose clock thread does this and tells the program. */
#include <stdint.h>
#include <stdio.h>
#include <sys/timerfd.h>
#include <unistd.h>

int main(void) {
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  const struct itimerspec every_second = {{1, 0}, {1, 0}};
  if (timer < 0 || timerfd_settime(timer, 0, &every_second, NULL) != 0) return 1;
  unsigned long elapsed = 0;
  char text[32];
  for (;;) {
    uint64_t expirations = 0;
    if (read(timer, &expirations, sizeof expirations) != (ssize_t)sizeof expirations) return 1;
    elapsed += (unsigned long)expirations;
    snprintf(text, sizeof text, "%02lu:%02lu:%02lu", elapsed / 3600, elapsed / 60 % 60, elapsed % 60);
    /* Kept observable, so the compiler leaves the formatting in. */
    __asm__ volatile("" : : "r"(text) : "memory");
  }
}
