/* The checks of the small C test programs that run under Wine: CHECK counts
 * a condition that held and prints one that did not, with its line and a
 * printf-style note; CHECK_SUMMARY prints the counts ("N passed, N failed")
 * and gives the exit code, 0 when every check held. For one translation
 * unit per program. */
#ifndef F5937_DRIVER_TESTS_WIN_CHECK_H
#define F5937_DRIVER_TESTS_WIN_CHECK_H

#include <stdio.h>

static int checks_passed;
static int checks_failed;

#define CHECK(condition, ...)                                   \
  do {                                                          \
    if (condition) {                                            \
      ++checks_passed;                                          \
    } else {                                                    \
      ++checks_failed;                                          \
      printf("FAIL line %d: %s: ", __LINE__, #condition);       \
      printf(__VA_ARGS__);                                      \
      printf("\n");                                             \
    }                                                           \
  } while (0)

static inline int check_summary(void)
{
  printf("%d passed, %d failed\n", checks_passed, checks_failed);
  return checks_failed == 0 ? 0 : 1;
}

#endif
